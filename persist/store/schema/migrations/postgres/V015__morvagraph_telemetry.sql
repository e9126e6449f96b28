-- Raw, short-lived telemetry observations, and the per-period locks that let one worker roll a
-- period up into summary nodes.
CREATE TABLE IF NOT EXISTS morvagraph.telemetry_metrics (
    metric_id   UUID PRIMARY KEY,
    metric_name TEXT NOT NULL,
    tenant_id   TEXT NOT NULL,
    value       DOUBLE PRECISION NOT NULL,
    labels      JSONB NOT NULL DEFAULT '{}'::jsonb,
    observed_at TIMESTAMPTZ NOT NULL,
    expires_at  TIMESTAMPTZ NOT NULL,
    created_at  TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS telemetry_window ON morvagraph.telemetry_metrics (tenant_id, metric_name, observed_at);
CREATE INDEX IF NOT EXISTS telemetry_expires ON morvagraph.telemetry_metrics (expires_at);
COMMENT ON TABLE morvagraph.telemetry_metrics IS 'Raw telemetry observations, rolled up into summary nodes.';

CREATE TABLE IF NOT EXISTS morvagraph.consolidation_locks (
    period_start TIMESTAMPTZ NOT NULL,
    period_end   TIMESTAMPTZ NOT NULL,
    tenant_id    TEXT NOT NULL,
    locked_by    TEXT NOT NULL,
    locked_at    TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (period_start, tenant_id),
    CHECK (period_end > period_start)
);

CREATE INDEX IF NOT EXISTS consolidation_locks_locked_at ON morvagraph.consolidation_locks (locked_at);
COMMENT ON TABLE morvagraph.consolidation_locks IS 'One lock per period and tenant; stale after one hour.';
