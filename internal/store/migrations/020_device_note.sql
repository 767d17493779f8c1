-- Operator's free-text label.
ALTER TABLE devices ADD COLUMN note TEXT NOT NULL DEFAULT '';
