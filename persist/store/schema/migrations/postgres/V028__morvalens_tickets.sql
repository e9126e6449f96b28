-- Work items routed to agents, queued per SOP; "__shared__" marks tickets of every occurrence.
CREATE TABLE morvalens.tickets (
    ticket_id           TEXT PRIMARY KEY,
    sop                 TEXT NOT NULL,
    ticket_type         TEXT NOT NULL,
    status              TEXT NOT NULL CHECK (status IN ('pending', 'assigned', 'in_progress', 'blocked',
                                                        'deferred', 'completed', 'cancelled', 'failed')),
    priority            INTEGER NOT NULL DEFAULT 5 CHECK (priority BETWEEN 1 AND 10),
    email               TEXT NOT NULL,
    user_identifier     TEXT,
    submitted_at        TIMESTAMPTZ NOT NULL,
    deadline            TIMESTAMPTZ,
    last_updated        TIMESTAMPTZ NOT NULL,
    completed_at        TIMESTAMPTZ,
    metadata            JSONB NOT NULL DEFAULT '{}'::JSONB,
    notes               TEXT,
    automated           BOOLEAN NOT NULL DEFAULT FALSE,
    correlation_id      TEXT,
    agent_occurrence_id TEXT NOT NULL DEFAULT '__shared__',
    created_at          TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX tickets_sop_status_recency ON morvalens.tickets (agent_occurrence_id, sop, status, last_updated DESC);
CREATE INDEX tickets_email_recency ON morvalens.tickets (email, last_updated DESC);
CREATE INDEX tickets_due_deadline ON morvalens.tickets (status, deadline ASC)
    WHERE status NOT IN ('completed', 'cancelled', 'failed');
CREATE INDEX tickets_correlation ON morvalens.tickets (correlation_id) WHERE correlation_id IS NOT NULL;
COMMENT ON TABLE morvalens.tickets IS 'Work items routed to agents, queued per SOP.';
