-- Federation announcements as contributions, and the per-peer attestations of their delivery.
ALTER TABLE morvanode_contributions ADD COLUMN announcement_priority TEXT
    CHECK (announcement_priority IN ('informational', 'advisory', 'urgent', 'accord_carrier'));
ALTER TABLE morvanode_contributions ADD COLUMN announcement_authority_class TEXT
    CHECK (announcement_authority_class IN ('bootstrap_seed', 'root_wa', 'wa_quorum', 'humanity_accord'));

-- Only the humanity accord carries an accord_carrier announcement, and it carries nothing else;
-- both announcement columns are set exactly on announcements.
CREATE TRIGGER IF NOT EXISTS morvanode_contributions_accord_carrier_asymmetry_ins
BEFORE INSERT ON morvanode_contributions
FOR EACH ROW WHEN (NEW.announcement_priority IS 'accord_carrier' AND NEW.announcement_authority_class IS NOT 'humanity_accord')
    OR (NEW.announcement_authority_class IS 'humanity_accord' AND NEW.announcement_priority IS NOT 'accord_carrier')
    OR NOT ((NEW.subject_kind IS 'federation_announcement'
             AND NEW.announcement_priority IS NOT NULL AND NEW.announcement_authority_class IS NOT NULL)
            OR (NEW.subject_kind IS NOT 'federation_announcement'
                AND NEW.announcement_priority IS NULL AND NEW.announcement_authority_class IS NULL))
BEGIN
    SELECT RAISE(ABORT, 'morvanode_contributions: announcement_priority/authority_class constitutional asymmetry violation (FSD §4.5)');
END;

CREATE TRIGGER IF NOT EXISTS morvanode_contributions_accord_carrier_asymmetry_upd
BEFORE UPDATE ON morvanode_contributions
FOR EACH ROW WHEN (NEW.announcement_priority IS 'accord_carrier' AND NEW.announcement_authority_class IS NOT 'humanity_accord')
    OR (NEW.announcement_authority_class IS 'humanity_accord' AND NEW.announcement_priority IS NOT 'accord_carrier')
    OR NOT ((NEW.subject_kind IS 'federation_announcement'
             AND NEW.announcement_priority IS NOT NULL AND NEW.announcement_authority_class IS NOT NULL)
            OR (NEW.subject_kind IS NOT 'federation_announcement'
                AND NEW.announcement_priority IS NULL AND NEW.announcement_authority_class IS NULL))
BEGIN
    SELECT RAISE(ABORT, 'morvanode_contributions: announcement_priority/authority_class constitutional asymmetry violation (FSD §4.5)');
END;

CREATE INDEX IF NOT EXISTS contributions_announcement_priority ON morvanode_contributions (announcement_priority)
    WHERE announcement_priority IS NOT NULL;
CREATE INDEX IF NOT EXISTS contributions_announcement_authority_class
    ON morvanode_contributions (announcement_authority_class) WHERE announcement_authority_class IS NOT NULL;

CREATE TABLE IF NOT EXISTS morvanode_federation_delivery_attestations (
    announcement_id             TEXT NOT NULL REFERENCES morvanode_contributions (contribution_id) ON DELETE RESTRICT,
    announcement_canonical_hash BLOB NOT NULL CHECK (length(announcement_canonical_hash) = 32),
    peer_key_id                 TEXT NOT NULL,
    peer_pubkey_ed25519_base64  TEXT NOT NULL,
    received_at                 TEXT NOT NULL,
    transport_id                TEXT NOT NULL CHECK (transport_id IN ('mesh', 'tcp_tls', 'http_over_tls', 'other')),
    signature_classical         BLOB NOT NULL CHECK (length(signature_classical) = 64),
    signature_pqc               BLOB CHECK (signature_pqc IS NULL OR length(signature_pqc) = 3309),
    inserted_at                 TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    signature_verified          INTEGER NOT NULL DEFAULT 0,
    persist_row_hash            TEXT NOT NULL,
    PRIMARY KEY (announcement_id, peer_key_id)
);

CREATE INDEX IF NOT EXISTS federation_delivery_attestations_peer
    ON morvanode_federation_delivery_attestations (peer_key_id);
CREATE INDEX IF NOT EXISTS federation_delivery_attestations_received_at
    ON morvanode_federation_delivery_attestations (received_at);
