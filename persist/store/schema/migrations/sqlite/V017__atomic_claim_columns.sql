-- Content digests that let concurrent claims of one secret or one audit entry deduplicate; rows
-- written through the older path keep NULL, which the unique indexes ignore.
ALTER TABLE morvalens_secrets_secrets ADD COLUMN content_hmac BLOB;
CREATE UNIQUE INDEX secrets_content_hmac_key ON morvalens_secrets_secrets (content_hmac)
    WHERE content_hmac IS NOT NULL;

ALTER TABLE morvalens_audit_log ADD COLUMN content_hash BLOB;
CREATE UNIQUE INDEX audit_log_content_hash_key ON morvalens_audit_log (content_hash)
    WHERE content_hash IS NOT NULL;
