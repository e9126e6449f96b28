-- Raw, short-lived telemetry observations, and the per-period locks that let one worker roll a
-- period up into summary nodes.
CREATE TABLE morvagraph_telemetry_metrics (
    metric_id   TEXT PRIMARY KEY,
    metric_name TEXT NOT NULL,
    tenant_id   TEXT NOT NULL,
    value       REAL NOT NULL,
    labels      TEXT NOT NULL DEFAULT '{}',
    observed_at TEXT NOT NULL,
    expires_at  TEXT NOT NULL,
    created_at  TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

CREATE INDEX telemetry_window ON morvagraph_telemetry_metrics (tenant_id, metric_name, observed_at);
CREATE INDEX telemetry_expires ON morvagraph_telemetry_metrics (expires_at);

CREATE TABLE morvagraph_consolidation_locks (
    period_start TEXT NOT NULL,
    period_end   TEXT NOT NULL,
    tenant_id    TEXT NOT NULL,
    locked_by    TEXT NOT NULL,
    locked_at    TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    PRIMARY KEY (period_start, tenant_id),
    CHECK (period_end > period_start)
);

CREATE INDEX consolidation_locks_locked_at ON morvagraph_consolidation_locks (locked_at);
