-- The disconnect list's order (open episodes first, newest start first,
-- then the id) straight from an index instead of a sort of every match:
-- per account, and over every account for the fleet view.
CREATE INDEX idx_disconnect_account_list ON disconnect_episodes(account_id, (ended_at IS NULL) DESC, started_at DESC, id);
CREATE INDEX idx_disconnect_list ON disconnect_episodes((ended_at IS NULL) DESC, started_at DESC, id);
