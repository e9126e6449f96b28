-- Each taken durable message belongs to the edge it was addressed to (`receiver_key_id`): edges
-- sharing one database keep their memories, bounds and waiting events apart. SQLite cannot change
-- a primary key in place, so the table is rebuilt. A row already stored goes to the edge that
-- answered it (its answer row's sender), else to the one key this database has sent from, else to
-- no edge (''): such an event is handed to nobody and is dropped, with its warning, at the end of
-- its wait.
CREATE TABLE edge_durable_intake_by_receiver (
    receiver_key_id TEXT NOT NULL,
    sender_key_id   TEXT NOT NULL,
    message_id      BLOB NOT NULL,
    body_sha256     BLOB NOT NULL,
    seq             INTEGER NOT NULL,
    taken_at        TEXT NOT NULL,
    answer_queue_id TEXT,
    kind            INTEGER CHECK (kind BETWEEN 0 AND 4294967295),
    payload         BLOB,
    PRIMARY KEY (receiver_key_id, sender_key_id, message_id),
    CHECK (length(message_id) = 16),
    CHECK (length(body_sha256) = 32)
);

INSERT INTO edge_durable_intake_by_receiver (receiver_key_id, sender_key_id, message_id, body_sha256, seq,
                                             taken_at, answer_queue_id, kind, payload)
SELECT COALESCE((SELECT q.sender_key_id FROM edge_outbound_queue q WHERE q.queue_id = i.answer_queue_id),
                (SELECT MIN(q.sender_key_id) FROM edge_outbound_queue q HAVING COUNT(DISTINCT q.sender_key_id) = 1),
                ''),
       i.sender_key_id, i.message_id, i.body_sha256, i.seq, i.taken_at, i.answer_queue_id, i.kind, i.payload
FROM edge_durable_intake i;

DROP TABLE edge_durable_intake;
ALTER TABLE edge_durable_intake_by_receiver RENAME TO edge_durable_intake;

CREATE UNIQUE INDEX IF NOT EXISTS edge_durable_intake_receiver_sender_seq
    ON edge_durable_intake (receiver_key_id, sender_key_id, seq);
CREATE INDEX IF NOT EXISTS edge_durable_intake_taken_at ON edge_durable_intake (taken_at);
CREATE INDEX IF NOT EXISTS edge_durable_intake_answers
    ON edge_durable_intake (receiver_key_id, sender_key_id, body_sha256);
CREATE INDEX IF NOT EXISTS edge_durable_intake_waiting ON edge_durable_intake (receiver_key_id, kind, taken_at)
    WHERE payload IS NOT NULL;
