-- The secrets store shared by the agents of this database: encrypted values, the trail of every
-- operation on them, the lifecycle of the master keys and the detection-pattern catalogue; and the
-- stable map from identifier hashes to pseudonyms (in the first schema of the search path).
CREATE SCHEMA IF NOT EXISTS morvalens_secrets;

CREATE TABLE IF NOT EXISTS morvalens_secrets.secrets (
    secret_uuid                  UUID PRIMARY KEY,
    encrypted_value              BYTEA NOT NULL,
    encryption_key_ref           TEXT NOT NULL,
    salt                         BYTEA NOT NULL,
    nonce                        BYTEA NOT NULL,
    description                  TEXT NOT NULL,
    sensitivity_level            TEXT NOT NULL CHECK (sensitivity_level IN ('low', 'medium', 'high', 'critical')),
    detected_pattern             TEXT NOT NULL,
    context_hint                 TEXT,
    created_at                   TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    last_accessed                TIMESTAMPTZ,
    access_count                 BIGINT NOT NULL DEFAULT 0,
    source_message_id            TEXT,
    auto_decapsulate_for_actions TEXT[] NOT NULL DEFAULT '{}',
    manual_access_only           BOOLEAN NOT NULL DEFAULT FALSE,
    record_schema_version        TEXT NOT NULL DEFAULT '1.0'
);

CREATE INDEX IF NOT EXISTS secrets_created_at ON morvalens_secrets.secrets (created_at);
CREATE INDEX IF NOT EXISTS secrets_sensitivity ON morvalens_secrets.secrets (sensitivity_level);
CREATE INDEX IF NOT EXISTS secrets_pattern ON morvalens_secrets.secrets (detected_pattern);
CREATE INDEX IF NOT EXISTS secrets_source_message ON morvalens_secrets.secrets (source_message_id)
    WHERE source_message_id IS NOT NULL;
COMMENT ON TABLE morvalens_secrets.secrets IS 'Encrypted secret values (AES-256-GCM, tag appended).';

CREATE TABLE IF NOT EXISTS morvalens_secrets.access_log (
    log_id      BIGSERIAL PRIMARY KEY,
    secret_uuid UUID,
    accessor    TEXT NOT NULL,
    operation   TEXT NOT NULL CHECK (operation IN ('store', 'retrieve', 'recall', 'forget', 'encrypt',
                                                   'decrypt', 'reencrypt', 'rotate')),
    action_type TEXT,
    purpose     TEXT,
    success     BOOLEAN NOT NULL,
    error       TEXT,
    trace_id    TEXT,
    thought_id  TEXT,
    created_at  TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS access_log_secret_uuid ON morvalens_secrets.access_log (secret_uuid)
    WHERE secret_uuid IS NOT NULL;
CREATE INDEX IF NOT EXISTS access_log_accessor ON morvalens_secrets.access_log (accessor);
CREATE INDEX IF NOT EXISTS access_log_created_at ON morvalens_secrets.access_log (created_at);
CREATE INDEX IF NOT EXISTS access_log_trace_id ON morvalens_secrets.access_log (trace_id) WHERE trace_id IS NOT NULL;
COMMENT ON TABLE morvalens_secrets.access_log IS 'Append-only trail of every secrets operation.';

CREATE TABLE IF NOT EXISTS morvalens_secrets.master_key_meta (
    key_ref        TEXT PRIMARY KEY,
    key_kind       TEXT NOT NULL CHECK (key_kind IN ('software', 'hardware')),
    descriptor     TEXT,
    created_at     TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    activated_at   TIMESTAMPTZ,
    deactivated_at TIMESTAMPTZ,
    rotated_to     TEXT REFERENCES morvalens_secrets.master_key_meta (key_ref)
);

CREATE INDEX IF NOT EXISTS master_key_active ON morvalens_secrets.master_key_meta (activated_at)
    WHERE deactivated_at IS NULL;
COMMENT ON TABLE morvalens_secrets.master_key_meta IS 'Lifecycle of the master keys that encrypt secret values.';

CREATE TABLE IF NOT EXISTS morvalens_secrets.filter_config (
    config_id    TEXT PRIMARY KEY,
    config_value JSONB NOT NULL,
    version      INTEGER NOT NULL DEFAULT 1,
    updated_at   TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_by   TEXT NOT NULL
);
COMMENT ON TABLE morvalens_secrets.filter_config IS 'The secret-detection pattern catalogue.';

CREATE TABLE IF NOT EXISTS morvalens_pseudonyms (
    original_hash BYTEA PRIMARY KEY,
    pseudonym     TEXT NOT NULL UNIQUE,
    class         TEXT NOT NULL,
    created_at    TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS morvalens_pseudonyms_class ON morvalens_pseudonyms (class);
COMMENT ON TABLE morvalens_pseudonyms IS 'Stable map from the SHA-256 of an identifier to its pseudonym.';
