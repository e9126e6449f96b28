-- The agent memory graph: typed nodes keyed by identifier and scope, and typed directed edges
-- between them (no foreign keys: an edge may name a node that is not stored yet).
CREATE TABLE morvagraph_nodes (
    node_id               TEXT NOT NULL,
    scope                 TEXT NOT NULL CHECK (scope IN ('LOCAL', 'IDENTITY', 'ENVIRONMENT', 'COMMUNITY')),
    node_type             TEXT NOT NULL,
    attributes            TEXT NOT NULL,
    version               INTEGER NOT NULL DEFAULT 1 CHECK (version >= 1),
    updated_by            TEXT NOT NULL,
    updated_at            TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    created_at            TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    signature             TEXT,
    signing_key_id        TEXT,
    signature_verified    INTEGER NOT NULL DEFAULT 0,
    original_content_hash BLOB,
    persist_row_hash      TEXT,
    PRIMARY KEY (node_id, scope)
);

CREATE INDEX morvagraph_nodes_type_scope ON morvagraph_nodes (node_type, scope);
CREATE INDEX morvagraph_nodes_updated_at ON morvagraph_nodes (updated_at);

CREATE TABLE morvagraph_edges (
    edge_id        TEXT PRIMARY KEY,
    source_node_id TEXT NOT NULL,
    target_node_id TEXT NOT NULL,
    scope          TEXT NOT NULL CHECK (scope IN ('LOCAL', 'IDENTITY', 'ENVIRONMENT', 'COMMUNITY')),
    relationship   TEXT NOT NULL,
    weight         REAL,
    attributes     TEXT NOT NULL DEFAULT '{}',
    created_at     TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

CREATE INDEX morvagraph_edges_source ON morvagraph_edges (source_node_id, scope);
CREATE INDEX morvagraph_edges_target ON morvagraph_edges (target_node_id, scope);
CREATE INDEX morvagraph_edges_relationship ON morvagraph_edges (relationship);
