-- The steward quorum of partner records: the M-of-N signature set and its threshold M.
ALTER TABLE morvalens.federation_partner_records
    ADD COLUMN IF NOT EXISTS steward_signatures JSONB NOT NULL DEFAULT '[]'::jsonb,
    ADD COLUMN IF NOT EXISTS threshold INTEGER NOT NULL DEFAULT 0;
