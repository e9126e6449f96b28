-- The content-encryption public keys of an occurrence, present together or absent together.
ALTER TABLE federation_identity_occurrences ADD COLUMN pubkey_x25519_base64 TEXT;
ALTER TABLE federation_identity_occurrences ADD COLUMN pubkey_ml_kem_768_base64 TEXT;
