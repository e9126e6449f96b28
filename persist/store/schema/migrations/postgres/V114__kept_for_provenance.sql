-- Why this node keeps a blob's bytes for a key: 'own' (its own put) or 'bytes' (a put whose bytes
-- came with the key's claim and matched the digest). An earlier build wrote a row for a put that
-- only named an external reference too, so its rows say neither (NULL) and are read as such.
ALTER TABLE morvalens.federation_blobs_kept_for ADD COLUMN IF NOT EXISTS provenance TEXT;
