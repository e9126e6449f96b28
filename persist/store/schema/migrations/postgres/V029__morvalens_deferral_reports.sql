-- Deferrals of a (task, thought) pair to a wise authority, with their resolution.
CREATE TABLE morvalens.deferral_reports (
    message_id       TEXT PRIMARY KEY,
    task_id          TEXT NOT NULL,
    thought_id       TEXT NOT NULL,
    package          JSONB,
    created_at       TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    resolved_at      TIMESTAMPTZ,
    resolution_notes TEXT,
    CONSTRAINT deferral_reports_task_fk FOREIGN KEY (task_id) REFERENCES morvalens.tasks (task_id) DEFERRABLE INITIALLY DEFERRED,
    CONSTRAINT deferral_reports_thought_fk FOREIGN KEY (thought_id) REFERENCES morvalens.thoughts (thought_id) DEFERRABLE INITIALLY DEFERRED
);

CREATE INDEX deferral_reports_task ON morvalens.deferral_reports (task_id);
CREATE INDEX deferral_reports_thought ON morvalens.deferral_reports (thought_id);
CREATE INDEX deferral_reports_active ON morvalens.deferral_reports (created_at DESC) WHERE resolved_at IS NULL;
COMMENT ON TABLE morvalens.deferral_reports IS 'Deferrals to a wise authority and their resolution.';
