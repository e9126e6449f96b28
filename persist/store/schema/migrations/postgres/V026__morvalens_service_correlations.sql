-- One table for four kinds of agent record, told apart by correlation_type: service interactions,
-- metric points, distributed-trace spans and log records.
CREATE TABLE morvalens.service_correlations (
    correlation_id      TEXT PRIMARY KEY,
    service_type        TEXT NOT NULL,
    handler_name        TEXT NOT NULL,
    action_type         TEXT NOT NULL,
    request_data        JSONB,
    response_data       JSONB,
    status              TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'active', 'completed',
                                                                          'failed', 'cancelled')),
    created_at          TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at          TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    correlation_type    TEXT NOT NULL DEFAULT 'service_interaction'
                            CHECK (correlation_type IN ('service_interaction', 'metric', 'trace', 'log')),
    "timestamp"         TIMESTAMPTZ,
    metric_name         TEXT,
    metric_value        REAL,
    log_level           TEXT,
    trace_id            TEXT,
    span_id             TEXT,
    parent_span_id      TEXT,
    tags                JSONB,
    retention_policy    TEXT NOT NULL DEFAULT 'raw'
                            CHECK (retention_policy IN ('raw', 'aggregated', 'summary', 'retained_indefinitely')),
    agent_occurrence_id TEXT NOT NULL DEFAULT 'default'
);

CREATE INDEX service_correlations_service_recency
    ON morvalens.service_correlations (agent_occurrence_id, service_type, updated_at DESC);
CREATE INDEX service_correlations_type_time ON morvalens.service_correlations (correlation_type, "timestamp" DESC);
CREATE INDEX service_correlations_trace_id ON morvalens.service_correlations (trace_id) WHERE trace_id IS NOT NULL;
CREATE INDEX service_correlations_parent_span ON morvalens.service_correlations (parent_span_id)
    WHERE parent_span_id IS NOT NULL;
CREATE INDEX service_correlations_metric_time ON morvalens.service_correlations (metric_name, "timestamp" DESC)
    WHERE metric_name IS NOT NULL;
COMMENT ON TABLE morvalens.service_correlations IS 'Service interactions, metric points, trace spans and log records.';
