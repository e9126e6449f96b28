-- Hard cases the node observed itself; emission is idempotent on event_id.
CREATE TABLE IF NOT EXISTS morvalens.hard_case_events (
    event_id       TEXT PRIMARY KEY,
    kind           TEXT NOT NULL,
    target_key_id  TEXT,
    subject_key_id TEXT,
    detail         JSONB NOT NULL DEFAULT '{}'::jsonb,
    emitted_at     TIMESTAMPTZ NOT NULL
);

CREATE INDEX IF NOT EXISTS hard_case_events_by_kind_time ON morvalens.hard_case_events (kind, emitted_at);
CREATE INDEX IF NOT EXISTS hard_case_events_by_target ON morvalens.hard_case_events (target_key_id);
