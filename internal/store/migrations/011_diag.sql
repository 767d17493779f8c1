-- Diagnostics and control requests to agents, and their results.
CREATE TABLE IF NOT EXISTS diag_requests (
    id           TEXT PRIMARY KEY,
    account_id   TEXT NOT NULL,
    device_id    TEXT NOT NULL,
    action       TEXT NOT NULL,
    params       TEXT NOT NULL DEFAULT '',
    status       TEXT NOT NULL DEFAULT 'pending',
    created_by   TEXT NOT NULL DEFAULT '',
    created_at   TEXT NOT NULL,
    delivered_at TEXT,
    expires_at   TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_diag_req_device ON diag_requests(device_id, status);
CREATE INDEX IF NOT EXISTS idx_diag_req_account ON diag_requests(account_id, created_at DESC);

CREATE TABLE IF NOT EXISTS diag_results (
    request_id   TEXT PRIMARY KEY,
    device_id    TEXT NOT NULL,
    output       TEXT NOT NULL DEFAULT '',
    error        TEXT NOT NULL DEFAULT '',
    bytes        INTEGER NOT NULL DEFAULT 0,
    completed_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_diag_res_device ON diag_results(device_id);
