-- The operator's deny-list of mesh identities, keyed by the transport-level identity hash.
CREATE TABLE IF NOT EXISTS morvalens.blackhole_rules (
    identity_hash    BYTEA NOT NULL PRIMARY KEY,
    until            TIMESTAMPTZ,
    reason           TEXT,
    added_at         TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    hits             BIGINT NOT NULL DEFAULT 0,
    persist_row_hash TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_blackhole_until ON morvalens.blackhole_rules (until) WHERE until IS NOT NULL;
COMMENT ON TABLE morvalens.blackhole_rules IS 'Deny-list of mesh identities.';
