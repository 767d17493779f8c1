-- The auth key that enrolled the device.
ALTER TABLE devices ADD COLUMN enrolled_by_key_id TEXT;
CREATE INDEX idx_devices_enrolled_by_key ON devices(enrolled_by_key_id);
