-- The live occurrences of each agent identity; an occurrence is live while expires_at is ahead.
CREATE TABLE morvalens_occurrence_registry (
    occurrence_id  TEXT PRIMARY KEY,
    identity       TEXT NOT NULL,
    registered_at  TEXT NOT NULL,
    last_heartbeat TEXT NOT NULL,
    expires_at     TEXT NOT NULL,
    metadata       TEXT
);

CREATE INDEX occurrence_registry_identity_live ON morvalens_occurrence_registry (identity, expires_at);
