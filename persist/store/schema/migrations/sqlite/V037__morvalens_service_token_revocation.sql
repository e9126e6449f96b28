-- Revoked service tokens, by digest.
CREATE TABLE morvalens_revoked_service_tokens (
    token_hash TEXT PRIMARY KEY,
    revoked_at TEXT NOT NULL,
    revoked_by TEXT NOT NULL,
    reason     TEXT NOT NULL
);
