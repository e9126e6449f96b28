-- One trust grant per audit-chain entry; sequence numbers are unique per tenant only.
CREATE UNIQUE INDEX IF NOT EXISTS federation_trust_grants_tenant_chain
    ON federation_trust_grants (tenant_id, chain_event_id);
