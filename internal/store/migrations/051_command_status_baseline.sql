-- The device's version when an upgrade was enqueued. Existing rows stay
-- empty on purpose: an empty baseline marks a row whose target still holds
-- the old meaning.
ALTER TABLE command_status ADD COLUMN baseline TEXT NOT NULL DEFAULT '';
