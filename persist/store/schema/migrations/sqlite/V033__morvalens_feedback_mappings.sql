-- Links between an inbound feedback message and the thought it was resolved against.
CREATE TABLE morvalens_feedback_mappings (
    feedback_id       TEXT PRIMARY KEY,
    source_message_id TEXT,
    target_thought_id TEXT REFERENCES morvalens_thoughts (thought_id),
    feedback_type     TEXT,
    created_at        TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

CREATE INDEX feedback_mappings_thought ON morvalens_feedback_mappings (target_thought_id)
    WHERE target_thought_id IS NOT NULL;
CREATE INDEX feedback_mappings_source_message ON morvalens_feedback_mappings (source_message_id)
    WHERE source_message_id IS NOT NULL;
CREATE INDEX feedback_mappings_type_recent ON morvalens_feedback_mappings (feedback_type, created_at DESC)
    WHERE feedback_type IS NOT NULL;
