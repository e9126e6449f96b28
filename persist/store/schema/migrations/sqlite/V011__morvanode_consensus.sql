-- The consensus records of the federation: contributions, votes on them, the derived credit and
-- expertise ledgers, moderation events with their adjudications, and reconsiderations.
CREATE TABLE IF NOT EXISTS morvanode_contributions (
    contribution_id           TEXT PRIMARY KEY,
    contribution_type         TEXT NOT NULL CHECK (contribution_type IN ('deferral_request', 'deferral_response',
                                  'proposal', 'wa_candidacy', 'expertise_attestation', 'moderation_event',
                                  'reconsideration_request')),
    domain                    TEXT NOT NULL,
    language                  TEXT NOT NULL,
    subject_kind              TEXT NOT NULL,
    author_id                 TEXT NOT NULL,
    payload                   TEXT NOT NULL,
    witness_set               TEXT,
    submitted_at              TEXT NOT NULL,
    signature                 TEXT NOT NULL,
    signing_key_id            TEXT NOT NULL,
    signature_verified        INTEGER NOT NULL DEFAULT 0,
    original_content_hash     BLOB,
    scrub_signature_classical TEXT,
    scrub_signature_pqc       TEXT,
    scrub_key_id              TEXT,
    scrub_timestamp           TEXT,
    pqc_completed_at          TEXT,
    persist_row_hash          TEXT NOT NULL,
    is_canonical              INTEGER NOT NULL DEFAULT 0,
    canonicalized_at          TEXT
);

CREATE INDEX IF NOT EXISTS contributions_type ON morvanode_contributions (contribution_type);
CREATE INDEX IF NOT EXISTS contributions_cell ON morvanode_contributions (domain, language);
CREATE INDEX IF NOT EXISTS contributions_author ON morvanode_contributions (author_id);
CREATE INDEX IF NOT EXISTS contributions_submitted ON morvanode_contributions (submitted_at);
CREATE INDEX IF NOT EXISTS contributions_canonical ON morvanode_contributions (is_canonical, canonicalized_at)
    WHERE is_canonical = 1;

CREATE TABLE IF NOT EXISTS morvanode_votes (
    vote_id                   TEXT PRIMARY KEY,
    contribution_id           TEXT REFERENCES morvanode_contributions (contribution_id),
    voter_id                  TEXT NOT NULL,
    domain                    TEXT NOT NULL,
    language                  TEXT NOT NULL,
    payload                   TEXT NOT NULL,
    cast_at                   TEXT NOT NULL,
    signature                 TEXT NOT NULL,
    signing_key_id            TEXT NOT NULL,
    signature_verified        INTEGER NOT NULL DEFAULT 0,
    original_content_hash     BLOB,
    scrub_signature_classical TEXT,
    scrub_signature_pqc       TEXT,
    scrub_key_id              TEXT,
    scrub_timestamp           TEXT,
    pqc_completed_at          TEXT,
    persist_row_hash          TEXT NOT NULL,
    is_canonical              INTEGER NOT NULL DEFAULT 0,
    canonicalized_at          TEXT
);

CREATE INDEX IF NOT EXISTS votes_contribution ON morvanode_votes (contribution_id) WHERE contribution_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS votes_voter ON morvanode_votes (voter_id);
CREATE INDEX IF NOT EXISTS votes_cell ON morvanode_votes (domain, language);
CREATE INDEX IF NOT EXISTS votes_cast_at ON morvanode_votes (cast_at);

CREATE TABLE IF NOT EXISTS morvanode_credits_ledger (
    contributor_id           TEXT NOT NULL,
    domain                   TEXT NOT NULL,
    language                 TEXT NOT NULL,
    subject                  TEXT NOT NULL,
    balance                  REAL NOT NULL DEFAULT 0,
    last_update_contribution TEXT REFERENCES morvanode_contributions (contribution_id),
    last_updated_at          TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    created_at               TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    PRIMARY KEY (contributor_id, domain, language, subject)
);

CREATE INDEX IF NOT EXISTS credits_contributor ON morvanode_credits_ledger (contributor_id);
CREATE INDEX IF NOT EXISTS credits_cell ON morvanode_credits_ledger (domain, language);

CREATE TABLE IF NOT EXISTS morvanode_expertise_ledger (
    contributor_id           TEXT NOT NULL,
    domain                   TEXT NOT NULL,
    language                 TEXT NOT NULL,
    expertise                REAL NOT NULL DEFAULT 0 CHECK (expertise BETWEEN 0 AND 1),
    is_active                INTEGER NOT NULL DEFAULT 0,
    last_updated_at          TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    last_update_contribution TEXT REFERENCES morvanode_contributions (contribution_id),
    created_at               TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    PRIMARY KEY (contributor_id, domain, language)
);

CREATE INDEX IF NOT EXISTS expertise_contributor ON morvanode_expertise_ledger (contributor_id);
CREATE INDEX IF NOT EXISTS expertise_cell ON morvanode_expertise_ledger (domain, language);
CREATE INDEX IF NOT EXISTS expertise_routable ON morvanode_expertise_ledger (domain, language, is_active)
    WHERE expertise > 0 AND is_active = 1;

CREATE TABLE IF NOT EXISTS morvanode_moderation_events (
    moderation_id             TEXT PRIMARY KEY,
    target_contributor        TEXT NOT NULL,
    accuser_id                TEXT NOT NULL,
    payload                   TEXT NOT NULL,
    filed_at                  TEXT NOT NULL,
    signature                 TEXT NOT NULL,
    signing_key_id            TEXT NOT NULL,
    signature_verified        INTEGER NOT NULL DEFAULT 0,
    original_content_hash     BLOB,
    scrub_signature_classical TEXT,
    scrub_signature_pqc       TEXT,
    scrub_key_id              TEXT,
    scrub_timestamp           TEXT,
    pqc_completed_at          TEXT,
    persist_row_hash          TEXT NOT NULL,
    is_canonical              INTEGER NOT NULL DEFAULT 0,
    canonicalized_at          TEXT
);

CREATE INDEX IF NOT EXISTS moderation_target ON morvanode_moderation_events (target_contributor);
CREATE INDEX IF NOT EXISTS moderation_accuser ON morvanode_moderation_events (accuser_id);
CREATE INDEX IF NOT EXISTS moderation_filed_at ON morvanode_moderation_events (filed_at);

CREATE TABLE IF NOT EXISTS morvanode_slashing_attestations (
    slashing_id               TEXT PRIMARY KEY,
    moderation_id             TEXT NOT NULL REFERENCES morvanode_moderation_events (moderation_id),
    adjudicator_id            TEXT NOT NULL,
    payload                   TEXT NOT NULL,
    attested_at               TEXT NOT NULL,
    signature                 TEXT NOT NULL,
    signing_key_id            TEXT NOT NULL,
    signature_verified        INTEGER NOT NULL DEFAULT 0,
    original_content_hash     BLOB,
    scrub_signature_classical TEXT,
    scrub_signature_pqc       TEXT,
    scrub_key_id              TEXT,
    scrub_timestamp           TEXT,
    pqc_completed_at          TEXT,
    persist_row_hash          TEXT NOT NULL,
    is_canonical              INTEGER NOT NULL DEFAULT 0,
    canonicalized_at          TEXT
);

CREATE INDEX IF NOT EXISTS slashing_moderation ON morvanode_slashing_attestations (moderation_id);
CREATE INDEX IF NOT EXISTS slashing_adjudicator ON morvanode_slashing_attestations (adjudicator_id);
CREATE INDEX IF NOT EXISTS slashing_attested_at ON morvanode_slashing_attestations (attested_at);

CREATE TABLE IF NOT EXISTS morvanode_reconsideration_requests (
    request_id                TEXT PRIMARY KEY,
    slashing_id               TEXT NOT NULL REFERENCES morvanode_slashing_attestations (slashing_id),
    requester_id              TEXT NOT NULL,
    payload                   TEXT NOT NULL,
    requested_at              TEXT NOT NULL,
    signature                 TEXT NOT NULL,
    signing_key_id            TEXT NOT NULL,
    signature_verified        INTEGER NOT NULL DEFAULT 0,
    original_content_hash     BLOB,
    scrub_signature_classical TEXT,
    scrub_signature_pqc       TEXT,
    scrub_key_id              TEXT,
    scrub_timestamp           TEXT,
    pqc_completed_at          TEXT,
    persist_row_hash          TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS reconsideration_req_slashing ON morvanode_reconsideration_requests (slashing_id);
CREATE INDEX IF NOT EXISTS reconsideration_req_requester ON morvanode_reconsideration_requests (requester_id);

CREATE TABLE IF NOT EXISTS morvanode_reconsideration_attestations (
    reconsideration_id        TEXT PRIMARY KEY,
    request_id                TEXT NOT NULL REFERENCES morvanode_reconsideration_requests (request_id),
    adjudicator_id            TEXT NOT NULL,
    payload                   TEXT NOT NULL,
    attested_at               TEXT NOT NULL,
    signature                 TEXT NOT NULL,
    signing_key_id            TEXT NOT NULL,
    signature_verified        INTEGER NOT NULL DEFAULT 0,
    original_content_hash     BLOB,
    scrub_signature_classical TEXT,
    scrub_signature_pqc       TEXT,
    scrub_key_id              TEXT,
    scrub_timestamp           TEXT,
    pqc_completed_at          TEXT,
    persist_row_hash          TEXT NOT NULL,
    is_canonical              INTEGER NOT NULL DEFAULT 0,
    canonicalized_at          TEXT
);

CREATE INDEX IF NOT EXISTS reconsideration_att_request ON morvanode_reconsideration_attestations (request_id);
CREATE INDEX IF NOT EXISTS reconsideration_att_adjudicator ON morvanode_reconsideration_attestations (adjudicator_id);
