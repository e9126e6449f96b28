-- Per-tenant hash chains of signed audit entries. The writer keeps each chain gap-free and linked;
-- the schema keeps the numbers positive and unique per tenant.
CREATE TABLE IF NOT EXISTS morvalens.audit_log (
    entry_id           UUID PRIMARY KEY,
    sequence_number    BIGINT NOT NULL CHECK (sequence_number >= 1),
    tenant_id          TEXT NOT NULL,
    actor_id           TEXT NOT NULL,
    action_type        TEXT NOT NULL,
    subject_kind       TEXT NOT NULL,
    subject_id         TEXT NOT NULL,
    payload            JSONB NOT NULL,
    prev_hash          BYTEA NOT NULL,
    entry_hash         BYTEA NOT NULL,
    recorded_at        TIMESTAMPTZ NOT NULL,
    signature          TEXT NOT NULL,
    signing_key_id     TEXT NOT NULL,
    signature_verified BOOLEAN NOT NULL DEFAULT FALSE,
    persist_row_hash   TEXT NOT NULL,
    UNIQUE (tenant_id, sequence_number)
);

CREATE INDEX IF NOT EXISTS audit_log_tenant_seq ON morvalens.audit_log (tenant_id, sequence_number);
CREATE INDEX IF NOT EXISTS audit_log_subject ON morvalens.audit_log (subject_kind, subject_id);
CREATE INDEX IF NOT EXISTS audit_log_actor ON morvalens.audit_log (actor_id);
CREATE INDEX IF NOT EXISTS audit_log_recorded_at ON morvalens.audit_log (recorded_at);
CREATE INDEX IF NOT EXISTS audit_log_action_type ON morvalens.audit_log (action_type);
COMMENT ON TABLE morvalens.audit_log IS 'Per-tenant hash chains of signed audit entries.';
