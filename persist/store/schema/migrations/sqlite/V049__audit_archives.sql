-- Archived ranges of one tenant's audit chain; the live entry after a range links to chain_anchor.
CREATE TABLE morvalens_audit_archives (
    archive_id    TEXT PRIMARY KEY,
    tenant_id     TEXT NOT NULL,
    from_ts       TEXT NOT NULL,
    to_ts         TEXT NOT NULL,
    rows_archived INTEGER NOT NULL CHECK (rows_archived >= 0),
    chain_anchor  BLOB NOT NULL CHECK (length(chain_anchor) = 32),
    archive_bytes BLOB NOT NULL,
    created_at    TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    CHECK (to_ts > from_ts)
);

CREATE INDEX audit_archives_tenant_range ON morvalens_audit_archives (tenant_id, from_ts, to_ts);
