-- Brokered connections may require an active grant.

ALTER TABLE vault_access_policy ADD COLUMN require_jit_for_broker BOOLEAN NOT NULL DEFAULT false;
