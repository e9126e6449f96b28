-- The durable messages this node handed on, one row per (sender, message id): a re-send of a
-- message already taken is known across restarts and is not handed on again. `seq` counts each
-- sender's messages, so each sender is held to its own bound and never evicts another's rows;
-- `body_sha256` finds the message an answer replies to.
CREATE TABLE IF NOT EXISTS morvalens.edge_durable_intake (
    sender_key_id   TEXT NOT NULL,
    message_id      BYTEA NOT NULL,
    body_sha256     BYTEA NOT NULL,
    seq             BIGINT NOT NULL,
    taken_at        TIMESTAMPTZ NOT NULL,
    answer_queue_id TEXT,
    PRIMARY KEY (sender_key_id, message_id),
    CONSTRAINT message_id_16_bytes CHECK (octet_length(message_id) = 16),
    CONSTRAINT body_sha256_32_bytes CHECK (octet_length(body_sha256) = 32)
);

CREATE INDEX IF NOT EXISTS edge_durable_intake_sender_seq
    ON morvalens.edge_durable_intake (sender_key_id, seq);
CREATE INDEX IF NOT EXISTS edge_durable_intake_taken_at ON morvalens.edge_durable_intake (taken_at);
CREATE INDEX IF NOT EXISTS edge_durable_intake_answers
    ON morvalens.edge_durable_intake (sender_key_id, body_sha256);
