-- What the agent actually dials per relay region, a JSON object.
ALTER TABLE devices ADD COLUMN derp_dial_actual TEXT NOT NULL DEFAULT '{}';
