-- Key grants of the encrypted at-rest blob tiers, and the node's content master (kept wrapped
-- under a key-encryption key held outside the database).
CREATE TABLE federation_blob_key_grants (
    at_rest_sha256   BLOB NOT NULL CHECK (length(at_rest_sha256) = 32),
    recipient_key_id TEXT NOT NULL,
    wrap_algorithm   TEXT NOT NULL CHECK (wrap_algorithm IN ('x25519_mlkem768_aes256_gcm_hkdf_sha256',
                                                             'aes256_gcm_content_master')),
    wrapped_dek      TEXT NOT NULL,
    cohort_scope     TEXT NOT NULL,
    created_at       TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    PRIMARY KEY (at_rest_sha256, recipient_key_id)
);

CREATE INDEX federation_blob_key_grants_by_recipient ON federation_blob_key_grants (recipient_key_id);

CREATE TABLE federation_content_master (
    id             INTEGER PRIMARY KEY CHECK (id = 0),
    key_kind       TEXT NOT NULL CHECK (key_kind IN ('software', 'hardware')),
    master_key_b64 TEXT,
    descriptor     TEXT NOT NULL,
    created_at     TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
