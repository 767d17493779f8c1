-- Operator-declared fixed public endpoint.
ALTER TABLE devices ADD COLUMN public_endpoint TEXT NOT NULL DEFAULT '';
