-- Named coordination locks among workers; a held lock older than its timeout may be taken over.
CREATE TABLE morvalens.maintenance_locks (
    lock_key             TEXT PRIMARY KEY,
    locked_by            TEXT,
    locked_at            TIMESTAMPTZ,
    lock_timeout_seconds INTEGER NOT NULL DEFAULT 300 CHECK (lock_timeout_seconds > 0),
    metadata             JSONB
);

CREATE INDEX maintenance_locks_active ON morvalens.maintenance_locks (locked_at DESC) WHERE locked_by IS NOT NULL;
COMMENT ON TABLE morvalens.maintenance_locks IS 'Named coordination locks among workers and occurrences.';
