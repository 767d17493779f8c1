-- Management hub flag.
ALTER TABLE devices ADD COLUMN is_management_server INTEGER NOT NULL DEFAULT 0;
CREATE INDEX idx_devices_mgmt_server ON devices(is_management_server) WHERE is_management_server = 1;
