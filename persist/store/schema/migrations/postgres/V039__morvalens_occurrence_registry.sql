-- The live occurrences of each agent identity; an occurrence is live while expires_at is ahead.
CREATE TABLE morvalens.occurrence_registry (
    occurrence_id  TEXT PRIMARY KEY,
    identity       TEXT NOT NULL,
    registered_at  TIMESTAMPTZ NOT NULL,
    last_heartbeat TIMESTAMPTZ NOT NULL,
    expires_at     TIMESTAMPTZ NOT NULL,
    metadata       JSONB
);

CREATE INDEX occurrence_registry_identity_live ON morvalens.occurrence_registry (identity, expires_at);
COMMENT ON TABLE morvalens.occurrence_registry IS 'Live occurrences of each agent identity.';
