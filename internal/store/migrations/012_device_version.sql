-- Agent version; empty means unknown.
ALTER TABLE devices ADD COLUMN version TEXT NOT NULL DEFAULT '';
