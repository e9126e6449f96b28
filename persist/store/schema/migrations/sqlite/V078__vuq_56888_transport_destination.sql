-- Reachable network addresses of identity occurrences: mutable, disposable, unsigned.
CREATE TABLE transport_destinations (
    occurrence_key_id TEXT NOT NULL REFERENCES federation_keys (key_id),
    transport_kind    TEXT NOT NULL,
    destination       TEXT NOT NULL,
    asserted_at       TEXT NOT NULL,
    last_seen_at      TEXT,
    PRIMARY KEY (occurrence_key_id, transport_kind, destination)
);

CREATE INDEX transport_destinations_by_occurrence ON transport_destinations (occurrence_key_id);
