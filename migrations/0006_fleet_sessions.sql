-- Live SSH sessions reported by devices, and admins' requests to end them.

CREATE TABLE fleet_sessions (
    vault_id UUID NOT NULL REFERENCES vaults (vault_id) ON DELETE CASCADE,
    session_id TEXT NOT NULL,
    device_pubkey TEXT NOT NULL REFERENCES devices (device_pubkey),
    protocol TEXT NOT NULL,
    target_host TEXT NOT NULL DEFAULT '',
    target_port INT NOT NULL DEFAULT 0,
    target_username TEXT NOT NULL DEFAULT '',
    started_at_ms BIGINT NOT NULL,
    last_seen_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    ended_at TIMESTAMPTZ,
    terminate_requested BOOLEAN NOT NULL DEFAULT false,
    terminate_by TEXT,
    terminate_at TIMESTAMPTZ,
    PRIMARY KEY (vault_id, device_pubkey, session_id)
);

CREATE INDEX idx_fleet_sessions_vault_open ON fleet_sessions (vault_id, ended_at, last_seen_at DESC);
