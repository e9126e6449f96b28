-- Deferrals of a (task, thought) pair to a wise authority, with their resolution.
CREATE TABLE morvalens_deferral_reports (
    message_id       TEXT PRIMARY KEY,
    task_id          TEXT NOT NULL REFERENCES morvalens_tasks (task_id),
    thought_id       TEXT NOT NULL REFERENCES morvalens_thoughts (thought_id),
    package          TEXT,
    created_at       TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    resolved_at      TEXT,
    resolution_notes TEXT
);

CREATE INDEX deferral_reports_task ON morvalens_deferral_reports (task_id);
CREATE INDEX deferral_reports_thought ON morvalens_deferral_reports (thought_id);
CREATE INDEX deferral_reports_active ON morvalens_deferral_reports (created_at DESC) WHERE resolved_at IS NULL;
