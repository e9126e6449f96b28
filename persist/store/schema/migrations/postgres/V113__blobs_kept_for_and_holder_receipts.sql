-- Whom this node keeps a blob for: the holder whose claim came with the bytes in a put here. What
-- the node serves to peers follows from these rows and its key grants, never from a claim that
-- reached it without the bytes, so a digest alone opens nothing. The rows go with their blob.
CREATE TABLE IF NOT EXISTS morvalens.federation_blobs_kept_for (
    sha256       BYTEA NOT NULL REFERENCES morvalens.federation_blobs (sha256) ON DELETE CASCADE,
    owner_key_id TEXT NOT NULL,
    PRIMARY KEY (sha256, owner_key_id)
);

-- Holder claims and their take-backs are dated by this node's receipt of them. An earlier build
-- kept the times a relay gave their rows: a receipt cannot lie ahead of this node's clock, so one
-- that does is dated now, once, as the upgrade receives it.
UPDATE morvalens.federation_attestations
SET asserted_at = LEAST(asserted_at, now()), scrub_timestamp = LEAST(scrub_timestamp, now())
WHERE attestation_type LIKE 'holds_bytes:sha256:%' AND (asserted_at > now() OR scrub_timestamp > now());

UPDATE morvalens.federation_attestations
SET scrub_timestamp = now()
WHERE attestation_type = 'withdraws'
  AND attestation_envelope->>'references_attestation_type' LIKE 'holds_bytes:sha256:%'
  AND scrub_timestamp > now();
