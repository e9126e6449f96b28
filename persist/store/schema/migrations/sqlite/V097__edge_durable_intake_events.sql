-- A taken message keeps its event (`kind`, `payload`) until a subscriber of its kind has it; the
-- payload goes then, the memory of the message stays. A sender's seqs are unique.
ALTER TABLE edge_durable_intake ADD COLUMN kind INTEGER CHECK (kind BETWEEN 0 AND 4294967295);
ALTER TABLE edge_durable_intake ADD COLUMN payload BLOB;

DROP INDEX IF EXISTS edge_durable_intake_sender_seq;
CREATE UNIQUE INDEX IF NOT EXISTS edge_durable_intake_sender_seq_unique ON edge_durable_intake (sender_key_id, seq);
CREATE INDEX IF NOT EXISTS edge_durable_intake_waiting ON edge_durable_intake (kind, taken_at)
    WHERE payload IS NOT NULL;
