-- The consensus records of the federation: contributions, votes on them, the derived credit and
-- expertise ledgers, moderation events with their adjudications, and reconsiderations.
CREATE SCHEMA IF NOT EXISTS morvanode;

CREATE TABLE IF NOT EXISTS morvanode.contributions (
    contribution_id           UUID PRIMARY KEY,
    contribution_type         TEXT NOT NULL CHECK (contribution_type IN ('deferral_request', 'deferral_response',
                                  'proposal', 'wa_candidacy', 'expertise_attestation', 'moderation_event',
                                  'reconsideration_request')),
    domain                    TEXT NOT NULL,
    language                  TEXT NOT NULL,
    subject_kind              TEXT NOT NULL,
    author_id                 TEXT NOT NULL,
    payload                   JSONB NOT NULL,
    witness_set               JSONB,
    submitted_at              TIMESTAMPTZ NOT NULL,
    signature                 TEXT NOT NULL,
    signing_key_id            TEXT NOT NULL,
    signature_verified        BOOLEAN NOT NULL DEFAULT FALSE,
    original_content_hash     BYTEA,
    scrub_signature_classical TEXT,
    scrub_signature_pqc       TEXT,
    scrub_key_id              TEXT,
    scrub_timestamp           TIMESTAMPTZ,
    pqc_completed_at          TIMESTAMPTZ,
    persist_row_hash          TEXT NOT NULL,
    is_canonical              BOOLEAN NOT NULL DEFAULT FALSE,
    canonicalized_at          TIMESTAMPTZ
);

CREATE INDEX IF NOT EXISTS contributions_type ON morvanode.contributions (contribution_type);
CREATE INDEX IF NOT EXISTS contributions_cell ON morvanode.contributions (domain, language);
CREATE INDEX IF NOT EXISTS contributions_author ON morvanode.contributions (author_id);
CREATE INDEX IF NOT EXISTS contributions_submitted ON morvanode.contributions (submitted_at);
CREATE INDEX IF NOT EXISTS contributions_canonical ON morvanode.contributions (is_canonical, canonicalized_at)
    WHERE is_canonical = TRUE;
COMMENT ON TABLE morvanode.contributions IS 'The common signed envelope of consensus contributions.';

CREATE TABLE IF NOT EXISTS morvanode.votes (
    vote_id                   UUID PRIMARY KEY,
    contribution_id           UUID REFERENCES morvanode.contributions (contribution_id),
    voter_id                  TEXT NOT NULL,
    domain                    TEXT NOT NULL,
    language                  TEXT NOT NULL,
    payload                   JSONB NOT NULL,
    cast_at                   TIMESTAMPTZ NOT NULL,
    signature                 TEXT NOT NULL,
    signing_key_id            TEXT NOT NULL,
    signature_verified        BOOLEAN NOT NULL DEFAULT FALSE,
    original_content_hash     BYTEA,
    scrub_signature_classical TEXT,
    scrub_signature_pqc       TEXT,
    scrub_key_id              TEXT,
    scrub_timestamp           TIMESTAMPTZ,
    pqc_completed_at          TIMESTAMPTZ,
    persist_row_hash          TEXT NOT NULL,
    is_canonical              BOOLEAN NOT NULL DEFAULT FALSE,
    canonicalized_at          TIMESTAMPTZ
);

CREATE INDEX IF NOT EXISTS votes_contribution ON morvanode.votes (contribution_id) WHERE contribution_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS votes_voter ON morvanode.votes (voter_id);
CREATE INDEX IF NOT EXISTS votes_cell ON morvanode.votes (domain, language);
CREATE INDEX IF NOT EXISTS votes_cast_at ON morvanode.votes (cast_at);
COMMENT ON TABLE morvanode.votes IS 'Vote envelopes, weighted by the credits and multipliers in their payload.';

CREATE TABLE IF NOT EXISTS morvanode.credits_ledger (
    contributor_id           TEXT NOT NULL,
    domain                   TEXT NOT NULL,
    language                 TEXT NOT NULL,
    subject                  TEXT NOT NULL,
    balance                  DOUBLE PRECISION NOT NULL DEFAULT 0,
    last_update_contribution UUID REFERENCES morvanode.contributions (contribution_id),
    last_updated_at          TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    created_at               TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (contributor_id, domain, language, subject)
);

CREATE INDEX IF NOT EXISTS credits_contributor ON morvanode.credits_ledger (contributor_id);
CREATE INDEX IF NOT EXISTS credits_cell ON morvanode.credits_ledger (domain, language);
COMMENT ON TABLE morvanode.credits_ledger IS 'Derived credit balance per contributor, cell and subject.';

CREATE TABLE IF NOT EXISTS morvanode.expertise_ledger (
    contributor_id           TEXT NOT NULL,
    domain                   TEXT NOT NULL,
    language                 TEXT NOT NULL,
    expertise                DOUBLE PRECISION NOT NULL DEFAULT 0 CHECK (expertise BETWEEN 0 AND 1),
    is_active                BOOLEAN NOT NULL DEFAULT FALSE,
    last_updated_at          TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    last_update_contribution UUID REFERENCES morvanode.contributions (contribution_id),
    created_at               TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (contributor_id, domain, language)
);

CREATE INDEX IF NOT EXISTS expertise_contributor ON morvanode.expertise_ledger (contributor_id);
CREATE INDEX IF NOT EXISTS expertise_cell ON morvanode.expertise_ledger (domain, language);
CREATE INDEX IF NOT EXISTS expertise_routable ON morvanode.expertise_ledger (domain, language, is_active)
    WHERE expertise > 0 AND is_active = TRUE;
COMMENT ON TABLE morvanode.expertise_ledger IS 'Derived expertise per contributor and cell.';

CREATE TABLE IF NOT EXISTS morvanode.moderation_events (
    moderation_id             UUID PRIMARY KEY,
    target_contributor        TEXT NOT NULL,
    accuser_id                TEXT NOT NULL,
    payload                   JSONB NOT NULL,
    filed_at                  TIMESTAMPTZ NOT NULL,
    signature                 TEXT NOT NULL,
    signing_key_id            TEXT NOT NULL,
    signature_verified        BOOLEAN NOT NULL DEFAULT FALSE,
    original_content_hash     BYTEA,
    scrub_signature_classical TEXT,
    scrub_signature_pqc       TEXT,
    scrub_key_id              TEXT,
    scrub_timestamp           TIMESTAMPTZ,
    pqc_completed_at          TIMESTAMPTZ,
    persist_row_hash          TEXT NOT NULL,
    is_canonical              BOOLEAN NOT NULL DEFAULT FALSE,
    canonicalized_at          TIMESTAMPTZ
);

CREATE INDEX IF NOT EXISTS moderation_target ON morvanode.moderation_events (target_contributor);
CREATE INDEX IF NOT EXISTS moderation_accuser ON morvanode.moderation_events (accuser_id);
CREATE INDEX IF NOT EXISTS moderation_filed_at ON morvanode.moderation_events (filed_at);
COMMENT ON TABLE morvanode.moderation_events IS 'Accusations against contributors.';

CREATE TABLE IF NOT EXISTS morvanode.slashing_attestations (
    slashing_id               UUID PRIMARY KEY,
    moderation_id             UUID NOT NULL REFERENCES morvanode.moderation_events (moderation_id),
    adjudicator_id            TEXT NOT NULL,
    payload                   JSONB NOT NULL,
    attested_at               TIMESTAMPTZ NOT NULL,
    signature                 TEXT NOT NULL,
    signing_key_id            TEXT NOT NULL,
    signature_verified        BOOLEAN NOT NULL DEFAULT FALSE,
    original_content_hash     BYTEA,
    scrub_signature_classical TEXT,
    scrub_signature_pqc       TEXT,
    scrub_key_id              TEXT,
    scrub_timestamp           TIMESTAMPTZ,
    pqc_completed_at          TIMESTAMPTZ,
    persist_row_hash          TEXT NOT NULL,
    is_canonical              BOOLEAN NOT NULL DEFAULT FALSE,
    canonicalized_at          TIMESTAMPTZ
);

CREATE INDEX IF NOT EXISTS slashing_moderation ON morvanode.slashing_attestations (moderation_id);
CREATE INDEX IF NOT EXISTS slashing_adjudicator ON morvanode.slashing_attestations (adjudicator_id);
CREATE INDEX IF NOT EXISTS slashing_attested_at ON morvanode.slashing_attestations (attested_at);
COMMENT ON TABLE morvanode.slashing_attestations IS 'Adjudications of moderation events.';

CREATE TABLE IF NOT EXISTS morvanode.reconsideration_requests (
    request_id                UUID PRIMARY KEY,
    slashing_id               UUID NOT NULL REFERENCES morvanode.slashing_attestations (slashing_id),
    requester_id              TEXT NOT NULL,
    payload                   JSONB NOT NULL,
    requested_at              TIMESTAMPTZ NOT NULL,
    signature                 TEXT NOT NULL,
    signing_key_id            TEXT NOT NULL,
    signature_verified        BOOLEAN NOT NULL DEFAULT FALSE,
    original_content_hash     BYTEA,
    scrub_signature_classical TEXT,
    scrub_signature_pqc       TEXT,
    scrub_key_id              TEXT,
    scrub_timestamp           TIMESTAMPTZ,
    pqc_completed_at          TIMESTAMPTZ,
    persist_row_hash          TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS reconsideration_req_slashing ON morvanode.reconsideration_requests (slashing_id);
CREATE INDEX IF NOT EXISTS reconsideration_req_requester ON morvanode.reconsideration_requests (requester_id);
COMMENT ON TABLE morvanode.reconsideration_requests IS 'Requests to reverse a slashing.';

CREATE TABLE IF NOT EXISTS morvanode.reconsideration_attestations (
    reconsideration_id        UUID PRIMARY KEY,
    request_id                UUID NOT NULL REFERENCES morvanode.reconsideration_requests (request_id),
    adjudicator_id            TEXT NOT NULL,
    payload                   JSONB NOT NULL,
    attested_at               TIMESTAMPTZ NOT NULL,
    signature                 TEXT NOT NULL,
    signing_key_id            TEXT NOT NULL,
    signature_verified        BOOLEAN NOT NULL DEFAULT FALSE,
    original_content_hash     BYTEA,
    scrub_signature_classical TEXT,
    scrub_signature_pqc       TEXT,
    scrub_key_id              TEXT,
    scrub_timestamp           TIMESTAMPTZ,
    pqc_completed_at          TIMESTAMPTZ,
    persist_row_hash          TEXT NOT NULL,
    is_canonical              BOOLEAN NOT NULL DEFAULT FALSE,
    canonicalized_at          TIMESTAMPTZ
);

CREATE INDEX IF NOT EXISTS reconsideration_att_request ON morvanode.reconsideration_attestations (request_id);
CREATE INDEX IF NOT EXISTS reconsideration_att_adjudicator ON morvanode.reconsideration_attestations (adjudicator_id);
COMMENT ON TABLE morvanode.reconsideration_attestations IS 'Outcomes of reconsideration requests.';
