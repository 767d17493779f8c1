-- Two addresses that differ only in letter case can never both exist.
-- The runner refuses this migration while such pairs are present.
CREATE UNIQUE INDEX IF NOT EXISTS idx_accounts_email_lower ON accounts(lower(email));
