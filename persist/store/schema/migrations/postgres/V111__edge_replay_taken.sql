-- What each life of a receiver took inside its replay spans, so that a later start refuses those
-- envelopes, not every envelope dated in the span: (sender, nonce, sent_at) of the latest few
-- hundred taken a (receiver, sender, life). Taken ones forgotten past that bound are refused with
-- everything else dated at or before forgotten_to_unix_ns of the span. Spans stored before, and
-- spans joined to keep a sender's lives bounded, list nothing and refuse all they cover.
ALTER TABLE morvalens.edge_replay_horizon ADD COLUMN IF NOT EXISTS forgotten_to_unix_ns BIGINT;
UPDATE morvalens.edge_replay_horizon SET forgotten_to_unix_ns = high_unix_ns;

CREATE TABLE IF NOT EXISTS morvalens.edge_replay_taken (
    receiver_key_id TEXT NOT NULL,
    sender_key_id   TEXT NOT NULL,
    life_id         TEXT NOT NULL,
    sent_at_unix_ns BIGINT NOT NULL,
    nonce           BYTEA NOT NULL,
    PRIMARY KEY (receiver_key_id, sender_key_id, life_id, sent_at_unix_ns, nonce)
);
