-- Shares of one device, or of all of an owner's devices, with another account.
CREATE TABLE cross_account_shares (
    id                 TEXT PRIMARY KEY,
    owner_account_id   TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    grantee_account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    owner_device_id    TEXT REFERENCES devices(id) ON DELETE CASCADE,
    status             TEXT NOT NULL DEFAULT 'pending',
    created_at         TEXT NOT NULL,
    updated_at         TEXT NOT NULL
);

CREATE UNIQUE INDEX idx_cas_device_share ON cross_account_shares(owner_device_id, grantee_account_id)
    WHERE owner_device_id IS NOT NULL;
CREATE UNIQUE INDEX idx_cas_account_share ON cross_account_shares(owner_account_id, grantee_account_id)
    WHERE owner_device_id IS NULL;
CREATE INDEX idx_cas_grantee_status ON cross_account_shares(grantee_account_id, status);
