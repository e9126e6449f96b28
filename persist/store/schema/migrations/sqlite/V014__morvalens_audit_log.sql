-- Per-tenant hash chains of signed audit entries. The writer keeps each chain gap-free and linked;
-- the schema keeps the numbers positive and unique per tenant.
CREATE TABLE morvalens_audit_log (
    entry_id           TEXT PRIMARY KEY,
    sequence_number    INTEGER NOT NULL CHECK (sequence_number >= 1),
    tenant_id          TEXT NOT NULL,
    actor_id           TEXT NOT NULL,
    action_type        TEXT NOT NULL,
    subject_kind       TEXT NOT NULL,
    subject_id         TEXT NOT NULL,
    payload            TEXT NOT NULL,
    prev_hash          BLOB NOT NULL,
    entry_hash         BLOB NOT NULL,
    recorded_at        TEXT NOT NULL,
    signature          TEXT NOT NULL,
    signing_key_id     TEXT NOT NULL,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    persist_row_hash   TEXT NOT NULL,
    UNIQUE (tenant_id, sequence_number)
);

CREATE INDEX audit_log_tenant_seq ON morvalens_audit_log (tenant_id, sequence_number);
CREATE INDEX audit_log_subject ON morvalens_audit_log (subject_kind, subject_id);
CREATE INDEX audit_log_actor ON morvalens_audit_log (actor_id);
CREATE INDEX audit_log_recorded_at ON morvalens_audit_log (recorded_at);
CREATE INDEX audit_log_action_type ON morvalens_audit_log (action_type);
