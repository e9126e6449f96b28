-- Live-quorum governance of an accord family: proposals, members' signed participations, frozen
-- decisions, the active halt of each family and the nonces the server issued.
CREATE TABLE IF NOT EXISTS morvalens.accord_proposal (
    proposal_digest     TEXT PRIMARY KEY,
    family_key_id       TEXT NOT NULL,
    action              TEXT NOT NULL CHECK (action IN ('fire', 'roster_change', 'resume')),
    nonce               TEXT NOT NULL,
    window_until        TIMESTAMPTZ NOT NULL,
    prior_family_digest TEXT NOT NULL,
    payload_sha256      TEXT NOT NULL,
    proposal_json       JSONB NOT NULL,
    authority_signature JSONB,
    persist_row_hash    TEXT NOT NULL,
    created_at          TIMESTAMPTZ NOT NULL
);

CREATE INDEX IF NOT EXISTS accord_proposal_by_anchor ON morvalens.accord_proposal (action, prior_family_digest);
CREATE INDEX IF NOT EXISTS accord_proposal_by_family ON morvalens.accord_proposal (family_key_id);

-- Participations count by pinned key, not by the self-declared seat name.
CREATE TABLE IF NOT EXISTS morvalens.accord_participation (
    proposal_digest    TEXT NOT NULL REFERENCES morvalens.accord_proposal (proposal_digest),
    member_id          TEXT NOT NULL,
    pinned_pubkey      TEXT NOT NULL,
    vote               TEXT NOT NULL CHECK (vote IN ('yes', 'no', 'abstain')),
    window_until       TIMESTAMPTZ NOT NULL,
    signed_at          TIMESTAMPTZ NOT NULL,
    server_arrival_at  TIMESTAMPTZ NOT NULL,
    participation_json JSONB NOT NULL,
    persist_row_hash   TEXT NOT NULL,
    PRIMARY KEY (proposal_digest, pinned_pubkey)
);

CREATE INDEX IF NOT EXISTS accord_participation_by_proposal ON morvalens.accord_participation (proposal_digest);

CREATE TABLE IF NOT EXISTS morvalens.accord_decision (
    proposal_digest    TEXT PRIMARY KEY REFERENCES morvalens.accord_proposal (proposal_digest),
    family_key_id      TEXT NOT NULL,
    authorized         BOOLEAN NOT NULL,
    yes                BIGINT NOT NULL,
    no                 BIGINT NOT NULL,
    abstain            BIGINT NOT NULL,
    live_set           JSONB NOT NULL,
    window_until       TIMESTAMPTZ NOT NULL,
    steward_signatures JSONB,
    decision_json      JSONB NOT NULL,
    persist_row_hash   TEXT NOT NULL,
    decided_at         TIMESTAMPTZ NOT NULL
);

CREATE TABLE IF NOT EXISTS morvalens.accord_active_halt (
    family_key_id  TEXT PRIMARY KEY,
    active_halt_id TEXT NOT NULL,
    set_at         TIMESTAMPTZ NOT NULL
);

CREATE TABLE IF NOT EXISTS morvalens.accord_issued_nonce (
    family_key_id TEXT NOT NULL,
    nonce         TEXT NOT NULL,
    issued_at     TIMESTAMPTZ NOT NULL,
    PRIMARY KEY (family_key_id, nonce)
);
