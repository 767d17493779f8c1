-- Account role; the owner's role is healed at start-up, not here.
ALTER TABLE accounts ADD COLUMN role TEXT NOT NULL DEFAULT 'member';
