// The Postgres schema at the latest version: a row written and read in every table, the named
// constraints of each table family, and what the read-only analytics role may read.
#include "persist/store/schema/migration_timing.hpp"
#include "persist/store/store_test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morva::persist::store {
namespace {
namespace schema_postgres_cases {

using testing::PgTestDatabase;

// An SQL literal that carries its own single quotes, so it is spliced into a statement without
// adding more. Rows that need a second, later moment write it out beside T, such as the period end
// '2024-01-01T06:00:00Z' of the consolidation lock.
const std::string T = "'2024-01-01T00:00:00Z'";
// Yields an SQL expression, not data: the server builds n zero bytes from 2n hex digits, so
// bytes(32) repeats '00' 32 times and decodes 64 digits. This keeps the statement short even for
// the 3309-byte signatures. Columns with a length check get their exact size through n.
std::string bytes(int n) { return "decode(repeat('00', " + std::to_string(n) + "), 'hex')"; }
// Gives a quoted UUID literal that is the same on each call, so one row can name another by
// number: uuid(11) is the proposal contribution, and the vote, the credits ledger and both watch
// rows point back to it with uuid(11). Two rows of one table need different numbers.
std::string uuid(int n) {
  std::string tail = std::to_string(n);
  // The last UUID group has 12 digits, so the number is padded on the left: 11 has two digits,
  // gets ten zeros and ends in 000000000011. The subtraction is unsigned and would wrap for a tail
  // longer than 12 characters, which a 32-bit int cannot produce. A negative n would put a minus
  // sign in the group and the server would refuse the literal.
  return "'00000000-0000-0000-0000-" + std::string(12 - tail.size(), '0') + tail + "'";
}

// Builds one directory key row. The id also forms the public key text, so k1 gets pk-k1 and two
// keys do not share one. The signer lands in scrub_key_id: rows() lets k1 sign itself and then
// sign k2. The type is a parameter so that the refusal test can ask for an accord_holder row
// without the evidence it requires.
std::string key_insert(const std::string& id, const std::string& signer, const std::string& type = "agent") {
  // The arguments are pasted between quotes without escaping, so they must be plain words with no
  // single quote. T and bytes() bring their own quoting and stand outside the quotes.
  return "INSERT INTO morvalens.federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, "
         "identity_ref, valid_from, registration_envelope, original_content_hash, scrub_signature_classical, "
         "scrub_key_id, scrub_timestamp, persist_row_hash) VALUES ('" +
         id + "', 'pk-" + id + "', 'hybrid', '" + type + "', 'r', " + T + ", '{}', " + bytes(32) +
         ", 'sig', '" + signer + "', " + T + ", 'h')";
}

// AUDIT_COLS and AUDIT_VALS are a pair: the same three columns and values in the same order.
// Whoever adds a column to one must add its value to the other at the same place, or the morvanode
// inserts built from them stop matching their column lists. The value k1 is the key that rows()
// inserts first.
const std::string AUDIT_COLS = "signature, signing_key_id, persist_row_hash";
const std::string AUDIT_VALS = "'s', 'k1', 'h'";

// Builds a contribution of any subject kind. The extra columns and values are appended directly
// after the audit ones, so each non-empty argument has to start with a comma and both must hold
// the same number of entries. For the announcement, ", announcement_priority,
// announcement_authority_class" goes with ", 'accord_carrier', 'humanity_accord'". With both left
// empty, as for uuid(11), only the common columns are written.
std::string contribution(int id, const std::string& subject_kind, const std::string& cols = "",
                         const std::string& vals = "") {
  return "INSERT INTO morvanode.contributions (contribution_id, contribution_type, domain, language, "
         "subject_kind, "
         "author_id, payload, submitted_at, " +
         AUDIT_COLS + cols + ") VALUES (" + uuid(id) + ", 'proposal', 'd', 'en', '" + subject_kind +
         "', 'a', '{}', " + T + ", " + AUDIT_VALS + vals + ")";
}

// The order is part of the data: rows that others refer to come first. Keys k1 and k2 lead, then
// the rows that name them. In morvanode the chain runs moderation 13, slashing 14, request 15,
// reconsideration 16, each naming the one before. A new row belongs after those it refers to, with
// an unused uuid number if its table already has one. Both the row test and the refusal test load
// this list, so changing a value can change what a refusal case meets.
std::vector<std::string> rows() {
  // 64 characters is the length of a SHA-256 digest written in hex. Unlike the bytea digests from
  // bytes(32), this one goes into a text literal, so the quotes are part of the string. The
  // takedown notice uses it for media_content_sha256.
  const std::string sha = "'" + std::string(64, 'a') + "'";
  // Some rows also show what the schema tolerates. The graph edge targets 'agent:missing', which
  // no node row creates, so an edge may point at an absent node. The same family and removed key
  // appear twice with different effective_at values, and both are accepted. The two content
  // symbols share content id and symbol id and differ only in corpus kind. Columns left out of an
  // insert, such as cohort_scope on the trace event, take the schema's defaults, which the first
  // test reads back.
  return {
      key_insert("k1", "k1"),
      key_insert("k2", "k1"),
      "INSERT INTO morvalens.federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
      "attestation_type, asserted_at, attestation_envelope, original_content_hash, "
      "scrub_signature_classical, "
      "scrub_key_id, scrub_timestamp, persist_row_hash) VALUES (" +
          uuid(1) + ", 'k1', 'k2', 'vouches_for', " + T + ", '{}', " + bytes(32) + ", 'sig', 'k1', " + T +
          ", 'h')",
      "INSERT INTO morvalens.federation_revocations (revocation_id, revoked_key_id, revoking_key_id, "
      "revoked_at, "
      "effective_at, revocation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
      "scrub_timestamp, persist_row_hash) VALUES (" +
          uuid(2) + ", 'k2', 'k1', " + T + ", " + T + ", '{}', " + bytes(32) + ", 's', 'k1', " + T + ", 'h')",
      "INSERT INTO morvalens.federation_revocation_quorum_state (revocation_id) VALUES (" + uuid(2) + ")",
      "INSERT INTO morvalens.identity_canonical_binding (canonical_hash, federation_key_id, bound_at, "
      "binding_attestation_id) VALUES ('c1', 'k1', " +
          T + ", " + uuid(1) + ")",
      "INSERT INTO morvalens.trace_events (trace_id, thought_id, event_type, ts, agent_id_hash, trace_level, "
      "payload) "
      "VALUES ('t', 'th', 'DMA_RESULTS', " +
          T + ", 'ag', 'generic', '{\"csdma_plausibility_score\": 0.5}')",
      "INSERT INTO morvalens.trace_llm_calls (trace_id, thought_id, ts) VALUES ('t', 'th', " + T + ")",
      "INSERT INTO morvalens.accord_public_keys (key_id, public_key_base64) VALUES ('ak', 'pk')",
      "INSERT INTO morvalens.trace_events_factor_rollup_1h (bucket_start) VALUES (" + T + ")",
      "INSERT INTO morvalens_derived.detection_events (detection_id, trace_id, body_sha256, detector, "
      "severity, "
      "cohort_cell, conformity_variant, conformity_payload, lens_core_version, ratchet_calibration_version, "
      "canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id) VALUES (" +
          uuid(3) + ", 't', " + bytes(32) + ", 'det', 'info', '{}', 'numeric', '{}', '1', 1, " + bytes(1) +
          ", " + bytes(64) + ", " + bytes(3309) + ", 'k1')",
      "INSERT INTO morvalens_derived.calibration_bundles (ratchet_calibration_version, projection_version, "
      "calibrated_at, calibration_corpus_sha256, calibration_corpus_n, sample_size_gate, "
      "manifold_threshold_global, "
      "projection_metadata, cohort_centroids, is_current, canonical_bytes, ed25519_sig, ml_dsa_65_sig, "
      "signing_key_id) VALUES (1, 'crc-v1', " +
          T + ", 'x', 1, 1, 0.5, '{}', '{}', TRUE, " + bytes(1) + ", " + bytes(64) + ", " + bytes(3309) +
          ", 'k1')",
      "INSERT INTO morvalens.edge_detection_events (detection_id, tenant_id, detector_kind, subject_key_id, "
      "observed_at, evidence, severity, signature, signing_key_id, persist_row_hash) VALUES (" +
          uuid(4) + ", 'tn', 'excessive_recursion', 'k2', " + T + ", '{}', 'warn', 's', 'k1', 'h')",
      "INSERT INTO morvalens_secrets.secrets (secret_uuid, encrypted_value, encryption_key_ref, salt, nonce, "
      "description, sensitivity_level, detected_pattern) VALUES (" +
          uuid(5) + ", " + bytes(1) + ", 'mk', " + bytes(32) + ", " + bytes(12) + ", 'd', 'high', 'p')",
      "INSERT INTO morvalens_secrets.access_log (accessor, operation, success) VALUES ('me', 'store', TRUE)",
      "INSERT INTO morvalens_secrets.master_key_meta (key_ref, key_kind, activated_at) VALUES ('mk', "
      "'software', " +
          T + ")",
      "INSERT INTO morvalens_secrets.filter_config (config_id, config_value, updated_by) VALUES ('global', "
      "'{}', 'me')",
      "INSERT INTO morvalens_secrets.morvalens_pseudonyms (original_hash, pseudonym, class) VALUES (" +
          bytes(32) + ", 'user_b21e', 'user')",
      "INSERT INTO morvalens.audit_log (entry_id, sequence_number, tenant_id, actor_id, action_type, "
      "subject_kind, "
      "subject_id, payload, prev_hash, entry_hash, recorded_at, signature, signing_key_id, persist_row_hash) "
      "VALUES (" +
          uuid(6) + ", 1, 'tn', 'actor', 'consent_event', 'task', 'x', '{}', " + bytes(32) + ", " +
          bytes(32) + ", " + T + ", 's', 'k1', 'h')",
      "INSERT INTO morvalens.audit_archives (archive_id, tenant_id, from_ts, to_ts, rows_archived, "
      "chain_anchor, "
      "archive_bytes) VALUES (" +
          uuid(7) + ", 'tn', " + T + ", '2024-01-02T00:00:00Z', 0, " + bytes(32) + ", " + bytes(2) + ")",
      "INSERT INTO morvalens.incident_records (incident_id, tenant_id, severity, category, title, state, "
      "first_seen_at, last_seen_at, persist_row_hash) VALUES (" +
          uuid(8) + ", 'tn', 'high', 'c', 't', 'recurring', " + T + ", " + T + ", 'h')",
      "INSERT INTO morvagraph.nodes (node_id, scope, node_type, attributes, updated_by) VALUES "
      "('agent:x', 'IDENTITY', 'agent', '{}', 'me')",
      "INSERT INTO morvagraph.edges (edge_id, source_node_id, target_node_id, scope, relationship) VALUES (" +
          uuid(9) + ", 'agent:x', 'agent:missing', 'LOCAL', 'OWNS')",
      "INSERT INTO morvagraph.telemetry_metrics (metric_id, metric_name, tenant_id, value, observed_at, "
      "expires_at) "
      "VALUES (" +
          uuid(10) + ", 'cpu', 'tn', 1.5, " + T + ", " + T + ")",
      "INSERT INTO morvagraph.consolidation_locks (period_start, period_end, tenant_id, locked_by) VALUES (" +
          T + ", '2024-01-01T06:00:00Z', 'tn', 'w')",
      "INSERT INTO morvalens.federation_trust_grants (grantee_key, granter_key, purpose, scope, "
      "chain_event_id, "
      "chain_event_hash, tenant_id) VALUES ('k2', 'k1', 'technical', 's', 1, " +
          bytes(32) + ", 'tn')",
      "INSERT INTO morvalens.merkle_leaves (tenant_id, leaf_index, chain_event_id, leaf_hash, "
      "canonical_bytes, "
      "leaf_serialized) VALUES ('tn', 0, 1, " +
          bytes(32) + ", " + bytes(1) + ", " + bytes(1) + ")",
      "INSERT INTO morvalens.merkle_sth_log (tenant_id, tree_size, root_hash, signer_key_id, signature_blob) "
      "VALUES "
      "('tn', 1, " +
          bytes(32) + ", 'k1', " + bytes(1) + ")",
      "INSERT INTO morvalens.federation_identity_occurrences (identity_key_id, occurrence_key_id, "
      "device_class, "
      "asserted_at, persist_row_hash) VALUES ('k1', 'k2', 'phone', " +
          T + ", 'h')",
      "INSERT INTO morvalens.federation_families (family_key_id, family_name, founded_at, "
      "consensus_protocol, "
      "persist_row_hash) VALUES ('k1', 'fam', " +
          T + ", 'anything goes', 'h')",
      "INSERT INTO morvalens.federation_communities (community_key_id, community_name, members, founded_at, "
      "consensus_protocol, persist_row_hash) VALUES ('c1', 'com', '{}', " +
          T + ", 'quorum:2/3', 'h')",
      "INSERT INTO morvalens.federation_identity_occurrence_revocations (identity_key_id, occurrence_key_id, "
      "revoked_at, effective_at, persist_row_hash) VALUES ('k1', 'k2', " +
          T + ", " + T + ", 'h')",
      "INSERT INTO morvalens.federation_family_membership_revocations (family_key_id, "
      "removed_identity_key_id, "
      "removed_at, effective_at, persist_row_hash) VALUES ('k1', 'k2', " +
          T + ", " + T + ", 'h')",
      "INSERT INTO morvalens.federation_family_membership_revocations (family_key_id, "
      "removed_identity_key_id, "
      "removed_at, effective_at, persist_row_hash) VALUES ('k1', 'k2', " +
          T + ", '2024-06-01T00:00:00Z', 'h')",
      "INSERT INTO morvalens.federation_community_membership_revocations (community_key_id, "
      "removed_identity_key_id, "
      "removed_at, effective_at, persist_row_hash) VALUES ('k1', 'k2', " +
          T + ", " + T + ", 'h')",
      "INSERT INTO morvalens.federation_location_proofs (subject_key_id, cell_id, cell_resolution, "
      "asserted_at, "
      "persist_row_hash) VALUES ('k1', '872830828ffffff', 7, " +
          T + ", 'h')",
      "INSERT INTO morvalens.federation_group_versions (cohort, group_key_id, version, snapshot, "
      "superseded_at, "
      "persist_row_hash) VALUES ('family', 'k1', 1, '{}', " +
          T + ", 'h')",
      "INSERT INTO morvalens.federation_organizations (attestation_id, org_id, name, org_type, status, "
      "asserted_at, "
      "attesting_key_id, signed_envelope, ed25519_signature_base64, persist_row_hash) VALUES ('o1', 'org', "
      "'n', "
      "'anything', 'active', " +
          T + ", 'k1', '{}', 's', 'h')",
      "INSERT INTO morvalens.federation_org_memberships (attestation_id, user_id, org_id, role, status, "
      "asserted_at, "
      "attesting_key_id, signed_envelope, ed25519_signature_base64, persist_row_hash) VALUES ('om1', 'u', "
      "'org', "
      "'viewer', 'active', " +
          T + ", 'k1', '{}', 's', 'h')",
      "INSERT INTO morvalens.federation_partner_records (attestation_id, license_id, partner_id, org_id, "
      "license_type, max_autonomy_tier, requires_supervisor, deployment_limit, offline_grace_hours, status, "
      "revision, "
      "issued_at, expires_at, asserted_at, signed_envelope, persist_row_hash) VALUES ('p1', 'l', 'p', 'org', "
      "'t', "
      "'A2', TRUE, 3, 24, 'active', 1, " +
          T + ", " + T + ", " + T + ", '{}', 'h')",
      "INSERT INTO morvalens.accord_proposal (proposal_digest, family_key_id, action, nonce, window_until, "
      "prior_family_digest, payload_sha256, proposal_json, persist_row_hash, created_at) VALUES ('pd', "
      "'fam', 'fire', "
      "'n1', " +
          T + ", 'prior', 'ps', '{}', 'h', " + T + ")",
      "INSERT INTO morvalens.accord_participation (proposal_digest, member_id, pinned_pubkey, vote, "
      "window_until, "
      "signed_at, server_arrival_at, participation_json, persist_row_hash) VALUES ('pd', 'seat', 'pin', "
      "'yes', " +
          T + ", " + T + ", " + T + ", '{}', 'h')",
      "INSERT INTO morvalens.accord_decision (proposal_digest, family_key_id, authorized, yes, no, abstain, "
      "live_set, "
      "window_until, decision_json, persist_row_hash, decided_at) VALUES ('pd', 'fam', TRUE, 1, 0, 0, "
      "'[]', " +
          T + ", '{}', 'h', " + T + ")",
      "INSERT INTO morvalens.accord_active_halt (family_key_id, active_halt_id, set_at) VALUES ('fam', "
      "'halt', " +
          T + ")",
      "INSERT INTO morvalens.accord_issued_nonce (family_key_id, nonce, issued_at) VALUES ('fam', 'n1', " +
          T + ")",
      "INSERT INTO morvalens.edge_outbound_queue (sender_key_id, destination_key_id, message_type, "
      "edge_schema_version, envelope_bytes, body_sha256, body_size_bytes, status, next_attempt_after, "
      "max_attempts, "
      "ttl_seconds, requires_ack, ack_timeout_seconds) VALUES ('k1', 'k2', 'm', '1', " +
          bytes(1) + ", " + bytes(32) + ", 1, 'pending', " + T + ", 3, 60, TRUE, 30)",
      "INSERT INTO morvalens.edge_durable_intake (receiver_key_id, sender_key_id, message_id, body_sha256, "
      "seq, taken_at) VALUES ('k2', 'k1', " +
          bytes(16) + ", " + bytes(32) + ", 1, " + T + ")",
      "INSERT INTO morvalens.edge_durable_intake_senders (receiver_key_id, sender_key_id, last_seq) VALUES "
      "('k2', 'k1', 1)",
      "INSERT INTO morvalens.edge_replay_horizon (receiver_key_id, sender_key_id, life_id, low_unix_ns, "
      "high_unix_ns) VALUES ('k2', 'k1', 'l1', 1, 1)",
      "INSERT INTO morvalens.edge_replay_taken (receiver_key_id, sender_key_id, life_id, sent_at_unix_ns, "
      "nonce) VALUES ('k2', 'k1', 'l1', 1, '\\x00')",
      contribution(11, "proposal"),
      "INSERT INTO morvanode.votes (vote_id, contribution_id, voter_id, domain, language, payload, "
      "cast_at, " +
          AUDIT_COLS + ") VALUES (" + uuid(12) + ", " + uuid(11) + ", 'voter', 'd', 'en', '{}', " + T + ", " +
          AUDIT_VALS + ")",
      "INSERT INTO morvanode.credits_ledger (contributor_id, domain, language, subject, "
      "last_update_contribution) "
      "VALUES ('a', 'd', 'en', 's', " +
          uuid(11) + ")",
      "INSERT INTO morvanode.expertise_ledger (contributor_id, domain, language, expertise) VALUES ('a', "
      "'d', 'en', 1)",
      "INSERT INTO morvanode.moderation_events (moderation_id, target_contributor, accuser_id, payload, "
      "filed_at, " +
          AUDIT_COLS + ") VALUES (" + uuid(13) + ", 'a', 'b', '{}', " + T + ", " + AUDIT_VALS + ")",
      "INSERT INTO morvanode.slashing_attestations (slashing_id, moderation_id, adjudicator_id, payload, "
      "attested_at, " +
          AUDIT_COLS + ") VALUES (" + uuid(14) + ", " + uuid(13) + ", 'j', '{}', " + T + ", " + AUDIT_VALS +
          ")",
      "INSERT INTO morvanode.reconsideration_requests (request_id, slashing_id, requester_id, payload, "
      "requested_at, " +
          AUDIT_COLS + ") VALUES (" + uuid(15) + ", " + uuid(14) + ", 'a', '{}', " + T + ", " + AUDIT_VALS +
          ")",
      "INSERT INTO morvanode.reconsideration_attestations (reconsideration_id, request_id, adjudicator_id, "
      "payload, "
      "attested_at, " +
          AUDIT_COLS + ") VALUES (" + uuid(16) + ", " + uuid(15) + ", 'j', '{}', " + T + ", " + AUDIT_VALS +
          ")",
      "INSERT INTO morvanode.promotion_attestations (attestation_id, target_kind, target_ids, attested_by, "
      "aggregate_evidence, attested_at, " +
          AUDIT_COLS + ") VALUES (" + uuid(17) + ", 'vote', ARRAY[" + uuid(12) + "]::uuid[], 'b', '{}', " +
          T + ", " + AUDIT_VALS + ")",
      contribution(18, "federation_announcement", ", announcement_priority, announcement_authority_class",
                   ", 'accord_carrier', 'humanity_accord'"),
      "INSERT INTO morvanode.federation_delivery_attestations (announcement_id, announcement_canonical_hash, "
      "peer_key_id, peer_pubkey_ed25519_base64, received_at, transport_id, signature_classical, "
      "persist_row_hash) "
      "VALUES (" +
          uuid(18) + ", " + bytes(32) + ", 'k2', 'pk', " + T + ", 'mesh', " + bytes(64) + ", 'h')",
      contribution(19, "takedown_notice", ", media_content_sha256, takedown_legal_basis",
                   ", " + sha + ", 'court_order'"),
      "INSERT INTO morvanode.scheduled_takedown_actions (notice_contribution_id, scheduled_eviction_at, "
      "status) "
      "VALUES (" +
          uuid(19) + ", " + T + ", 'pending')",
      "INSERT INTO morvalens.morvanode_consent_sla_watch (target_contribution_id, subject_key_id, "
      "revocation_at, "
      "deadline_at, status) VALUES (" +
          uuid(11) + ", 'k2', " + T + ", " + T + ", 'pending')",
      "INSERT INTO morvalens.morvanode_revocation_promotion_watch (revocation_contribution_id, admitted_at, "
      "promotion_deadline_at, status) VALUES (" +
          uuid(11) + ", " + T + ", " + T + ", 'pending')",
      "INSERT INTO morvalens.goals (goal_id, declared_by_key_id, declared_at, goal_text, "
      "goal_text_canonical, "
      "scope_kind, meta_dimension, meta_rationale, persist_row_hash) VALUES (" +
          uuid(20) + ", 'k1', " + T + ", 'g', 'g', 'federation', 'wonder', 'why', 'h')",
      "INSERT INTO morvalens.federation_peer_metadata (key_id, policy_blob, persist_row_hash) VALUES ('k2', "
      "'{\"cohort_scope\": \"x\"}', 'h')",
      "INSERT INTO morvalens.blackhole_rules (identity_hash, persist_row_hash) VALUES (" + bytes(20) +
          ", 'h')",
      "INSERT INTO morvalens.shared_instance_leases (instance_name, owner_pid, owner_hostname, acquired_at, "
      "last_heartbeat_at) VALUES ('mesh', 42, 'host', " +
          T + ", " + T + ")",
      "INSERT INTO morvalens.hard_case_events (event_id, kind, emitted_at) VALUES ('hc1', "
      "'witness_equivocation', " +
          T + ")",
      "INSERT INTO morvalens.retention_policies (table_name, min_keep_secs, interval_secs, updated_at) "
      "VALUES "
      "('trace_events', 60, 60, now())",
      "INSERT INTO morvalens.transport_destinations (occurrence_key_id, transport_kind, destination, "
      "asserted_at) "
      "VALUES ('k2', 'mesh', 'abcd', " +
          T + ")",
      "INSERT INTO morvalens.wholeness_witness_corpus (peer_id, epoch_id, observed_at_unix_ms, "
      "claim_namespaces, "
      "merkle_root, leaf_count, witness_version, signature, signature_ml_dsa_65, pqc_key_id) VALUES ('p', 1, "
      "1, '[]', "
      "'r', 0, 1, 's', 's', 'k')",
      "INSERT INTO morvalens.federation_blobs (sha256, storage_kind, bytes_inline, size_bytes) VALUES (" +
          bytes(32) + ", 'chunk_dag', " + bytes(2) + ", 2)",
      "INSERT INTO morvalens.federation_blobs_kept_for (sha256, owner_key_id) VALUES (" + bytes(32) +
          ", 'k')",
      "INSERT INTO morvalens.federation_stream_chunks (stream_id, seq, chunk_sha, size_bytes) VALUES ('st', "
      "0, " +
          bytes(32) + ", 1)",
      "INSERT INTO morvalens.federation_stream_sth (stream_id, tree_size, root_hash, signed_at, "
      "producer_key_id, "
      "signature_blob) VALUES ('st', 1, " +
          bytes(32) + ", " + T + ", 'k1', " + bytes(1) + ")",
      "INSERT INTO morvalens.federation_stream_producers (stream_id, producer_key_id) VALUES ('st', 'k1')",
      "INSERT INTO morvalens.local_identity_bindings (node_public_key_b64, key_id, public_key_b64) VALUES "
      "('node', 'local', 'pk')",
      "INSERT INTO morvalens.federation_stream_delivery_receipts (stream_id, subscriber_key_id, k, "
      "chunk_root, "
      "signature_blob, received_at) VALUES ('st', 'k2', 0, " +
          bytes(32) + ", " + bytes(1) + ", " + T + ")",
      "INSERT INTO morvalens.federation_scope_blobs (record_id, symbol_index, nonce, ciphertext, tag, "
      "group_dek_epoch) "
      "VALUES (" +
          bytes(32) + ", 0, " + bytes(24) + ", " + bytes(1) + ", " + bytes(16) + ", 0)",
      "INSERT INTO morvalens.federation_blob_key_grants (at_rest_sha256, recipient_key_id, wrap_algorithm, "
      "wrapped_dek, cohort_scope) VALUES (" +
          bytes(32) + ", '__persist_self__', 'aes256_gcm_content_master', 'w', 'x')",
      "INSERT INTO morvalens.federation_content_master (id, key_kind, master_key_b64, descriptor) VALUES (0, "
      "'software', 'w', 'software content-at-rest master (no hardware seed wired)')",
      "INSERT INTO morvalens.federation_content_kem_identity (id, key_kind, content_x25519_pubkey_b64, "
      "content_ml_kem_768_pubkey_b64, content_x25519_privkey_sealed_b64, "
      "content_ml_kem_768_privkey_sealed_b64) "
      "VALUES (0, 'software', 'a', 'b', 'c', 'd')",
      "INSERT INTO morvalens.federation_community_dek_epoch (community_key_id) VALUES ('c1')",
      "INSERT INTO morvalens.federation_community_dek (community_key_id, epoch, wrap_algorithm, wrapped_dek) "
      "VALUES "
      "('c1', 0, 'aes256_gcm_content_master', 'w')",
      "INSERT INTO morvalens.federation_community_dek_member_grants (community_key_id, epoch, member_key_id, "
      "wrap_algorithm, wrapped_dek) VALUES ('c1', 0, 'k2', 'x25519_mlkem768_aes256_gcm_hkdf_sha256', 'w')",
      "INSERT INTO morvalens.federation_community_blob_epoch (at_rest_sha256, community_key_id, epoch) "
      "VALUES (" +
          bytes(32) + ", 'c1', 0)",
      "INSERT INTO morvalens.content_manifest (content_id, corpus_kind, manifest_version, n_source, "
      "k_repair, "
      "symbol_size, original_content_length, min_viable_symbols, symbol_hashes, envelope, signature, "
      "signature_ml_dsa_65, pqc_key_id) VALUES ('cid', 'trace', 1, 1, 1, 8, 8, 1, '[]', '{}', 's', 's', 'k')",
      "INSERT INTO morvalens.content_symbols (content_id, corpus_kind, symbol_id, retention_priority, "
      "symbol_bytes) "
      "VALUES ('cid', 'trace', 0, 3, " +
          bytes(1) + "), ('cid', 'blob', 0, 3, " + bytes(1) + ")",
      "INSERT INTO morvalens.content_aggregation (aggregate_content_id, source_corpus_kind, "
      "aggregation_level, "
      "fan_in, member_commitment, aggregation_meta, aggregated_at_unix_ms) VALUES ('agg', 'trace', 1, 2, "
      "'m', " +
          bytes(1) + ", 1)",
      // Deferred foreign keys: the thought goes in before its task, in one transaction.
      "BEGIN; INSERT INTO morvalens.thoughts (thought_id, source_task_id, status, created_at, updated_at, "
      "content) "
      "VALUES ('th1', 'task1', 'pending', " +
          T + ", " + T +
          ", 'c'); INSERT INTO morvalens.tasks (task_id, channel_id, "
          "description, status, created_at, updated_at) VALUES ('task1', 'ch', 'd', 'active', " +
          T + ", " + T + "); COMMIT",
      "INSERT INTO morvalens.scheduled_tasks (id, name, goal_description, status, trigger_prompt, "
      "origin_thought_id, "
      "created_at) VALUES ('st1', 'n', 'g', 'PENDING', 'p', 'th1', " +
          T + ")",
      "INSERT INTO morvalens.deferral_reports (message_id, task_id, thought_id) VALUES ('dr1', 'task1', "
      "'th1')",
      "INSERT INTO morvalens.feedback_mappings (feedback_id, target_thought_id) VALUES ('fb1', 'th1')",
      "INSERT INTO morvalens.service_correlations (correlation_id, service_type, handler_name, action_type) "
      "VALUES "
      "('sc1', 's', 'h', 'a')",
      "INSERT INTO morvalens.tickets (ticket_id, sop, ticket_type, status, email, submitted_at, "
      "last_updated) VALUES "
      "('tk1', 'sop', 't', 'pending', 'e@x', " +
          T + ", " + T + ")",
      "INSERT INTO morvalens.maintenance_locks (lock_key) VALUES ('lk')",
      "INSERT INTO morvalens.creation_ceremonies (ceremony_id, \"timestamp\", creator_agent_id, "
      "creator_human_id, "
      "wise_authority_id, new_agent_id, new_agent_name, new_agent_purpose, creation_justification, "
      "ethical_considerations, ceremony_status) VALUES ('cc1', " +
          T + ", 'a', 'h', 'w', 'n', 'nm', 'p', 'j', 'e', 'pending')",
      "INSERT INTO morvalens.continuity_awareness (id, agent_id, shutdown_timestamp, is_terminal, "
      "shutdown_reason, "
      "initiated_by, final_thoughts, preservation_node_id) VALUES ('ca1', 'a', " +
          T + ", FALSE, 'r', 'i', 'f', 'agent:x')",
      "INSERT INTO morvalens.wa_cert (wa_id, name, role, pubkey, jwt_kid, scopes, created) VALUES "
      "('wa1', 'n', 'root', 'pk', 'kid1', '[]', " +
          T + ")",
      "INSERT INTO morvalens.revoked_service_tokens (token_hash, revoked_at, revoked_by, reason) VALUES "
      "('th', " +
          T + ", 'me', 'r')",
      "INSERT INTO morvalens.identity_sequences (identity, stream) VALUES ('id', 's')",
      "INSERT INTO morvalens.occurrence_registry (occurrence_id, identity, registered_at, last_heartbeat, "
      "expires_at) "
      "VALUES ('oc', 'id', " +
          T + ", " + T + ", " + T + ")",
  };
}

// GoogleTest makes a new fixture object for each test, so every test has its own pg_ and conn_ and
// runs the migrations again. A test that needs data must therefore load rows() itself; it cannot
// count on what another test inserted.
class PostgresSchema : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a server there is nothing to connect to, and conn_ stays empty. This return ends
    // only SetUp, not the test, which is why each test begins with MORVA_REQUIRE_PG before it
    // touches conn_. A new test must do the same, or it would dereference an empty optional.
    if (!pg_.available()) return;
    conn_.emplace(pg_.connect());
    auto timing = run_postgres_migrations("postgres", *conn_);
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so a broken migration
    // is reported once with its own message and not as a long series of errors about tables that
    // do not exist.
    ASSERT_TRUE(timing) << timing.error().message;
  }
  // Runs SQL that has to succeed and puts the statement in the failure text. ASSERT_TRUE needs a
  // void function and returns only from this helper, so a loop over rows() goes on after a failed
  // insert. Later rows that refer to the failed one then fail too: read the first failure first.
  void ok(const std::string& sql) {
    auto r = conn_->execute_script(sql);
    ASSERT_TRUE(r) << sql << "\n" << r.error().message;
  }
  // Reduces a query to the first column of its first row, as text, so checks can compare plain
  // strings. It returns a value, so it uses EXPECT, not ASSERT. An error or an empty result gives
  // "", while an SQL null gives the word NULL, which keeps the two apart.
  std::string text(const std::string& sql) {
    auto r = conn_->execute(sql);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message);
    // After an error the empty string is returned although the failure is already recorded. A
    // comparison such as "not equal to 0" would accept "", so it is the EXPECT_TRUE above that
    // makes the test fail in that case.
    if (!r || r->rows() == 0) return {};
    return r->is_null(0, 0) ? "NULL" : std::string(r->text(0, 0));
  }

  // Declared before conn_ because members are destroyed in reverse order: the connection closes
  // first, and the test database goes after it.
  PgTestDatabase pg_;
  // Optional because a connection can exist only once SetUp has found a server.
  std::optional<PgConn> conn_;
};

// Takes the table list from the server's catalogue and not from rows(), so a table that a
// migration adds is noticed even when nobody wrote a row for it.
TEST_F(PostgresSchema, EveryTableTakesARowAndGivesItBack) {
  MORVA_REQUIRE_PG(pg_);
  for (const std::string& sql : rows()) ok(sql);
  // The name test beside the schema list finds morvalens_pseudonyms in whatever schema it stands.
  // The names come back as schema.table and are pasted unquoted into the count queries below,
  // which works as long as they are plain lower-case identifiers. The order only makes failures
  // come out in a steady sequence.
  auto tables = conn_->execute(
      "SELECT schemaname || '.' || tablename FROM pg_tables WHERE schemaname IN ('morvalens', "
      "'morvalens_derived', "
      "'morvalens_secrets', 'morvanode', 'morvagraph') OR tablename = 'morvalens_pseudonyms' ORDER BY 1");
  ASSERT_TRUE(tables);
  // The exact number guards the loop below, which would pass without checking anything if the
  // query found no tables. A migration that adds or drops a table has to change this number, and
  // an added table also needs a row, usually from rows().
  EXPECT_EQ(tables->rows(), 104);  // the migration history among them, in morvalens
  for (int i = 0; i < tables->rows(); ++i) {
    std::string table(tables->text(i, 0));
    // Some tables have no insert in rows() and must be filled by other means, such as the rollup
    // watermark table checked at the end of this test. For the rest, a zero means that the list
    // lacks an insert for the table.
    EXPECT_NE(text("SELECT count(*) FROM " + table), "0") << table;
  }
  // The insert names neither column, so this reads the schema's defaults. In SQL, joining text
  // with a null gives null, so if either default were lost the result would be NULL and not half
  // of the expected text.
  EXPECT_EQ(text("SELECT verification_source || '/' || cohort_scope FROM morvalens.trace_events"),
            "persist/federation");
  // Three defaults run together without a separator: "[]", "federation" and "federation". The
  // brackets are an empty JSON array; an empty Postgres array would print as {}.
  EXPECT_EQ(
      text("SELECT subject_key_ids::text || tier || cohort_scope FROM morvalens.federation_attestations"),
      "[]federationfederation");
  // The insert gives no queue_id, so the schema supplies it. The test checks only the length,
  // since it has no value to compare with: a UUID prints as 32 hex digits and 4 hyphens, 36
  // characters.
  EXPECT_EQ(text("SELECT length(queue_id::text) FROM morvalens.edge_outbound_queue"), "36");
  // Priority 5 joined with the occurrence __shared__, both defaults, since the ticket row sets
  // neither.
  EXPECT_EQ(text("SELECT priority || agent_occurrence_id FROM morvalens.tickets"), "5__shared__");
  // No insert in rows() touches this table, so its single row must already be there once the
  // schema is built. Its boolean id is true and it has no refresh time yet; the hourly rollup row
  // inserted above does not change that. The refusal test tries to add a second row with id FALSE.
  EXPECT_EQ(text("SELECT count(*) FROM morvalens.trace_events_factor_rollup_meta WHERE id AND "
                 "last_refreshed_ts IS NULL"),
            "1");
}

// Deleting a referenced row looks up the rows that reference it: without an index leading with
// their columns each delete reads the whole referencing table.
TEST_F(PostgresSchema, EveryForeignKeyLeadsAnIndex) {
  // Only the catalogues are read, so this test needs the schema but no rows.
  MORVA_REQUIRE_PG(pg_);
  // For each foreign key the query takes as many leading index columns as the key has and compares
  // them as a set, so their order does not matter. For key columns {3,5}, an index on 5, 3, 7 has
  // the lead {5,3} and counts; one on 7, 5, 3 has {7,5} and does not. The index column list goes
  // through text to become an ordinary array counted from 1, which the slice relies on. With no
  // offenders string_agg gives null, turned into 'none'; otherwise the failure lists the
  // constraint names.
  EXPECT_EQ(
      text("SELECT coalesce(string_agg(c.conname, ' '), 'none') FROM pg_constraint c WHERE c.contype = "
           "'f' AND NOT EXISTS (SELECT 1 FROM pg_index i, LATERAL (SELECT (string_to_array(i.indkey::text, "
           "' ')::int2[])[1:array_length(c.conkey, 1)] AS lead) k WHERE i.indrelid = c.conrelid AND "
           "k.lead @> c.conkey AND k.lead <@ c.conkey)"),
      "none");
}

TEST_F(PostgresSchema, NamedConstraintsRefuseWhatEachTableFamilyForbids) {
  MORVA_REQUIRE_PG(pg_);
  // The rows have to be there first. Most cases are updates without a WHERE clause, and on an
  // empty table these would change nothing, break no constraint and be accepted.
  for (const std::string& sql : rows()) ok(sql);
  struct Refusal {
    const char* what;
    std::string sql;
    // A part of the server's error text that must appear. Where a constraint name is given, the
    // case proves which rule refused the statement; a general phrase such as "check constraint"
    // proves only the kind of rule.
    std::string message;
  };
  // Each case should break just the rule it names, starting from what rows() stored. The second
  // master key fails because 'mk' is already active. The goals delete with WHERE FALSE removes
  // nothing, so the goal declared by k1 is still there when the key is deleted. The 3293-byte
  // signature is 16 bytes shorter than the 3309 bytes that the stored row was accepted with.
  // Changing a row in rows() can make a case trip over a different constraint first.
  const std::vector<Refusal> refusals = {
      {"trace scope public", "UPDATE morvalens.trace_events SET cohort_scope = 'public'",
       "trace_events_cohort_scope_closed_set"},
      {"consent role admin", "UPDATE morvalens.federation_keys SET consent_role = 'admin'",
       "check constraint"},
      {"self trust", "UPDATE morvalens.federation_keys SET trusted_by = key_id",
       "federation_keys_no_self_trust"},
      {"registry without domains", "UPDATE morvalens.federation_keys SET trust_relationship = 'registry'",
       "federation_keys_registry_requires_domains"},
      {"accord holder without evidence", key_insert("k9", "k1", "accord_holder"),
       "federation_keys_accord_holder_requires_attestation"},
      {"unsigned federation attestation",
       "UPDATE morvalens.federation_attestations SET scrub_signature_classical = ''",
       "federation_attestations_federation_tier_signed"},
      {"audit action outside the set", "UPDATE morvalens.audit_log SET action_type = 'task_signed'",
       "audit_log_action_type_check"},
      {"edge detection severity critical", "UPDATE morvalens.edge_detection_events SET severity = 'critical'",
       "check constraint"},
      {"consolidation level hourly", "UPDATE morvagraph.nodes SET consolidation_level = 'hourly'",
       "check constraint"},
      {"community protocol quorum:a/b",
       "UPDATE morvalens.federation_communities SET consensus_protocol = 'quorum:a/b'",
       "federation_communities_consensus_protocol_form"},
      {"blob kind with a reference", "UPDATE morvalens.federation_blobs SET external_ref = 'x'",
       "federation_blobs_storage_kind_columns_match"},
      {"queue body of 0 bytes", "UPDATE morvalens.edge_outbound_queue SET body_size_bytes = 0",
       "body_size_bounded"},
      {"queue ack received without requiring it",
       "UPDATE morvalens.edge_outbound_queue SET requires_ack = FALSE, ack_received_at = now(), "
       "ack_envelope_bytes = '\\x00'",
       "ack_received_implies_requires_ack"},
      {"announcement of the humanity accord that is urgent",
       "UPDATE morvanode.contributions SET announcement_priority = 'urgent' WHERE subject_kind = "
       "'federation_announcement'",
       "contributions_humanity_accord_accord_carrier_only"},
      {"key grant without recipient",
       contribution(30, "key_grant", ", media_content_sha256", ", '" + std::string(64, 'c') + "'"),
       "contributions_key_grant_columns_match_subject_kind"},
      {"incident severity fatal", "UPDATE morvalens.incident_records SET severity = 'fatal'",
       "incident_records_severity_check"},
      {"second active master key",
       "INSERT INTO morvalens_secrets.master_key_meta (key_ref, key_kind, activated_at) VALUES ('mk2', "
       "'software', now())",
       "master_key_one_active"},
      {"second watermark row", "INSERT INTO morvalens.trace_events_factor_rollup_meta (id) VALUES (FALSE)",
       "trace_events_factor_rollup_meta_singleton"},
      {"delete a key with goals",
       "DELETE FROM morvalens.goals WHERE FALSE; DELETE FROM morvalens.federation_keys "
       "WHERE key_id = 'k1'",
       "foreign key constraint"},
      {"detection of a draft-size signature",
       "UPDATE morvalens_derived.detection_events SET ml_dsa_65_sig = decode(repeat('00', 3293), 'hex')",
       "detection_events_ml_dsa_65_sig_correct_length"},
  };
  for (const Refusal& r : refusals) {
    // The explicit transaction also brings out constraints deferred until COMMIT. A statement
    // refused earlier leaves the session in an aborted transaction that rejects further commands,
    // so the ROLLBACK after it is needed before the next case. When COMMIT has already ended the
    // transaction, that ROLLBACK has nothing to undo and its result is ignored.
    auto result = conn_->execute_script("BEGIN; " + r.sql + "; COMMIT");
    (void)conn_->execute("ROLLBACK");
    // An accepted statement has been committed, so its change stays and later cases run against
    // altered rows; look at the first such failure before the others. The continue is needed
    // because a successful result has no error to read below.
    if (result) {
      ADD_FAILURE() << r.what << " was accepted";
      continue;
    }
    // Failing is not enough: a misspelled column would be refused as well. The expected text must
    // occur somewhere in the message, and the full message is printed when it does not.
    EXPECT_NE(result.error().message.find(r.message), std::string::npos)
        << r.what << ": " << result.error().message;
  }
}

// Asks the server what morvalens_reader has been granted, without connecting as that role or
// reading any rows, so rows() is not loaded. The answer covers privileges on the table itself, not
// on the schema that holds it.
TEST_F(PostgresSchema, TheAnalyticsRoleReadsTracesAndTheDirectoryButNoKeyMaterial) {
  MORVA_REQUIRE_PG(pg_);
  auto can_read = [&](const std::string& table) {
    // Postgres prints booleans as t and f. For an unknown role or table the function raises an
    // error, so text() records a failure and returns "". A renamed table therefore cannot pass as
    // unreadable in the second list below.
    return text("SELECT has_table_privilege('morvalens_reader', '" + table + "', 'SELECT')");
  };
  for (const char* table :
       {"morvalens.trace_events", "morvalens.federation_keys", "morvalens.trace_events_factor_rollup_1h",
        "morvalens.federation_attestations", "morvalens.audit_log"}) {
    EXPECT_EQ(can_read(table), "t") << table;
  }
  // These tables hold wrapped keys, sealed private keys, certificates, encrypted secrets and the
  // pseudonym mapping. Most of them share the morvalens schema with the readable tables above, so
  // a grant on every table of that schema would turn these answers to t. A new table with such
  // content should be added here.
  for (const char* table :
       {"morvalens.federation_content_master", "morvalens.federation_content_kem_identity",
        "morvalens.federation_blob_key_grants", "morvalens.federation_community_dek",
        "morvalens.federation_community_dek_member_grants", "morvalens.wa_cert", "morvalens_secrets.secrets",
        "morvalens_secrets.morvalens_pseudonyms"}) {
    EXPECT_EQ(can_read(table), "f") << table;
  }
  // Tested on a table that the role may read, so the answer f shows that its access stops at
  // reading.
  EXPECT_EQ(text("SELECT has_table_privilege('morvalens_reader', 'morvalens.trace_events', 'INSERT')"), "f");
}

}  // namespace schema_postgres_cases
}  // namespace
}  // namespace morva::persist::store
