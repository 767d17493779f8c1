-- Accounts that may reclaim virtual IPs may also change any device's address.
INSERT OR IGNORE INTO account_capabilities (account_id, capability)
SELECT account_id, 'device.vip@all' FROM account_capabilities WHERE capability = 'vip.reclaim@global';
