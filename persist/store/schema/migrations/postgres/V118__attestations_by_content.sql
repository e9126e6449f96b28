-- A put of signed content that does not name its id looks for the same content stored by the same
-- attester under another id. The signed-once index holds only some of those rows, so the lookup
-- read every row of the attester, and a put slowed with each attestation stored.
CREATE INDEX IF NOT EXISTS federation_attestations_by_content
    ON morvalens.federation_attestations (attesting_key_id, original_content_hash);
