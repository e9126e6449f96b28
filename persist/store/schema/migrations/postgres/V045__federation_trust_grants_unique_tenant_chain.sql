-- One trust grant per audit-chain entry; sequence numbers are unique per tenant only.
CREATE UNIQUE INDEX IF NOT EXISTS federation_trust_grants_tenant_chain
    ON morvalens.federation_trust_grants (tenant_id, chain_event_id);
COMMENT ON INDEX morvalens.federation_trust_grants_tenant_chain IS
    'One grant per audit-chain entry, keyed by tenant and sequence number as the audit log keys it.';
