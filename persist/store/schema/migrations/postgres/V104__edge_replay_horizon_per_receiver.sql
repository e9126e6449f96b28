-- Replay horizons per (receiver, sender, life of the receiver): the span of sent_at, to the
-- nanosecond, of what one start of the receiver took from the sender. A later start refuses
-- exactly what falls in a span of an earlier one, whatever its clock says: nothing signed after
-- (a fast restart) nor before (a clock set back) is refused for it, and spans are never dropped
-- for a clock that ran ahead (at most a few are kept a sender, the closest joined). A horizon
-- written before (whole seconds, by sender alone) is kept for every receiver (''), refusing all
-- at or before it as it did.
CREATE TABLE IF NOT EXISTS morvalens.edge_replay_horizon_by_life (
    receiver_key_id TEXT NOT NULL,
    sender_key_id   TEXT NOT NULL,
    life_id         TEXT NOT NULL,
    low_unix_ns     BIGINT NOT NULL,
    high_unix_ns    BIGINT NOT NULL,
    PRIMARY KEY (receiver_key_id, sender_key_id, life_id),
    CONSTRAINT low_at_most_high CHECK (low_unix_ns <= high_unix_ns)
);

INSERT INTO morvalens.edge_replay_horizon_by_life (receiver_key_id, sender_key_id, life_id, low_unix_ns,
                                                   high_unix_ns)
SELECT '', sender_key_id, 'before-receivers', 0, horizon_unix_ms * 1000000
FROM morvalens.edge_replay_horizon WHERE horizon_unix_ms >= 0
ON CONFLICT DO NOTHING;

DROP TABLE morvalens.edge_replay_horizon;
ALTER TABLE morvalens.edge_replay_horizon_by_life RENAME TO edge_replay_horizon;
