-- The durable messages this node handed on, one row per (sender, message id): a re-send of a
-- message already taken is known across restarts and is not handed on again. `seq` counts each
-- sender's messages, so each sender is held to its own bound and never evicts another's rows;
-- `body_sha256` finds the message an answer replies to.
CREATE TABLE IF NOT EXISTS edge_durable_intake (
    sender_key_id   TEXT NOT NULL,
    message_id      BLOB NOT NULL,
    body_sha256     BLOB NOT NULL,
    seq             INTEGER NOT NULL,
    taken_at        TEXT NOT NULL,
    answer_queue_id TEXT,
    PRIMARY KEY (sender_key_id, message_id),
    CHECK (length(message_id) = 16),
    CHECK (length(body_sha256) = 32)
);

CREATE INDEX IF NOT EXISTS edge_durable_intake_sender_seq ON edge_durable_intake (sender_key_id, seq);
CREATE INDEX IF NOT EXISTS edge_durable_intake_taken_at ON edge_durable_intake (taken_at);
CREATE INDEX IF NOT EXISTS edge_durable_intake_answers ON edge_durable_intake (sender_key_id, body_sha256);
