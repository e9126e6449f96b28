-- Communities, the visibility scope of trace events, and the indexes of the scope predicate.
CREATE TABLE morvalens.federation_communities (
    community_key_id   TEXT PRIMARY KEY,
    community_name     TEXT NOT NULL,
    members            JSONB NOT NULL,
    founded_at         TIMESTAMPTZ NOT NULL,
    consensus_protocol TEXT NOT NULL,
    policy_blob        JSONB,
    persist_row_hash   TEXT NOT NULL,
    CONSTRAINT federation_communities_consensus_protocol_form CHECK (consensus_protocol ~
        '^(founder_only|unanimous|majority|quorum:[0-9]+/[0-9]+|weighted:.+|custom:.+)$')
);

CREATE INDEX idx_federation_communities_members_gin ON morvalens.federation_communities USING GIN (members);

ALTER TABLE morvalens.trace_events
    ADD COLUMN IF NOT EXISTS cohort_scope TEXT NOT NULL DEFAULT 'federation',
    ADD COLUMN IF NOT EXISTS cohort_target_id TEXT;
DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_constraint
                   WHERE conname = 'trace_events_cohort_scope_closed_set' AND conrelid = 'morvalens.trace_events'::regclass) THEN
        ALTER TABLE morvalens.trace_events ADD CONSTRAINT trace_events_cohort_scope_closed_set
            CHECK (cohort_scope IN ('self', 'family', 'community', 'affiliations', 'species', 'biosphere', 'federation'));
    END IF;
END
$$;

COMMENT ON COLUMN morvalens.trace_events.cohort_scope IS 'The visibility tier the producer chose.';
COMMENT ON COLUMN morvalens.trace_events.cohort_target_id IS
    'The family or community routed to, or for self the owner identity; NULL for the broad tiers.';

CREATE INDEX IF NOT EXISTS idx_trace_events_v060_repository_stats
    ON morvalens.trace_events (cohort_scope, cohort_target_id, ts, deployment_domain)
    INCLUDE (trace_id, agent_id_hash, scrub_key_id);

CREATE INDEX IF NOT EXISTS idx_federation_attestations_v060_by_target
    ON morvalens.federation_attestations (attested_key_id, cohort_scope, asserted_at DESC);
CREATE INDEX IF NOT EXISTS idx_federation_attestations_v060_emitter_scope
    ON morvalens.federation_attestations (scrub_key_id, cohort_scope);
