-- Capabilities granted to an account, one row per capability.
CREATE TABLE account_capabilities (
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    capability TEXT NOT NULL,
    PRIMARY KEY (account_id, capability)
);
