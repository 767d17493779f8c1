-- Subnet routes the device declares, a JSON list of CIDRs.
ALTER TABLE devices ADD COLUMN advertised_routes TEXT NOT NULL DEFAULT '[]';
