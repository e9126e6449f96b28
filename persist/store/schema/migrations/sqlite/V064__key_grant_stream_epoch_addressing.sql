-- Key grants addressed by stream and epoch instead of by content digest.
ALTER TABLE morvanode_contributions ADD COLUMN key_grant_stream_id TEXT;
ALTER TABLE morvanode_contributions ADD COLUMN key_grant_stream_epoch INTEGER;

DROP TRIGGER IF EXISTS morvanode_contributions_key_grant_asymmetry_ins;
DROP TRIGGER IF EXISTS morvanode_contributions_key_grant_asymmetry_upd;
CREATE TRIGGER IF NOT EXISTS morvanode_contributions_key_grant_asymmetry_ins
BEFORE INSERT ON morvanode_contributions
FOR EACH ROW WHEN NOT ((NEW.subject_kind IS 'key_grant' AND NEW.key_grant_recipient_key_id IS NOT NULL
             AND ((NEW.media_content_sha256 IS NOT NULL
                   AND NEW.key_grant_stream_id IS NULL AND NEW.key_grant_stream_epoch IS NULL)
                  OR (NEW.key_grant_stream_id IS NOT NULL AND NEW.key_grant_stream_epoch IS NOT NULL
                      AND NEW.media_content_sha256 IS NULL)))
            OR (NEW.subject_kind IS NOT 'key_grant' AND NEW.key_grant_recipient_key_id IS NULL
                AND NEW.key_grant_stream_id IS NULL AND NEW.key_grant_stream_epoch IS NULL))
BEGIN
    SELECT RAISE(ABORT, 'morvanode_contributions: key_grant subject_kind requires key_grant_recipient_key_id + exactly one addressing mode (content-addressed: media_content_sha256; or stream/epoch-addressed: key_grant_stream_id + key_grant_stream_epoch); other subject_kinds must leave key_grant_recipient_key_id, key_grant_stream_id, key_grant_stream_epoch NULL');
END;

CREATE TRIGGER IF NOT EXISTS morvanode_contributions_key_grant_asymmetry_upd
BEFORE UPDATE ON morvanode_contributions
FOR EACH ROW WHEN NOT ((NEW.subject_kind IS 'key_grant' AND NEW.key_grant_recipient_key_id IS NOT NULL
             AND ((NEW.media_content_sha256 IS NOT NULL
                   AND NEW.key_grant_stream_id IS NULL AND NEW.key_grant_stream_epoch IS NULL)
                  OR (NEW.key_grant_stream_id IS NOT NULL AND NEW.key_grant_stream_epoch IS NOT NULL
                      AND NEW.media_content_sha256 IS NULL)))
            OR (NEW.subject_kind IS NOT 'key_grant' AND NEW.key_grant_recipient_key_id IS NULL
                AND NEW.key_grant_stream_id IS NULL AND NEW.key_grant_stream_epoch IS NULL))
BEGIN
    SELECT RAISE(ABORT, 'morvanode_contributions: key_grant subject_kind requires key_grant_recipient_key_id + exactly one addressing mode (content-addressed: media_content_sha256; or stream/epoch-addressed: key_grant_stream_id + key_grant_stream_epoch); other subject_kinds must leave key_grant_recipient_key_id, key_grant_stream_id, key_grant_stream_epoch NULL');
END;

CREATE INDEX IF NOT EXISTS contributions_key_grant_stream_epoch
    ON morvanode_contributions (key_grant_stream_id, key_grant_stream_epoch) WHERE key_grant_stream_id IS NOT NULL;
