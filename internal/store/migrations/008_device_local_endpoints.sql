-- Same-LAN endpoint candidates, a JSON list.
ALTER TABLE devices ADD COLUMN local_endpoints TEXT NOT NULL DEFAULT '[]';
