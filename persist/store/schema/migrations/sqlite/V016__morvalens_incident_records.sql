-- Incidents, deduplicated by correlation keys within a tenant and category.
CREATE TABLE morvalens_incident_records (
    incident_id        TEXT PRIMARY KEY,
    tenant_id          TEXT NOT NULL,
    severity           TEXT NOT NULL CHECK (severity IN ('info', 'warning', 'error', 'critical')),
    category           TEXT NOT NULL,
    title              TEXT NOT NULL,
    description        TEXT,
    correlation_keys   TEXT NOT NULL DEFAULT '[]',
    state              TEXT NOT NULL CHECK (state IN ('open', 'investigating', 'resolved', 'closed')),
    first_seen_at      TEXT NOT NULL,
    last_seen_at       TEXT NOT NULL,
    resolved_at        TEXT,
    resolution_notes   TEXT,
    occurrences        INTEGER NOT NULL DEFAULT 1 CHECK (occurrences >= 1),
    signature          TEXT,
    signing_key_id     TEXT,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    persist_row_hash   TEXT NOT NULL,
    created_at         TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

CREATE INDEX incident_open_recent ON morvalens_incident_records (tenant_id, state, last_seen_at)
    WHERE state IN ('open', 'investigating');
CREATE INDEX incident_first_seen ON morvalens_incident_records (tenant_id, first_seen_at);
