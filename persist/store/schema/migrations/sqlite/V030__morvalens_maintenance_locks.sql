-- Named coordination locks among workers; a held lock older than its timeout may be taken over.
CREATE TABLE morvalens_maintenance_locks (
    lock_key             TEXT PRIMARY KEY,
    locked_by            TEXT,
    locked_at            TEXT,
    lock_timeout_seconds INTEGER NOT NULL DEFAULT 300 CHECK (lock_timeout_seconds > 0),
    metadata             TEXT
);

CREATE INDEX maintenance_locks_active ON morvalens_maintenance_locks (locked_at DESC) WHERE locked_by IS NOT NULL;
