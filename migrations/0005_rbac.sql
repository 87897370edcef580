-- Roles admin, editor and viewer; the old role 'member' becomes 'editor' before the check holds.

UPDATE vault_members SET role = 'editor' WHERE role = 'member';

ALTER TABLE vault_members ADD CONSTRAINT role_check CHECK (role IN ('admin', 'editor', 'viewer'));

-- Per-record allow-lists. record_id is no foreign key: a restriction may precede the record's
-- first push and outlive a deleted one.
CREATE TABLE record_restrictions (
    vault_id UUID NOT NULL REFERENCES vaults (vault_id) ON DELETE CASCADE,
    record_id UUID NOT NULL,
    device_pubkey TEXT NOT NULL,
    added_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (vault_id, record_id, device_pubkey)
);

CREATE INDEX idx_record_restrictions_record ON record_restrictions (vault_id, record_id);
