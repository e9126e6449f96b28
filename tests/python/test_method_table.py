"""The whole `Engine` interface: every method, static method and attribute of the table below must
exist with its text signature and answer a call. Each entry is called once with a value of each
parameter's type (texts that are no valid JSON, zero numbers, empty bytes), which reaches the
method's main path or its first refusal; a binding that refuses a value of the right type, lets a
C++ fault escape, or is missing, fails."""

import re

import pytest

# (group, name, kind, text signature, parameter types)
TABLE = [
    # Lifecycle, consumers and change feed
    ('Lifecycle, consumers and change feed', 'close', 'method', 'close($self, force=False)', 'force bool'),
    ('Lifecycle, consumers and change feed', 'is_closed', 'getter', '(none)', '–'),
    ('Lifecycle, consumers and change feed', 'engine_handle', 'method', 'engine_handle($self)', '–'),
    ('Lifecycle, consumers and change feed', 'register_consumer', 'method', 'register_consumer($self, name, substrates=None)', 'substrates list of str or None; others str'),
    ('Lifecycle, consumers and change feed', 'substrate_owner', 'method', 'substrate_owner($self, substrate)', 'all str'),
    ('Lifecycle, consumers and change feed', 'deregister_consumer', 'method', 'deregister_consumer($self, name)', 'all str'),
    ('Lifecycle, consumers and change feed', 'list_consumers', 'method', 'list_consumers($self)', '–'),
    ('Lifecycle, consumers and change feed', 'consumer_count', 'getter', '(none)', '–'),
    ('Lifecycle, consumers and change feed', 'subscribe', 'method', 'subscribe($self, substrate, callback)', 'callback any object; others str'),
    ('Lifecycle, consumers and change feed', 'unsubscribe', 'method', 'unsubscribe($self, subscription_id)', 'subscription_id int'),
    ('Lifecycle, consumers and change feed', 'publish_change', 'method', 'publish_change($self, substrate, event_json)', 'all str'),
    ('Lifecycle, consumers and change feed', 'list_subscriptions', 'method', 'list_subscriptions($self)', '–'),
    ('Lifecycle, consumers and change feed', 'subscription_count', 'getter', '(none)', '–'),
    # Settings and storage monitoring
    ('Settings and storage monitoring', 'set_trust_threshold', 'method', 'set_trust_threshold($self, threshold)', 'threshold float'),
    ('Settings and storage monitoring', 'set_storage_budget_bytes', 'method', 'set_storage_budget_bytes($self, budget)', 'budget int'),
    ('Settings and storage monitoring', 'sweep_evictions_once', 'method', 'sweep_evictions_once($self)', '–'),
    ('Settings and storage monitoring', 'cache_usage_bytes', 'method', 'cache_usage_bytes($self)', '–'),
    ('Settings and storage monitoring', 'cache_budget_bytes', 'method', 'cache_budget_bytes($self)', '–'),
    ('Settings and storage monitoring', 'disk_pressure_state', 'method', 'disk_pressure_state($self)', '–'),
    # Keys, signing and key registration
    ('Keys, signing and key registration', 'keyring_path', 'method', 'keyring_path($self)', '–'),
    ('Keys, signing and key registration', 'keyring_storage_kind', 'method', 'keyring_storage_kind($self)', '–'),
    ('Keys, signing and key registration', 'public_key_b64', 'method', 'public_key_b64($self)', '–'),
    ('Keys, signing and key registration', 'sign', 'method', 'sign($self, message)', 'message bytes'),
    ('Keys, signing and key registration', 'canonicalize_envelope', 'method', 'canonicalize_envelope($self, envelope_json)', 'all str'),
    ('Keys, signing and key registration', 'validate_envelope_canonical_form', 'method', 'validate_envelope_canonical_form($self, envelope_json, now_iso=None)', 'now_iso str or None; others str'),
    ('Keys, signing and key registration', 'local_public_key_b64', 'method', 'local_public_key_b64($self)', '–'),
    ('Keys, signing and key registration', 'local_key_id', 'method', 'local_key_id($self)', '–'),
    ('Keys, signing and key registration', 'local_derived_key_id', 'method', 'local_derived_key_id($self)', '–'),
    ('Keys, signing and key registration', 'local_sign', 'method', 'local_sign($self, message)', 'message bytes'),
    ('Keys, signing and key registration', 'build_storage_budget_v1', 'method', 'build_storage_budget_v1($self, payload_json)', 'all str'),
    ('Keys, signing and key registration', 'build_corpus_want_v1', 'method', 'build_corpus_want_v1($self, payload_json)', 'all str'),
    ('Keys, signing and key registration', 'verify_storage_budget_v1', 'method', 'verify_storage_budget_v1($self, wire_json, ed25519_pubkey_base64, ml_dsa_65_pubkey_base64)', 'all str'),
    ('Keys, signing and key registration', 'verify_corpus_want_v1', 'method', 'verify_corpus_want_v1($self, wire_json, ed25519_pubkey_base64, ml_dsa_65_pubkey_base64)', 'all str'),
    ('Keys, signing and key registration', 'storage_budget_supersedes', 'method', 'storage_budget_supersedes($self, candidate_json, existing_json)', 'all str'),
    ('Keys, signing and key registration', 'corpus_want_admits', 'method', 'corpus_want_admits($self, wire_json, content_id, object_bytes)', 'object_bytes int; others str'),
    ('Keys, signing and key registration', 'local_pqc_public_key_b64', 'method', 'local_pqc_public_key_b64($self)', '–'),
    ('Keys, signing and key registration', 'local_pqc_key_id', 'method', 'local_pqc_key_id($self)', '–'),
    ('Keys, signing and key registration', 'local_identity_aggregate', 'method', 'local_identity_aggregate($self, transport_x25519_b64=None, transport_ed25519_b64=None)', 'transport_x25519_b64 str or None; transport_ed25519_b64 str or None'),
    ('Keys, signing and key registration', 'local_pqc_sign', 'method', 'local_pqc_sign($self, message)', 'message bytes'),
    ('Keys, signing and key registration', 'register_public_key', 'method', 'register_public_key($self, signature_key_id, public_key_b64, algorithm=None, description=None, expires_at=None, added_by=None)', 'algorithm str or None; description str or None; expires_at str or None; added_by str or None; others str'),
    ('Keys, signing and key registration', 'put_public_key', 'method', 'put_public_key($self, signed_key_record_json)', 'all str'),
    ('Keys, signing and key registration', 'register_federation_key', 'method', 'register_federation_key($self, signed_key_record_json)', 'all str'),
    ('Keys, signing and key registration', 'adopt_scrub_upgrade', 'method', 'adopt_scrub_upgrade($self, signed_key_record_json)', 'all str'),
    ('Keys, signing and key registration', 'register_self_federation_key', 'method', 'register_self_federation_key($self, identity_type, identity_ref, valid_until=None, registration_envelope_json=None, roles=None)', 'valid_until str or None; registration_envelope_json str or None; roles list of str or None; others str'),
    ('Keys, signing and key registration', 'sign_location_proof', 'method', 'sign_location_proof($self, cell_id, cell_resolution, asserted_at=None, valid_until=None, withdrawn_at=None)', 'cell_resolution int; asserted_at str or None; valid_until str or None; withdrawn_at str or None; others str'),
    ('Keys, signing and key registration', 'lookup_public_key', 'method', 'lookup_public_key($self, key_id)', 'all str'),
    ('Keys, signing and key registration', 'root_binding', 'method', 'root_binding($self, key_id, claimed_pubkey_ed25519_base64)', 'all str'),
    ('Keys, signing and key registration', 'provenance_chain', 'method', 'provenance_chain($self, key_id)', 'all str'),
    ('Keys, signing and key registration', 'lookup_keys_for_identity', 'method', 'lookup_keys_for_identity($self, identity_ref)', 'all str'),
    ('Keys, signing and key registration', 'attach_key_pqc_signature', 'method', 'attach_key_pqc_signature($self, key_id, pubkey_ml_dsa_65_base64, scrub_signature_pqc)', 'all str'),
    # Attestations, delegation, moderation and revocations
    ('Attestations, delegation, moderation and revocations', 'put_attestation', 'method', 'put_attestation($self, signed_attestation_json)', 'all str'),
    ('Attestations, delegation, moderation and revocations', 'attestation_upsert_local', 'method', 'attestation_upsert_local($self, input_json)', 'all str'),
    ('Attestations, delegation, moderation and revocations', 'attestation_insert_local', 'method', 'attestation_insert_local($self, input_json)', 'all str'),
    ('Attestations, delegation, moderation and revocations', 'attestation_upsert_local_many', 'method', 'attestation_upsert_local_many($self, inputs_json)', 'all str'),
    ('Attestations, delegation, moderation and revocations', 'attestation_insert_local_many', 'method', 'attestation_insert_local_many($self, inputs_json)', 'all str'),
    ('Attestations, delegation, moderation and revocations', 'attestation_promote', 'method', 'attestation_promote($self, attestation_id)', 'all str'),
    ('Attestations, delegation, moderation and revocations', 'emit_attestation', 'method', 'emit_attestation($self, input_json)', 'all str'),
    ('Attestations, delegation, moderation and revocations', 'emit_attestation_self', 'method', 'emit_attestation_self($self, input_json)', 'all str'),
    ('Attestations, delegation, moderation and revocations', 'grant_delegation', 'method', 'grant_delegation($self, delegate_key_id, scopes, sub_delegation)', 'scopes list of str; sub_delegation bool; others str'),
    ('Attestations, delegation, moderation and revocations', 'steward_bind', 'method', 'steward_bind($self, node_or_agent_key_id, infra_scopes)', 'infra_scopes list of str; others str'),
    ('Attestations, delegation, moderation and revocations', 'add_moderator', 'method', 'add_moderator($self, community_id, moderator_key_id, duty)', 'all str'),
    ('Attestations, delegation, moderation and revocations', 'revoke_delegation', 'method', 'revoke_delegation($self, target_attestation_id, delegate_key_id)', 'all str'),
    ('Attestations, delegation, moderation and revocations', 'remove_moderator', 'method', 'remove_moderator($self, community_id, target_attestation_id, moderator_key_id, duty)', 'all str'),
    ('Attestations, delegation, moderation and revocations', 'file_moderation', 'method', 'file_moderation($self, content_sha256, community_id, duty, allegation_type)', 'all str'),
    ('Attestations, delegation, moderation and revocations', 'list_attestations_by', 'method', 'list_attestations_by($self, attesting_key_id)', 'all str'),
    ('Attestations, delegation, moderation and revocations', 'put_revocation', 'method', 'put_revocation($self, signed_revocation_json)', 'all str'),
    ('Attestations, delegation, moderation and revocations', 'deregister_federation_key', 'method', 'deregister_federation_key($self, signed_revocation_json)', 'all str'),
    ('Attestations, delegation, moderation and revocations', 'revocations_for', 'method', 'revocations_for($self, revoked_key_id)', 'all str'),
    ('Attestations, delegation, moderation and revocations', 'attach_attestation_pqc_signature', 'method', 'attach_attestation_pqc_signature($self, attestation_id, scrub_signature_pqc)', 'all str'),
    ('Attestations, delegation, moderation and revocations', 'attach_revocation_pqc_signature', 'method', 'attach_revocation_pqc_signature($self, revocation_id, scrub_signature_pqc)', 'all str'),
    # Organisations, partner records, peers and blackhole rules
    ('Organisations, partner records, peers and blackhole rules', 'put_organization', 'method', 'put_organization($self, signed_json, key_directory_json, root_stewards_json)', 'all str'),
    ('Organisations, partner records, peers and blackhole rules', 'put_org_membership', 'method', 'put_org_membership($self, signed_json, key_directory_json, root_stewards_json)', 'all str'),
    ('Organisations, partner records, peers and blackhole rules', 'put_partner_record', 'method', 'put_partner_record($self, signed_json, steward_roster_json)', 'all str'),
    ('Organisations, partner records, peers and blackhole rules', 'list_organizations_for', 'method', 'list_organizations_for($self, org_id)', 'all str'),
    ('Organisations, partner records, peers and blackhole rules', 'list_org_memberships_for', 'method', 'list_org_memberships_for($self, org_id)', 'all str'),
    ('Organisations, partner records, peers and blackhole rules', 'list_partner_records_for', 'method', 'list_partner_records_for($self, license_id)', 'all str'),
    ('Organisations, partner records, peers and blackhole rules', 'list_organizations_since', 'method', 'list_organizations_since($self, since_rfc3339, limit)', 'since_rfc3339 str or None; limit int'),
    ('Organisations, partner records, peers and blackhole rules', 'list_org_memberships_since', 'method', 'list_org_memberships_since($self, since_rfc3339, limit)', 'since_rfc3339 str or None; limit int'),
    ('Organisations, partner records, peers and blackhole rules', 'list_partner_records_since', 'method', 'list_partner_records_since($self, since_rfc3339, limit)', 'since_rfc3339 str or None; limit int'),
    ('Organisations, partner records, peers and blackhole rules', 'list_signed_partner_records_since', 'method', 'list_signed_partner_records_since($self, since_rfc3339, limit)', 'since_rfc3339 str or None; limit int'),
    ('Organisations, partner records, peers and blackhole rules', 'add_peer_record_json', 'method', 'add_peer_record_json($self, payload_json)', 'all str'),
    ('Organisations, partner records, peers and blackhole rules', 'remove_peer_record', 'method', 'remove_peer_record($self, key_id, hard)', 'hard bool; others str'),
    ('Organisations, partner records, peers and blackhole rules', 'update_peer_alias', 'method', 'update_peer_alias($self, key_id, alias_json)', 'all str'),
    ('Organisations, partner records, peers and blackhole rules', 'update_peer_trust', 'method', 'update_peer_trust($self, key_id, trust_wire)', 'all str'),
    ('Organisations, partner records, peers and blackhole rules', 'update_peer_notes', 'method', 'update_peer_notes($self, key_id, notes_json)', 'all str'),
    ('Organisations, partner records, peers and blackhole rules', 'update_peer_policy', 'method', 'update_peer_policy($self, key_id, policy_json)', 'all str'),
    ('Organisations, partner records, peers and blackhole rules', 'peer_metadata_for_json', 'method', 'peer_metadata_for_json($self, key_id)', 'all str'),
    ('Organisations, partner records, peers and blackhole rules', 'blackhole_list_json', 'method', 'blackhole_list_json($self)', '–'),
    ('Organisations, partner records, peers and blackhole rules', 'blackhole_upsert', 'method', 'blackhole_upsert($self, identity_hash, until_iso, reason)', 'identity_hash bytes; until_iso str or None; reason str or None'),
    ('Organisations, partner records, peers and blackhole rules', 'blackhole_remove', 'method', 'blackhole_remove($self, identity_hash)', 'identity_hash bytes'),
    ('Organisations, partner records, peers and blackhole rules', 'blackhole_record_hit', 'method', 'blackhole_record_hit($self, identity_hash)', 'identity_hash bytes'),
    ('Organisations, partner records, peers and blackhole rules', 'blackhole_prune_expired_iso', 'method', 'blackhole_prune_expired_iso($self, now_iso)', 'all str'),
    # Identity occurrences, families, communities and accords
    ('Identity occurrences, families, communities and accords', 'put_identity_occurrence_json', 'method', 'put_identity_occurrence_json($self, payload_json)', 'all str'),
    ('Identity occurrences, families, communities and accords', 'list_identity_occurrences_for_json', 'method', 'list_identity_occurrences_for_json($self, identity_key_id)', 'all str'),
    ('Identity occurrences, families, communities and accords', 'lookup_identity_for_occurrence_json', 'method', 'lookup_identity_for_occurrence_json($self, occurrence_key_id)', 'all str'),
    ('Identity occurrences, families, communities and accords', 'put_family_json', 'method', 'put_family_json($self, payload_json)', 'all str'),
    ('Identity occurrences, families, communities and accords', 'put_community_json', 'method', 'put_community_json($self, payload_json)', 'all str'),
    ('Identity occurrences, families, communities and accords', 'put_accord_proposal_json', 'method', 'put_accord_proposal_json($self, payload_json)', 'all str'),
    ('Identity occurrences, families, communities and accords', 'get_accord_proposal_json', 'method', 'get_accord_proposal_json($self, proposal_digest)', 'all str'),
    ('Identity occurrences, families, communities and accords', 'list_accord_proposals_by_anchor_json', 'method', 'list_accord_proposals_by_anchor_json($self, action, prior_family_digest)', 'all str'),
    ('Identity occurrences, families, communities and accords', 'put_accord_participation_json', 'method', 'put_accord_participation_json($self, payload_json)', 'all str'),
    ('Identity occurrences, families, communities and accords', 'list_accord_participations_json', 'method', 'list_accord_participations_json($self, proposal_digest)', 'all str'),
    ('Identity occurrences, families, communities and accords', 'put_accord_decision_json', 'method', 'put_accord_decision_json($self, payload_json)', 'all str'),
    ('Identity occurrences, families, communities and accords', 'get_accord_decision_json', 'method', 'get_accord_decision_json($self, proposal_digest)', 'all str'),
    ('Identity occurrences, families, communities and accords', 'set_active_halt', 'method', 'set_active_halt($self, family_key_id, active_halt_id)', 'all str'),
    ('Identity occurrences, families, communities and accords', 'get_active_halt_json', 'method', 'get_active_halt_json($self, family_key_id)', 'all str'),
    ('Identity occurrences, families, communities and accords', 'clear_active_halt', 'method', 'clear_active_halt($self, family_key_id, active_halt_id)', 'all str'),
    ('Identity occurrences, families, communities and accords', 'issue_accord_nonce', 'method', 'issue_accord_nonce($self, family_key_id, nonce)', 'all str'),
    ('Identity occurrences, families, communities and accords', 'accord_nonce_issued', 'method', 'accord_nonce_issued($self, family_key_id, nonce)', 'all str'),
    ('Identity occurrences, families, communities and accords', 'lookup_family_json', 'method', 'lookup_family_json($self, family_key_id)', 'all str'),
    ('Identity occurrences, families, communities and accords', 'list_families_for_member_json', 'method', 'list_families_for_member_json($self, member_identity_key_id)', 'all str'),
    ('Identity occurrences, families, communities and accords', 'lookup_community_json', 'method', 'lookup_community_json($self, community_key_id)', 'all str'),
    ('Identity occurrences, families, communities and accords', 'list_communities_for_member_json', 'method', 'list_communities_for_member_json($self, member_identity_key_id)', 'all str'),
    ('Identity occurrences, families, communities and accords', 'list_families_for_member_active_json', 'method', 'list_families_for_member_active_json($self, member_identity_key_id)', 'all str'),
    ('Identity occurrences, families, communities and accords', 'list_communities_for_member_active_json', 'method', 'list_communities_for_member_active_json($self, member_identity_key_id)', 'all str'),
    ('Identity occurrences, families, communities and accords', 'list_family_membership_revocations_for_json', 'method', 'list_family_membership_revocations_for_json($self, family_key_id)', 'all str'),
    ('Identity occurrences, families, communities and accords', 'list_community_membership_revocations_for_json', 'method', 'list_community_membership_revocations_for_json($self, community_key_id)', 'all str'),
    ('Identity occurrences, families, communities and accords', 'add_community_member', 'method', 'add_community_member($self, community_key_id, member_json)', 'all str'),
    # Cohort groups, stewardship, delegation graphs and reachability
    ('Cohort groups, stewardship, delegation graphs and reachability', 'is_named_moderator_json', 'method', 'is_named_moderator_json($self, key_id, community_id, duty)', 'all str'),
    ('Cohort groups, stewardship, delegation graphs and reachability', 'is_steward_bound_json', 'method', 'is_steward_bound_json($self, key_id)', 'all str'),
    ('Cohort groups, stewardship, delegation graphs and reachability', 'age_band_json', 'method', 'age_band_json($self, key_id)', 'all str'),
    ('Cohort groups, stewardship, delegation graphs and reachability', 'duty_holders_for_community_json', 'method', 'duty_holders_for_community_json($self, community_id, duty)', 'all str'),
    ('Cohort groups, stewardship, delegation graphs and reachability', 'duty_holders_for_content_json', 'method', 'duty_holders_for_content_json($self, content_sha256, community_id, duty)', 'all str'),
    ('Cohort groups, stewardship, delegation graphs and reachability', 'federation_directory_query', 'method', 'federation_directory_query($self, filter_json)', 'all str'),
    ('Cohort groups, stewardship, delegation graphs and reachability', 'delegates_to_graph', 'method', 'delegates_to_graph($self, from_key, max_depth)', 'max_depth int; others str'),
    ('Cohort groups, stewardship, delegation graphs and reachability', 'active_community_members_json', 'method', 'active_community_members_json($self, community_key_id)', 'all str'),
    ('Cohort groups, stewardship, delegation graphs and reachability', 'active_family_members_json', 'method', 'active_family_members_json($self, family_key_id)', 'all str'),
    ('Cohort groups, stewardship, delegation graphs and reachability', 'cohort_scope_crypto_tier', 'method', 'cohort_scope_crypto_tier($self, cohort_scope, cohort_subkind=None)', 'cohort_subkind str or None; others str'),
    ('Cohort groups, stewardship, delegation graphs and reachability', 'cohort_active_members_json', 'method', 'cohort_active_members_json($self, cohort, group_key_id)', 'all str'),
    ('Cohort groups, stewardship, delegation graphs and reachability', 'cohort_active_member_keys_json', 'method', 'cohort_active_member_keys_json($self, cohort, group_key_id)', 'all str'),
    ('Cohort groups, stewardship, delegation graphs and reachability', 'cohort_lookup_group_json', 'method', 'cohort_lookup_group_json($self, cohort, group_key_id)', 'all str'),
    ('Cohort groups, stewardship, delegation graphs and reachability', 'cohort_groups_of_json', 'method', 'cohort_groups_of_json($self, cohort, member_key_id)', 'all str'),
    ('Cohort groups, stewardship, delegation graphs and reachability', 'cohort_add_member', 'method', 'cohort_add_member($self, cohort, group_key_id, member_json)', 'all str'),
    ('Cohort groups, stewardship, delegation graphs and reachability', 'cohort_revoke_member', 'method', 'cohort_revoke_member($self, cohort, group_key_id, removed_key_id, revoke_spec_json)', 'all str'),
    ('Cohort groups, stewardship, delegation graphs and reachability', 'cohort_swap_member', 'method', 'cohort_swap_member($self, cohort, group_key_id, out_key_id, in_member_json, revoke_spec_json)', 'all str'),
    ('Cohort groups, stewardship, delegation graphs and reachability', 'cohort_supersede_group', 'method', 'cohort_supersede_group($self, cohort, new_group_json, authorization_json=None)', 'authorization_json str or None; others str'),
    ('Cohort groups, stewardship, delegation graphs and reachability', 'cohort_group_history', 'method', 'cohort_group_history($self, cohort, group_key_id)', 'all str'),
    ('Cohort groups, stewardship, delegation graphs and reachability', 'cohort_group_at', 'method', 'cohort_group_at($self, cohort, group_key_id, version)', 'version int; others str'),
    ('Cohort groups, stewardship, delegation graphs and reachability', 'cohort_build_membership_change_envelope', 'method', 'cohort_build_membership_change_envelope($self, cohort, group_key_id, new_member_key_ids_json, entrenched, consensus_protocol=None)', 'entrenched bool; consensus_protocol str or None; others str'),
    ('Cohort groups, stewardship, delegation graphs and reachability', 'cohort_verify_membership_quorum', 'method', 'cohort_verify_membership_quorum($self, cohort, group_key_id, change_envelope_json, signatures_json)', 'all str'),
    ('Cohort groups, stewardship, delegation graphs and reachability', 'cohort_supersede_group_with_quorum', 'method', 'cohort_supersede_group_with_quorum($self, cohort, new_group_json, change_envelope_json, signatures_json)', 'all str'),
    ('Cohort groups, stewardship, delegation graphs and reachability', 'moderators_of_json', 'method', 'moderators_of_json($self, community_key_id, duty)', 'all str'),
    ('Cohort groups, stewardship, delegation graphs and reachability', 'steward_bindings_of_json', 'method', 'steward_bindings_of_json($self, key_id)', 'all str'),
    ('Cohort groups, stewardship, delegation graphs and reachability', 'nodes_stewarded_by_json', 'method', 'nodes_stewarded_by_json($self, steward_user_key_id)', 'all str'),
    ('Cohort groups, stewardship, delegation graphs and reachability', 'steward_binding_chain_json', 'method', 'steward_binding_chain_json($self, key_id)', 'all str'),
    ('Cohort groups, stewardship, delegation graphs and reachability', 'reachable_under_scope', 'method', 'reachable_under_scope($self, issuer_key_id, target_key_id, scope, max_depth)', 'max_depth int; others str'),
    ('Cohort groups, stewardship, delegation graphs and reachability', 'reachable_under_scope_with_reasons', 'method', 'reachable_under_scope_with_reasons($self, issuer_key_id, target_key_id, scope, max_depth)', 'max_depth int; others str'),
    ('Cohort groups, stewardship, delegation graphs and reachability', 'delegations_to_json', 'method', 'delegations_to_json($self, key_id)', 'all str'),
    # Trust grants, node goals, post-quantum sweep and trace erasure
    ('Trust grants, node goals, post-quantum sweep and trace erasure', 'federation_grant_trust', 'method', 'federation_grant_trust($self, trust_grant_json)', 'all str'),
    ('Trust grants, node goals, post-quantum sweep and trace erasure', 'federation_revoke_trust', 'method', 'federation_revoke_trust($self, key, revoked_by)', 'all str'),
    ('Trust grants, node goals, post-quantum sweep and trace erasure', 'federation_lookup_trust', 'method', 'federation_lookup_trust($self, key)', 'all str'),
    ('Trust grants, node goals, post-quantum sweep and trace erasure', 'federation_list_trusted_keys', 'method', 'federation_list_trusted_keys($self, trust_filter_json)', 'all str'),
    ('Trust grants, node goals, post-quantum sweep and trace erasure', 'morvanode_put_goal_json', 'method', 'morvanode_put_goal_json($self, goal_json)', 'all str'),
    ('Trust grants, node goals, post-quantum sweep and trace erasure', 'morvanode_get_goal_json', 'method', 'morvanode_get_goal_json($self, goal_id)', 'all str'),
    ('Trust grants, node goals, post-quantum sweep and trace erasure', 'morvanode_list_goals_json', 'method', 'morvanode_list_goals_json($self, goals_filter_json)', 'all str'),
    ('Trust grants, node goals, post-quantum sweep and trace erasure', 'morvanode_retire_goal_json', 'method', 'morvanode_retire_goal_json($self, goal_id, retired_at_rfc3339)', 'all str'),
    ('Trust grants, node goals, post-quantum sweep and trace erasure', 'run_pqc_sweep', 'method', 'run_pqc_sweep($self, batch_size=1000)', 'batch_size int'),
    ('Trust grants, node goals, post-quantum sweep and trace erasure', 'delete_traces_for_agent', 'method', 'delete_traces_for_agent($self, agent_id_hash, signature_key_id, include_federation_key=False)', 'include_federation_key bool; others str'),
    ('Trust grants, node goals, post-quantum sweep and trace erasure', 'delete_traces_for_agent_id_hash', 'method', 'delete_traces_for_agent_id_hash($self, agent_id_hash)', 'all str'),
    # Blob storage, streams and delivery receipts
    ('Blob storage, streams and delivery receipts', 'put_blob_json', 'method', 'put_blob_json($self, payload_json)', 'all str'),
    ('Blob storage, streams and delivery receipts', 'store_blob_local_json', 'method', 'store_blob_local_json($self, payload_json)', 'all str'),
    ('Blob storage, streams and delivery receipts', 'put_blob_chunks_json', 'method', 'put_blob_chunks_json($self, payload_json)', 'all str'),
    ('Blob storage, streams and delivery receipts', 'put_blob_chunk', 'method', 'put_blob_chunk($self, stream_id, seq, body_b64, epoch)', 'seq int; epoch int; others str'),
    ('Blob storage, streams and delivery receipts', 'seal_stream', 'method', 'seal_stream($self, stream_id)', 'all str'),
    ('Blob storage, streams and delivery receipts', 'put_stream_sth', 'method', 'put_stream_sth($self, sth_json, producer_key_id)', 'all str'),
    ('Blob storage, streams and delivery receipts', 'latest_stream_sth', 'method', 'latest_stream_sth($self, stream_id)', 'all str'),
    ('Blob storage, streams and delivery receipts', 'stream_inclusion_proof', 'method', 'stream_inclusion_proof($self, stream_id, leaf_index, tree_size)', 'leaf_index int; tree_size int; others str'),
    ('Blob storage, streams and delivery receipts', 'stream_consistency_proof', 'method', 'stream_consistency_proof($self, stream_id, from_size, to_size)', 'from_size int; to_size int; others str'),
    ('Blob storage, streams and delivery receipts', 'put_delivery_receipt', 'method', 'put_delivery_receipt($self, receipt_json)', 'all str'),
    ('Blob storage, streams and delivery receipts', 'list_delivery_receipts_for', 'method', 'list_delivery_receipts_for($self, stream_id, limit)', 'limit int; others str'),
    ('Blob storage, streams and delivery receipts', 'put_blob_signing', 'method', 'put_blob_signing($self, sha256_hex, body_inline_b64, external_ref_json, media_type, attesting_key_id, now_iso, attestation_id_uuid)', 'body_inline_b64 str or None; external_ref_json str or None; media_type str or None; others str'),
    # Blob reads, holders, scope blobs and eviction
    ('Blob reads, holders, scope blobs and eviction', 'get_blob_json', 'method', 'get_blob_json($self, sha256_hex)', 'all str'),
    ('Blob reads, holders, scope blobs and eviction', 'serve_blob_to_peer_json', 'method', 'serve_blob_to_peer_json($self, sha256_hex, requesting_peer_key_id)', 'all str'),
    ('Blob reads, holders, scope blobs and eviction', 'get_blob_range', 'method', 'get_blob_range($self, sha256_hex, start, end_inclusive)', 'start int; end_inclusive int; others str'),
    ('Blob reads, holders, scope blobs and eviction', 'put_scope_blob', 'method', 'put_scope_blob($self, record_id, symbol_index, nonce, ciphertext, tag, group_dek_ref_json)', 'record_id bytes; symbol_index int; nonce bytes; ciphertext bytes; tag bytes; others str'),
    ('Blob reads, holders, scope blobs and eviction', 'get_scope_blob', 'method', 'get_scope_blob($self, record_id, symbol_index)', 'record_id bytes; symbol_index int'),
    ('Blob reads, holders, scope blobs and eviction', 'has_blob_json', 'method', 'has_blob_json($self, sha256_hex)', 'all str'),
    ('Blob reads, holders, scope blobs and eviction', 'list_holders_json', 'method', 'list_holders_json($self, sha256_hex)', 'all str'),
    ('Blob reads, holders, scope blobs and eviction', 'list_local_holders_json', 'method', 'list_local_holders_json($self, sha256_hex)', 'all str'),
    ('Blob reads, holders, scope blobs and eviction', 'list_held_by_json', 'method', 'list_held_by_json($self, attesting_key_id)', 'all str'),
    ('Blob reads, holders, scope blobs and eviction', 'evict_actor_json', 'method', 'evict_actor_json($self, attesting_key_id, now_iso)', 'all str'),
    # Fountain content and aggregation tiers
    ('Fountain content and aggregation tiers', 'put_fountain_content', 'method', 'put_fountain_content($self, manifest_json, symbols_json)', 'all str'),
    ('Fountain content and aggregation tiers', 'evict_fountain_content_to_tier', 'method', 'evict_fountain_content_to_tier($self, content_id, corpus_kind, tier)', 'all str'),
    ('Fountain content and aggregation tiers', 'evict_fountain_content_hard_delete', 'method', 'evict_fountain_content_hard_delete($self, content_id, corpus_kind)', 'all str'),
    ('Fountain content and aggregation tiers', 'list_held_fountain_content', 'method', 'list_held_fountain_content($self, publisher_key_id)', 'all str'),
    ('Fountain content and aggregation tiers', 'get_fountain_content', 'method', 'get_fountain_content($self, content_id, corpus_kind)', 'all str'),
    ('Fountain content and aggregation tiers', 'put_aggregated_tier', 'method', 'put_aggregated_tier($self, manifest_json, symbols_json, agg_json, aggregated_at_unix_ms)', 'aggregated_at_unix_ms int; others str'),
    ('Fountain content and aggregation tiers', 'get_aggregation', 'method', 'get_aggregation($self, aggregate_content_id)', 'all str'),
    ('Fountain content and aggregation tiers', 'list_aggregations_at_level', 'method', 'list_aggregations_at_level($self, level, limit)', 'level int; limit int'),
    ('Fountain content and aggregation tiers', 'descend_aggregated_sources', 'method', 'descend_aggregated_sources($self, aggregate_content_id, sources_json, consent, under_capacity_pressure, target_tier=None)', 'under_capacity_pressure bool; target_tier str or None; others str'),
    ('Fountain content and aggregation tiers', 'evict_aggregated_tier', 'method', 'evict_aggregated_tier($self, aggregate_content_id, tier)', 'tier int; others str'),
    # Outbound queue
    ('Outbound queue', 'enqueue_outbound', 'method', 'enqueue_outbound($self, sender_key_id, destination_key_id, message_type, edge_schema_version, envelope_bytes, body_sha256, body_size_bytes, requires_ack, max_attempts, ttl_seconds, initial_next_attempt_after_rfc3339, ack_timeout_seconds=None)', 'envelope_bytes bytes; body_sha256 bytes; body_size_bytes int; requires_ack bool; max_attempts int; ttl_seconds int; ack_timeout_seconds int or None; others str'),
    ('Outbound queue', 'claim_pending_outbound', 'method', 'claim_pending_outbound($self, batch_size, claim_duration_seconds, claimed_by)', 'batch_size int; claim_duration_seconds int; others str'),
    ('Outbound queue', 'mark_transport_delivered', 'method', 'mark_transport_delivered($self, queue_id, transport)', 'all str'),
    ('Outbound queue', 'mark_transport_failed', 'method', 'mark_transport_failed($self, queue_id, error_class, error_detail, transport, next_attempt_after_rfc3339)', 'all str'),
    ('Outbound queue', 'mark_replay_resolved', 'method', 'mark_replay_resolved($self, queue_id)', 'all str'),
    ('Outbound queue', 'match_ack_to_outbound', 'method', 'match_ack_to_outbound($self, in_reply_to_sha256)', 'in_reply_to_sha256 bytes'),
    ('Outbound queue', 'mark_ack_received', 'method', 'mark_ack_received($self, queue_id, ack_envelope_bytes)', 'ack_envelope_bytes bytes; others str'),
    ('Outbound queue', 'sweep_ack_timeouts', 'method', 'sweep_ack_timeouts($self)', '–'),
    ('Outbound queue', 'sweep_ttl_expired', 'method', 'sweep_ttl_expired($self)', '–'),
    ('Outbound queue', 'sweep_expired_claims', 'method', 'sweep_expired_claims($self)', '–'),
    ('Outbound queue', 'outbound_status', 'method', 'outbound_status($self, queue_id)', 'all str'),
    ('Outbound queue', 'list_outbound', 'method', 'list_outbound($self, limit=100, status=None, destination_key_id=None, sender_key_id=None, message_type=None, enqueued_after_rfc3339=None)', 'limit int; status str or None; destination_key_id str or None; sender_key_id str or None; message_type str or None; enqueued_after_rfc3339 str or None'),
    ('Outbound queue', 'cancel_outbound', 'method', 'cancel_outbound($self, queue_id)', 'all str'),
    ('Outbound queue', 'replay_abandoned', 'method', 'replay_abandoned($self, queue_id)', 'all str'),
    # Detection events and calibration bundles
    ('Detection events and calibration bundles', 'put_detection_event', 'method', 'put_detection_event($self, event_json)', 'all str'),
    ('Detection events and calibration bundles', 'put_edge_detection_event', 'method', 'put_edge_detection_event($self, event_json)', 'all str'),
    ('Detection events and calibration bundles', 'get_detection_events', 'method', 'get_detection_events($self, filter_json)', 'filter_json str or None'),
    ('Detection events and calibration bundles', 'get_edge_detection_events', 'method', 'get_edge_detection_events($self, filter_json)', 'filter_json str or None'),
    ('Detection events and calibration bundles', 'put_calibration_bundle', 'method', 'put_calibration_bundle($self, bundle_json)', 'all str'),
    ('Detection events and calibration bundles', 'get_current_calibration_bundle', 'method', 'get_current_calibration_bundle($self)', '–'),
    ('Detection events and calibration bundles', 'get_calibration_bundle_by_version', 'method', 'get_calibration_bundle_by_version($self, version)', 'version int'),
    # Trace ingest
    ('Trace ingest', 'debug_canonicalize', 'method', 'debug_canonicalize($self, body)', 'body bytes'),
    ('Trace ingest', 'canonical_trace_shapes', 'method', 'canonical_trace_shapes($self, body)', 'body bytes'),
    ('Trace ingest', 'receive_and_persist', 'method', 'receive_and_persist($self, body, pre_verified=False)', 'body bytes; pre_verified bool'),
    # Analytics reads
    ('Analytics reads', 'fetch_trace_events_page', 'method', 'fetch_trace_events_page($self, after_event_id=0, limit=1000, agent_id_hash=None)', 'after_event_id int; limit int; agent_id_hash str or None'),
    ('Analytics reads', 'list_trace_summaries', 'method', 'list_trace_summaries($self, filter_json, cursor_json=None, limit=100, caller_occurrence_key_id=None)', 'cursor_json str or None; limit int; caller_occurrence_key_id str or None; others str'),
    ('Analytics reads', 'get_trace_summary', 'method', 'get_trace_summary($self, trace_id, caller_occurrence_key_id=None)', 'caller_occurrence_key_id str or None; others str'),
    ('Analytics reads', 'get_trace_detail', 'method', 'get_trace_detail($self, trace_id, caller_occurrence_key_id=None)', 'caller_occurrence_key_id str or None; others str'),
    ('Analytics reads', 'list_tasks', 'method', 'list_tasks($self, filter_json, cursor_json, limit, caller_occurrence_key_id)', 'cursor_json str or None; limit int; caller_occurrence_key_id str or None; others str'),
    ('Analytics reads', 'list_llm_calls', 'method', 'list_llm_calls($self, filter_json, cursor_json, limit, caller_occurrence_key_id)', 'cursor_json str or None; limit int; caller_occurrence_key_id str or None; others str'),
    ('Analytics reads', 'aggregate_llm_costs', 'method', 'aggregate_llm_costs($self, filter_json, caller_occurrence_key_id=None)', 'caller_occurrence_key_id str or None; others str'),
    # Repository statistics
    ('Repository statistics', 'get_repository_statistics', 'method', 'get_repository_statistics($self, filter_json, caller_occurrence_key_id=None)', 'caller_occurrence_key_id str or None; others str'),
    ('Repository statistics', 'corpus_shape', 'method', 'corpus_shape($self, filter_json, caller_occurrence_key_id)', 'caller_occurrence_key_id str or None; others str'),
    ('Repository statistics', 'aggregate_scrub_stats', 'method', 'aggregate_scrub_stats($self, since_iso8601, until_iso8601, caller_occurrence_key_id)', 'caller_occurrence_key_id str or None; others str'),
    # Listings and divergence
    ('Listings and divergence', 'list_federation_keys', 'method', 'list_federation_keys($self, filter_json, cursor_json, limit, caller_occurrence_key_id)', 'cursor_json str or None; limit int; caller_occurrence_key_id str or None; others str'),
    ('Listings and divergence', 'list_attestations', 'method', 'list_attestations($self, filter_json, cursor_json, limit, caller_occurrence_key_id)', 'cursor_json str or None; limit int; caller_occurrence_key_id str or None; others str'),
    ('Listings and divergence', 'list_attestations_for', 'method', 'list_attestations_for($self, target_key_id, cursor_json=None, limit=100, caller_occurrence_key_id=None)', 'cursor_json str or None; limit int; caller_occurrence_key_id str or None; others str'),
    ('Listings and divergence', 'list_revocations', 'method', 'list_revocations($self, filter_json, cursor_json, limit, caller_occurrence_key_id)', 'cursor_json str or None; limit int; caller_occurrence_key_id str or None; others str'),
    ('Listings and divergence', 'cross_agent_divergence', 'method', 'cross_agent_divergence($self, deployment_domain, window_json, metric, caller_occurrence_key_id)', 'caller_occurrence_key_id str or None; others str'),
    # Drift, counts, overrides and scoring factors
    ('Drift, counts, overrides and scoring factors', 'temporal_drift', 'method', 'temporal_drift($self, agent_id_hash, baseline_json, comparison_json, caller_occurrence_key_id)', 'caller_occurrence_key_id str or None; others str'),
    ('Drift, counts, overrides and scoring factors', 'hash_chain_gaps', 'method', 'hash_chain_gaps($self, agent_id_hash, window_json, caller_occurrence_key_id)', 'caller_occurrence_key_id str or None; others str'),
    ('Drift, counts, overrides and scoring factors', 'conscience_override_rates', 'method', 'conscience_override_rates($self, deployment_domain, window_json, caller_occurrence_key_id)', 'caller_occurrence_key_id str or None; others str'),
    ('Drift, counts, overrides and scoring factors', 'aggregate_scoring_factors', 'method', 'aggregate_scoring_factors($self, agent_id_hash, window_json, baseline_window_json=None, caller_occurrence_key_id=None)', 'baseline_window_json str or None; caller_occurrence_key_id str or None; others str'),
    ('Drift, counts, overrides and scoring factors', 'aggregate_scoring_factors_batch', 'method', 'aggregate_scoring_factors_batch($self, agent_id_hashes_json, window_json, baseline_window_json=None, caller_occurrence_key_id=None)', 'baseline_window_json str or None; caller_occurrence_key_id str or None; others str'),
    ('Drift, counts, overrides and scoring factors', 'aggregate_scoring_factors_stream', 'method', 'aggregate_scoring_factors_stream($self, agent_id_hashes_json, window_json, baseline_window_json=None, caller_occurrence_key_id=None)', 'baseline_window_json str or None; caller_occurrence_key_id str or None; others str'),
    ('Drift, counts, overrides and scoring factors', 'count_traces', 'method', 'count_traces($self, filter_json, caller_occurrence_key_id=None)', 'caller_occurrence_key_id str or None; others str'),
    ('Drift, counts, overrides and scoring factors', 'count_overrides', 'method', 'count_overrides($self, filter_json, caller_occurrence_key_id=None)', 'caller_occurrence_key_id str or None; others str'),
    ('Drift, counts, overrides and scoring factors', 'count_identity_changes', 'method', 'count_identity_changes($self, filter_json, caller_occurrence_key_id=None)', 'caller_occurrence_key_id str or None; others str'),
    ('Drift, counts, overrides and scoring factors', 'aggregate_audit_chain', 'method', 'aggregate_audit_chain($self, filter_json, caller_occurrence_key_id=None)', 'caller_occurrence_key_id str or None; others str'),
    # Maintenance and retention
    ('Maintenance and retention', 'maintenance_vacuum', 'method', 'maintenance_vacuum($self)', '–'),
    ('Maintenance and retention', 'maintenance_archive_expired', 'method', 'maintenance_archive_expired($self, window_seconds=None)', 'window_seconds int or None'),
    ('Maintenance and retention', 'maintenance_prune_audit_chain', 'method', 'maintenance_prune_audit_chain($self, tenant, before)', 'all str'),
    ('Maintenance and retention', 'maintain', 'method', 'maintain($self)', '–'),
    ('Maintenance and retention', 'set_retention', 'method', 'set_retention($self, table_name, min_keep_secs, time_column, pressure_trigger_bytes=None, pressure_target_bytes=None, interval_secs=86400)', 'min_keep_secs int; pressure_trigger_bytes int or None; pressure_target_bytes int or None; interval_secs int; others str'),
    ('Maintenance and retention', 'get_retention', 'method', 'get_retention($self, table_name)', 'all str'),
    ('Maintenance and retention', 'list_retention', 'method', 'list_retention($self)', '–'),
    ('Maintenance and retention', 'run_retention', 'method', 'run_retention($self, now=None)', 'now str or None'),
    # Verification helpers
    ('Verification helpers', 'verify_coord_constants_json', 'static', 'verify_coord_constants_json()', '–'),
    ('Verification helpers', 'verify_coord_check_observed_region', 'static', 'verify_coord_check_observed_region(observed_region)', 'all str'),
    ('Verification helpers', 'verify_coord_compare_for_merge', 'static', 'verify_coord_compare_for_merge(a_json, b_json)', 'all str'),
    ('Verification helpers', 'verify_hybrid', 'method', 'verify_hybrid($self, canonical_bytes, ed25519_sig_b64, ml_dsa_65_sig_b64, ed25519_pubkey_b64, ml_dsa_65_pubkey_b64, policy, soft_freshness_window_seconds=None, row_age_seconds=None)', 'canonical_bytes bytes; ml_dsa_65_sig_b64 str or None; ml_dsa_65_pubkey_b64 str or None; soft_freshness_window_seconds float or None; row_age_seconds float or None; others str'),
    ('Verification helpers', 'verify_trace', 'method', 'verify_trace($self, complete_trace_json)', 'all str'),
    ('Verification helpers', 'verify_hybrid_via_directory', 'method', 'verify_hybrid_via_directory($self, canonical_bytes, signature_key_id, ed25519_sig_b64, ml_dsa_65_sig_b64, policy, soft_freshness_window_seconds=None, row_age_seconds=None)', 'canonical_bytes bytes; ml_dsa_65_sig_b64 str or None; soft_freshness_window_seconds float or None; row_age_seconds float or None; others str'),
    ('Verification helpers', 'canonicalize_envelope_for_signing', 'method', 'canonicalize_envelope_for_signing($self, envelope_json)', 'all str'),
    ('Verification helpers', 'body_sha256', 'method', 'body_sha256($self, body_bytes)', 'body_bytes bytes'),
    ('Verification helpers', 'verify_signed_key_record', 'method', 'verify_signed_key_record($self, signed_key_record_json, policy, soft_freshness_window_seconds=None, row_age_seconds=None)', 'soft_freshness_window_seconds float or None; row_age_seconds float or None; others str'),
    ('Verification helpers', 'verify_signed_attestation', 'method', 'verify_signed_attestation($self, signed_attestation_json, policy, soft_freshness_window_seconds=None, row_age_seconds=None)', 'soft_freshness_window_seconds float or None; row_age_seconds float or None; others str'),
    ('Verification helpers', 'verify_signed_revocation', 'method', 'verify_signed_revocation($self, signed_revocation_json, policy, soft_freshness_window_seconds=None, row_age_seconds=None)', 'soft_freshness_window_seconds float or None; row_age_seconds float or None; others str'),
    # Key wrapping, key exchange, locale proofs and skill manifests
    ('Key wrapping, key exchange, locale proofs and skill manifests', 'wrap_dek_for_recipient_b64', 'method', 'wrap_dek_for_recipient_b64($self, recipient_x25519_pub_b64, dek_b64)', 'all str'),
    ('Key wrapping, key exchange, locale proofs and skill manifests', 'unwrap_dek_b64', 'method', 'unwrap_dek_b64($self, recipient_x25519_priv_b64, wrap_json)', 'all str'),
    ('Key wrapping, key exchange, locale proofs and skill manifests', 'wrap_dek_for_recipient_v2_b64', 'method', 'wrap_dek_for_recipient_v2_b64($self, recipient_x25519_pub_b64, recipient_ml_kem_pub_b64, dek_b64)', 'all str'),
    ('Key wrapping, key exchange, locale proofs and skill manifests', 'unwrap_dek_v2_b64', 'method', 'unwrap_dek_v2_b64($self, recipient_x25519_priv_b64, recipient_ml_kem_priv_b64, recipient_ml_kem_pub_b64, wrap_json)', 'all str'),
    ('Key wrapping, key exchange, locale proofs and skill manifests', 'initiate_hybrid_kex_b64', 'method', 'initiate_hybrid_kex_b64($self, recipient_x25519_pub_b64, recipient_mlkem768_pub_b64)', 'all str'),
    ('Key wrapping, key exchange, locale proofs and skill manifests', 'respond_hybrid_kex_b64', 'method', 'respond_hybrid_kex_b64($self, recipient_x25519_priv_b64, recipient_mlkem768_priv_b64, recipient_mlkem768_pub_b64, handshake_msg_json)', 'all str'),
    ('Key wrapping, key exchange, locale proofs and skill manifests', 'initiate_classical_kex_b64', 'method', 'initiate_classical_kex_b64($self, recipient_x25519_pub_b64)', 'all str'),
    ('Key wrapping, key exchange, locale proofs and skill manifests', 'respond_classical_kex_b64', 'method', 'respond_classical_kex_b64($self, recipient_x25519_priv_b64, handshake_msg_json)', 'all str'),
    ('Key wrapping, key exchange, locale proofs and skill manifests', 'locale_leaf_hash_hex', 'method', 'locale_leaf_hash_hex($self, leaf_json)', 'all str'),
    ('Key wrapping, key exchange, locale proofs and skill manifests', 'verify_locale_inclusion_json', 'method', 'verify_locale_inclusion_json($self, leaf_json, proof_json, expected_root_hex)', 'all str'),
    ('Key wrapping, key exchange, locale proofs and skill manifests', 'locale_merkle_root_hex', 'method', 'locale_merkle_root_hex($self, leaves_json)', 'all str'),
    ('Key wrapping, key exchange, locale proofs and skill manifests', 'verify_skill_import_manifest_b64', 'method', 'verify_skill_import_manifest_b64($self, manifest_bytes_b64, steward_ed25519_pub_b64, steward_ml_dsa_65_pub_b64)', 'all str'),
    # Capsules
    ('Capsules', 'federation_directory_capsule', 'method', 'federation_directory_capsule($self)', '–'),
    ('Capsules', 'directory_ops_capsule', 'method', 'directory_ops_capsule($self)', '–'),
    ('Capsules', 'outbound_queue_capsule', 'method', 'outbound_queue_capsule($self)', '–'),
    ('Capsules', 'outbound_queue_ops_capsule', 'method', 'outbound_queue_ops_capsule($self)', '–'),
    ('Capsules', 'keyring_signer_capsule', 'method', 'keyring_signer_capsule($self)', '–'),
    ('Capsules', 'signer_ops_capsule', 'method', 'signer_ops_capsule($self)', '–'),
    ('Capsules', 'runtime_handle_capsule', 'method', 'runtime_handle_capsule($self)', '–'),
    ('Capsules', 'executor_capsule', 'method', 'executor_capsule($self)', '–'),
    ('Capsules', 'blob_storage_capsule', 'method', 'blob_storage_capsule($self)', '–'),
    ('Capsules', 'local_signer_capsule', 'method', 'local_signer_capsule($self)', '–'),
    ('Capsules', 'trust_scoring_capsule', 'method', 'trust_scoring_capsule($self)', '–'),
]

DUMMY = {"str": "x", "int": 0, "float": 0.0, "bool": False, "bytes": b"", "list of str": [],
         "any object": (lambda *args: None)}


def parameter_types(signature, types):
    """Each parameter's type name, from the table's type column."""
    inside = signature[signature.index("(") + 1:signature.rindex(")")]
    names = [p.split("=")[0].strip() for p in inside.split(",") if p.strip() and p.strip() != "$self"]
    given = {}
    default = "str"
    if types not in ("–", "all str"):
        for part in types.split(";"):
            part = part.strip()
            if part.startswith("others "):
                default = part[len("others "):].replace(" or None", "")
                continue
            name, kind = part.split(" ", 1)
            given[name] = kind.replace(" or None", "")
    return [(name, given.get(name, default)) for name in names]


def parameters(text_signature):
    inside = text_signature[text_signature.index("(") + 1:text_signature.rindex(")")]
    return [p.strip() for p in inside.split(",") if p.strip() and p.strip() != "$self"]


def call_with_dummies(target, signature, types, actual):
    args = [DUMMY[kind] for _, kind in parameter_types(signature, types)]
    # A parameter the engine added after the table's own, without a default, takes a text.
    args += ["x" for p in parameters(actual)[len(args):] if "=" not in p]
    try:
        target(*args)
    except TypeError:
        raise
    except Exception as error:  # the method's own refusal of the values
        assert not str(error).startswith("cpp_panic"), str(error)


GROUPS = sorted({row[0] for row in TABLE}, key=[row[0] for row in TABLE].index)


@pytest.mark.parametrize("group", GROUPS)
def test_group(group, mp, sqlite_engine):
    rows = [row for row in TABLE if row[0] == group]
    # close() ends the engine, so it runs last.
    rows.sort(key=lambda row: row[1] == "close")
    missing = []
    for _, name, kind, signature, types in rows:
        if not hasattr(mp.Engine, name):
            missing.append(name)
            continue
        attribute = getattr(mp.Engine, name)
        if kind == "getter":
            getattr(sqlite_engine, name)
            continue
        # The table's parameters, names, order and defaults, lead the method's own; a parameter
        # added after them is the engine's extension.
        actual = attribute.__text_signature__
        assert actual is not None, name
        assert parameters(actual)[:len(parameters(signature))] == parameters(signature), name
        assert actual.startswith("($self") == (kind != "static"), name
        target = attribute if kind == "static" else getattr(sqlite_engine, name)
        call_with_dummies(target, signature, types, actual)
    assert missing == [], f"group {group!r} missing: {', '.join(missing)}"


def test_the_table_is_the_whole_class(mp):
    names = {row[1] for row in TABLE}
    extra = sorted(n for n in vars(mp.Engine) if not n.startswith("_") and n not in names)
    assert extra == []


def raises_section(method):
    """The "Raises:" section of a method's docstring, as one text."""
    doc = method.__doc__ or ""
    return doc[doc.index("\nRaises:\n") + len("\nRaises:\n"):] if "\nRaises:\n" in doc else ""


def named_in(raises, error, own_names):
    """Whether the Raises text names the class of `error` (or a class it derives from) and, for a
    refusal token, the token or its family ("federation_<kind>"); a message led by the method's or
    a parameter's name (`own_names`) carries no token."""
    classes = [c.__name__ for c in type(error).__mro__ if c not in (Exception, BaseException, object)]
    if not any(name in raises for name in classes):
        return False
    text = str(error)
    token = re.match(r"([a-z][a-z0-9]*(?:_[a-z0-9]+)+)(?::|$)", text)
    if token is None:
        return True
    token = token.group(1)
    if token in own_names:
        return True
    families = re.findall(r"([a-z][a-z0-9_]*)_<kind>", raises)
    return token in raises or any(token.startswith(family + "_") for family in families)


def test_raises_names_what_a_call_raises(mp, sqlite_engine):
    """Each method called with a value of each parameter's type: what it raises (its class, its
    refusal token) is named in its docstring's "Raises:" section."""
    unnamed = []
    for _, name, kind, signature, types in sorted(TABLE, key=lambda row: row[1] == "close"):
        if kind == "getter":
            continue
        attribute = getattr(mp.Engine, name)
        target = attribute if kind == "static" else getattr(sqlite_engine, name)
        args = [DUMMY[kind] for _, kind in parameter_types(signature, types)]
        args += ["x" for p in parameters(attribute.__text_signature__)[len(args):] if "=" not in p]
        try:
            target(*args)
        except Exception as error:
            own = {name, *(p.split("=")[0].strip() for p in parameters(attribute.__text_signature__))}
            if not named_in(raises_section(attribute), error, own):
                unnamed.append(f"{name}: {type(error).__name__}({str(error)[:80]!r})")
    assert unnamed == [], "\n".join(unnamed)
