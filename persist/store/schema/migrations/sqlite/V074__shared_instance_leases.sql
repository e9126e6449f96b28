-- Leader election among sibling processes for a named singleton; liveness is the heartbeat's age.
CREATE TABLE shared_instance_leases (
    instance_name     TEXT PRIMARY KEY,
    owner_pid         INTEGER NOT NULL,
    owner_hostname    TEXT NOT NULL,
    acquired_at       TEXT NOT NULL,
    last_heartbeat_at TEXT NOT NULL,
    lease_version     INTEGER NOT NULL DEFAULT 1
);

CREATE INDEX shared_instance_leases_heartbeat_idx ON shared_instance_leases (last_heartbeat_at);
