-- Replication's receiver asks which of a peer's summary's row hashes its stored keys carry, once a
-- summary: without an index each asking read every key row, so a summary cost the whole table.
CREATE INDEX IF NOT EXISTS federation_keys_by_row_hash ON morvalens.federation_keys (persist_row_hash);
