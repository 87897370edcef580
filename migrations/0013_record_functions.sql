-- The member check and the push's statement as PL/pgSQL functions: a server session keeps their
-- plans from call to call, so they are not planned on every request where statements go unnamed (a
-- pooler in transaction mode). Their plans are generic, made once. Each resolves its tables in the
-- schema this migration ran in. (The pull's read stays a statement of its own: a set-returning
-- function copies every row it returns, which costs more than planning for answers of any size.)

-- The caller's role in the vault; no row for a device that is not a member.
CREATE OR REPLACE FUNCTION tessaran_member_role(p_vault uuid, p_device text)
RETURNS SETOF text LANGUAGE plpgsql STABLE SET plan_cache_mode = force_generic_plan AS $$
BEGIN
    RETURN QUERY SELECT m.role FROM vault_members m WHERE m.vault_id = p_vault AND m.device_pubkey = p_device;
END
$$;

-- One push: claims p_claims versions of the vault's counter and writes each change, the i-th of
-- the arrays at the first version claimed plus p_offsets[i]. The ids are distinct. The counter
-- row stays locked to the end of the caller's transaction. Returns the first version claimed.
-- A vault without a counter fails; so does a change whose record belongs to another vault, with
-- SQLSTATE TS001 and the first such id (in array order) as the message, so that nothing is kept.
CREATE OR REPLACE FUNCTION tessaran_push_records(p_vault uuid, p_device text, p_claims bigint, p_ids uuid[],
                                                 p_offsets bigint[], p_types text[], p_blobs bytea[],
                                                 p_deleted boolean[])
RETURNS bigint LANGUAGE plpgsql SET plan_cache_mode = force_generic_plan AS $$
DECLARE
    v_base bigint;
    v_stored uuid[];
    v_foreign uuid;
BEGIN
    WITH claim AS (
        UPDATE vault_counters SET next_version = next_version + p_claims WHERE vault_id = p_vault
        RETURNING next_version - p_claims AS base
    ), written AS (
        INSERT INTO records AS r (id, vault_id, record_type, encrypted_blob, version, updated_by, deleted, updated_at)
        SELECT c.id, p_vault, c.record_type, c.blob, claim.base + c.version_offset, p_device, c.deleted, now()
        FROM claim, unnest(p_ids, p_offsets, p_types, p_blobs, p_deleted)
             AS c (id, version_offset, record_type, blob, deleted)
        ON CONFLICT (id) DO UPDATE SET record_type = EXCLUDED.record_type, encrypted_blob = EXCLUDED.encrypted_blob,
            version = EXCLUDED.version, updated_by = EXCLUDED.updated_by, deleted = EXCLUDED.deleted,
            updated_at = now()
        WHERE r.vault_id = EXCLUDED.vault_id
        RETURNING r.id
    )
    SELECT claim.base, ARRAY(SELECT w.id FROM written w) INTO v_base, v_stored FROM claim;
    IF v_base IS NULL THEN
        RAISE EXCEPTION 'vault has no version counter';
    END IF;
    IF cardinality(v_stored) < cardinality(p_ids) THEN
        SELECT c.id INTO v_foreign FROM unnest(p_ids) WITH ORDINALITY AS c (id, n)
        WHERE c.id <> ALL (v_stored) ORDER BY c.n LIMIT 1;
        RAISE EXCEPTION USING ERRCODE = 'TS001', MESSAGE = v_foreign::text;
    END IF;
    RETURN v_base;
END
$$;

-- Pinned to this schema, whatever the caller's search_path.
DO $$
BEGIN
    EXECUTE format('ALTER FUNCTION tessaran_member_role(uuid, text) SET search_path = %I, pg_temp', current_schema());
    EXECUTE format('ALTER FUNCTION tessaran_push_records(uuid, text, bigint, uuid[], bigint[], text[], bytea[], '
                   'boolean[]) SET search_path = %I, pg_temp', current_schema());
END
$$;
