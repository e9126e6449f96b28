-- Where TimescaleDB is installed, the hourly factor roll-up as a continuous aggregate with a
-- refresh policy. Elsewhere this only raises a notice. The extension requires both statements to
-- run outside a transaction, so they go through a second connection to this database.
DO $do$
DECLARE
    conninfo TEXT;
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_extension WHERE extname = 'timescaledb') THEN
        RAISE NOTICE 'timescaledb is not installed: trace_events_factor_rollup_1h is not created as a continuous aggregate';
        RETURN;
    END IF;
    IF EXISTS (SELECT 1 FROM timescaledb_information.continuous_aggregates
               WHERE view_schema = 'morvalens' AND view_name = 'trace_events_factor_rollup_1h') THEN
        RAISE NOTICE 'continuous aggregate morvalens.trace_events_factor_rollup_1h already exists';
        RETURN;
    END IF;
    CREATE EXTENSION IF NOT EXISTS dblink;
    conninfo := 'dbname=' || current_database() || ' user=' || current_user;
    -- Best effort: the aggregate is replaced by a plain table two versions later, so an extension
    -- that refuses this definition must not stop the database from opening.
    BEGIN
        PERFORM dblink_exec(conninfo, $cagg$CREATE MATERIALIZED VIEW morvalens.trace_events_factor_rollup_1h
WITH (timescaledb.continuous) AS
SELECT time_bucket(INTERVAL '1 hour', ts) AS bucket_start,
       agent_id_hash, deployment_domain, cohort_scope, cohort_target_id,
       count(DISTINCT trace_id) AS trace_count,
       coalesce(sum((payload->>'csdma_plausibility_score')::float8), 0) AS csdma_sum,
       count(payload->'csdma_plausibility_score') AS csdma_n,
       coalesce(sum((payload->>'idma_k_eff')::float8), 0) AS k_eff_sum,
       count(payload->'idma_k_eff') AS k_eff_n,
       coalesce(sum((payload->>'idma_correlation_risk')::float8), 0) AS correlation_risk_sum,
       count(payload->'idma_correlation_risk') AS correlation_risk_n,
       count(DISTINCT trace_id) FILTER (WHERE event_type = 'CONSCIENCE_RESULT'
                                        AND (payload->>'action_was_overridden')::boolean) AS override_trace_count,
       count(DISTINCT trace_id) FILTER (WHERE (payload->>'idma_fragility_flag')::boolean) AS fragility_trace_count,
       count(DISTINCT trace_id) FILTER (WHERE event_type = 'CONSCIENCE_RESULT'
                                        AND NOT (payload->>'conscience_passed')::boolean) AS conscience_fail_trace_count,
       count(DISTINCT trace_id) FILTER (WHERE event_type = 'CONSCIENCE_RESULT'
                                        AND NOT (payload->>'entropy_passed')::boolean) AS entropy_fail_trace_count,
       count(DISTINCT trace_id) FILTER (WHERE event_type = 'CONSCIENCE_RESULT'
                                        AND NOT (payload->>'coherence_passed')::boolean) AS coherence_fail_trace_count,
       count(DISTINCT trace_id) FILTER (WHERE event_type = 'CONSCIENCE_RESULT'
                                        AND NOT (payload->>'optimization_veto_passed')::boolean)
           AS optimization_veto_fail_trace_count,
       count(DISTINCT trace_id) FILTER (WHERE event_type = 'CONSCIENCE_RESULT'
                                        AND NOT (payload->>'epistemic_humility_passed')::boolean)
           AS epistemic_humility_fail_trace_count,
       count(DISTINCT trace_id) FILTER (WHERE audit_sequence_number IS NOT NULL) AS audit_seq_trace_count,
       count(DISTINCT trace_id) FILTER (WHERE audit_signature IS NOT NULL) AS audit_sig_trace_count
FROM morvalens.trace_events
WHERE cohort_scope NOT IN ('self', 'family')
GROUP BY 1, 2, 3, 4, 5
WITH NO DATA$cagg$);
        PERFORM dblink_exec(conninfo, $policy$SELECT add_continuous_aggregate_policy(
            'morvalens.trace_events_factor_rollup_1h',
            start_offset => INTERVAL '7 days', end_offset => INTERVAL '1 hour',
            schedule_interval => INTERVAL '10 minutes')$policy$);
        RAISE NOTICE 'continuous aggregate morvalens.trace_events_factor_rollup_1h refreshes every 10 minutes';
    EXCEPTION WHEN OTHERS THEN
        RAISE WARNING 'continuous aggregate morvalens.trace_events_factor_rollup_1h not created: %', SQLERRM;
    END;
END
$do$;
