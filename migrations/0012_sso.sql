-- Single sign-on: identity-provider settings, group-to-role map, sign-in nonces, sessions, and
-- the SSO evidence a join request may carry.

CREATE TABLE vault_sso_config (
    vault_id UUID PRIMARY KEY REFERENCES vaults (vault_id) ON DELETE CASCADE,
    enabled BOOLEAN NOT NULL DEFAULT false,
    required BOOLEAN NOT NULL DEFAULT false,
    issuer TEXT NOT NULL,
    client_id TEXT NOT NULL,
    groups_claim TEXT NOT NULL DEFAULT 'groups',
    allowed_domains TEXT[] NOT NULL DEFAULT '{}',
    session_hours INT NOT NULL DEFAULT 12 CHECK (session_hours BETWEEN 1 AND 168),
    default_role TEXT CHECK (default_role IN ('editor', 'viewer')),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_by TEXT
);

CREATE TABLE vault_sso_role_map (
    vault_id UUID NOT NULL REFERENCES vaults (vault_id) ON DELETE CASCADE,
    idp_group TEXT NOT NULL,
    role TEXT NOT NULL CHECK (role IN ('admin', 'editor', 'viewer')),
    PRIMARY KEY (vault_id, idp_group)
);

CREATE TABLE sso_nonces (
    nonce TEXT PRIMARY KEY,
    vault_id UUID NOT NULL REFERENCES vaults (vault_id) ON DELETE CASCADE,
    device_pubkey TEXT NOT NULL,
    sealing_pubkey TEXT NOT NULL DEFAULT '',
    server_random TEXT NOT NULL,
    expires_at TIMESTAMPTZ NOT NULL
);

CREATE INDEX idx_sso_nonces_device ON sso_nonces (vault_id, device_pubkey);

CREATE TABLE sso_sessions (
    vault_id UUID NOT NULL REFERENCES vaults (vault_id) ON DELETE CASCADE,
    device_pubkey TEXT NOT NULL,
    subject TEXT NOT NULL,
    email TEXT,
    idp_groups JSONB NOT NULL DEFAULT '[]',
    role TEXT NOT NULL,
    authenticated_at TIMESTAMPTZ NOT NULL,
    expires_at TIMESTAMPTZ NOT NULL,
    PRIMARY KEY (vault_id, device_pubkey)
);

ALTER TABLE pending_join_requests
    ADD COLUMN sso_role TEXT,
    ADD COLUMN sso_email TEXT,
    ADD COLUMN sso_id_token TEXT,
    ADD COLUMN sso_random TEXT;
