-- Per sender, a time at or after the latest sent_at of the envelopes the receiver took while they
-- were dated ahead of its clock: started again, the receiver refuses what the sender signed at or
-- before it, which its replay memory, begun afresh, cannot tell from what it took before.
CREATE TABLE IF NOT EXISTS edge_replay_horizon (
    sender_key_id   TEXT PRIMARY KEY,
    horizon_unix_ms INTEGER NOT NULL
);
