-- Takedown notices and content-addressed key grants as contributions, and the scheduled
-- evictions of notices that admit a counter-notice window.
ALTER TABLE morvanode_contributions ADD COLUMN media_content_sha256 TEXT
    CHECK (media_content_sha256 IS NULL
           OR (length(media_content_sha256) = 64 AND media_content_sha256 NOT GLOB '*[^0-9a-f]*'));
ALTER TABLE morvanode_contributions ADD COLUMN key_grant_recipient_key_id TEXT;
ALTER TABLE morvanode_contributions ADD COLUMN takedown_legal_basis TEXT
    CHECK (takedown_legal_basis IN ('dmca_512', 'dsa_article_16', 'tvec_terrorist', 'ncmec_csam', 'gifct_cip',
                                    'community_standards', 'perceptual_hash_csam', 'osa_illegal_content',
                                    'avmsd_age_inappropriate', 'court_order'));

CREATE TRIGGER IF NOT EXISTS morvanode_contributions_takedown_asymmetry_ins
BEFORE INSERT ON morvanode_contributions
FOR EACH ROW WHEN NOT ((NEW.subject_kind IS 'takedown_notice'
             AND NEW.media_content_sha256 IS NOT NULL AND NEW.takedown_legal_basis IS NOT NULL)
            OR (NEW.subject_kind IS NOT 'takedown_notice' AND NEW.takedown_legal_basis IS NULL))
BEGIN
    SELECT RAISE(ABORT, 'morvanode_contributions: takedown_notice subject_kind requires media_content_sha256 + takedown_legal_basis; other subject_kinds must leave takedown_legal_basis NULL');
END;

CREATE TRIGGER IF NOT EXISTS morvanode_contributions_takedown_asymmetry_upd
BEFORE UPDATE ON morvanode_contributions
FOR EACH ROW WHEN NOT ((NEW.subject_kind IS 'takedown_notice'
             AND NEW.media_content_sha256 IS NOT NULL AND NEW.takedown_legal_basis IS NOT NULL)
            OR (NEW.subject_kind IS NOT 'takedown_notice' AND NEW.takedown_legal_basis IS NULL))
BEGIN
    SELECT RAISE(ABORT, 'morvanode_contributions: takedown_notice subject_kind requires media_content_sha256 + takedown_legal_basis; other subject_kinds must leave takedown_legal_basis NULL');
END;

CREATE TRIGGER IF NOT EXISTS morvanode_contributions_key_grant_asymmetry_ins
BEFORE INSERT ON morvanode_contributions
FOR EACH ROW WHEN NOT ((NEW.subject_kind IS 'key_grant'
             AND NEW.media_content_sha256 IS NOT NULL AND NEW.key_grant_recipient_key_id IS NOT NULL)
            OR (NEW.subject_kind IS NOT 'key_grant' AND NEW.key_grant_recipient_key_id IS NULL))
BEGIN
    SELECT RAISE(ABORT, 'morvanode_contributions: key_grant subject_kind requires media_content_sha256 + key_grant_recipient_key_id; other subject_kinds must leave key_grant_recipient_key_id NULL');
END;

CREATE TRIGGER IF NOT EXISTS morvanode_contributions_key_grant_asymmetry_upd
BEFORE UPDATE ON morvanode_contributions
FOR EACH ROW WHEN NOT ((NEW.subject_kind IS 'key_grant'
             AND NEW.media_content_sha256 IS NOT NULL AND NEW.key_grant_recipient_key_id IS NOT NULL)
            OR (NEW.subject_kind IS NOT 'key_grant' AND NEW.key_grant_recipient_key_id IS NULL))
BEGIN
    SELECT RAISE(ABORT, 'morvanode_contributions: key_grant subject_kind requires media_content_sha256 + key_grant_recipient_key_id; other subject_kinds must leave key_grant_recipient_key_id NULL');
END;

CREATE INDEX IF NOT EXISTS contributions_media_content_sha256 ON morvanode_contributions (media_content_sha256)
    WHERE media_content_sha256 IS NOT NULL;
CREATE INDEX IF NOT EXISTS contributions_key_grant_recipient_key_id
    ON morvanode_contributions (key_grant_recipient_key_id) WHERE key_grant_recipient_key_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS contributions_takedown_legal_basis ON morvanode_contributions (takedown_legal_basis)
    WHERE takedown_legal_basis IS NOT NULL;

CREATE TABLE IF NOT EXISTS morvanode_scheduled_takedown_actions (
    notice_contribution_id TEXT NOT NULL PRIMARY KEY
                               REFERENCES morvanode_contributions (contribution_id) ON DELETE RESTRICT,
    scheduled_eviction_at  TEXT NOT NULL,
    status                 TEXT NOT NULL CHECK (status IN ('pending', 'evicted', 'counter_noticed', 'expired')),
    inserted_at            TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

CREATE INDEX IF NOT EXISTS idx_scheduled_takedowns_pending ON morvanode_scheduled_takedown_actions (scheduled_eviction_at)
    WHERE status = 'pending';
