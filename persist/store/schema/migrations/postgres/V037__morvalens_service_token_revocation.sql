-- Revoked service tokens, by digest.
CREATE TABLE morvalens.revoked_service_tokens (
    token_hash TEXT PRIMARY KEY,
    revoked_at TIMESTAMPTZ NOT NULL,
    revoked_by TEXT NOT NULL,
    reason     TEXT NOT NULL
);
COMMENT ON TABLE morvalens.revoked_service_tokens IS 'Revoked service tokens, by digest.';
