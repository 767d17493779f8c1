-- Overlay IPv6 address derived from the IPv4 one (NULL without a prefix).
ALTER TABLE devices ADD COLUMN virtual_ipv6 TEXT;
