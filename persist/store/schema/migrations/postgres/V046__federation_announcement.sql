-- Federation announcements as contributions, and the per-peer attestations of their delivery.
ALTER TABLE morvanode.contributions
    ADD COLUMN IF NOT EXISTS announcement_priority TEXT
        CHECK (announcement_priority IN ('informational', 'advisory', 'urgent', 'accord_carrier')),
    ADD COLUMN IF NOT EXISTS announcement_authority_class TEXT
        CHECK (announcement_authority_class IN ('bootstrap_seed', 'root_wa', 'wa_quorum', 'humanity_accord'));

-- Only the humanity accord carries an accord_carrier announcement, and it carries nothing else;
-- both announcement columns are set exactly on announcements.
DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_constraint
                   WHERE conname = 'contributions_accord_carrier_humanity_accord_only' AND conrelid = 'morvanode.contributions'::regclass) THEN
        ALTER TABLE morvanode.contributions ADD CONSTRAINT contributions_accord_carrier_humanity_accord_only
            CHECK (announcement_priority IS DISTINCT FROM 'accord_carrier'
                   OR announcement_authority_class IS NOT DISTINCT FROM 'humanity_accord');
    END IF;
END
$$;

DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_constraint
                   WHERE conname = 'contributions_humanity_accord_accord_carrier_only' AND conrelid = 'morvanode.contributions'::regclass) THEN
        ALTER TABLE morvanode.contributions ADD CONSTRAINT contributions_humanity_accord_accord_carrier_only
            CHECK (announcement_authority_class IS DISTINCT FROM 'humanity_accord'
                   OR announcement_priority IS NOT DISTINCT FROM 'accord_carrier');
    END IF;
END
$$;

DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_constraint
                   WHERE conname = 'contributions_announcement_columns_match_subject_kind' AND conrelid = 'morvanode.contributions'::regclass) THEN
        ALTER TABLE morvanode.contributions ADD CONSTRAINT contributions_announcement_columns_match_subject_kind
            CHECK ((subject_kind = 'federation_announcement'
                    AND announcement_priority IS NOT NULL AND announcement_authority_class IS NOT NULL)
                   OR (subject_kind <> 'federation_announcement'
                       AND announcement_priority IS NULL AND announcement_authority_class IS NULL));
    END IF;
END
$$;

CREATE INDEX IF NOT EXISTS contributions_announcement_priority ON morvanode.contributions (announcement_priority)
    WHERE announcement_priority IS NOT NULL;
CREATE INDEX IF NOT EXISTS contributions_announcement_authority_class
    ON morvanode.contributions (announcement_authority_class) WHERE announcement_authority_class IS NOT NULL;
COMMENT ON COLUMN morvanode.contributions.announcement_priority IS 'Priority of a federation announcement.';
COMMENT ON COLUMN morvanode.contributions.announcement_authority_class IS
    'Authority class that signed a federation announcement.';

CREATE TABLE IF NOT EXISTS morvanode.federation_delivery_attestations (
    announcement_id             UUID NOT NULL REFERENCES morvanode.contributions (contribution_id) ON DELETE RESTRICT,
    announcement_canonical_hash BYTEA NOT NULL CHECK (octet_length(announcement_canonical_hash) = 32),
    peer_key_id                 TEXT NOT NULL,
    peer_pubkey_ed25519_base64  TEXT NOT NULL,
    received_at                 TIMESTAMPTZ NOT NULL,
    transport_id                TEXT NOT NULL CHECK (transport_id IN ('mesh', 'tcp_tls', 'http_over_tls', 'other')),
    signature_classical         BYTEA NOT NULL CHECK (octet_length(signature_classical) = 64),
    signature_pqc               BYTEA CHECK (signature_pqc IS NULL OR octet_length(signature_pqc) = 3309),
    inserted_at                 TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    signature_verified          BOOLEAN NOT NULL DEFAULT FALSE,
    persist_row_hash            TEXT NOT NULL,
    PRIMARY KEY (announcement_id, peer_key_id)
);

CREATE INDEX IF NOT EXISTS federation_delivery_attestations_peer
    ON morvanode.federation_delivery_attestations (peer_key_id);
CREATE INDEX IF NOT EXISTS federation_delivery_attestations_received_at
    ON morvanode.federation_delivery_attestations (received_at);
COMMENT ON TABLE morvanode.federation_delivery_attestations IS
    'Per-peer signed attestations that a federation announcement was delivered.';
