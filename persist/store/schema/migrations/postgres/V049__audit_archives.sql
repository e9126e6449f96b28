-- Archived ranges of one tenant's audit chain; the live entry after a range links to chain_anchor.
CREATE TABLE IF NOT EXISTS morvalens.audit_archives (
    archive_id    UUID PRIMARY KEY,
    tenant_id     TEXT NOT NULL,
    from_ts       TIMESTAMPTZ NOT NULL,
    to_ts         TIMESTAMPTZ NOT NULL,
    rows_archived BIGINT NOT NULL CHECK (rows_archived >= 0),
    chain_anchor  BYTEA NOT NULL CHECK (octet_length(chain_anchor) = 32),
    archive_bytes BYTEA NOT NULL,
    created_at    TIMESTAMPTZ NOT NULL DEFAULT now(),
    CHECK (to_ts > from_ts)
);

CREATE INDEX IF NOT EXISTS audit_archives_tenant_range ON morvalens.audit_archives (tenant_id, from_ts, to_ts);
COMMENT ON TABLE morvalens.audit_archives IS 'Archived ranges of one tenant''s audit chain.';
