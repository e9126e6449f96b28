-- The chunk_dag storage kind: the row holds the manifest of a chunked body.
ALTER TABLE morvalens.federation_blobs DROP CONSTRAINT federation_blobs_storage_kind_check;
ALTER TABLE morvalens.federation_blobs ADD CONSTRAINT federation_blobs_storage_kind_check
    CHECK (storage_kind IN ('inline', 's3', 'external_url', 'chunk_dag'));

ALTER TABLE morvalens.federation_blobs DROP CONSTRAINT federation_blobs_storage_kind_columns_match;
ALTER TABLE morvalens.federation_blobs ADD CONSTRAINT federation_blobs_storage_kind_columns_match
    CHECK ((storage_kind = 'inline' AND bytes_inline IS NOT NULL AND external_ref IS NULL)
        OR (storage_kind = 'chunk_dag' AND bytes_inline IS NOT NULL AND external_ref IS NULL)
        OR (storage_kind IN ('s3', 'external_url') AND bytes_inline IS NULL AND external_ref IS NOT NULL));

COMMENT ON COLUMN morvalens.federation_blobs.storage_kind IS
    'inline, s3, external_url, or chunk_dag (bytes_inline holds the manifest of a chunked body).';
