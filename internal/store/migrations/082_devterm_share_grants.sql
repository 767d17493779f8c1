-- Device-terminal grants of single-device shares: the shell user, the
-- validity (Unix seconds), the detach hold and the revision. One grant per
-- (device, grantee). No foreign keys: deletions and the tick clear rows.
CREATE TABLE IF NOT EXISTS devterm_share_grants (
    share_id           TEXT NOT NULL,
    device_id          TEXT NOT NULL,
    grantee_account_id TEXT NOT NULL,
    shell_user         TEXT NOT NULL CHECK (shell_user != ''),
    never              INTEGER NOT NULL CHECK (never IN (0, 1)),
    duration_sec       INTEGER NOT NULL DEFAULT 0,
    until_unix         INTEGER,
    since_unix         INTEGER NOT NULL,
    dedicated          INTEGER NOT NULL DEFAULT 0 CHECK (dedicated IN (0, 1)),
    owner_user_ack     INTEGER NOT NULL DEFAULT 0 CHECK (owner_user_ack IN (0, 1)),
    hold               TEXT NOT NULL DEFAULT '' CHECK (hold IN ('', 'detach')),
    rev                INTEGER NOT NULL DEFAULT 1,
    expire_audited_at  INTEGER,
    updated_at         TEXT NOT NULL,
    updated_by         TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (share_id, device_id),
    UNIQUE (device_id, grantee_account_id),
    CHECK ((never = 1 AND until_unix IS NULL AND duration_sec = 0) OR (never = 0 AND duration_sec > 0))
);

CREATE INDEX IF NOT EXISTS idx_dsg_grantee ON devterm_share_grants(grantee_account_id);
CREATE INDEX IF NOT EXISTS idx_dsg_until ON devterm_share_grants(until_unix)
    WHERE never = 0 AND until_unix IS NOT NULL;
