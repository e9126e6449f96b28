-- Forensic fields of incidents and the widened severity and state sets. SQLite cannot change a
-- CHECK in place, so the table is rebuilt: copy, drop, rename, then the indexes again.
CREATE TABLE morvalens_incident_records_v22 (
    incident_id        TEXT PRIMARY KEY,
    tenant_id          TEXT NOT NULL,
    severity           TEXT NOT NULL CHECK (severity IN ('info', 'warning', 'error', 'critical',
                                                         'low', 'medium', 'high')),
    category           TEXT NOT NULL,
    title              TEXT NOT NULL,
    description        TEXT,
    correlation_keys   TEXT NOT NULL DEFAULT '[]',
    state              TEXT NOT NULL CHECK (state IN ('open', 'investigating', 'resolved', 'closed', 'recurring')),
    first_seen_at      TEXT NOT NULL,
    last_seen_at       TEXT NOT NULL,
    resolved_at        TEXT,
    resolution_notes   TEXT,
    occurrences        INTEGER NOT NULL DEFAULT 1 CHECK (occurrences >= 1),
    signature          TEXT,
    signing_key_id     TEXT,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    persist_row_hash   TEXT NOT NULL,
    created_at         TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    incident_type      TEXT,
    source_component   TEXT,
    handler_name       TEXT,
    exception_type     TEXT,
    stack_trace        TEXT,
    filename           TEXT,
    line_number        INTEGER,
    function_name      TEXT,
    impact             TEXT,
    urgency            TEXT,
    detection_method   TEXT
);

INSERT INTO morvalens_incident_records_v22 (
    incident_id, tenant_id, severity, category, title, description, correlation_keys, state,
    first_seen_at, last_seen_at, resolved_at, resolution_notes, occurrences, signature,
    signing_key_id, signature_verified, persist_row_hash, created_at)
SELECT incident_id, tenant_id, severity, category, title, description, correlation_keys, state,
       first_seen_at, last_seen_at, resolved_at, resolution_notes, occurrences, signature,
       signing_key_id, signature_verified, persist_row_hash, created_at
FROM morvalens_incident_records;

DROP TABLE morvalens_incident_records;
ALTER TABLE morvalens_incident_records_v22 RENAME TO morvalens_incident_records;

CREATE INDEX incident_open_recent ON morvalens_incident_records (tenant_id, state, last_seen_at)
    WHERE state IN ('open', 'investigating', 'recurring');
CREATE INDEX incident_first_seen ON morvalens_incident_records (tenant_id, first_seen_at);
CREATE INDEX incident_records_filename_line ON morvalens_incident_records (filename, line_number)
    WHERE filename IS NOT NULL;
CREATE INDEX incident_records_source_component ON morvalens_incident_records (source_component)
    WHERE source_component IS NOT NULL;
