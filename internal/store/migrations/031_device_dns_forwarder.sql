-- The device serves a DNS forwarder on its virtual IP.
ALTER TABLE devices ADD COLUMN dns_forwarder_active INTEGER NOT NULL DEFAULT 0;
