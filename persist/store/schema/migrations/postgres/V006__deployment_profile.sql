-- The deployment profile an envelope may carry, copied onto every event of its trace.
ALTER TABLE morvalens.trace_events
    ADD COLUMN IF NOT EXISTS agent_role TEXT,
    ADD COLUMN IF NOT EXISTS agent_template TEXT,
    ADD COLUMN IF NOT EXISTS deployment_domain TEXT,
    ADD COLUMN IF NOT EXISTS deployment_type TEXT,
    ADD COLUMN IF NOT EXISTS deployment_region TEXT,
    ADD COLUMN IF NOT EXISTS deployment_trust_mode TEXT;

CREATE INDEX IF NOT EXISTS trace_events_deployment_domain ON morvalens.trace_events (deployment_domain, ts DESC)
    WHERE deployment_domain IS NOT NULL;
CREATE INDEX IF NOT EXISTS trace_events_deployment_type ON morvalens.trace_events (deployment_type, ts DESC)
    WHERE deployment_type IS NOT NULL;
CREATE INDEX IF NOT EXISTS trace_events_agent_role ON morvalens.trace_events (agent_role, ts DESC)
    WHERE agent_role IS NOT NULL;
CREATE INDEX IF NOT EXISTS trace_events_deployment_trust_mode ON morvalens.trace_events (deployment_trust_mode, ts DESC)
    WHERE deployment_trust_mode IS NOT NULL;
