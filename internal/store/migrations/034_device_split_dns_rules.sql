-- Split-DNS rules, a JSON list of {domainSuffix, dnsServerIP}.
ALTER TABLE devices ADD COLUMN split_dns_rules TEXT NOT NULL DEFAULT '[]';
