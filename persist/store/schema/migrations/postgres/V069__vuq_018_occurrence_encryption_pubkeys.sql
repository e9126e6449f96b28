-- The content-encryption public keys of an occurrence, present together or absent together.
ALTER TABLE morvalens.federation_identity_occurrences
    ADD COLUMN IF NOT EXISTS pubkey_x25519_base64 TEXT,
    ADD COLUMN IF NOT EXISTS pubkey_ml_kem_768_base64 TEXT;
