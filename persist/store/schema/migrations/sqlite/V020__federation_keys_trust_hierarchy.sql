-- Detector signals about federation keys, and the trust columns of keys.
CREATE TABLE edge_detection_events (
    detection_id       TEXT PRIMARY KEY,
    tenant_id          TEXT NOT NULL,
    detector_kind      TEXT NOT NULL,
    subject_key_id     TEXT NOT NULL REFERENCES federation_keys (key_id),
    observed_at        TEXT NOT NULL,
    evidence           TEXT NOT NULL,
    severity           TEXT NOT NULL,
    signature          TEXT NOT NULL,
    signing_key_id     TEXT NOT NULL,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    persist_row_hash   TEXT NOT NULL
);

CREATE INDEX edge_detection_events_tenant_observed ON edge_detection_events (tenant_id, observed_at DESC);
CREATE INDEX edge_detection_events_subject ON edge_detection_events (subject_key_id);
CREATE INDEX edge_detection_events_kind_severity ON edge_detection_events (detector_kind, severity);

ALTER TABLE federation_keys ADD COLUMN consent_role TEXT NOT NULL DEFAULT 'unregistered';
ALTER TABLE federation_keys ADD COLUMN trust_type TEXT NOT NULL DEFAULT 'temporary';
ALTER TABLE federation_keys ADD COLUMN trust_relationship TEXT NOT NULL DEFAULT 'direct';
ALTER TABLE federation_keys ADD COLUMN trust_domains TEXT;
-- SQLite refuses a column added with a non-constant default once the table holds rows, so the
-- column starts with an empty marker: the keys present now take the migration's time, and keys
-- inserted later without a value take their insert time from the trigger below.
ALTER TABLE federation_keys ADD COLUMN trusted_at TEXT NOT NULL DEFAULT '';
UPDATE federation_keys SET trusted_at = (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'));
CREATE TRIGGER federation_keys_trusted_at_default
AFTER INSERT ON federation_keys
FOR EACH ROW WHEN NEW.trusted_at = ''
BEGIN
    UPDATE federation_keys SET trusted_at = (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')) WHERE rowid = NEW.rowid;
END;
ALTER TABLE federation_keys ADD COLUMN trusted_by TEXT;
ALTER TABLE federation_keys ADD COLUMN expires_at TEXT;
ALTER TABLE federation_keys ADD COLUMN roles TEXT;

CREATE INDEX IF NOT EXISTS federation_keys_trust_relationship ON federation_keys (trust_relationship);
CREATE INDEX IF NOT EXISTS federation_keys_expires_at ON federation_keys (expires_at);
