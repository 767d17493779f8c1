-- Start of the current online stretch.
ALTER TABLE devices ADD COLUMN online_since_at TEXT;
