-- The rows of federation_scope_blobs, kept by its own triggers on every insert and delete: the
-- capacity trim of each put reads this instead of counting the table, which took time in
-- proportion to the rows held, so filling the table to its capacity was quadratic.
CREATE TABLE IF NOT EXISTS federation_scope_blob_count (
    id   INTEGER PRIMARY KEY CHECK (id = 1),
    rows INTEGER NOT NULL CHECK (rows >= 0)
);
INSERT INTO federation_scope_blob_count (id, rows) SELECT 1, count(*) FROM federation_scope_blobs;
CREATE TRIGGER IF NOT EXISTS federation_scope_blobs_counted_in AFTER INSERT ON federation_scope_blobs
BEGIN
    UPDATE federation_scope_blob_count SET rows = rows + 1 WHERE id = 1;
END;
CREATE TRIGGER IF NOT EXISTS federation_scope_blobs_counted_out AFTER DELETE ON federation_scope_blobs
BEGIN
    UPDATE federation_scope_blob_count SET rows = rows - 1 WHERE id = 1;
END;
