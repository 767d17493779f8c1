-- The physical machine's long-term key; at most one live row per machine
-- and account. detached_at marks a row whose machine moved to another account.
ALTER TABLE devices ADD COLUMN machine_key TEXT;
ALTER TABLE devices ADD COLUMN detached_at TEXT;
CREATE UNIQUE INDEX idx_devices_machine_account ON devices(machine_key, account_id)
    WHERE machine_key IS NOT NULL AND revoked_at IS NULL;
CREATE INDEX idx_devices_machine_key ON devices(machine_key) WHERE machine_key IS NOT NULL;
