-- The relay region a relay-only pair must use; empty means any.
ALTER TABLE pair_link_policy ADD COLUMN relay_region TEXT NOT NULL DEFAULT '';
