-- The hourly per-agent roll-up of scoring factors as a plain table (numerators and denominators,
-- never rates) with its one-row refresh watermark, replacing the continuous aggregate where one
-- was built. The roll-up starts empty; the first refresh fills it.
DO $$
BEGIN
    IF EXISTS (SELECT 1 FROM pg_extension WHERE extname = 'timescaledb') THEN
        IF EXISTS (SELECT 1 FROM timescaledb_information.continuous_aggregates
                   WHERE view_schema = 'morvalens' AND view_name = 'trace_events_factor_rollup_1h') THEN
            BEGIN
                PERFORM remove_continuous_aggregate_policy('morvalens.trace_events_factor_rollup_1h');
            EXCEPTION WHEN OTHERS THEN
                NULL;
            END;
            DROP MATERIALIZED VIEW morvalens.trace_events_factor_rollup_1h CASCADE;
            RAISE NOTICE 'dropped continuous aggregate morvalens.trace_events_factor_rollup_1h';
        END IF;
    END IF;
    IF EXISTS (SELECT 1 FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
               WHERE n.nspname = 'morvalens' AND c.relname = 'trace_events_factor_rollup_1h'
                 AND c.relkind NOT IN ('r', 'p')) THEN
        DROP MATERIALIZED VIEW morvalens.trace_events_factor_rollup_1h CASCADE;
    END IF;
END
$$;

CREATE TABLE IF NOT EXISTS morvalens.trace_events_factor_rollup_1h (
    bucket_start                        TIMESTAMPTZ NOT NULL,
    agent_id_hash                       TEXT,
    deployment_domain                   TEXT,
    cohort_scope                        TEXT,
    cohort_target_id                    TEXT,
    trace_count                         BIGINT NOT NULL DEFAULT 0,
    csdma_sum                           DOUBLE PRECISION NOT NULL DEFAULT 0,
    csdma_n                             BIGINT NOT NULL DEFAULT 0,
    k_eff_sum                           DOUBLE PRECISION NOT NULL DEFAULT 0,
    k_eff_n                             BIGINT NOT NULL DEFAULT 0,
    correlation_risk_sum                DOUBLE PRECISION NOT NULL DEFAULT 0,
    correlation_risk_n                  BIGINT NOT NULL DEFAULT 0,
    override_trace_count                BIGINT NOT NULL DEFAULT 0,
    fragility_trace_count               BIGINT NOT NULL DEFAULT 0,
    conscience_fail_trace_count         BIGINT NOT NULL DEFAULT 0,
    entropy_fail_trace_count            BIGINT NOT NULL DEFAULT 0,
    coherence_fail_trace_count          BIGINT NOT NULL DEFAULT 0,
    optimization_veto_fail_trace_count  BIGINT NOT NULL DEFAULT 0,
    epistemic_humility_fail_trace_count BIGINT NOT NULL DEFAULT 0,
    audit_seq_trace_count               BIGINT NOT NULL DEFAULT 0,
    audit_sig_trace_count               BIGINT NOT NULL DEFAULT 0
);

-- NULL grouping values form one key, not many; the refresh's conflict target repeats these five
-- expressions exactly.
CREATE UNIQUE INDEX IF NOT EXISTS trace_events_factor_rollup_1h_key ON morvalens.trace_events_factor_rollup_1h (
    bucket_start, COALESCE(agent_id_hash, ''), COALESCE(deployment_domain, ''),
    COALESCE(cohort_scope, ''), COALESCE(cohort_target_id, '')
);
CREATE INDEX IF NOT EXISTS trace_events_factor_rollup_1h_agent_bucket
    ON morvalens.trace_events_factor_rollup_1h (agent_id_hash, bucket_start);

CREATE TABLE IF NOT EXISTS morvalens.trace_events_factor_rollup_meta (
    id                BOOLEAN PRIMARY KEY DEFAULT TRUE,
    last_refreshed_ts TIMESTAMPTZ,
    CONSTRAINT trace_events_factor_rollup_meta_singleton CHECK (id)
);

INSERT INTO morvalens.trace_events_factor_rollup_meta (id, last_refreshed_ts) VALUES (TRUE, NULL)
ON CONFLICT (id) DO NOTHING;
