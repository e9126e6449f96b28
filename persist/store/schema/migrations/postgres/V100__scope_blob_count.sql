-- The rows of federation_scope_blobs, kept by its own triggers on every insert and delete: the
-- capacity trim of each put reads this instead of counting the table, which took time in
-- proportion to the rows held, so filling the table to its capacity was quadratic.
CREATE TABLE IF NOT EXISTS morvalens.federation_scope_blob_count (
    id   BOOLEAN PRIMARY KEY DEFAULT TRUE CHECK (id),
    rows BIGINT NOT NULL CHECK (rows >= 0)
);
INSERT INTO morvalens.federation_scope_blob_count (id, rows)
SELECT TRUE, count(*) FROM morvalens.federation_scope_blobs ON CONFLICT (id) DO NOTHING;

CREATE OR REPLACE FUNCTION morvalens.federation_scope_blobs_count() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP = 'INSERT' THEN
        UPDATE morvalens.federation_scope_blob_count SET rows = rows + (SELECT count(*) FROM added);
    ELSE
        UPDATE morvalens.federation_scope_blob_count SET rows = rows - (SELECT count(*) FROM removed);
    END IF;
    RETURN NULL;
END;
$$;
DROP TRIGGER IF EXISTS federation_scope_blobs_counted_in ON morvalens.federation_scope_blobs;
CREATE TRIGGER federation_scope_blobs_counted_in AFTER INSERT ON morvalens.federation_scope_blobs
    REFERENCING NEW TABLE AS added FOR EACH STATEMENT EXECUTE FUNCTION morvalens.federation_scope_blobs_count();
DROP TRIGGER IF EXISTS federation_scope_blobs_counted_out ON morvalens.federation_scope_blobs;
CREATE TRIGGER federation_scope_blobs_counted_out AFTER DELETE ON morvalens.federation_scope_blobs
    REFERENCING OLD TABLE AS removed FOR EACH STATEMENT EXECUTE FUNCTION morvalens.federation_scope_blobs_count();
