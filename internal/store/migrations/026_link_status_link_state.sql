-- The agent's own link-state verdict and its warm-up flag.
ALTER TABLE link_status ADD COLUMN link_state TEXT NOT NULL DEFAULT '';
ALTER TABLE link_status ADD COLUMN settled INTEGER NOT NULL DEFAULT 0;
