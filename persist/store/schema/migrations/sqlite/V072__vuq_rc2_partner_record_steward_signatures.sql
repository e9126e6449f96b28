-- The steward quorum of partner records: the M-of-N signature set and its threshold M.
ALTER TABLE federation_partner_records ADD COLUMN steward_signatures TEXT NOT NULL DEFAULT '[]';
ALTER TABLE federation_partner_records ADD COLUMN threshold INTEGER NOT NULL DEFAULT 0;
