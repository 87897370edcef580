-- Sealing keys travel with join requests and members, so vault keys can be wrapped to them.

ALTER TABLE pending_join_requests ADD COLUMN sealing_pubkey TEXT NOT NULL DEFAULT '';

ALTER TABLE vault_members ADD COLUMN sealing_pubkey TEXT NOT NULL DEFAULT '';
ALTER TABLE vault_members ADD COLUMN label TEXT NOT NULL DEFAULT '';

CREATE INDEX idx_pending_vault ON pending_join_requests (vault_id);
CREATE INDEX idx_members_vault ON vault_members (vault_id);
