-- Services published through the gateway, and the accounts allowed in.
CREATE TABLE gateway_services (
    id         TEXT NOT NULL PRIMARY KEY,
    account_id TEXT NOT NULL,
    subdomain  TEXT NOT NULL UNIQUE,
    device_id  TEXT NOT NULL,
    port       INTEGER NOT NULL,
    scheme     TEXT NOT NULL,
    auth_mode  TEXT NOT NULL,
    enabled    INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE INDEX idx_gateway_services_account ON gateway_services(account_id);

CREATE TABLE gateway_service_members (
    service_id TEXT NOT NULL REFERENCES gateway_services(id) ON DELETE CASCADE,
    account_id TEXT NOT NULL,
    PRIMARY KEY (service_id, account_id)
);

CREATE INDEX idx_gateway_service_members_account ON gateway_service_members(account_id);
