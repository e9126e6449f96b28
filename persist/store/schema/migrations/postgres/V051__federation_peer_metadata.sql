-- The operator's local view of the federation keys it manages as peers.
CREATE TABLE IF NOT EXISTS morvalens.federation_peer_metadata (
    key_id             TEXT NOT NULL PRIMARY KEY REFERENCES morvalens.federation_keys (key_id) ON DELETE CASCADE,
    alias              TEXT,
    trust              TEXT NOT NULL DEFAULT 'untrusted' CHECK (trust IN ('untrusted', 'trusted', 'restricted', 'blocked')),
    notes              TEXT,
    policy_blob        JSONB,
    transport_identity TEXT,
    removed_at         TIMESTAMPTZ,
    inserted_at        TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at         TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    persist_row_hash   TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_fpm_trust ON morvalens.federation_peer_metadata (trust) WHERE removed_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_fpm_alias ON morvalens.federation_peer_metadata (alias) WHERE alias IS NOT NULL;
COMMENT ON TABLE morvalens.federation_peer_metadata IS 'The operator''s local view of its peers.';
