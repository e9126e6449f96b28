-- The secrets store shared by the agents of this database: encrypted values, the trail of every
-- operation on them, the lifecycle of the master keys and the detection-pattern catalogue; and the
-- stable map from identifier hashes to pseudonyms.
CREATE TABLE morvalens_secrets_secrets (
    secret_uuid                  TEXT PRIMARY KEY,
    encrypted_value              BLOB NOT NULL,
    encryption_key_ref           TEXT NOT NULL,
    salt                         BLOB NOT NULL,
    nonce                        BLOB NOT NULL,
    description                  TEXT NOT NULL,
    sensitivity_level            TEXT NOT NULL CHECK (sensitivity_level IN ('low', 'medium', 'high', 'critical')),
    detected_pattern             TEXT NOT NULL,
    context_hint                 TEXT,
    created_at                   TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    last_accessed                TEXT,
    access_count                 INTEGER NOT NULL DEFAULT 0,
    source_message_id            TEXT,
    auto_decapsulate_for_actions TEXT NOT NULL DEFAULT '[]',
    manual_access_only           INTEGER NOT NULL DEFAULT 0,
    record_schema_version        TEXT NOT NULL DEFAULT '1.0'
);

CREATE INDEX secrets_created_at ON morvalens_secrets_secrets (created_at);
CREATE INDEX secrets_sensitivity ON morvalens_secrets_secrets (sensitivity_level);
CREATE INDEX secrets_pattern ON morvalens_secrets_secrets (detected_pattern);
CREATE INDEX secrets_source_message ON morvalens_secrets_secrets (source_message_id)
    WHERE source_message_id IS NOT NULL;

CREATE TABLE morvalens_secrets_access_log (
    log_id      INTEGER PRIMARY KEY AUTOINCREMENT,
    secret_uuid TEXT,
    accessor    TEXT NOT NULL,
    operation   TEXT NOT NULL CHECK (operation IN ('store', 'retrieve', 'recall', 'forget', 'encrypt',
                                                   'decrypt', 'reencrypt', 'rotate')),
    action_type TEXT,
    purpose     TEXT,
    success     INTEGER NOT NULL,
    error       TEXT,
    trace_id    TEXT,
    thought_id  TEXT,
    created_at  TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

CREATE INDEX access_log_secret_uuid ON morvalens_secrets_access_log (secret_uuid) WHERE secret_uuid IS NOT NULL;
CREATE INDEX access_log_accessor ON morvalens_secrets_access_log (accessor);
CREATE INDEX access_log_created_at ON morvalens_secrets_access_log (created_at);
CREATE INDEX access_log_trace_id ON morvalens_secrets_access_log (trace_id) WHERE trace_id IS NOT NULL;

CREATE TABLE morvalens_secrets_master_key_meta (
    key_ref        TEXT PRIMARY KEY,
    key_kind       TEXT NOT NULL CHECK (key_kind IN ('software', 'hardware')),
    descriptor     TEXT,
    created_at     TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    activated_at   TEXT,
    deactivated_at TEXT,
    rotated_to     TEXT REFERENCES morvalens_secrets_master_key_meta (key_ref)
);

CREATE INDEX master_key_active ON morvalens_secrets_master_key_meta (activated_at) WHERE deactivated_at IS NULL;

CREATE TABLE morvalens_secrets_filter_config (
    config_id    TEXT PRIMARY KEY,
    config_value TEXT NOT NULL,
    version      INTEGER NOT NULL DEFAULT 1,
    updated_at   TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_by   TEXT NOT NULL
);

CREATE TABLE morvalens_pseudonyms (
    original_hash BLOB PRIMARY KEY,
    pseudonym     TEXT NOT NULL UNIQUE,
    class         TEXT NOT NULL,
    created_at    TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

CREATE INDEX morvalens_pseudonyms_class ON morvalens_pseudonyms (class);
