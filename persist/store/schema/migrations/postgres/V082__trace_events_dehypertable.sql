-- Turns the two trace tables back into plain tables where version 1 made them hypertables.
-- Without TimescaleDB, or for a table that is not a hypertable, this only raises a notice. The
-- whole conversion runs in the migration's transaction: a failure leaves both tables as they were.
DO $$
DECLARE
    is_hypertable BOOLEAN;
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_extension WHERE extname = 'timescaledb') THEN
        RAISE NOTICE 'timescaledb is not installed: trace tables are already plain tables';
        RETURN;
    END IF;

    SELECT EXISTS (SELECT 1 FROM timescaledb_information.hypertables
                   WHERE hypertable_schema = 'morvalens' AND hypertable_name = 'trace_events')
      INTO is_hypertable;
    IF NOT is_hypertable THEN
        RAISE NOTICE 'morvalens.trace_events is not a hypertable';
    ELSE
        RAISE WARNING 'converting hypertable morvalens.trace_events to a plain table';
        ALTER TABLE morvalens.trace_events RENAME TO trace_events__ht_old;
        CREATE TABLE morvalens.trace_events (LIKE morvalens.trace_events__ht_old
            INCLUDING DEFAULTS INCLUDING CONSTRAINTS INCLUDING STORAGE INCLUDING COMMENTS);
        INSERT INTO morvalens.trace_events SELECT * FROM morvalens.trace_events__ht_old;
        -- The identifier sequence must survive the drop of the old table, or new rows lose their
        -- generated event_id.
        ALTER SEQUENCE morvalens.trace_events_event_id_seq OWNED BY morvalens.trace_events.event_id;
        DROP TABLE morvalens.trace_events__ht_old CASCADE;
        ALTER TABLE morvalens.trace_events ADD PRIMARY KEY (event_id, ts);
        -- The indexes went with the old table; build them again under their own names.
        CREATE UNIQUE INDEX trace_events_dedup
            ON morvalens.trace_events (agent_id_hash, trace_id, thought_id, event_type, attempt_index, ts);
        CREATE INDEX trace_events_journey ON morvalens.trace_events (thought_id, ts);
        CREATE INDEX trace_events_agent_ts ON morvalens.trace_events (agent_name, ts DESC);
        CREATE INDEX trace_events_type_ts ON morvalens.trace_events (event_type, ts DESC);
        CREATE INDEX trace_events_audit_seq ON morvalens.trace_events (audit_sequence_number)
            WHERE audit_sequence_number IS NOT NULL;
        CREATE INDEX trace_events_scrub_key ON morvalens.trace_events (scrub_key_id, ts DESC)
            WHERE scrub_signature IS NOT NULL;
        CREATE INDEX trace_events_deployment_domain ON morvalens.trace_events (deployment_domain, ts DESC)
            WHERE deployment_domain IS NOT NULL;
        CREATE INDEX trace_events_deployment_type ON morvalens.trace_events (deployment_type, ts DESC)
            WHERE deployment_type IS NOT NULL;
        CREATE INDEX trace_events_agent_role ON morvalens.trace_events (agent_role, ts DESC)
            WHERE agent_role IS NOT NULL;
        CREATE INDEX trace_events_deployment_trust_mode ON morvalens.trace_events (deployment_trust_mode, ts DESC)
            WHERE deployment_trust_mode IS NOT NULL;
        CREATE INDEX trace_events_agenthash_ts ON morvalens.trace_events (agent_id_hash, ts);
        CREATE INDEX trace_events_domain_ts ON morvalens.trace_events (deployment_domain, ts);
        CREATE INDEX trace_events_an_csdma ON morvalens.trace_events (
            deployment_domain, ts, agent_id_hash, agent_name, ((payload->>'csdma_plausibility_score')::float8)
        ) WHERE event_type = 'DMA_RESULTS' AND payload ? 'csdma_plausibility_score';
        CREATE INDEX trace_events_an_dsdma ON morvalens.trace_events (
            deployment_domain, ts, agent_id_hash, agent_name, ((payload->>'dsdma_domain_alignment')::float8)
        ) WHERE event_type = 'DMA_RESULTS' AND payload ? 'dsdma_domain_alignment';
        CREATE INDEX trace_events_an_idma_keff ON morvalens.trace_events (
            deployment_domain, ts, agent_id_hash, agent_name, ((payload->>'idma_k_eff')::float8)
        ) WHERE event_type = 'IDMA_RESULT' AND payload ? 'idma_k_eff';
        CREATE INDEX trace_events_an_idma_corr ON morvalens.trace_events (
            deployment_domain, ts, agent_id_hash, agent_name, ((payload->>'idma_correlation_risk')::float8)
        ) WHERE event_type = 'IDMA_RESULT' AND payload ? 'idma_correlation_risk';
        CREATE INDEX trace_events_an_trace_summary ON morvalens.trace_events (trace_id, ts)
            INCLUDE (event_type, agent_id_hash, cost_usd);
        CREATE INDEX idx_trace_events_v060_repository_stats
            ON morvalens.trace_events (cohort_scope, cohort_target_id, ts, deployment_domain)
            INCLUDE (trace_id, agent_id_hash, scrub_key_id);
        RAISE WARNING 'morvalens.trace_events is a plain table again';
    END IF;

    SELECT EXISTS (SELECT 1 FROM timescaledb_information.hypertables
                   WHERE hypertable_schema = 'morvalens' AND hypertable_name = 'trace_llm_calls')
      INTO is_hypertable;
    IF NOT is_hypertable THEN
        RAISE NOTICE 'morvalens.trace_llm_calls is not a hypertable';
    ELSE
        RAISE WARNING 'converting hypertable morvalens.trace_llm_calls to a plain table';
        ALTER TABLE morvalens.trace_llm_calls RENAME TO trace_llm_calls__ht_old;
        CREATE TABLE morvalens.trace_llm_calls (LIKE morvalens.trace_llm_calls__ht_old
            INCLUDING DEFAULTS INCLUDING CONSTRAINTS INCLUDING STORAGE INCLUDING COMMENTS);
        INSERT INTO morvalens.trace_llm_calls SELECT * FROM morvalens.trace_llm_calls__ht_old;
        ALTER SEQUENCE morvalens.trace_llm_calls_call_id_seq OWNED BY morvalens.trace_llm_calls.call_id;
        DROP TABLE morvalens.trace_llm_calls__ht_old CASCADE;
        ALTER TABLE morvalens.trace_llm_calls ADD PRIMARY KEY (call_id, ts);
        CREATE INDEX trace_llm_calls_thought ON morvalens.trace_llm_calls (thought_id, ts);
        CREATE INDEX trace_llm_calls_parent ON morvalens.trace_llm_calls (parent_event_id);
        CREATE INDEX trace_llm_calls_model_ts ON morvalens.trace_llm_calls (model, ts DESC);
        CREATE INDEX trace_llm_calls_status_ts ON morvalens.trace_llm_calls (status, ts DESC)
            WHERE status IS DISTINCT FROM 'ok';
        RAISE WARNING 'morvalens.trace_llm_calls is a plain table again';
    END IF;
END
$$;
