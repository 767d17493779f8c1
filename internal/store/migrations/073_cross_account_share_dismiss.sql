-- Dismissal and withdrawal of shares. A row holds its slot unless the owner
-- dismissed it and it was not withdrawn.
ALTER TABLE cross_account_shares ADD COLUMN owner_dismissed_at TEXT;
ALTER TABLE cross_account_shares ADD COLUMN grantee_dismissed_at TEXT;
ALTER TABLE cross_account_shares ADD COLUMN withdrawn_at TEXT;

DROP INDEX IF EXISTS idx_cas_device_share;
DROP INDEX IF EXISTS idx_cas_account_share;

CREATE UNIQUE INDEX idx_cas_device_share ON cross_account_shares(owner_device_id, grantee_account_id)
    WHERE owner_device_id IS NOT NULL AND (owner_dismissed_at IS NULL OR withdrawn_at IS NOT NULL);
CREATE UNIQUE INDEX idx_cas_account_share ON cross_account_shares(owner_account_id, grantee_account_id)
    WHERE owner_device_id IS NULL AND (owner_dismissed_at IS NULL OR withdrawn_at IS NOT NULL);
CREATE INDEX idx_cas_owner_device ON cross_account_shares(owner_device_id) WHERE owner_device_id IS NOT NULL;
CREATE INDEX idx_cas_owner_account ON cross_account_shares(owner_account_id);
