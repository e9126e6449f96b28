-- Key grants addressed by stream and epoch instead of by content digest.
ALTER TABLE morvanode.contributions
    ADD COLUMN IF NOT EXISTS key_grant_stream_id TEXT,
    ADD COLUMN IF NOT EXISTS key_grant_stream_epoch BIGINT;

DO $$
BEGIN
    ALTER TABLE morvanode.contributions DROP CONSTRAINT IF EXISTS contributions_key_grant_columns_match_subject_kind;
    ALTER TABLE morvanode.contributions ADD CONSTRAINT contributions_key_grant_columns_match_subject_kind
        CHECK ((subject_kind = 'key_grant' AND key_grant_recipient_key_id IS NOT NULL
                AND ((media_content_sha256 IS NOT NULL
                      AND key_grant_stream_id IS NULL AND key_grant_stream_epoch IS NULL)
                     OR (key_grant_stream_id IS NOT NULL AND key_grant_stream_epoch IS NOT NULL
                         AND media_content_sha256 IS NULL)))
               OR (subject_kind <> 'key_grant' AND key_grant_recipient_key_id IS NULL
                   AND key_grant_stream_id IS NULL AND key_grant_stream_epoch IS NULL));
END
$$;

CREATE INDEX IF NOT EXISTS contributions_key_grant_stream_epoch
    ON morvanode.contributions (key_grant_stream_id, key_grant_stream_epoch) WHERE key_grant_stream_id IS NOT NULL;
COMMENT ON COLUMN morvanode.contributions.key_grant_stream_id IS 'Stream of a stream/epoch-addressed key grant.';
COMMENT ON COLUMN morvanode.contributions.key_grant_stream_epoch IS 'Epoch of that stream the wrapped key covers.';
