-- Whom this node keeps a blob for: the holder whose claim came with the bytes in a put here. What
-- the node serves to peers follows from these rows and its key grants, never from a claim that
-- reached it without the bytes, so a digest alone opens nothing. The rows go with their blob.
CREATE TABLE IF NOT EXISTS federation_blobs_kept_for (
    sha256       BLOB NOT NULL REFERENCES federation_blobs (sha256) ON DELETE CASCADE,
    owner_key_id TEXT NOT NULL,
    PRIMARY KEY (sha256, owner_key_id)
);

-- Holder claims and their take-backs are dated by this node's receipt of them. An earlier build
-- kept the times a relay gave their rows: a receipt cannot lie ahead of this node's clock, so one
-- that does is dated now, once, as the upgrade receives it.
UPDATE federation_attestations
SET asserted_at = CASE WHEN substr(asserted_at, 1, 19) > strftime('%Y-%m-%dT%H:%M:%S', 'now')
                       THEN strftime('%Y-%m-%dT%H:%M:%S', 'now') || '+00:00' ELSE asserted_at END,
    scrub_timestamp = CASE WHEN substr(scrub_timestamp, 1, 19) > strftime('%Y-%m-%dT%H:%M:%S', 'now')
                           THEN strftime('%Y-%m-%dT%H:%M:%S', 'now') || '+00:00' ELSE scrub_timestamp END
WHERE attestation_type LIKE 'holds_bytes:sha256:%'
  AND (substr(asserted_at, 1, 19) > strftime('%Y-%m-%dT%H:%M:%S', 'now')
       OR substr(scrub_timestamp, 1, 19) > strftime('%Y-%m-%dT%H:%M:%S', 'now'));

UPDATE federation_attestations
SET scrub_timestamp = strftime('%Y-%m-%dT%H:%M:%S', 'now') || '+00:00'
WHERE attestation_type = 'withdraws' AND json_valid(attestation_envelope)
  AND json_extract(attestation_envelope, '$.references_attestation_type') LIKE 'holds_bytes:sha256:%'
  AND substr(scrub_timestamp, 1, 19) > strftime('%Y-%m-%dT%H:%M:%S', 'now');
