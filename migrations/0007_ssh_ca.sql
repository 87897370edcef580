-- Per-vault SSH certificate authority, its per-role policy and the log of issued certificates.

CREATE TABLE vault_ssh_ca (
    vault_id UUID PRIMARY KEY REFERENCES vaults (vault_id) ON DELETE CASCADE,
    ca_public_key TEXT NOT NULL,
    ca_private_enc BYTEA NOT NULL,
    ca_private_salt BYTEA NOT NULL,
    ca_private_nonce BYTEA NOT NULL,
    next_serial BIGINT NOT NULL DEFAULT 1,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    rotated_at TIMESTAMPTZ
);

CREATE TABLE vault_ca_policy (
    vault_id UUID NOT NULL REFERENCES vaults (vault_id) ON DELETE CASCADE,
    role TEXT NOT NULL,
    principals TEXT[] NOT NULL DEFAULT '{}',
    extensions TEXT[] NOT NULL DEFAULT '{permit-pty}',
    max_ttl_seconds INT NOT NULL DEFAULT 300,
    require_jit BOOLEAN NOT NULL DEFAULT false,
    PRIMARY KEY (vault_id, role)
);

CREATE TABLE ca_issued_certs (
    vault_id UUID NOT NULL REFERENCES vaults (vault_id) ON DELETE CASCADE,
    serial BIGINT NOT NULL,
    device_pubkey TEXT NOT NULL REFERENCES devices (device_pubkey),
    host_id TEXT NOT NULL,
    principals TEXT[] NOT NULL,
    jit_request_id UUID,
    issued_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    valid_before TIMESTAMPTZ NOT NULL,
    PRIMARY KEY (vault_id, serial)
);

CREATE INDEX idx_ca_issued_device ON ca_issued_certs (vault_id, device_pubkey, issued_at DESC);
