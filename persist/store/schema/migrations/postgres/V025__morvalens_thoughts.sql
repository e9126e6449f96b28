-- Thoughts produced while working on a task, optionally chained parent to child.
CREATE TABLE morvalens.thoughts (
    thought_id          TEXT PRIMARY KEY,
    source_task_id      TEXT NOT NULL,
    channel_id          TEXT,
    thought_type        TEXT NOT NULL DEFAULT 'standard',
    status              TEXT NOT NULL CHECK (status IN ('pending', 'processing', 'completed', 'failed', 'deferred')),
    created_at          TIMESTAMPTZ NOT NULL,
    updated_at          TIMESTAMPTZ NOT NULL,
    round_number        INTEGER NOT NULL DEFAULT 0 CHECK (round_number >= 0),
    content             TEXT NOT NULL,
    context_json        JSONB,
    thought_depth       INTEGER NOT NULL DEFAULT 0 CHECK (thought_depth >= 0),
    ponder_notes_json   JSONB,
    parent_thought_id   TEXT,
    final_action_json   JSONB,
    agent_occurrence_id TEXT NOT NULL DEFAULT 'default',
    CONSTRAINT thoughts_task_fk FOREIGN KEY (source_task_id) REFERENCES morvalens.tasks (task_id) DEFERRABLE INITIALLY DEFERRED,
    CONSTRAINT thoughts_parent_fk FOREIGN KEY (parent_thought_id) REFERENCES morvalens.thoughts (thought_id) DEFERRABLE INITIALLY DEFERRED
);

CREATE INDEX thoughts_task_recency ON morvalens.thoughts (source_task_id, updated_at DESC);
CREATE INDEX thoughts_status_occurrence ON morvalens.thoughts (agent_occurrence_id, status, updated_at DESC);
CREATE INDEX thoughts_parent ON morvalens.thoughts (parent_thought_id) WHERE parent_thought_id IS NOT NULL;
COMMENT ON TABLE morvalens.thoughts IS 'Thoughts produced while working on a task.';
