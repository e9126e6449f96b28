-- Tasks that a thought scheduled for later or recurring execution.
CREATE TABLE morvalens.scheduled_tasks (
    id                  TEXT PRIMARY KEY,
    name                TEXT NOT NULL,
    goal_description    TEXT NOT NULL,
    status              TEXT NOT NULL CHECK (status IN ('PENDING', 'ACTIVE', 'COMPLETE', 'FAILED')),
    defer_until         TIMESTAMPTZ,
    schedule_cron       TEXT,
    trigger_prompt      TEXT NOT NULL,
    origin_thought_id   TEXT NOT NULL,
    created_at          TIMESTAMPTZ NOT NULL,
    last_triggered_at   TIMESTAMPTZ,
    next_trigger_at     TIMESTAMPTZ,
    deferral_count      INTEGER NOT NULL DEFAULT 0 CHECK (deferral_count >= 0),
    deferral_history    JSONB,
    created_by_agent    TEXT,
    agent_occurrence_id TEXT NOT NULL DEFAULT 'default',
    CONSTRAINT scheduled_tasks_origin_thought_fk FOREIGN KEY (origin_thought_id)
        REFERENCES morvalens.thoughts (thought_id) DEFERRABLE INITIALLY DEFERRED
);

CREATE INDEX scheduled_tasks_due ON morvalens.scheduled_tasks (agent_occurrence_id, next_trigger_at)
    WHERE next_trigger_at IS NOT NULL AND status IN ('PENDING', 'ACTIVE');
CREATE INDEX scheduled_tasks_status_occurrence ON morvalens.scheduled_tasks (agent_occurrence_id, status, created_at DESC);
CREATE INDEX scheduled_tasks_origin ON morvalens.scheduled_tasks (origin_thought_id);
COMMENT ON TABLE morvalens.scheduled_tasks IS 'Tasks scheduled by a thought for later or recurring execution.';
