-- The pages by assertion time (organisations, memberships, partner records) read their rows in
-- (asserted_at, attestation_id) order after the last row a page gave. Without an index in that
-- order every page read and sorted the whole table.
CREATE INDEX IF NOT EXISTS federation_organizations_by_assertion
    ON federation_organizations (asserted_at, attestation_id);
CREATE INDEX IF NOT EXISTS federation_org_memberships_by_assertion
    ON federation_org_memberships (asserted_at, attestation_id);
CREATE INDEX IF NOT EXISTS federation_partner_records_by_assertion
    ON federation_partner_records (asserted_at, attestation_id);
