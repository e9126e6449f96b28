-- What an agent leaves at shutdown for its next start; each record points to a preserved graph node.
CREATE TABLE morvalens_continuity_awareness (
    id                        TEXT PRIMARY KEY,
    agent_id                  TEXT NOT NULL,
    shutdown_timestamp        TEXT NOT NULL,
    is_terminal               INTEGER NOT NULL,
    shutdown_reason           TEXT NOT NULL,
    expected_reactivation     TEXT,
    initiated_by              TEXT NOT NULL,
    final_thoughts            TEXT NOT NULL,
    unfinished_tasks          TEXT,
    reactivation_instructions TEXT,
    deferred_goals            TEXT,
    preservation_node_id      TEXT NOT NULL,
    preservation_scope        TEXT NOT NULL DEFAULT 'IDENTITY'
                                  CHECK (preservation_scope IN ('LOCAL', 'IDENTITY', 'ENVIRONMENT', 'COMMUNITY')),
    reactivation_count        INTEGER NOT NULL DEFAULT 0 CHECK (reactivation_count >= 0),
    FOREIGN KEY (preservation_node_id, preservation_scope) REFERENCES morvagraph_nodes (node_id, scope)
);

CREATE INDEX continuity_awareness_agent_recent ON morvalens_continuity_awareness (agent_id, shutdown_timestamp DESC);
CREATE INDEX continuity_awareness_active_session ON morvalens_continuity_awareness (agent_id, shutdown_timestamp DESC)
    WHERE is_terminal = 0;
