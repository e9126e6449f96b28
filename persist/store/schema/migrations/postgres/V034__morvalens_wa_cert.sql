-- The directory of wise-authority certificates. Credentials are kept only as hashes, and the
-- read-only analytics role gets no access to them.
CREATE TABLE morvalens.wa_cert (
    wa_id              TEXT PRIMARY KEY,
    name               TEXT NOT NULL,
    role               TEXT NOT NULL CHECK (role IN ('root', 'authority', 'observer')),
    pubkey             TEXT NOT NULL,
    jwt_kid            TEXT NOT NULL UNIQUE,
    password_hash      TEXT,
    api_key_hash       TEXT,
    oauth_provider     TEXT,
    oauth_external_id  TEXT,
    oauth_links        JSONB,
    veilid_id          TEXT,
    auto_minted        BOOLEAN NOT NULL DEFAULT FALSE,
    parent_wa_id       TEXT,
    parent_signature   TEXT,
    scopes             JSONB NOT NULL,
    custom_permissions JSONB,
    adapter_id         TEXT,
    adapter_name       TEXT,
    adapter_metadata   JSONB,
    token_type         TEXT NOT NULL DEFAULT 'standard'
                           CHECK (token_type IN ('standard', 'session', 'api_key', 'oauth', 'service')),
    created            TIMESTAMPTZ NOT NULL,
    last_login         TIMESTAMPTZ,
    active             BOOLEAN NOT NULL DEFAULT TRUE,
    CONSTRAINT wa_cert_parent_fk FOREIGN KEY (parent_wa_id) REFERENCES morvalens.wa_cert (wa_id) DEFERRABLE INITIALLY DEFERRED
);

CREATE UNIQUE INDEX wa_cert_jwt_kid ON morvalens.wa_cert (jwt_kid);
CREATE INDEX wa_cert_oauth ON morvalens.wa_cert (oauth_provider, oauth_external_id)
    WHERE oauth_provider IS NOT NULL AND oauth_external_id IS NOT NULL;
CREATE INDEX wa_cert_role_active ON morvalens.wa_cert (role, active) WHERE active = TRUE;
CREATE INDEX wa_cert_adapter ON morvalens.wa_cert (adapter_id) WHERE adapter_id IS NOT NULL;
CREATE INDEX wa_cert_parent ON morvalens.wa_cert (parent_wa_id) WHERE parent_wa_id IS NOT NULL;
COMMENT ON TABLE morvalens.wa_cert IS 'Wise-authority certificates: roles, keys, token ids and login bindings.';

REVOKE ALL ON morvalens.wa_cert FROM morvalens_reader;
