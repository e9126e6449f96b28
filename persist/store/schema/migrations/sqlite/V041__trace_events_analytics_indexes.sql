-- Per-agent and per-domain time-range scans of trace events.
CREATE INDEX trace_events_agenthash_ts ON trace_events (agent_id_hash, ts);
CREATE INDEX trace_events_domain_ts ON trace_events (deployment_domain, ts);
