-- Covering indexes of the per-score analytics (mean per agent within a domain and time window).
-- The last key expression must match the query's expression character for character.
CREATE INDEX trace_events_an_csdma ON trace_events (
    deployment_domain, ts, agent_id_hash, agent_name, json_extract(payload, '$.csdma_plausibility_score')
) WHERE event_type = 'DMA_RESULTS' AND json_extract(payload, '$.csdma_plausibility_score') IS NOT NULL;
CREATE INDEX trace_events_an_dsdma ON trace_events (
    deployment_domain, ts, agent_id_hash, agent_name, json_extract(payload, '$.dsdma_domain_alignment')
) WHERE event_type = 'DMA_RESULTS' AND json_extract(payload, '$.dsdma_domain_alignment') IS NOT NULL;
CREATE INDEX trace_events_an_idma_keff ON trace_events (
    deployment_domain, ts, agent_id_hash, agent_name, json_extract(payload, '$.idma_k_eff')
) WHERE event_type = 'IDMA_RESULT' AND json_extract(payload, '$.idma_k_eff') IS NOT NULL;
CREATE INDEX trace_events_an_idma_corr ON trace_events (
    deployment_domain, ts, agent_id_hash, agent_name, json_extract(payload, '$.idma_correlation_risk')
) WHERE event_type = 'IDMA_RESULT' AND json_extract(payload, '$.idma_correlation_risk') IS NOT NULL;
CREATE INDEX trace_events_an_trace_summary ON trace_events (trace_id, ts, event_type, agent_id_hash, cost_usd);
