-- Devices, vaults, their members and join requests, and the versioned records.

CREATE TABLE devices (
    device_pubkey TEXT PRIMARY KEY,
    label TEXT NOT NULL DEFAULT '',
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    last_seen_at TIMESTAMPTZ
);

CREATE TABLE vaults (
    vault_id UUID PRIMARY KEY,
    label TEXT NOT NULL DEFAULT '',
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TABLE vault_members (
    vault_id UUID NOT NULL REFERENCES vaults (vault_id) ON DELETE CASCADE,
    device_pubkey TEXT NOT NULL REFERENCES devices (device_pubkey),
    role TEXT NOT NULL DEFAULT 'member',
    is_recovery BOOLEAN NOT NULL DEFAULT false,
    wrapped_key JSONB NOT NULL,
    added_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    added_by TEXT NOT NULL,
    PRIMARY KEY (vault_id, device_pubkey)
);

CREATE TABLE pending_join_requests (
    vault_id UUID NOT NULL REFERENCES vaults (vault_id) ON DELETE CASCADE,
    device_pubkey TEXT NOT NULL,
    label TEXT NOT NULL DEFAULT '',
    requested_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (vault_id, device_pubkey)
);

-- Every record write takes its version from here, so a pull asks for versions above a number.
CREATE TABLE vault_counters (
    vault_id UUID PRIMARY KEY REFERENCES vaults (vault_id) ON DELETE CASCADE,
    next_version BIGINT NOT NULL DEFAULT 1
);

CREATE TABLE records (
    id UUID PRIMARY KEY,
    vault_id UUID NOT NULL REFERENCES vaults (vault_id) ON DELETE CASCADE,
    record_type TEXT NOT NULL,
    encrypted_blob BYTEA NOT NULL,
    version BIGINT NOT NULL,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_by TEXT NOT NULL,
    deleted BOOLEAN NOT NULL DEFAULT false
);

CREATE INDEX idx_records_vault_version ON records (vault_id, version);
