-- At most one host per non-empty edge label (the runner checks for
-- duplicates first and names them).
CREATE UNIQUE INDEX idx_termgw_hosts_edge_label ON termgw_hosts(edge_label) WHERE edge_label <> '';
