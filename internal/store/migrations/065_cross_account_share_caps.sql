-- What a share grants. Existing shares keep what they granted before the
-- column existed: exit node and terminal.
ALTER TABLE cross_account_shares ADD COLUMN caps TEXT NOT NULL DEFAULT '[]';
UPDATE cross_account_shares SET caps = '["share.exit_node","share.terminal"]';
