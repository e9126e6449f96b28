-- Attestation tiers: a local row (producer-only, signature deferred) or a federation row, which
-- is never unsigned.
ALTER TABLE morvalens.federation_attestations
    ADD COLUMN IF NOT EXISTS tier TEXT NOT NULL DEFAULT 'federation' CHECK (tier IN ('local', 'federation')),
    ADD COLUMN IF NOT EXISTS promoted_at TIMESTAMPTZ;

DO $$
BEGIN
    ALTER TABLE morvalens.federation_attestations DROP CONSTRAINT IF EXISTS federation_attestations_federation_tier_signed;
    ALTER TABLE morvalens.federation_attestations ADD CONSTRAINT federation_attestations_federation_tier_signed
        CHECK (tier = 'local' OR scrub_signature_classical <> '');
END
$$;

CREATE INDEX IF NOT EXISTS federation_attestations_local_tier ON morvalens.federation_attestations (tier)
    WHERE tier = 'local';
COMMENT ON COLUMN morvalens.federation_attestations.tier IS
    'local: producer-only, signature deferred; federation: hybrid-signed and federation-visible.';
COMMENT ON COLUMN morvalens.federation_attestations.promoted_at IS 'When a local row was promoted to federation.';
