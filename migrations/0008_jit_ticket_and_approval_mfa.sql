-- Tickets on approved requests, the vault access policy, and authenticators for approvals.

ALTER TABLE jit_requests ADD COLUMN ticket TEXT NOT NULL DEFAULT '';

CREATE TABLE vault_access_policy (
    vault_id UUID PRIMARY KEY REFERENCES vaults (vault_id) ON DELETE CASCADE,
    require_ticket BOOLEAN NOT NULL DEFAULT false,
    require_approval_mfa BOOLEAN NOT NULL DEFAULT false,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_by TEXT
);

-- The secret is sealed under the MFA master key; confirmed_at NULL is an unproved enrolment.
CREATE TABLE member_mfa (
    vault_id UUID NOT NULL REFERENCES vaults (vault_id) ON DELETE CASCADE,
    device_pubkey TEXT NOT NULL REFERENCES devices (device_pubkey),
    secret_ct BYTEA NOT NULL,
    secret_salt BYTEA NOT NULL,
    secret_nonce BYTEA NOT NULL,
    confirmed_at TIMESTAMPTZ,
    last_used_step BIGINT,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (vault_id, device_pubkey)
);
