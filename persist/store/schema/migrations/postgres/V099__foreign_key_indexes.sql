-- Every referencing column of a foreign key leads an index: deleting a referenced row (an expired
-- key, an erased agent's key, its attestations) looks up its referencing rows, and without an
-- index each delete reads the whole referencing table, so a pass over many keys read the queue
-- once per key.
CREATE INDEX IF NOT EXISTS edge_outbound_queue_by_sender ON morvalens.edge_outbound_queue (sender_key_id);
CREATE INDEX IF NOT EXISTS federation_revocations_by_revoking_key
    ON morvalens.federation_revocations (revoking_key_id);
CREATE INDEX IF NOT EXISTS federation_revocations_by_scrub_key ON morvalens.federation_revocations (scrub_key_id);
CREATE INDEX IF NOT EXISTS federation_trust_grants_by_revoked_by ON morvalens.federation_trust_grants (revoked_by);
CREATE INDEX IF NOT EXISTS identity_canonical_binding_by_attestation
    ON morvalens.identity_canonical_binding (binding_attestation_id);
CREATE INDEX IF NOT EXISTS continuity_awareness_by_preservation
    ON morvalens.continuity_awareness (preservation_node_id, preservation_scope);
CREATE INDEX IF NOT EXISTS master_key_meta_by_rotated_to ON morvalens_secrets.master_key_meta (rotated_to);
CREATE INDEX IF NOT EXISTS credits_ledger_by_contribution ON morvanode.credits_ledger (last_update_contribution);
CREATE INDEX IF NOT EXISTS expertise_ledger_by_contribution
    ON morvanode.expertise_ledger (last_update_contribution);
