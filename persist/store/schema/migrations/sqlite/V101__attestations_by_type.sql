-- A blob's holders are the rows of its own attestation type, and a key's withdrawals are its rows
-- of type 'withdraws': without this index each such read went through the whole table, so an
-- actor's eviction, one holders read a claim, read the table once per claim.
CREATE INDEX IF NOT EXISTS federation_attestations_by_type
    ON federation_attestations (attestation_type, attesting_key_id);
