-- Relay region facts reported by agents.
ALTER TABLE devices ADD COLUMN home_region_id TEXT NOT NULL DEFAULT '';
ALTER TABLE devices ADD COLUMN failover_capable INTEGER NOT NULL DEFAULT 0;
ALTER TABLE devices ADD COLUMN local_endpoints_info TEXT NOT NULL DEFAULT '[]';
ALTER TABLE link_status ADD COLUMN relay_region_id TEXT NOT NULL DEFAULT '';
