-- Key grants of the encrypted at-rest blob tiers, and the node's content master (kept wrapped
-- under a key-encryption key held outside the database). Both hold key material: the read-only
-- analytics role gets no access to them.
CREATE TABLE IF NOT EXISTS morvalens.federation_blob_key_grants (
    at_rest_sha256   BYTEA NOT NULL CHECK (octet_length(at_rest_sha256) = 32),
    recipient_key_id TEXT NOT NULL,
    wrap_algorithm   TEXT NOT NULL CHECK (wrap_algorithm IN ('x25519_mlkem768_aes256_gcm_hkdf_sha256',
                                                             'aes256_gcm_content_master')),
    wrapped_dek      TEXT NOT NULL,
    cohort_scope     TEXT NOT NULL,
    created_at       TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (at_rest_sha256, recipient_key_id)
);

CREATE INDEX IF NOT EXISTS federation_blob_key_grants_by_recipient ON morvalens.federation_blob_key_grants (recipient_key_id);

CREATE TABLE IF NOT EXISTS morvalens.federation_content_master (
    id             INTEGER PRIMARY KEY CHECK (id = 0),
    key_kind       TEXT NOT NULL CHECK (key_kind IN ('software', 'hardware')),
    master_key_b64 TEXT,
    descriptor     TEXT NOT NULL,
    created_at     TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

REVOKE ALL ON morvalens.federation_blob_key_grants FROM morvalens_reader;
REVOKE ALL ON morvalens.federation_content_master FROM morvalens_reader;
