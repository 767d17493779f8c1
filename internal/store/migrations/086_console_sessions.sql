-- Console sign-in sessions. A password change moves the account to its
-- next session generation, which ends every session signed in before it;
-- a session signed out is kept here, by its session id, until the time its
-- token would have expired (Unix seconds).
ALTER TABLE accounts ADD COLUMN session_generation INTEGER NOT NULL DEFAULT 0;
CREATE TABLE console_signouts (
    session_id TEXT NOT NULL PRIMARY KEY,
    expires_at INTEGER NOT NULL
);
