-- Reachable network addresses of identity occurrences: mutable, disposable, unsigned.
CREATE TABLE IF NOT EXISTS morvalens.transport_destinations (
    occurrence_key_id TEXT NOT NULL REFERENCES morvalens.federation_keys (key_id),
    transport_kind    TEXT NOT NULL,
    destination       TEXT NOT NULL,
    asserted_at       TIMESTAMPTZ NOT NULL,
    last_seen_at      TIMESTAMPTZ,
    PRIMARY KEY (occurrence_key_id, transport_kind, destination)
);

CREATE INDEX IF NOT EXISTS transport_destinations_by_occurrence ON morvalens.transport_destinations (occurrence_key_id);
