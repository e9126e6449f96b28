-- Producer-side visibility scopes of attestations, canonical-hash identity bindings, consent
-- records as contributions, and the watchers of two consent deadlines.
ALTER TABLE morvalens.federation_attestations
    ADD COLUMN IF NOT EXISTS cohort_scope TEXT NOT NULL DEFAULT 'federation';
DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_constraint
                   WHERE conname = 'federation_attestations_cohort_scope_closed_set' AND conrelid = 'morvalens.federation_attestations'::regclass) THEN
        ALTER TABLE morvalens.federation_attestations ADD CONSTRAINT federation_attestations_cohort_scope_closed_set
            CHECK (cohort_scope IN ('self', 'family', 'community', 'affiliations', 'species', 'biosphere', 'federation'));
    END IF;
END
$$;

CREATE INDEX IF NOT EXISTS federation_attestations_cohort_scope ON morvalens.federation_attestations (cohort_scope)
    WHERE cohort_scope != 'federation';
COMMENT ON COLUMN morvalens.federation_attestations.cohort_scope IS
    'Producer-side visibility scope: self, family, community, affiliations, species, biosphere or federation.';

CREATE TABLE IF NOT EXISTS morvalens.identity_canonical_binding (
    canonical_hash         TEXT PRIMARY KEY,
    federation_key_id      TEXT NOT NULL REFERENCES morvalens.federation_keys (key_id) ON DELETE CASCADE,
    bound_at               TIMESTAMPTZ NOT NULL,
    binding_attestation_id UUID REFERENCES morvalens.federation_attestations (attestation_id) ON DELETE SET NULL,
    inserted_at            TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS idx_identity_canonical_binding_federation_key_id
    ON morvalens.identity_canonical_binding (federation_key_id);
COMMENT ON TABLE morvalens.identity_canonical_binding IS
    'Canonical-hash subjects and the federation key recognised as standing behind them.';

ALTER TABLE morvanode.contributions
    ADD COLUMN IF NOT EXISTS consent_record_subject_key_id TEXT,
    ADD COLUMN IF NOT EXISTS consent_record_stance TEXT CHECK (consent_record_stance IN ('granted', 'revoked', 'expired')),
    ADD COLUMN IF NOT EXISTS consent_record_bilateral_pair_id TEXT;
DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_constraint
                   WHERE conname = 'contributions_consent_record_columns_match_subject_kind' AND conrelid = 'morvanode.contributions'::regclass) THEN
        ALTER TABLE morvanode.contributions ADD CONSTRAINT contributions_consent_record_columns_match_subject_kind
            CHECK ((subject_kind = 'consent_record'
                    AND consent_record_subject_key_id IS NOT NULL AND consent_record_stance IS NOT NULL)
                   OR (subject_kind <> 'consent_record'
                       AND consent_record_subject_key_id IS NULL AND consent_record_stance IS NULL));
    END IF;
END
$$;

CREATE INDEX IF NOT EXISTS contributions_consent_record_subject_key_id
    ON morvanode.contributions (consent_record_subject_key_id) WHERE consent_record_subject_key_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS contributions_consent_record_stance ON morvanode.contributions (consent_record_stance)
    WHERE consent_record_stance IS NOT NULL;
COMMENT ON COLUMN morvanode.contributions.consent_record_bilateral_pair_id IS
    'Pairs the two halves of a bilateral consent record.';

CREATE TABLE IF NOT EXISTS morvalens.morvanode_consent_sla_watch (
    target_contribution_id UUID NOT NULL REFERENCES morvanode.contributions (contribution_id) ON DELETE CASCADE,
    subject_key_id         TEXT NOT NULL,
    revocation_at          TIMESTAMPTZ NOT NULL,
    deadline_at            TIMESTAMPTZ NOT NULL,
    status                 TEXT NOT NULL CHECK (status IN ('pending', 'complete', 'breached')),
    inserted_at            TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (target_contribution_id, subject_key_id)
);

CREATE INDEX IF NOT EXISTS idx_consent_sla_watch_pending ON morvalens.morvanode_consent_sla_watch (deadline_at)
    WHERE status = 'pending';
COMMENT ON TABLE morvalens.morvanode_consent_sla_watch IS 'Deletion deadlines after a consent revocation.';

CREATE TABLE IF NOT EXISTS morvalens.morvanode_revocation_promotion_watch (
    revocation_contribution_id UUID NOT NULL PRIMARY KEY
                                   REFERENCES morvanode.contributions (contribution_id) ON DELETE CASCADE,
    admitted_at                TIMESTAMPTZ NOT NULL,
    promotion_deadline_at      TIMESTAMPTZ NOT NULL,
    status                     TEXT NOT NULL CHECK (status IN ('pending', 'promoted', 'overdue')),
    inserted_at                TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS idx_revocation_promotion_watch_pending
    ON morvalens.morvanode_revocation_promotion_watch (promotion_deadline_at) WHERE status = 'pending';
COMMENT ON TABLE morvalens.morvanode_revocation_promotion_watch IS
    'Local-tier revocations awaiting promotion to federation tier.';
