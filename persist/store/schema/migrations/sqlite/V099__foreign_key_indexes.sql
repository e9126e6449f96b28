-- Every referencing column of a foreign key leads an index: deleting a referenced row (an expired
-- key, an erased agent's key, its attestations) looks up its referencing rows, and without an
-- index each delete reads the whole referencing table, so a pass over many keys read the queue
-- once per key.
CREATE INDEX IF NOT EXISTS edge_outbound_queue_by_sender ON edge_outbound_queue (sender_key_id);
CREATE INDEX IF NOT EXISTS federation_revocations_by_revoking_key ON federation_revocations (revoking_key_id);
CREATE INDEX IF NOT EXISTS federation_revocations_by_scrub_key ON federation_revocations (scrub_key_id);
CREATE INDEX IF NOT EXISTS federation_trust_grants_by_revoked_by ON federation_trust_grants (revoked_by);
CREATE INDEX IF NOT EXISTS identity_canonical_binding_by_attestation
    ON identity_canonical_binding (binding_attestation_id);
CREATE INDEX IF NOT EXISTS morvalens_continuity_awareness_by_preservation
    ON morvalens_continuity_awareness (preservation_node_id, preservation_scope);
CREATE INDEX IF NOT EXISTS morvalens_secrets_master_key_meta_by_rotated_to
    ON morvalens_secrets_master_key_meta (rotated_to);
CREATE INDEX IF NOT EXISTS morvanode_credits_ledger_by_contribution
    ON morvanode_credits_ledger (last_update_contribution);
CREATE INDEX IF NOT EXISTS morvanode_expertise_ledger_by_contribution
    ON morvanode_expertise_ledger (last_update_contribution);
