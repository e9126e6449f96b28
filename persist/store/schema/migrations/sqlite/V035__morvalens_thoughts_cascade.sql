-- Deleting a task deletes its thoughts. SQLite cannot change a foreign key in place, so the table
-- is rebuilt; foreign-key checks wait for the commit, when every reference resolves again.
PRAGMA defer_foreign_keys = ON;

CREATE TABLE morvalens_thoughts_new (
    thought_id          TEXT PRIMARY KEY,
    source_task_id      TEXT NOT NULL REFERENCES morvalens_tasks (task_id) ON DELETE CASCADE,
    channel_id          TEXT,
    thought_type        TEXT NOT NULL DEFAULT 'standard',
    status              TEXT NOT NULL CHECK (status IN ('pending', 'processing', 'completed', 'failed', 'deferred')),
    created_at          TEXT NOT NULL,
    updated_at          TEXT NOT NULL,
    round_number        INTEGER NOT NULL DEFAULT 0 CHECK (round_number >= 0),
    content             TEXT NOT NULL,
    context_json        TEXT,
    thought_depth       INTEGER NOT NULL DEFAULT 0 CHECK (thought_depth >= 0),
    ponder_notes_json   TEXT,
    parent_thought_id   TEXT REFERENCES morvalens_thoughts (thought_id),
    final_action_json   TEXT,
    agent_occurrence_id TEXT NOT NULL DEFAULT 'default'
);

INSERT INTO morvalens_thoughts_new (
    thought_id, source_task_id, channel_id, thought_type, status, created_at, updated_at,
    round_number, content, context_json, thought_depth, ponder_notes_json, parent_thought_id,
    final_action_json, agent_occurrence_id)
SELECT thought_id, source_task_id, channel_id, thought_type, status, created_at, updated_at,
       round_number, content, context_json, thought_depth, ponder_notes_json, parent_thought_id,
       final_action_json, agent_occurrence_id
FROM morvalens_thoughts;

DROP TABLE morvalens_thoughts;
ALTER TABLE morvalens_thoughts_new RENAME TO morvalens_thoughts;

CREATE INDEX thoughts_task_recency ON morvalens_thoughts (source_task_id, updated_at DESC);
CREATE INDEX thoughts_status_occurrence ON morvalens_thoughts (agent_occurrence_id, status, updated_at DESC);
CREATE INDEX thoughts_parent ON morvalens_thoughts (parent_thought_id) WHERE parent_thought_id IS NOT NULL;
