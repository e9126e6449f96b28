-- The community tier of at-rest encryption: one data key per (community, epoch), wrapped under the
-- content master and to each member; the epoch advances on every member removal.
CREATE TABLE IF NOT EXISTS federation_community_dek_epoch (
    community_key_id TEXT PRIMARY KEY,
    epoch            INTEGER NOT NULL DEFAULT 0 CHECK (epoch >= 0),
    rotated_at       TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

CREATE TABLE IF NOT EXISTS federation_community_dek (
    community_key_id TEXT NOT NULL,
    epoch            INTEGER NOT NULL CHECK (epoch >= 0),
    wrap_algorithm   TEXT NOT NULL CHECK (wrap_algorithm IN ('aes256_gcm_content_master')),
    wrapped_dek      TEXT NOT NULL,
    created_at       TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    PRIMARY KEY (community_key_id, epoch)
);

CREATE TABLE IF NOT EXISTS federation_community_dek_member_grants (
    community_key_id TEXT NOT NULL,
    epoch            INTEGER NOT NULL CHECK (epoch >= 0),
    member_key_id    TEXT NOT NULL,
    wrap_algorithm   TEXT NOT NULL CHECK (wrap_algorithm IN ('x25519_mlkem768_aes256_gcm_hkdf_sha256')),
    wrapped_dek      TEXT NOT NULL,
    created_at       TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    PRIMARY KEY (community_key_id, epoch, member_key_id)
);

CREATE INDEX IF NOT EXISTS federation_community_dek_member_grants_by_member
    ON federation_community_dek_member_grants (member_key_id);

CREATE TABLE IF NOT EXISTS federation_community_blob_epoch (
    at_rest_sha256   BLOB PRIMARY KEY CHECK (length(at_rest_sha256) = 32),
    community_key_id TEXT NOT NULL,
    epoch            INTEGER NOT NULL CHECK (epoch >= 0),
    created_at       TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
