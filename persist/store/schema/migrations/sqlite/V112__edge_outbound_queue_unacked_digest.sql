-- The acknowledgement lookup's index holds every row that waits for its acknowledgement, whatever
-- its status, and a row leaves it only when the acknowledgement comes or the row is deleted. Keyed
-- on the body's digest, its entries lie in no order a sweep walks, and the status partial index it
-- replaces lost an entry at a random place for each row a sweep moved out of awaiting_ack: every
-- short transaction of a sweep over many rows rewrote about one index page a row. A row going back
-- to pending and out again now writes nothing here. The destination is in the key, since the
-- retried and abandoned rows of one body stay listed beside the awaiting one.
DROP INDEX IF EXISTS edge_outbound_queue_body_sha256_awaiting;
CREATE INDEX IF NOT EXISTS edge_outbound_queue_unacked_by_digest
    ON edge_outbound_queue (body_sha256, destination_key_id) WHERE requires_ack <> 0 AND ack_received_at IS NULL;
