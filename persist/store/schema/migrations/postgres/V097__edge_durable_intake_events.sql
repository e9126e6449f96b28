-- A taken message keeps its event (`kind`, `payload`) until a subscriber of its kind has it; the
-- payload goes then, the memory of the message stays. Takes of one sender run one at a time
-- under its counter row, which also hands out its `seq`: concurrent takes shared a seq before, so
-- the per-sender bound kept every row of a shared value. Seqs are numbered afresh per sender and
-- made unique.
ALTER TABLE morvalens.edge_durable_intake
    ADD COLUMN IF NOT EXISTS kind BIGINT,
    ADD COLUMN IF NOT EXISTS payload BYTEA;
ALTER TABLE morvalens.edge_durable_intake
    ADD CONSTRAINT kind_32_bits CHECK (kind BETWEEN 0 AND 4294967295);

UPDATE morvalens.edge_durable_intake t SET seq = n.seq
FROM (SELECT sender_key_id, message_id,
             row_number() OVER (PARTITION BY sender_key_id ORDER BY seq, taken_at, message_id) AS seq
      FROM morvalens.edge_durable_intake) n
WHERE t.sender_key_id = n.sender_key_id AND t.message_id = n.message_id;

CREATE TABLE IF NOT EXISTS morvalens.edge_durable_intake_senders (
    sender_key_id TEXT PRIMARY KEY,
    last_seq      BIGINT NOT NULL
);
INSERT INTO morvalens.edge_durable_intake_senders (sender_key_id, last_seq)
SELECT sender_key_id, MAX(seq) FROM morvalens.edge_durable_intake GROUP BY sender_key_id
ON CONFLICT (sender_key_id) DO NOTHING;

DROP INDEX IF EXISTS morvalens.edge_durable_intake_sender_seq;
CREATE UNIQUE INDEX IF NOT EXISTS edge_durable_intake_sender_seq_unique
    ON morvalens.edge_durable_intake (sender_key_id, seq);
CREATE INDEX IF NOT EXISTS edge_durable_intake_waiting
    ON morvalens.edge_durable_intake (kind, taken_at) WHERE payload IS NOT NULL;
