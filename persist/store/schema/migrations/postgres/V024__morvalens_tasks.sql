-- The hosting agent's tasks, optionally arranged in a parent-child tree. Foreign keys here are
-- checked at commit, so one transaction may write a parent and its child in either order.
CREATE TABLE morvalens.tasks (
    task_id                TEXT PRIMARY KEY,
    channel_id             TEXT NOT NULL,
    description            TEXT NOT NULL,
    status                 TEXT NOT NULL CHECK (status IN ('pending', 'active', 'completed', 'failed',
                                                           'cancelled', 'deferred')),
    priority               INTEGER NOT NULL DEFAULT 0,
    created_at             TIMESTAMPTZ NOT NULL,
    updated_at             TIMESTAMPTZ NOT NULL,
    parent_task_id         TEXT,
    context_json           JSONB,
    outcome_json           JSONB,
    retry_count            INTEGER NOT NULL DEFAULT 0 CHECK (retry_count >= 0),
    signed_by              TEXT,
    signature              TEXT,
    signed_at              TIMESTAMPTZ,
    updated_info_available BOOLEAN NOT NULL DEFAULT FALSE,
    updated_info_content   TEXT,
    agent_occurrence_id    TEXT NOT NULL DEFAULT 'default',
    images_json            JSONB,
    CONSTRAINT tasks_parent_fk FOREIGN KEY (parent_task_id) REFERENCES morvalens.tasks (task_id) DEFERRABLE INITIALLY DEFERRED
);

CREATE INDEX tasks_status_occurrence ON morvalens.tasks (agent_occurrence_id, status, updated_at DESC);
CREATE INDEX tasks_channel ON morvalens.tasks (channel_id, updated_at DESC);
CREATE INDEX tasks_parent ON morvalens.tasks (parent_task_id) WHERE parent_task_id IS NOT NULL;
COMMENT ON TABLE morvalens.tasks IS 'The hosting agent''s tasks.';
