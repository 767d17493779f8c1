-- The token that replaced this one at rotation.
ALTER TABLE refresh_tokens ADD COLUMN replaced_by_hash TEXT;
