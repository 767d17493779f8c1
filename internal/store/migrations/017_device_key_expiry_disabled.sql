-- Devices whose refresh tokens never expire.
ALTER TABLE devices ADD COLUMN key_expiry_disabled INTEGER NOT NULL DEFAULT 0;
