-- The register of browser share links, so they can be listed and revoked.

CREATE TABLE share_links (
    jti UUID PRIMARY KEY,
    vault_id UUID NOT NULL REFERENCES vaults (vault_id) ON DELETE CASCADE,
    record_id UUID NOT NULL,
    device_pubkey TEXT NOT NULL,
    single_use BOOLEAN NOT NULL,
    issued_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    expires_at TIMESTAMPTZ NOT NULL,
    revoked_at TIMESTAMPTZ,
    revoked_by TEXT
);

CREATE INDEX idx_share_links_vault_issued ON share_links (vault_id, issued_at DESC);
