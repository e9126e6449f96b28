-- The at-rest addresses a set of recipients holds in one scope, read when a newcomer joins a cohort.
CREATE INDEX IF NOT EXISTS federation_blob_key_grants_by_scope_recipient
    ON morvalens.federation_blob_key_grants (cohort_scope, recipient_key_id);
