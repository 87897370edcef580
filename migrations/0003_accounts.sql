-- E-mail accounts, their login codes and linked devices; vaults may name an owning account.

CREATE TABLE accounts (
    account_id UUID PRIMARY KEY,
    email TEXT NOT NULL UNIQUE,
    paying_tier BOOLEAN NOT NULL DEFAULT false,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TABLE login_codes (
    email TEXT PRIMARY KEY,
    code_hash TEXT NOT NULL,
    device_pubkey TEXT NOT NULL,
    expires_at TIMESTAMPTZ NOT NULL,
    attempts INT NOT NULL DEFAULT 0,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TABLE account_devices (
    account_id UUID NOT NULL REFERENCES accounts (account_id) ON DELETE CASCADE,
    device_pubkey TEXT NOT NULL,
    linked_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (account_id, device_pubkey)
);

ALTER TABLE vaults ADD COLUMN owner_account_id UUID REFERENCES accounts (account_id);
