-- The record functions again, with the same signatures and answers. Every built-in they call is
-- named with its schema: a function of the data's schema whose argument types match exactly (say
-- cardinality(uuid[]) or unnest(uuid[])) would otherwise be chosen over the polymorphic one of
-- pg_catalog, and could change what a push answers or stores. Operators are named the same way.
-- The record of another vault is found by grouping the ids given with those written: a hash or a
-- sort, whichever the plan takes, never a comparison of each id with every id written.

-- The caller's role in the vault; no row for a device that is not a member.
CREATE OR REPLACE FUNCTION tessaran_member_role(p_vault uuid, p_device text)
RETURNS SETOF text LANGUAGE plpgsql STABLE SET plan_cache_mode = force_generic_plan AS $$
BEGIN
    RETURN QUERY SELECT m.role FROM vault_members m
    WHERE m.vault_id OPERATOR(pg_catalog.=) p_vault AND m.device_pubkey OPERATOR(pg_catalog.=) p_device;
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
    v_foreign uuid;
BEGIN
    -- An id given but not written is a record of another vault: the update of its row was refused.
    -- The search for it runs only when fewer rows were written than ids given.
    WITH claim AS (
        UPDATE vault_counters SET next_version = next_version OPERATOR(pg_catalog.+) p_claims
        WHERE vault_id OPERATOR(pg_catalog.=) p_vault
        RETURNING next_version OPERATOR(pg_catalog.-) p_claims AS base
    ), written AS (
        INSERT INTO records AS r (id, vault_id, record_type, encrypted_blob, version, updated_by, deleted, updated_at)
        SELECT c.id, p_vault, c.record_type, c.blob, claim.base OPERATOR(pg_catalog.+) c.version_offset, p_device,
               c.deleted, pg_catalog.now()
        FROM claim, ROWS FROM (pg_catalog.unnest(p_ids), pg_catalog.unnest(p_offsets), pg_catalog.unnest(p_types),
                               pg_catalog.unnest(p_blobs), pg_catalog.unnest(p_deleted))
             AS c (id, version_offset, record_type, blob, deleted)
        ON CONFLICT (id) DO UPDATE SET record_type = EXCLUDED.record_type, encrypted_blob = EXCLUDED.encrypted_blob,
            version = EXCLUDED.version, updated_by = EXCLUDED.updated_by, deleted = EXCLUDED.deleted,
            updated_at = pg_catalog.now()
        WHERE r.vault_id OPERATOR(pg_catalog.=) EXCLUDED.vault_id
        RETURNING r.id
    )
    SELECT claim.base,
           CASE WHEN (SELECT pg_catalog.count(*) FROM written) OPERATOR(pg_catalog.<) pg_catalog.cardinality(p_ids)
           THEN (SELECT g.id
                 FROM (SELECT c.id, c.n FROM ROWS FROM (pg_catalog.unnest(p_ids)) WITH ORDINALITY AS c (id, n)
                       UNION ALL
                       SELECT w.id, NULL FROM written w) AS g
                 GROUP BY g.id
                 HAVING pg_catalog.count(*) OPERATOR(pg_catalog.=) 1
                 ORDER BY pg_catalog.min(g.n)
                 LIMIT 1)
           END
    INTO v_base, v_foreign FROM claim;
    IF v_base IS NULL THEN
        RAISE EXCEPTION 'vault has no version counter';
    END IF;
    IF v_foreign IS NOT NULL THEN
        RAISE EXCEPTION USING ERRCODE = 'TS001', MESSAGE = CAST(v_foreign AS pg_catalog.text);
    END IF;
    RETURN v_base;
END
$$;

-- Pinned to this schema, whatever the caller's search_path (a replaced function loses its settings).
DO $$
BEGIN
    EXECUTE pg_catalog.format('ALTER FUNCTION tessaran_member_role(uuid, text) SET search_path = %I, pg_temp',
                              pg_catalog.current_schema());
    EXECUTE pg_catalog.format('ALTER FUNCTION tessaran_push_records(uuid, text, bigint, uuid[], bigint[], text[], '
                              'bytea[], boolean[]) SET search_path = %I, pg_temp', pg_catalog.current_schema());
END
$$;
