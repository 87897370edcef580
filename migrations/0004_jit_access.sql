-- Just-in-time access requests for hosts and the grants they become.

CREATE TABLE jit_requests (
    request_id UUID PRIMARY KEY,
    vault_id UUID NOT NULL REFERENCES vaults (vault_id) ON DELETE CASCADE,
    host_id TEXT NOT NULL,
    requester_pubkey TEXT NOT NULL REFERENCES devices (device_pubkey),
    reason TEXT NOT NULL DEFAULT '',
    requested_minutes INT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    approver_pubkey TEXT,
    decision_note TEXT NOT NULL DEFAULT '',
    decided_at TIMESTAMPTZ,
    grant_starts_at TIMESTAMPTZ,
    grant_ends_at TIMESTAMPTZ,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX idx_jit_requests_vault_status ON jit_requests (vault_id, status);
CREATE INDEX idx_jit_requests_vault_host ON jit_requests (vault_id, host_id, requester_pubkey);
