-- The node's content-encryption key pair; the private halves are sealed under the content
-- master. Key material: the read-only analytics role gets no access to it.
CREATE TABLE IF NOT EXISTS morvalens.federation_content_kem_identity (
    id                                    INTEGER PRIMARY KEY CHECK (id = 0),
    key_kind                              TEXT NOT NULL CHECK (key_kind IN ('software', 'hardware')),
    content_x25519_pubkey_b64             TEXT NOT NULL,
    content_ml_kem_768_pubkey_b64         TEXT NOT NULL,
    content_x25519_privkey_sealed_b64     TEXT NOT NULL,
    content_ml_kem_768_privkey_sealed_b64 TEXT NOT NULL,
    created_at                            TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

REVOKE ALL ON morvalens.federation_content_kem_identity FROM morvalens_reader;
