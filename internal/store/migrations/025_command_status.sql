-- Lifecycle of agent commands, keyed by the carrying request.
CREATE TABLE IF NOT EXISTS command_status (
    request_id       TEXT PRIMARY KEY,
    account_id       TEXT NOT NULL,
    device_id        TEXT NOT NULL,
    action           TEXT NOT NULL,
    lifecycle        TEXT NOT NULL DEFAULT 'queued',
    reason           TEXT NOT NULL DEFAULT '',
    target           TEXT NOT NULL DEFAULT '',
    confirm_deadline TEXT,
    created_at       TEXT NOT NULL,
    updated_at       TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_cmdstatus_device ON command_status(device_id, lifecycle);
CREATE INDEX IF NOT EXISTS idx_cmdstatus_account ON command_status(account_id, created_at DESC);
