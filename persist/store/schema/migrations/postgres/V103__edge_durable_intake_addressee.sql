-- Each taken durable message belongs to the edge it was addressed to (`receiver_key_id`): edges
-- sharing one database keep their memories, bounds, seq counters and waiting events apart. A row
-- already stored goes to the edge that answered it (its answer row's sender), else to the one key
-- this database has sent from, else to no edge (''): such an event is handed to nobody and is
-- dropped, with its warning, at the end of its wait.
ALTER TABLE morvalens.edge_durable_intake ADD COLUMN IF NOT EXISTS receiver_key_id TEXT NOT NULL DEFAULT '';
UPDATE morvalens.edge_durable_intake i
SET receiver_key_id = COALESCE(
        (SELECT q.sender_key_id FROM morvalens.edge_outbound_queue q WHERE q.queue_id::text = i.answer_queue_id),
        (SELECT MIN(q.sender_key_id) FROM morvalens.edge_outbound_queue q
         HAVING COUNT(DISTINCT q.sender_key_id) = 1),
        '');
ALTER TABLE morvalens.edge_durable_intake ALTER COLUMN receiver_key_id DROP DEFAULT;
ALTER TABLE morvalens.edge_durable_intake DROP CONSTRAINT IF EXISTS edge_durable_intake_pkey;
ALTER TABLE morvalens.edge_durable_intake ADD PRIMARY KEY (receiver_key_id, sender_key_id, message_id);

DROP INDEX IF EXISTS morvalens.edge_durable_intake_sender_seq_unique;
CREATE UNIQUE INDEX IF NOT EXISTS edge_durable_intake_receiver_sender_seq
    ON morvalens.edge_durable_intake (receiver_key_id, sender_key_id, seq);
DROP INDEX IF EXISTS morvalens.edge_durable_intake_answers;
CREATE INDEX IF NOT EXISTS edge_durable_intake_answers
    ON morvalens.edge_durable_intake (receiver_key_id, sender_key_id, body_sha256);
DROP INDEX IF EXISTS morvalens.edge_durable_intake_waiting;
CREATE INDEX IF NOT EXISTS edge_durable_intake_waiting
    ON morvalens.edge_durable_intake (receiver_key_id, kind, taken_at) WHERE payload IS NOT NULL;

-- One seq counter per (receiver, sender), from the seqs its rows hold.
ALTER TABLE morvalens.edge_durable_intake_senders ADD COLUMN IF NOT EXISTS receiver_key_id TEXT NOT NULL DEFAULT '';
DELETE FROM morvalens.edge_durable_intake_senders;
ALTER TABLE morvalens.edge_durable_intake_senders ALTER COLUMN receiver_key_id DROP DEFAULT;
ALTER TABLE morvalens.edge_durable_intake_senders DROP CONSTRAINT IF EXISTS edge_durable_intake_senders_pkey;
ALTER TABLE morvalens.edge_durable_intake_senders ADD PRIMARY KEY (receiver_key_id, sender_key_id);
INSERT INTO morvalens.edge_durable_intake_senders (receiver_key_id, sender_key_id, last_seq)
SELECT receiver_key_id, sender_key_id, MAX(seq) FROM morvalens.edge_durable_intake
GROUP BY receiver_key_id, sender_key_id;
