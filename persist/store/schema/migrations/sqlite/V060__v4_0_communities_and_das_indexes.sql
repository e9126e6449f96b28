-- Communities, the visibility scope of trace events, and the indexes of the scope predicate.
CREATE TABLE federation_communities (
    community_key_id   TEXT PRIMARY KEY,
    community_name     TEXT NOT NULL,
    members            TEXT NOT NULL,
    founded_at         TEXT NOT NULL,
    consensus_protocol TEXT NOT NULL,
    policy_blob        TEXT,
    persist_row_hash   TEXT NOT NULL,
    CHECK (consensus_protocol GLOB 'founder_only' OR consensus_protocol GLOB 'unanimous'
        OR consensus_protocol GLOB 'majority' OR consensus_protocol GLOB 'quorum:*/*'
        OR consensus_protocol GLOB 'weighted:?*' OR consensus_protocol GLOB 'custom:?*')
);

ALTER TABLE trace_events ADD COLUMN cohort_scope TEXT NOT NULL DEFAULT 'federation';
ALTER TABLE trace_events ADD COLUMN cohort_target_id TEXT;

CREATE TRIGGER IF NOT EXISTS trace_events_cohort_scope_insert_check
BEFORE INSERT ON trace_events
FOR EACH ROW WHEN NEW.cohort_scope NOT IN ('self', 'family', 'community', 'affiliations', 'species', 'biosphere', 'federation')
BEGIN
    SELECT RAISE(ABORT, 'trace_events.cohort_scope must be one of self/family/community/affiliations/species/biosphere/federation');
END;

CREATE TRIGGER IF NOT EXISTS trace_events_cohort_scope_update_check
BEFORE UPDATE ON trace_events
FOR EACH ROW WHEN NEW.cohort_scope NOT IN ('self', 'family', 'community', 'affiliations', 'species', 'biosphere', 'federation')
BEGIN
    SELECT RAISE(ABORT, 'trace_events.cohort_scope must be one of self/family/community/affiliations/species/biosphere/federation');
END;

CREATE INDEX idx_trace_events_v060_repository_stats
    ON trace_events (cohort_scope, cohort_target_id, ts, deployment_domain, trace_id);

CREATE INDEX IF NOT EXISTS idx_federation_attestations_v060_by_target
    ON federation_attestations (attested_key_id, cohort_scope, asserted_at DESC);
CREATE INDEX IF NOT EXISTS idx_federation_attestations_v060_emitter_scope
    ON federation_attestations (scrub_key_id, cohort_scope);
