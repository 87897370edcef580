-- Device posture reports and the vault's disk-encryption policy.

CREATE TABLE device_posture (
    vault_id UUID NOT NULL REFERENCES vaults (vault_id) ON DELETE CASCADE,
    device_pubkey TEXT NOT NULL,
    posture JSONB NOT NULL,
    reported_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (vault_id, device_pubkey)
);

ALTER TABLE vault_access_policy
    ADD COLUMN posture_disk_encryption TEXT NOT NULL DEFAULT 'off'
    CHECK (posture_disk_encryption IN ('off', 'warn', 'block'));
