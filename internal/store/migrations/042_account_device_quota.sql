-- Maximum number of live devices; no existing account ends up over quota.
ALTER TABLE accounts ADD COLUMN device_quota INTEGER NOT NULL DEFAULT 100;
UPDATE accounts SET device_quota = MAX(100, (
    SELECT COUNT(*) FROM devices d WHERE d.account_id = accounts.id AND d.revoked_at IS NULL
));
