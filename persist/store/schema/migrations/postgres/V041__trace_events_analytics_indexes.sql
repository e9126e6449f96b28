-- Per-agent and per-domain time-range scans of trace events.
CREATE INDEX IF NOT EXISTS trace_events_agenthash_ts ON morvalens.trace_events (agent_id_hash, ts);
CREATE INDEX IF NOT EXISTS trace_events_domain_ts ON morvalens.trace_events (deployment_domain, ts);
