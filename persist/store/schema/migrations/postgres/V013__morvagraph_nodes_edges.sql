-- The agent memory graph: typed nodes keyed by identifier and scope, and typed directed edges
-- between them (no foreign keys: an edge may name a node that is not stored yet).
CREATE SCHEMA IF NOT EXISTS morvagraph;

CREATE TABLE IF NOT EXISTS morvagraph.nodes (
    node_id               TEXT NOT NULL,
    scope                 TEXT NOT NULL CHECK (scope IN ('LOCAL', 'IDENTITY', 'ENVIRONMENT', 'COMMUNITY')),
    node_type             TEXT NOT NULL,
    attributes            JSONB NOT NULL,
    version               INTEGER NOT NULL DEFAULT 1 CHECK (version >= 1),
    updated_by            TEXT NOT NULL,
    updated_at            TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    created_at            TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    signature             TEXT,
    signing_key_id        TEXT,
    signature_verified    BOOLEAN NOT NULL DEFAULT FALSE,
    original_content_hash BYTEA,
    persist_row_hash      TEXT,
    PRIMARY KEY (node_id, scope)
);

CREATE TABLE IF NOT EXISTS morvagraph.edges (
    edge_id        UUID PRIMARY KEY,
    source_node_id TEXT NOT NULL,
    target_node_id TEXT NOT NULL,
    scope          TEXT NOT NULL CHECK (scope IN ('LOCAL', 'IDENTITY', 'ENVIRONMENT', 'COMMUNITY')),
    relationship   TEXT NOT NULL,
    weight         DOUBLE PRECISION,
    attributes     JSONB NOT NULL DEFAULT '{}'::jsonb,
    created_at     TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS nodes_type_scope ON morvagraph.nodes (node_type, scope);
CREATE INDEX IF NOT EXISTS nodes_updated_at ON morvagraph.nodes (updated_at);
CREATE INDEX IF NOT EXISTS nodes_attributes_gin ON morvagraph.nodes USING GIN (attributes);
CREATE INDEX IF NOT EXISTS edges_source ON morvagraph.edges (source_node_id, scope);
CREATE INDEX IF NOT EXISTS edges_target ON morvagraph.edges (target_node_id, scope);
CREATE INDEX IF NOT EXISTS edges_relationship ON morvagraph.edges (relationship);
COMMENT ON TABLE morvagraph.nodes IS 'Typed graph nodes, versioned for optimistic concurrency.';
COMMENT ON TABLE morvagraph.edges IS 'Typed directed relationships between graph nodes.';
