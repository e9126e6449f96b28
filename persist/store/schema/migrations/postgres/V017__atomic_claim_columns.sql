-- Content digests that let concurrent claims of one secret or one audit entry deduplicate; rows
-- written through the older path keep NULL.
ALTER TABLE morvalens_secrets.secrets ADD COLUMN IF NOT EXISTS content_hmac BYTEA;
DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_constraint
                   WHERE conname = 'secrets_content_hmac_key' AND conrelid = 'morvalens_secrets.secrets'::regclass) THEN
        ALTER TABLE morvalens_secrets.secrets ADD CONSTRAINT secrets_content_hmac_key UNIQUE (content_hmac);
    END IF;
END
$$;

ALTER TABLE morvalens.audit_log ADD COLUMN IF NOT EXISTS content_hash BYTEA;
DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_constraint
                   WHERE conname = 'audit_log_content_hash_key' AND conrelid = 'morvalens.audit_log'::regclass) THEN
        ALTER TABLE morvalens.audit_log ADD CONSTRAINT audit_log_content_hash_key UNIQUE (content_hash);
    END IF;
END
$$;

COMMENT ON COLUMN morvalens_secrets.secrets.content_hmac IS
    'HMAC-SHA256 of the plaintext under the active master key; deduplicates concurrent claims.';
COMMENT ON COLUMN morvalens.audit_log.content_hash IS
    'SHA-256 of the canonical envelope bytes; deduplicates concurrent claims.';
