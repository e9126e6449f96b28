-- The region that observed a revocation, and per-revocation quorum bookkeeping kept apart from
-- the signed revocation row.
ALTER TABLE morvalens.federation_revocations
    ADD COLUMN IF NOT EXISTS observed_region TEXT NOT NULL DEFAULT 'us' CHECK (observed_region IN ('us', 'eu', 'apac'));

CREATE INDEX IF NOT EXISTS federation_revocations_observed_region
    ON morvalens.federation_revocations (observed_region, revoked_key_id, scrub_timestamp DESC)
    WHERE observed_region != 'us';

CREATE TABLE IF NOT EXISTS morvalens.federation_revocation_quorum_state (
    revocation_id     UUID PRIMARY KEY REFERENCES morvalens.federation_revocations (revocation_id) ON DELETE CASCADE,
    us_observed_at    TIMESTAMPTZ,
    eu_observed_at    TIMESTAMPTZ,
    apac_observed_at  TIMESTAMPTZ,
    quorum_reached_at TIMESTAMPTZ,
    quorum_weight     SMALLINT NOT NULL DEFAULT 1 CHECK (quorum_weight BETWEEN 1 AND 3),
    updated_at        TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS federation_revocation_quorum_state_committed
    ON morvalens.federation_revocation_quorum_state (quorum_reached_at DESC) WHERE quorum_reached_at IS NOT NULL;
CREATE INDEX IF NOT EXISTS federation_revocation_quorum_state_pending
    ON morvalens.federation_revocation_quorum_state (revocation_id, quorum_weight);
