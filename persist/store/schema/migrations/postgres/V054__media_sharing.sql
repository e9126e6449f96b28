-- Takedown notices and content-addressed key grants as contributions, and the scheduled
-- evictions of notices that admit a counter-notice window.
ALTER TABLE morvanode.contributions
    ADD COLUMN IF NOT EXISTS media_content_sha256 TEXT CHECK (media_content_sha256 ~ '^[0-9a-f]{64}$'),
    ADD COLUMN IF NOT EXISTS key_grant_recipient_key_id TEXT,
    ADD COLUMN IF NOT EXISTS takedown_legal_basis TEXT
        CHECK (takedown_legal_basis IN ('dmca_512', 'dsa_article_16', 'tvec_terrorist', 'ncmec_csam', 'gifct_cip',
                                        'community_standards', 'perceptual_hash_csam', 'osa_illegal_content',
                                        'avmsd_age_inappropriate', 'court_order'));

DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_constraint
                   WHERE conname = 'contributions_takedown_columns_match_subject_kind' AND conrelid = 'morvanode.contributions'::regclass) THEN
        ALTER TABLE morvanode.contributions ADD CONSTRAINT contributions_takedown_columns_match_subject_kind
            CHECK ((subject_kind = 'takedown_notice'
                    AND media_content_sha256 IS NOT NULL AND takedown_legal_basis IS NOT NULL)
                   OR (subject_kind <> 'takedown_notice' AND takedown_legal_basis IS NULL));
    END IF;
END
$$;

DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_constraint
                   WHERE conname = 'contributions_key_grant_columns_match_subject_kind' AND conrelid = 'morvanode.contributions'::regclass) THEN
        ALTER TABLE morvanode.contributions ADD CONSTRAINT contributions_key_grant_columns_match_subject_kind
            CHECK ((subject_kind = 'key_grant'
                    AND media_content_sha256 IS NOT NULL AND key_grant_recipient_key_id IS NOT NULL)
                   OR (subject_kind <> 'key_grant' AND key_grant_recipient_key_id IS NULL));
    END IF;
END
$$;

CREATE INDEX IF NOT EXISTS contributions_media_content_sha256 ON morvanode.contributions (media_content_sha256)
    WHERE media_content_sha256 IS NOT NULL;
CREATE INDEX IF NOT EXISTS contributions_key_grant_recipient_key_id
    ON morvanode.contributions (key_grant_recipient_key_id) WHERE key_grant_recipient_key_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS contributions_takedown_legal_basis ON morvanode.contributions (takedown_legal_basis)
    WHERE takedown_legal_basis IS NOT NULL;
COMMENT ON COLUMN morvanode.contributions.media_content_sha256 IS
    'SHA-256 (lower-case hex) of the content a takedown notice or content-addressed key grant names.';
COMMENT ON COLUMN morvanode.contributions.key_grant_recipient_key_id IS 'Federation key id of a key grant''s recipient.';
COMMENT ON COLUMN morvanode.contributions.takedown_legal_basis IS 'Legal basis of a takedown notice.';

CREATE TABLE IF NOT EXISTS morvanode.scheduled_takedown_actions (
    notice_contribution_id UUID NOT NULL PRIMARY KEY
                               REFERENCES morvanode.contributions (contribution_id) ON DELETE RESTRICT,
    scheduled_eviction_at  TIMESTAMPTZ NOT NULL,
    status                 TEXT NOT NULL CHECK (status IN ('pending', 'evicted', 'counter_noticed', 'expired')),
    inserted_at            TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS idx_scheduled_takedowns_pending ON morvanode.scheduled_takedown_actions (scheduled_eviction_at)
    WHERE status = 'pending';
COMMENT ON TABLE morvanode.scheduled_takedown_actions IS 'Evictions waiting for a counter-notice window to end.';
