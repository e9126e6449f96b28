-- What an agent leaves at shutdown for its next start; each record points to a preserved graph node.
CREATE TABLE morvalens.continuity_awareness (
    id                        TEXT PRIMARY KEY,
    agent_id                  TEXT NOT NULL,
    shutdown_timestamp        TIMESTAMPTZ NOT NULL,
    is_terminal               BOOLEAN NOT NULL,
    shutdown_reason           TEXT NOT NULL,
    expected_reactivation     TIMESTAMPTZ,
    initiated_by              TEXT NOT NULL,
    final_thoughts            TEXT NOT NULL,
    unfinished_tasks          JSONB,
    reactivation_instructions TEXT,
    deferred_goals            JSONB,
    preservation_node_id      TEXT NOT NULL,
    preservation_scope        TEXT NOT NULL DEFAULT 'IDENTITY'
                                  CHECK (preservation_scope IN ('LOCAL', 'IDENTITY', 'ENVIRONMENT', 'COMMUNITY')),
    reactivation_count        INTEGER NOT NULL DEFAULT 0 CHECK (reactivation_count >= 0),
    CONSTRAINT continuity_awareness_preservation_fk FOREIGN KEY (preservation_node_id, preservation_scope)
        REFERENCES morvagraph.nodes (node_id, scope) DEFERRABLE INITIALLY DEFERRED
);

CREATE INDEX continuity_awareness_agent_recent ON morvalens.continuity_awareness (agent_id, shutdown_timestamp DESC);
CREATE INDEX continuity_awareness_active_session ON morvalens.continuity_awareness (agent_id, shutdown_timestamp DESC)
    WHERE is_terminal = FALSE;
COMMENT ON TABLE morvalens.continuity_awareness IS 'Shutdown records that the next start of an agent reads.';
