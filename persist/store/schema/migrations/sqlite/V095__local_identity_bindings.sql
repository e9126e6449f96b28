-- The public key each local key id of a node (the node named by its keyring key) was first opened
-- with: a later open of that node under the same id with another key is refused unless the host
-- asks for a rotation.
CREATE TABLE IF NOT EXISTS local_identity_bindings (
    node_public_key_b64 TEXT NOT NULL,
    key_id              TEXT NOT NULL,
    public_key_b64      TEXT NOT NULL,
    bound_at            TEXT NOT NULL,
    PRIMARY KEY (node_public_key_b64, key_id)
);
