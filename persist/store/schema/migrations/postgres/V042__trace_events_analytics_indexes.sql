-- Covering indexes of the per-score analytics (mean per agent within a domain and time window).
-- The last key expression must match the query's expression character for character. Plain
-- builds: a concurrent build cannot run inside the migration's transaction.
CREATE INDEX IF NOT EXISTS trace_events_an_csdma ON morvalens.trace_events (
    deployment_domain, ts, agent_id_hash, agent_name, ((payload->>'csdma_plausibility_score')::float8)
) WHERE event_type = 'DMA_RESULTS' AND payload ? 'csdma_plausibility_score';
CREATE INDEX IF NOT EXISTS trace_events_an_dsdma ON morvalens.trace_events (
    deployment_domain, ts, agent_id_hash, agent_name, ((payload->>'dsdma_domain_alignment')::float8)
) WHERE event_type = 'DMA_RESULTS' AND payload ? 'dsdma_domain_alignment';
CREATE INDEX IF NOT EXISTS trace_events_an_idma_keff ON morvalens.trace_events (
    deployment_domain, ts, agent_id_hash, agent_name, ((payload->>'idma_k_eff')::float8)
) WHERE event_type = 'IDMA_RESULT' AND payload ? 'idma_k_eff';
CREATE INDEX IF NOT EXISTS trace_events_an_idma_corr ON morvalens.trace_events (
    deployment_domain, ts, agent_id_hash, agent_name, ((payload->>'idma_correlation_risk')::float8)
) WHERE event_type = 'IDMA_RESULT' AND payload ? 'idma_correlation_risk';
CREATE INDEX IF NOT EXISTS trace_events_an_trace_summary ON morvalens.trace_events (trace_id, ts)
    INCLUDE (event_type, agent_id_hash, cost_usd);
