// The SQLite schema at the latest version: a row written and read in every table, the rules each
// table family enforces (checks, triggers with their exact messages, keys, foreign keys), and
// upgrades of databases that already hold rows.
#include "persist/store/schema/migration.hpp"
#include "persist/store/schema/migration_lists.hpp"
#include "persist/store/schema/migration_test_support.hpp"
#include "persist/store/store_test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morva::persist::store {
namespace {
namespace schema_sqlite_cases {

using testing::open_sqlite;
using testing::TempDir;

// The literal carries its own single quotes, so it is spliced into SQL as it stands; quoting it
// again would break the statement. Without them the value is 24 characters long, the form with
// milliseconds and Z that the time defaults are checked against below. As a plain char pointer it
// cannot be added to another literal, which is why many uses wrap it in std::string first.
constexpr const char* T = "'2024-01-01T00:00:00.000Z'";

// Builds the insert of one key row. The signer lands in scrub_key_id, a foreign key into this same
// table, so it must be stored already or be the row itself: key_insert("k1", "k1") works on an
// empty table because SQLite checks the reference at the end of the statement, while
// key_insert("k8", "nobody") is refused. The id is worked into the public key, so two ids give two
// different key texts. evidence is pasted as raw SQL: the default is the keyword NULL, and a text
// value has to bring its own quotes.
std::string key_insert(const std::string& id, const std::string& signer, const std::string& type = "agent",
                       const std::string& evidence = "NULL") {
  return "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, "
         "identity_ref, "
         "valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
         "scrub_timestamp, persist_row_hash, attestation_evidence) VALUES ('" +
         id + "', 'pk-" + id + "', 'hybrid', '" + type + "', 'ref', " + T + ", '{}', zeroblob(32), 'sig', '" +
         signer + "', " + T + ", 'h', " + evidence + ")";
}

// The row names k1 and k2, so callers store those two keys first. extra_cols and extra_vals are
// pasted at the end of the two lists and must begin with a comma and match in number and order: ",
// subject_key_ids" goes with ", '{}'". Columns left out here, such as tier and cohort_scope, take
// their schema defaults.
std::string attestation_insert(const std::string& id, const std::string& extra_cols = "",
                               const std::string& extra_vals = "") {
  return "INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
         "attestation_type, "
         "asserted_at, attestation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
         "scrub_timestamp, persist_row_hash" +
         extra_cols + ") VALUES ('" + id + "', 'k1', 'k2', 'vouches_for', " + T +
         ", '{}', zeroblob(32), 'sig', 'k1', " + T + ", 'h'" + extra_vals + ")";
}

// Changes the first match and leaves later ones alone. from has to occur in text: find would
// otherwise return npos and replace would throw std::out_of_range, so a pattern that no longer
// fits the built statement stops the test rather than sending an unchanged insert.
std::string replace_once(std::string text, std::string_view from, std::string_view to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

// The signature columns shared by several tables, kept as a pair with the values below: both lists
// must have the same length and order. Neither has a leading or trailing comma, so the surrounding
// text supplies it.
const char* const AUDIT_COLS = "signature, signing_key_id, persist_row_hash";
const char* const AUDIT_VALS = "'s', 'k1', 'h'";

// The base row fits an ordinary subject kind such as 'proposal' with no further columns. Kinds
// with rules of their own get what they need through cols and vals, both starting with a comma: a
// takedown_notice passes ", media_content_sha256, takedown_legal_basis" and two values.
// contribution_type stays 'proposal' whatever the subject_kind, so a refusal in the tests turns on
// subject_kind and the added columns.
std::string contribution(const std::string& id, const std::string& subject_kind, const std::string& cols = "",
                         const std::string& vals = "") {
  return "INSERT INTO morvanode_contributions (contribution_id, contribution_type, domain, language, "
         "subject_kind, "
         "author_id, payload, submitted_at, " +
         std::string(AUDIT_COLS) + cols + ") VALUES ('" + id + "', 'proposal', 'd', 'en', '" + subject_kind +
         "', 'a', '{}', " + T + ", " + AUDIT_VALS + vals + ")";
}

// Gives a test its own database file, migrated to the latest version and otherwise empty:
// GoogleTest builds a new fixture object for each test, so rows do not carry over and a test that
// needs ROWS inserts them itself.
class SqliteSchema : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.emplace(open_sqlite(dir_.file("schema.db")));
    // Runs the migrations on a database with no tables, the path of a first start. If one fails,
    // the ASSERT leaves a fatal failure in SetUp and GoogleTest skips the test body, so the body
    // may count on a full schema.
    auto applied = sqlite_migrations_runner().run(*db_);
    ASSERT_TRUE(applied) << applied.error().message;
  }

  // Hands back the result unjudged, for tests that expect a refusal and want to read its message.
  // The text may hold several statements separated by semicolons.
  std::expected<void, SqliteError> exec(const std::string& sql) { return db_->execute_script(sql); }
  // The statement must succeed. ASSERT_TRUE returns from this helper alone, so after a failure the
  // calling test runs on; one refused parent row can therefore bring a run of foreign key failures
  // behind it, and the first one reported is the one to look at.
  void ok(const std::string& sql) {
    auto r = exec(sql);
    ASSERT_TRUE(r) << sql << "\n" << r.error().message;
  }
  // Reads the first column of the first row as text, numbers included, so expectations are written
  // as strings such as "0" or "103". Later rows are ignored. It returns a value and so cannot use
  // ASSERT; a failed prepare, a failed step or an empty result is recorded through EXPECT and
  // gives an empty string.
  std::string text(const std::string& sql) {
    auto stmt = db_->prepare(sql);
    EXPECT_TRUE(stmt) << sql << ": " << (stmt ? "" : stmt.error().message);
    if (!stmt) return {};
    auto row = stmt->step();
    EXPECT_TRUE(row && *row) << sql;
    if (!row || !*row) return {};
    // A SQL NULL comes back as the word NULL, which a stored text of the same four letters would
    // match too. Queries that join columns with || wrap nullable ones in quote(), because a single
    // NULL operand would turn the whole joined value into NULL.
    return stmt->column_is_null(0) ? "NULL" : std::string(stmt->column_text(0));
  }

  // Declared before db_ because members are destroyed in reverse order: the connection goes first,
  // and the directory that holds its file after it.
  TempDir dir_;
  // Optional because the database is opened in SetUp, not in the constructor, and the derived
  // fixture opens a different file. SetUp has to run before exec, ok or text, which dereference it
  // without asking.
  std::optional<SqliteDb> db_;
};

// Parents first: foreign keys are checked per statement on SQLite.
const std::vector<std::string> ROWS = {
    key_insert("k1", "k1"),
    key_insert("k2", "k1"),
    attestation_insert("a1"),
    "INSERT INTO federation_revocations (revocation_id, revoked_key_id, revoking_key_id, revoked_at, "
    "effective_at, "
    "revocation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
    "persist_row_hash) VALUES ('r1', 'k2', 'k1', " +
        std::string(T) + ", " + T + ", '{}', zeroblob(32), 's', 'k1', " + T + ", 'h')",
    "INSERT INTO federation_revocation_quorum_state (revocation_id) VALUES ('r1')",
    "INSERT INTO identity_canonical_binding (canonical_hash, federation_key_id, bound_at, "
    "binding_attestation_id) "
    "VALUES ('c1', 'k1', " +
        std::string(T) + ", 'a1')",
    "INSERT INTO trace_events (trace_id, thought_id, event_type, ts, agent_id_hash, trace_level, payload) "
    "VALUES ('t', 'th', 'DMA_RESULTS', " +
        std::string(T) + ", 'ag', 'generic', '{\"csdma_plausibility_score\": 0.5}')",
    "INSERT INTO trace_llm_calls (trace_id, thought_id, ts) VALUES ('t', 'th', " + std::string(T) + ")",
    "INSERT INTO accord_public_keys (key_id, public_key_base64) VALUES ('ak', 'pk')",
    "INSERT INTO trace_events_factor_rollup_1h (bucket_start) VALUES ('2024-01-01T00:00:00Z')",
    "INSERT INTO morvalens_derived_detection_events (detection_id, trace_id, body_sha256, detector, "
    "severity, "
    "cohort_cell, conformity_variant, conformity_payload, lens_core_version, ratchet_calibration_version, "
    "canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, ts) VALUES ('d1', 't', zeroblob(32), "
    "'det', "
    "'info', '{}', 'numeric', '{}', '1', 1, X'7B7D', zeroblob(64), zeroblob(3309), 'k1', " +
        std::string(T) + ")",
    "INSERT INTO morvalens_derived_calibration_bundles (ratchet_calibration_version, projection_version, "
    "calibrated_at, calibration_corpus_sha256, calibration_corpus_n, sample_size_gate, "
    "manifold_threshold_global, "
    "projection_metadata, cohort_centroids, is_current, canonical_bytes, ed25519_sig, ml_dsa_65_sig, "
    "signing_key_id, inserted_at) VALUES (1, 'crc-v1', " +
        std::string(T) +
        ", 'x', 1, 1, 0.5, '{}', '{}', 1, X'7B7D', "
        "zeroblob(64), zeroblob(3309), 'k1', " +
        T + ")",
    "INSERT INTO edge_detection_events (detection_id, tenant_id, detector_kind, subject_key_id, observed_at, "
    "evidence, severity, signature, signing_key_id, persist_row_hash) VALUES ('e1', 'tn', "
    "'excessive_recursion', "
    "'k2', " +
        std::string(T) + ", '{}', 'warn', 's', 'k1', 'h')",
    "INSERT INTO morvalens_secrets_secrets (secret_uuid, encrypted_value, encryption_key_ref, salt, nonce, "
    "description, sensitivity_level, detected_pattern) VALUES ('s1', X'00', 'mk', X'00', X'00', 'd', 'high', "
    "'p')",
    "INSERT INTO morvalens_secrets_access_log (accessor, operation, success) VALUES ('me', 'store', 1)",
    "INSERT INTO morvalens_secrets_master_key_meta (key_ref, key_kind, activated_at) VALUES ('mk', "
    "'software', " +
        std::string(T) + ")",
    "INSERT INTO morvalens_secrets_filter_config (config_id, config_value, updated_by) VALUES ('global', "
    "'{}', 'me')",
    "INSERT INTO morvalens_pseudonyms (original_hash, pseudonym, class) VALUES (zeroblob(32), 'user_b21e', "
    "'user')",
    "INSERT INTO morvalens_audit_log (entry_id, sequence_number, tenant_id, actor_id, action_type, "
    "subject_kind, "
    "subject_id, payload, prev_hash, entry_hash, recorded_at, signature, signing_key_id, persist_row_hash) "
    "VALUES "
    "('au1', 1, 'tn', 'actor', 'task_signed', 'task', 'x', '{}', zeroblob(32), zeroblob(32), " +
        std::string(T) + ", 's', 'k1', 'h')",
    "INSERT INTO morvalens_audit_archives (archive_id, tenant_id, from_ts, to_ts, rows_archived, "
    "chain_anchor, "
    "archive_bytes) VALUES ('ar1', 'tn', '2024-01-01T00:00:00.000Z', '2024-01-02T00:00:00.000Z', 0, "
    "zeroblob(32), X'5B5D')",
    "INSERT INTO morvalens_incident_records (incident_id, tenant_id, severity, category, title, state, "
    "first_seen_at, last_seen_at, persist_row_hash) VALUES ('i1', 'tn', 'high', 'c', 't', 'recurring', " +
        std::string(T) + ", " + T + ", 'h')",
    "INSERT INTO morvagraph_nodes (node_id, scope, node_type, attributes, updated_by) VALUES "
    "('agent:x', 'IDENTITY', 'agent', '{}', 'me')",
    "INSERT INTO morvagraph_edges (edge_id, source_node_id, target_node_id, scope, relationship) VALUES "
    "('ed1', 'agent:x', 'agent:missing', 'LOCAL', 'OWNS')",
    "INSERT INTO morvagraph_telemetry_metrics (metric_id, metric_name, tenant_id, value, observed_at, "
    "expires_at) "
    "VALUES ('m1', 'cpu', 'tn', 1.5, " +
        std::string(T) + ", " + T + ")",
    "INSERT INTO morvagraph_consolidation_locks (period_start, period_end, tenant_id, locked_by) VALUES "
    "('2024-01-01T00:00:00.000Z', '2024-01-01T06:00:00.000Z', 'tn', 'w')",
    "INSERT INTO federation_trust_grants (grant_id, grantee_key, granter_key, purpose, scope, "
    "chain_event_id, "
    "chain_event_hash, tenant_id) VALUES ('g1', 'k2', 'k1', 'technical', 's', 1, zeroblob(32), 'tn')",
    "INSERT INTO merkle_leaves (tenant_id, leaf_index, chain_event_id, leaf_hash, canonical_bytes, "
    "leaf_serialized) "
    "VALUES ('tn', 0, 1, zeroblob(32), X'00', X'00')",
    "INSERT INTO merkle_sth_log (tenant_id, tree_size, root_hash, signer_key_id, signature_blob) VALUES "
    "('tn', 1, zeroblob(32), 'k1', X'00')",
    "INSERT INTO federation_identity_occurrences (identity_key_id, occurrence_key_id, device_class, "
    "asserted_at, "
    "persist_row_hash) VALUES ('k1', 'k2', 'phone', " +
        std::string(T) + ", 'h')",
    "INSERT INTO federation_families (family_key_id, family_name, founded_at, consensus_protocol, "
    "persist_row_hash) "
    "VALUES ('k1', 'fam', " +
        std::string(T) + ", 'anything goes', 'h')",
    "INSERT INTO federation_communities (community_key_id, community_name, members, founded_at, "
    "consensus_protocol, "
    "persist_row_hash) VALUES ('c1', 'com', '{}', " +
        std::string(T) + ", 'quorum:2/3', 'h')",
    "INSERT INTO federation_identity_occurrence_revocations (identity_key_id, occurrence_key_id, revoked_at, "
    "effective_at, persist_row_hash) VALUES ('k1', 'k2', " +
        std::string(T) + ", " + T + ", 'h')",
    "INSERT INTO federation_family_membership_revocations (family_key_id, removed_identity_key_id, "
    "removed_at, "
    "effective_at, persist_row_hash) VALUES ('k1', 'k2', " +
        std::string(T) + ", " + T + ", 'h')",
    "INSERT INTO federation_community_membership_revocations (community_key_id, removed_identity_key_id, "
    "removed_at, effective_at, persist_row_hash) VALUES ('k1', 'k2', " +
        std::string(T) + ", " + T + ", 'h')",
    "INSERT INTO federation_location_proofs (subject_key_id, cell_id, cell_resolution, asserted_at, "
    "persist_row_hash) VALUES ('k1', '872830828ffffff', 7, " +
        std::string(T) + ", 'h')",
    "INSERT INTO federation_group_versions (cohort, group_key_id, version, snapshot, superseded_at, "
    "persist_row_hash) VALUES ('family', 'k1', 1, '{}', " +
        std::string(T) + ", 'h')",
    "INSERT INTO federation_organizations (attestation_id, org_id, name, org_type, status, asserted_at, "
    "attesting_key_id, signed_envelope, ed25519_signature_base64, persist_row_hash) VALUES ('o1', 'org', "
    "'n', "
    "'anything', 'active', " +
        std::string(T) + ", 'k1', '{}', 's', 'h')",
    "INSERT INTO federation_org_memberships (attestation_id, user_id, org_id, role, status, asserted_at, "
    "attesting_key_id, signed_envelope, ed25519_signature_base64, persist_row_hash) VALUES ('om1', 'u', "
    "'org', "
    "'viewer', 'active', " +
        std::string(T) + ", 'k1', '{}', 's', 'h')",
    "INSERT INTO federation_partner_records (attestation_id, license_id, partner_id, org_id, license_type, "
    "max_autonomy_tier, requires_supervisor, deployment_limit, offline_grace_hours, status, revision, "
    "issued_at, "
    "expires_at, asserted_at, signed_envelope, persist_row_hash) VALUES ('p1', 'l', 'p', 'org', 't', 'A2', "
    "1, 3, 24, "
    "'active', 1, " +
        std::string(T) + ", " + T + ", " + T + ", '{}', 'h')",
    "INSERT INTO accord_proposal (proposal_digest, family_key_id, action, nonce, window_until, "
    "prior_family_digest, "
    "payload_sha256, proposal_json, persist_row_hash, created_at) VALUES ('pd', 'fam', 'fire', 'n1', " +
        std::string(T) + ", 'prior', 'ps', '{}', 'h', " + T + ")",
    "INSERT INTO accord_participation (proposal_digest, member_id, pinned_pubkey, vote, window_until, "
    "signed_at, "
    "server_arrival_at, participation_json, persist_row_hash) VALUES ('pd', 'seat', 'pin', 'yes', " +
        std::string(T) + ", " + T + ", " + T + ", '{}', 'h')",
    "INSERT INTO accord_decision (proposal_digest, family_key_id, authorized, yes, no, abstain, live_set, "
    "window_until, decision_json, persist_row_hash, decided_at) VALUES ('pd', 'fam', 1, 1, 0, 0, '[]', " +
        std::string(T) + ", '{}', 'h', " + T + ")",
    "INSERT INTO accord_active_halt (family_key_id, active_halt_id, set_at) VALUES ('fam', 'halt', " +
        std::string(T) + ")",
    "INSERT INTO accord_issued_nonce (family_key_id, nonce, issued_at) VALUES ('fam', 'n1', " +
        std::string(T) + ")",
    "INSERT INTO edge_outbound_queue (queue_id, sender_key_id, destination_key_id, message_type, "
    "edge_schema_version, envelope_bytes, body_sha256, body_size_bytes, status, next_attempt_after, "
    "max_attempts, "
    "ttl_seconds, requires_ack, ack_timeout_seconds) VALUES ('q1', 'k1', 'k2', 'm', '1', X'00', "
    "zeroblob(32), 1, "
    "'pending', " +
        std::string(T) + ", 3, 60, 1, 30)",
    "INSERT INTO edge_durable_intake (receiver_key_id, sender_key_id, message_id, body_sha256, seq, "
    "taken_at) "
    "VALUES ('k2', 'k1', zeroblob(16), zeroblob(32), 1, " +
        std::string(T) + ")",
    "INSERT INTO edge_replay_horizon (receiver_key_id, sender_key_id, life_id, low_unix_ns, high_unix_ns) "
    "VALUES ('k2', 'k1', 'l1', 1, 1)",
    "INSERT INTO edge_replay_taken (receiver_key_id, sender_key_id, life_id, sent_at_unix_ns, nonce) "
    "VALUES ('k2', 'k1', 'l1', 1, zeroblob(16))",
    contribution("c-1", "proposal"),
    "INSERT INTO morvanode_votes (vote_id, contribution_id, voter_id, domain, language, payload, cast_at, " +
        std::string(AUDIT_COLS) + ") VALUES ('v1', 'c-1', 'voter', 'd', 'en', '{}', " + T + ", " +
        AUDIT_VALS + ")",
    "INSERT INTO morvanode_credits_ledger (contributor_id, domain, language, subject, "
    "last_update_contribution) "
    "VALUES ('a', 'd', 'en', 's', 'c-1')",
    "INSERT INTO morvanode_expertise_ledger (contributor_id, domain, language, expertise) VALUES ('a', 'd', "
    "'en', 1)",
    "INSERT INTO morvanode_moderation_events (moderation_id, target_contributor, accuser_id, payload, "
    "filed_at, " +
        std::string(AUDIT_COLS) + ") VALUES ('mo1', 'a', 'b', '{}', " + T + ", " + AUDIT_VALS + ")",
    "INSERT INTO morvanode_slashing_attestations (slashing_id, moderation_id, adjudicator_id, payload, "
    "attested_at, " +
        std::string(AUDIT_COLS) + ") VALUES ('sl1', 'mo1', 'j', '{}', " + T + ", " + AUDIT_VALS + ")",
    "INSERT INTO morvanode_reconsideration_requests (request_id, slashing_id, requester_id, payload, "
    "requested_at, " +
        std::string(AUDIT_COLS) + ") VALUES ('rq1', 'sl1', 'a', '{}', " + T + ", " + AUDIT_VALS + ")",
    "INSERT INTO morvanode_reconsideration_attestations (reconsideration_id, request_id, adjudicator_id, "
    "payload, "
    "attested_at, " +
        std::string(AUDIT_COLS) + ") VALUES ('ra1', 'rq1', 'j', '{}', " + T + ", " + AUDIT_VALS + ")",
    "INSERT INTO morvanode_promotion_attestations (attestation_id, target_kind, target_ids, attested_by, "
    "aggregate_evidence, attested_at, " +
        std::string(AUDIT_COLS) + ") VALUES ('pa1', 'vote', '[\"v1\"]', 'b', '{}', " + T + ", " + AUDIT_VALS +
        ")",
    contribution("ann-1", "federation_announcement", ", announcement_priority, announcement_authority_class",
                 ", 'accord_carrier', 'humanity_accord'"),
    "INSERT INTO morvanode_federation_delivery_attestations (announcement_id, announcement_canonical_hash, "
    "peer_key_id, peer_pubkey_ed25519_base64, received_at, transport_id, signature_classical, "
    "persist_row_hash) "
    "VALUES ('ann-1', zeroblob(32), 'k2', 'pk', " +
        std::string(T) + ", 'mesh', zeroblob(64), 'h')",
    contribution("td-1", "takedown_notice", ", media_content_sha256, takedown_legal_basis",
                 ", '" + std::string(64, 'a') + "', 'court_order'"),
    "INSERT INTO morvanode_scheduled_takedown_actions (notice_contribution_id, scheduled_eviction_at, "
    "status) "
    "VALUES ('td-1', " +
        std::string(T) + ", 'pending')",
    "INSERT INTO morvanode_consent_sla_watch (target_contribution_id, subject_key_id, revocation_at, "
    "deadline_at, "
    "status) VALUES ('c-1', 'k2', " +
        std::string(T) + ", " + T + ", 'pending')",
    "INSERT INTO morvanode_revocation_promotion_watch (revocation_contribution_id, admitted_at, "
    "promotion_deadline_at, status) VALUES ('c-1', " +
        std::string(T) + ", " + T + ", 'pending')",
    "INSERT INTO goals (goal_id, declared_by_key_id, declared_at, goal_text, goal_text_canonical, "
    "scope_kind, "
    "meta_dimension, meta_rationale, persist_row_hash) VALUES ('go1', 'k1', " +
        std::string(T) + ", 'g', 'g', 'federation', 'wonder', 'why', 'h')",
    "INSERT INTO federation_peer_metadata (key_id, policy_blob, persist_row_hash) VALUES ('k2', "
    "'{\"cohort_scope\": \"x\"}', 'h')",
    "INSERT INTO blackhole_rules (identity_hash, persist_row_hash) VALUES (zeroblob(20), 'h')",
    "INSERT INTO shared_instance_leases (instance_name, owner_pid, owner_hostname, acquired_at, "
    "last_heartbeat_at) "
    "VALUES ('mesh', 42, 'host', " +
        std::string(T) + ", " + T + ")",
    "INSERT INTO hard_case_events (event_id, kind, emitted_at) VALUES ('hc1', 'witness_equivocation', " +
        std::string(T) + ")",
    "INSERT INTO retention_policies (table_name, min_keep_secs, interval_secs, updated_at) VALUES "
    "('trace_events', 60, 60, " +
        std::string(T) + ")",
    "INSERT INTO transport_destinations (occurrence_key_id, transport_kind, destination, asserted_at) VALUES "
    "('k2', 'mesh', 'abcd', " +
        std::string(T) + ")",
    "INSERT INTO wholeness_witness_corpus (peer_id, epoch_id, observed_at_unix_ms, claim_namespaces, "
    "merkle_root, "
    "leaf_count, witness_version, signature, signature_ml_dsa_65, pqc_key_id, admitted_at) VALUES ('p', 1, "
    "1, '[]', "
    "'r', 0, 1, 's', 's', 'k', " +
        std::string(T) + ")",
    "INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, size_bytes, last_accessed_at) VALUES "
    "(zeroblob(32), 'chunk_dag', X'7B7D', 2, " +
        std::string(T) + ")",
    "INSERT INTO federation_blobs_kept_for (sha256, owner_key_id) VALUES (zeroblob(32), 'k')",
    "INSERT INTO federation_stream_chunks (stream_id, seq, chunk_sha, size_bytes) VALUES ('st', 0, "
    "zeroblob(32), 1)",
    "INSERT INTO federation_stream_sth (stream_id, tree_size, root_hash, signed_at, producer_key_id, "
    "signature_blob) "
    "VALUES ('st', 1, zeroblob(32), " +
        std::string(T) + ", 'k1', X'00')",
    "INSERT INTO federation_stream_producers (stream_id, producer_key_id, bound_at) VALUES ('st', 'k1', " +
        std::string(T) + ")",
    "INSERT INTO local_identity_bindings (node_public_key_b64, key_id, public_key_b64, bound_at) VALUES "
    "('node', 'local', 'pk', " +
        std::string(T) + ")",
    "INSERT INTO federation_stream_delivery_receipts (stream_id, subscriber_key_id, k, chunk_root, "
    "signature_blob, "
    "received_at) VALUES ('st', 'k2', 0, zeroblob(32), X'00', " +
        std::string(T) + ")",
    "INSERT INTO federation_scope_blobs (record_id, symbol_index, nonce, ciphertext, tag, group_dek_epoch, "
    "admitted_at, last_accessed_at) VALUES (zeroblob(32), 0, zeroblob(24), X'00', zeroblob(16), 0, " +
        std::string(T) + ", " + T + ")",
    "INSERT INTO federation_blob_key_grants (at_rest_sha256, recipient_key_id, wrap_algorithm, wrapped_dek, "
    "cohort_scope) VALUES (zeroblob(32), '__persist_self__', 'aes256_gcm_content_master', 'w', 'any text')",
    "INSERT INTO federation_content_master (id, key_kind, master_key_b64, descriptor) VALUES (0, 'software', "
    "'w', "
    "'software content-at-rest master (no hardware seed wired)')",
    "INSERT INTO federation_content_kem_identity (id, key_kind, content_x25519_pubkey_b64, "
    "content_ml_kem_768_pubkey_b64, content_x25519_privkey_sealed_b64, "
    "content_ml_kem_768_privkey_sealed_b64) "
    "VALUES (0, 'software', 'a', 'b', 'c', 'd')",
    "INSERT INTO federation_community_dek_epoch (community_key_id) VALUES ('c1')",
    "INSERT INTO federation_community_dek (community_key_id, epoch, wrap_algorithm, wrapped_dek) VALUES "
    "('c1', 0, 'aes256_gcm_content_master', 'w')",
    "INSERT INTO federation_community_dek_member_grants (community_key_id, epoch, member_key_id, "
    "wrap_algorithm, "
    "wrapped_dek) VALUES ('c1', 0, 'k2', 'x25519_mlkem768_aes256_gcm_hkdf_sha256', 'w')",
    "INSERT INTO federation_community_blob_epoch (at_rest_sha256, community_key_id, epoch) VALUES "
    "(zeroblob(32), 'c1', 0)",
    "INSERT INTO content_manifest (content_id, corpus_kind, manifest_version, n_source, k_repair, "
    "symbol_size, "
    "original_content_length, min_viable_symbols, symbol_hashes, envelope, signature, signature_ml_dsa_65, "
    "pqc_key_id, admitted_at) VALUES ('cid', 'trace', 1, 1, 1, 8, 8, 1, '[]', '{}', 's', 's', 'k', " +
        std::string(T) + ")",
    "INSERT INTO content_symbols (content_id, corpus_kind, symbol_id, retention_priority, symbol_bytes) "
    "VALUES "
    "('cid', 'trace', 0, 3, X'00')",
    "INSERT INTO content_aggregation (aggregate_content_id, source_corpus_kind, aggregation_level, fan_in, "
    "member_commitment, aggregation_meta, aggregated_at_unix_ms) VALUES ('agg', 'trace', 1, 2, 'm', X'00', "
    "1)",
    "INSERT INTO morvalens_tasks (task_id, channel_id, description, status, created_at, updated_at) VALUES "
    "('task1', 'ch', 'd', 'active', " +
        std::string(T) + ", " + T + ")",
    "INSERT INTO morvalens_thoughts (thought_id, source_task_id, status, created_at, updated_at, content) "
    "VALUES "
    "('th1', 'task1', 'pending', " +
        std::string(T) + ", " + T + ", 'c')",
    "INSERT INTO morvalens_scheduled_tasks (id, name, goal_description, status, trigger_prompt, "
    "origin_thought_id, "
    "created_at) VALUES ('st1', 'n', 'g', 'PENDING', 'p', 'th1', " +
        std::string(T) + ")",
    "INSERT INTO morvalens_deferral_reports (message_id, task_id, thought_id) VALUES ('dr1', 'task1', 'th1')",
    "INSERT INTO morvalens_feedback_mappings (feedback_id, target_thought_id) VALUES ('fb1', 'th1')",
    "INSERT INTO morvalens_service_correlations (correlation_id, service_type, handler_name, action_type) "
    "VALUES "
    "('sc1', 's', 'h', 'a')",
    "INSERT INTO morvalens_tickets (ticket_id, sop, ticket_type, status, email, submitted_at, last_updated) "
    "VALUES "
    "('tk1', 'sop', 't', 'pending', 'e@x', " +
        std::string(T) + ", " + T + ")",
    "INSERT INTO morvalens_maintenance_locks (lock_key) VALUES ('lk')",
    "INSERT INTO morvalens_creation_ceremonies (ceremony_id, timestamp, creator_agent_id, creator_human_id, "
    "wise_authority_id, new_agent_id, new_agent_name, new_agent_purpose, creation_justification, "
    "ethical_considerations, ceremony_status) VALUES ('cc1', " +
        std::string(T) + ", 'a', 'h', 'w', 'n', 'nm', 'p', 'j', 'e', 'pending')",
    "INSERT INTO morvalens_continuity_awareness (id, agent_id, shutdown_timestamp, is_terminal, "
    "shutdown_reason, "
    "initiated_by, final_thoughts, preservation_node_id) VALUES ('ca1', 'a', " +
        std::string(T) + ", 0, 'r', 'i', 'f', 'agent:x')",
    "INSERT INTO morvalens_wa_cert (wa_id, name, role, pubkey, jwt_kid, scopes, created, active) VALUES "
    "('wa1', 'n', 'root', 'pk', 'kid1', '[]', " +
        std::string(T) + ", 2)",
    "INSERT INTO morvalens_revoked_service_tokens (token_hash, revoked_at, revoked_by, reason) VALUES "
    "('th', " +
        std::string(T) + ", 'me', 'r')",
    "INSERT INTO morvalens_identity_sequences (identity, stream, updated_at) VALUES ('id', 's', " +
        std::string(T) + ")",
    "INSERT INTO morvalens_occurrence_registry (occurrence_id, identity, registered_at, last_heartbeat, "
    "expires_at) "
    "VALUES ('oc', 'id', " +
        std::string(T) + ", " + T + ", " + T + ")",
    "INSERT INTO trace_erasures_pending (agent_id_hash, every_key, signing_key_id, erased_at) VALUES ('a', "
    "1, "
    "'', " +
        std::string(T) + ")",
};

// Ties the row list to the schema in both directions: the inserts show that the tables accept a
// plain valid row, and the walk over sqlite_master finds a table that has none. The second half
// reads back defaults that the inserts left to the schema.
TEST_F(SqliteSchema, EveryTableTakesARowAndGivesItBack) {
  // The order of the list matters: a row comes after the rows it references, for example the vote
  // 'v1' after the contribution 'c-1' it is cast on.
  for (const std::string& sql : ROWS) ok(sql);
  // Every user table of the final schema has a row now (the watermark row is seeded).
  auto tables = db_->prepare(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' AND name <> "
      "'morva_schema_history' ORDER BY name");
  // The loop below dereferences this statement, so a failed prepare has to end the test here. The
  // query skips SQLite's internal tables and the migration history.
  ASSERT_TRUE(tables);
  int count = 0;
  while (*tables->step()) {
    // The name is copied into a string before text() runs, because the text of a column belongs to
    // the statement and is valid only until that statement moves on. Running the count on the same
    // connection while this walk is open is allowed in SQLite.
    std::string table(tables->column_text(0));
    ++count;
    // Compares text with text: an empty table counts as "0". Printing the table name points
    // straight at the insert that ROWS lacks.
    EXPECT_NE(text("SELECT count(*) FROM " + table), "0") << table;
  }
  // Pins the number of tables, so a table that disappears is noticed, which the loop alone could
  // not do. A migration that adds a table has to raise this number and add an insert to ROWS. The
  // count includes trace_events_factor_rollup_meta, whose row comes from the migrations and not
  // from ROWS.
  EXPECT_EQ(count, 103);

  // Defaults, read back.
  EXPECT_EQ(text("SELECT verification_source || '/' || cohort_scope FROM trace_events"),
            "persist/federation");
  // Three defaults in one string: '[]' for the subject ids, then 'federation' for the tier and
  // again for the cohort scope. The same tier default is why an attestation built without a tier
  // falls under the rule that federation rows must be signed.
  EXPECT_EQ(text("SELECT subject_key_ids || tier || cohort_scope FROM federation_attestations"),
            "[]federationfederation");
  EXPECT_EQ(text("SELECT observed_region FROM federation_revocations"), "us");
  // The insertion time differs from run to run, so the comparison stops after the nine letters of
  // "untrusted". Joining it still has a use: were inserted_at NULL, the whole expression would be
  // NULL and the check would fail.
  EXPECT_EQ(text("SELECT trust || inserted_at FROM federation_peer_metadata").substr(0, 9), "untrusted");
  // The integer 5 and the text '__shared__' run together, since || turns numbers into text. The
  // ticket row in ROWS sets neither column.
  EXPECT_EQ(text("SELECT priority || agent_occurrence_id FROM morvalens_tickets"), "5__shared__");
  EXPECT_EQ(text("SELECT detail FROM hard_case_events"), "{}");
  EXPECT_EQ(text("SELECT time_column FROM retention_policies"), "ts");
  EXPECT_EQ(text("SELECT steward_signatures || threshold FROM federation_partner_records"), "[]0");
  EXPECT_EQ(text("SELECT witness_signatures FROM merkle_sth_log"), "[]");
  EXPECT_EQ(text("SELECT members || version FROM federation_families"), "[]1");
  EXPECT_EQ(text("SELECT consolidation_level FROM morvagraph_nodes"), "basic");
  // Rollup rows and the watermark are separate: ROWS put a bucket in the rollup table, yet the
  // seeded row with id 1 still has no refresh time. quote() renders that NULL as the text NULL.
  EXPECT_EQ(text("SELECT quote(last_refreshed_ts) FROM trace_events_factor_rollup_meta WHERE id = 1"),
            "NULL");
  // Time defaults are RFC 3339 UTC with milliseconds and Z, like the writers' texts.
  for (const char* column :
       {"trusted_at FROM federation_keys", "created_at FROM accord_public_keys",
        "enqueued_at FROM edge_outbound_queue", "created_at FROM morvalens_service_correlations",
        "granted_at FROM federation_trust_grants", "created_at FROM morvalens_deferral_reports"}) {
    // The list entries already hold "column FROM table", so the prefix and the LIMIT complete the
    // query. LIMIT 1 is enough because the inserts in ROWS leave these columns out and so rely on
    // the default.
    std::string value = text(std::string("SELECT ") + column + " LIMIT 1");
    // The length follows from the form: 10 for the date, 1 for the T, 8 for the time, 4 for the
    // point and milliseconds, 1 for the Z, together 24. A default of CURRENT_TIMESTAMP would give
    // 19 characters and a space in place of the T.
    EXPECT_EQ(value.size(), 24u) << column << ": " << value;
    // GLOB must match the whole value and treats the point literally, so a digit in its place
    // would fail. One fixed form matters because times are stored as text: values of equal width
    // in UTC sort as strings in time order, and a mixture of forms would not.
    EXPECT_EQ(text("SELECT '" + value +
                   "' GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:"
                   "[0-9][0-9].[0-9][0-9][0-9]Z'"),
              "1")
        << column << ": " << value;
  }
}

// One forbidden statement and the error it must cause. The cases run one after another against the
// same rows, and the changes of a refused case are undone before the next.
struct Refusal {
  const char* what;
  // May hold several statements, where the earlier ones set up the state that the last one
  // violates. It carries no final semicolon, because the probe adds one.
  std::string sql;
  // Trigger texts are given in full or in a long part, since callers may see them. For a plain
  // CHECK the general prefix is enough, and a named constraint is identified by its name, as with
  // calibration_bundles_is_current_bool.
  std::string message;  // a substring of SQLite's message
};

// The rows have to be there first. Many cases are updates without a WHERE clause, and an update
// that touches no row violates nothing: setting a ticket priority of 11 is refused only because
// 'tk1' exists to be changed.
TEST_F(SqliteSchema, RefusesWhatEachTableFamilyForbids) {
  for (const std::string& sql : ROWS) ok(sql);
  // Expected from an insert and from an update alike, so the rule has to hold on both paths and in
  // the same words.
  const std::string scope_msg =
      "trace_events.cohort_scope must be one of "
      "self/family/community/affiliations/species/biosphere/federation";
  // The case for this message takes the ordinary attestation and swaps 'sig' for an empty text. It
  // names no tier, so the default 'federation' applies and the row is refused. The swap pattern
  // includes the 'k1' that follows, which ties it to the signature's place in the value list.
  const std::string tier_msg =
      "federation_attestations: tier=federation requires a non-empty scrub_signature_classical (federation ⟹ "
      "signed; "
      "VUQ §10.1.5 AV-60). A deferred-signature row must be tier=local.";
  // Reached in two ways: by inserting an accord_holder with the default NULL evidence, and by
  // turning the stored key k2, which also has none, into one. Checking inserts alone would leave
  // the second way open.
  const std::string ah_msg =
      "federation_keys_accord_holder_requires_attestation: identity_type=accord_holder rows MUST carry "
      "attestation_evidence (v2.5.0 / MORVAPersist#102 Ask 8)";
  // Two different mistakes give this text. 'humanity_accord' goes with 'accord_carrier' in the
  // accepted row 'ann-1' but is refused with 'urgent', and a priority on a 'proposal' is refused
  // although the value itself is an ordinary one.
  const std::string ann_msg =
      "morvanode_contributions: announcement_priority/authority_class constitutional asymmetry violation "
      "(FSD §4.5)";
  // The case for this message does give a recipient, so the refusal comes from the addressing
  // part: it names a content digest and also a stream id with its epoch, where exactly one of the
  // two modes is allowed.
  const std::string kg_msg =
      "morvanode_contributions: key_grant subject_kind requires key_grant_recipient_key_id + exactly one "
      "addressing "
      "mode";
  // 64 lower-case characters, a form the digest column accepts. That way the takedown and key
  // grant cases fail on the rule they are about and not on the digest check, which has its own
  // case: 63 times 'a' and one 'A'.
  const std::string sha = std::string(64, 'b');
  // Most cases change one value of a row that ROWS made valid, so a refusal can be put down to
  // that value. Limits are probed right past the edge: 8 * 1024 * 1024 = 8388608 bytes is the
  // largest queue body, so 8388609 is tried; cell resolution is tried at 16 and ticket priority at
  // 11. The signature case uses 3293 bytes where the column demands 3309. Deletes of referenced
  // rows are included because a foreign key also guards the parent's side.
  const std::vector<Refusal> refusals = {
      {"trace scope outside the set",
       "INSERT INTO trace_events (trace_id, thought_id, event_type, ts, trace_level, payload, cohort_scope) "
       "VALUES "
       "('t', 'x', 'E', 'now', 'generic', '{}', 'public')",
       scope_msg},
      {"trace scope updated outside the set", "UPDATE trace_events SET cohort_scope = 'public'", scope_msg},
      {"verification source relay", "UPDATE trace_events SET verification_source = 'relay'",
       "CHECK constraint failed"},
      {"duplicate event",
       "INSERT INTO trace_events (trace_id, thought_id, event_type, ts, agent_id_hash, trace_level, "
       "payload) VALUES ('t', 'th', 'DMA_RESULTS', '2024-01-01T00:00:00.000Z', 'ag', 'g', '{}')",
       "UNIQUE constraint failed"},
      {"second watermark row", "INSERT INTO trace_events_factor_rollup_meta (id) VALUES (2)",
       "CHECK constraint failed"},
      {"key that is not hybrid", "UPDATE federation_keys SET algorithm = 'ed25519' WHERE key_id = 'k2'",
       "CHECK constraint failed"},
      {"accord holder without evidence", key_insert("k9", "k1", "accord_holder"), ah_msg},
      {"update to accord holder without evidence",
       "UPDATE federation_keys SET identity_type = 'accord_holder' WHERE key_id = 'k2'", ah_msg},
      {"key signed by an absent key", key_insert("k8", "nobody"), "FOREIGN KEY constraint failed"},
      {"federation attestation unsigned", replace_once(attestation_insert("a2"), "'sig', 'k1'", "'', 'k1'"),
       tier_msg},
      {"subject key ids not an array", attestation_insert("a3", ", subject_key_ids", ", '{}'"),
       "CHECK constraint failed"},
      {"withdraws rule 5", attestation_insert("a4", ", withdraws_admission_rule", ", 5"),
       "CHECK constraint failed"},
      {"attestation scope global", attestation_insert("a5", ", cohort_scope", ", 'global'"),
       "CHECK constraint failed"},
      {"quorum weight 4", "UPDATE federation_revocation_quorum_state SET quorum_weight = 4",
       "CHECK constraint failed"},
      {"delete a key that rows name", "DELETE FROM federation_keys WHERE key_id = 'k2'",
       "FOREIGN KEY constraint failed"},
      {"detection with a draft-size signature",
       "UPDATE morvalens_derived_detection_events SET ml_dsa_65_sig = zeroblob(3293)",
       "detection_events_ml_dsa_65_sig_correct_length"},
      {"second current bundle",
       "INSERT INTO morvalens_derived_calibration_bundles SELECT 2, projection_version, calibrated_at, "
       "calibration_corpus_sha256, calibration_corpus_n, sample_size_gate, manifold_threshold_global, "
       "projection_metadata, cohort_centroids, 1, canonical_bytes, ed25519_sig, ml_dsa_65_sig, "
       "signing_key_id, "
       "inserted_at FROM morvalens_derived_calibration_bundles",
       "UNIQUE constraint failed"},
      {"is_current 2", "UPDATE morvalens_derived_calibration_bundles SET is_current = 2",
       "calibration_bundles_is_current_bool"},
      {"second active master key",
       "INSERT INTO morvalens_secrets_master_key_meta (key_ref, key_kind, activated_at) VALUES ('mk2', "
       "'software', 'x')",
       "UNIQUE constraint failed"},
      {"sensitivity secret", "UPDATE morvalens_secrets_secrets SET sensitivity_level = 'secret'",
       "CHECK constraint failed"},
      {"audit sequence 0", "UPDATE morvalens_audit_log SET sequence_number = 0", "CHECK constraint failed"},
      {"archive with equal bounds", "UPDATE morvalens_audit_archives SET to_ts = from_ts",
       "CHECK constraint failed"},
      {"graph scope in lower case", "UPDATE morvagraph_nodes SET scope = 'local'", "CHECK constraint failed"},
      {"lock of an empty period", "UPDATE morvagraph_consolidation_locks SET period_end = period_start",
       "CHECK constraint failed"},
      {"self-granted trust", "UPDATE federation_trust_grants SET granter_key = grantee_key",
       "CHECK constraint failed"},
      {"revoked grant without revoker", "UPDATE federation_trust_grants SET revoked_at = 'x'",
       "CHECK constraint failed"},
      {"leaf hash of 33 bytes", "UPDATE merkle_leaves SET leaf_hash = zeroblob(33)",
       "CHECK constraint failed"},
      {"device class tablet", "UPDATE federation_identity_occurrences SET device_class = 'tablet'",
       "CHECK constraint failed"},
      {"family roster that is an object", "UPDATE federation_families SET members = '{}'",
       "CHECK constraint failed"},
      {"community protocol Majority", "UPDATE federation_communities SET consensus_protocol = 'Majority'",
       "CHECK constraint failed"},
      {"community protocol weighted:", "UPDATE federation_communities SET consensus_protocol = 'weighted:'",
       "CHECK constraint failed"},
      {"location resolution 16", "UPDATE federation_location_proofs SET cell_resolution = 16",
       "CHECK constraint failed"},
      {"group version of self", "UPDATE federation_group_versions SET cohort = 'self'",
       "CHECK constraint failed"},
      {"removal naming an absent group key",
       "INSERT INTO federation_community_membership_revocations (community_key_id, removed_identity_key_id, "
       "removed_at, effective_at, persist_row_hash) VALUES ('c1', 'k2', 'x', 'y', 'h')",
       "FOREIGN KEY constraint failed"},
      {"same removal twice",
       "INSERT INTO federation_family_membership_revocations (family_key_id, removed_identity_key_id, "
       "removed_at, "
       "effective_at, persist_row_hash) VALUES ('k1', 'k2', 'x', '2024-01-01T00:00:00.000Z', 'h')",
       "UNIQUE constraint failed"},
      {"proposal action recover", "UPDATE accord_proposal SET action = 'recover'", "CHECK constraint failed"},
      {"authorized 2", "UPDATE accord_decision SET authorized = 2", "CHECK constraint failed"},
      {"participation json invalid", "UPDATE accord_participation SET participation_json = 'nope'",
       "CHECK constraint failed"},
      {"delete a proposal with participations", "DELETE FROM accord_proposal",
       "FOREIGN KEY constraint failed"},
      {"queue body of 8 MiB + 1", "UPDATE edge_outbound_queue SET body_size_bytes = 8388609",
       "CHECK constraint failed"},
      {"queue ack without timeout", "UPDATE edge_outbound_queue SET ack_timeout_seconds = NULL",
       "CHECK constraint failed"},
      {"queue delivered without time", "UPDATE edge_outbound_queue SET status = 'delivered'",
       "CHECK constraint failed"},
      {"humanity accord carrying an urgent announcement",
       contribution("ann-2", "federation_announcement",
                    ", announcement_priority, announcement_authority_class", ", 'urgent', 'humanity_accord'"),
       ann_msg},
      {"announcement columns on a proposal",
       contribution("ann-3", "proposal", ", announcement_priority", ", 'advisory'"), ann_msg},
      {"takedown without legal basis",
       contribution("td-2", "takedown_notice", ", media_content_sha256", ", '" + sha + "'"),
       "takedown_notice subject_kind requires media_content_sha256 + takedown_legal_basis"},
      {"upper-case digest",
       contribution("x-1", "proposal", ", media_content_sha256", ", '" + std::string(63, 'a') + "A'"),
       "CHECK constraint failed"},
      {"key grant with both addressing modes",
       contribution("kg-1", "key_grant",
                    ", key_grant_recipient_key_id, media_content_sha256, key_grant_stream_id, "
                    "key_grant_stream_epoch",
                    ", 'k2', '" + sha + "', 's', 1"),
       kg_msg},
      {"consent record without stance",
       contribution("cr-1", "consent_record", ", consent_record_subject_key_id", ", 'k2'"),
       "consent_record subject_kind requires consent_record_subject_key_id + consent_record_stance"},
      {"consent columns elsewhere",
       "UPDATE morvanode_contributions SET consent_record_stance = 'granted' "
       "WHERE contribution_id = 'c-1'",
       "consent_record columns must be NULL when subject_kind <> consent_record"},
      {"expertise 1.5", "UPDATE morvanode_expertise_ledger SET expertise = 1.5", "CHECK constraint failed"},
      {"vote on an unknown contribution", "UPDATE morvanode_votes SET contribution_id = 'nope'",
       "FOREIGN KEY constraint failed"},
      {"promotion of requests",
       "UPDATE morvanode_promotion_attestations SET target_kind = 'reconsideration_request'",
       "CHECK constraint failed"},
      {"delete an announcement with deliveries",
       "DELETE FROM morvanode_contributions WHERE contribution_id = 'ann-1'",
       "FOREIGN KEY constraint failed"},
      {"consent watch overdue", "UPDATE morvanode_consent_sla_watch SET status = 'overdue'",
       "CHECK constraint failed"},
      {"promotion watch breached", "UPDATE morvanode_revocation_promotion_watch SET status = 'breached'",
       "CHECK constraint failed"},
      {"cohort goal without cohort", "UPDATE goals SET scope_kind = 'cohort'",
       "goals_scope_cohort_discriminant"},
      {"delete a key that goals and other rows name", "DELETE FROM federation_keys WHERE key_id = 'k1'",
       "FOREIGN KEY constraint failed"},
      {"peer trust outside the set", "UPDATE federation_peer_metadata SET trust = 'friend'",
       "CHECK constraint failed"},
      {"inline blob with a reference",
       "UPDATE federation_blobs SET storage_kind = 'inline', external_ref = 'x'", "CHECK constraint failed"},
      {"negative symbol index", "UPDATE federation_scope_blobs SET symbol_index = -1",
       "CHECK constraint failed"},
      {"member grant with the master wrap",
       "UPDATE federation_community_dek_member_grants SET wrap_algorithm = 'aes256_gcm_content_master'",
       "CHECK constraint failed"},
      {"second content master",
       "INSERT INTO federation_content_master (id, key_kind, descriptor) VALUES (1, 'software', 'd')",
       "CHECK constraint failed"},
      {"manifest without admission time",
       "INSERT INTO content_manifest (content_id, corpus_kind, manifest_version, n_source, k_repair, "
       "symbol_size, "
       "original_content_length, min_viable_symbols, symbol_hashes, envelope, signature, "
       "signature_ml_dsa_65, "
       "pqc_key_id) VALUES ('c', 'k', 1, 1, 1, 1, 1, 1, '[]', '{}', 's', 's', 'k')",
       "NOT NULL constraint failed"},
      {"delete a task with a child",
       "INSERT INTO morvalens_tasks (task_id, channel_id, description, status, "
       "created_at, updated_at, parent_task_id) VALUES ('task2', 'c', 'd', 'pending', "
       "'x', 'y', 'task1'); DELETE FROM morvalens_tasks WHERE task_id = 'task1'",
       "FOREIGN KEY constraint failed"},
      {"duplicate correlation id",
       "UPDATE morvalens_tasks SET context_json = '{\"correlation_id\": \"c\"}'; INSERT INTO morvalens_tasks "
       "(task_id, channel_id, description, status, created_at, updated_at, context_json) VALUES ('task3', "
       "'c', 'd', "
       "'pending', 'x', 'y', '{\"correlation_id\": \"c\"}')",
       "UNIQUE constraint failed"},
      {"scheduled status in lower case", "UPDATE morvalens_scheduled_tasks SET status = 'pending'",
       "CHECK constraint failed"},
      {"thought status active", "UPDATE morvalens_thoughts SET status = 'active'", "CHECK constraint failed"},
      {"feedback on a missing thought", "UPDATE morvalens_feedback_mappings SET target_thought_id = 'nope'",
       "FOREIGN KEY constraint failed"},
      {"ticket priority 11", "UPDATE morvalens_tickets SET priority = 11", "CHECK constraint failed"},
      {"ticket automated 2", "UPDATE morvalens_tickets SET automated = 2", "CHECK constraint failed"},
      {"lock timeout 0", "UPDATE morvalens_maintenance_locks SET lock_timeout_seconds = 0",
       "CHECK constraint failed"},
      {"continuity scope in lower case",
       "UPDATE morvalens_continuity_awareness SET preservation_scope = 'identity'",
       "CHECK constraint failed"},
      {"certificate with a missing parent", "UPDATE morvalens_wa_cert SET parent_wa_id = 'nope'",
       "FOREIGN KEY constraint failed"},
      {"sequence without time",
       "INSERT INTO morvalens_identity_sequences (identity, stream) VALUES ('a', 'b')",
       "NOT NULL constraint failed"},
  };
  // A wrong outcome is recorded and the loop goes on, so one run reports the state of all the
  // cases.
  for (const Refusal& r : refusals) {
    // The savepoint makes a case of several statements one unit. With no transaction open,
    // releasing it acts as the commit, so a foreign key checked only at commit would be caught
    // inside the probe as well. On a refusal the script ends before RELEASE and the savepoint
    // stays open for the cleanup below. ROLLBACK TO undoes the work but keeps the savepoint on the
    // stack, hence the second RELEASE. Without this the duplicate correlation case, for one, would
    // leave its changed context_json behind for the cases after it.
    auto result = exec("SAVEPOINT probe; " + r.sql + "; RELEASE probe;");
    if (result) {
      // When the statement was accepted, RELEASE has run too: the change is kept and no savepoint
      // is left to roll back to, so the cleanup is skipped. Later cases then see the altered row,
      // and their failures may be a consequence of this one.
      ADD_FAILURE() << r.what << " was accepted";
      continue;
    }
    (void)exec("ROLLBACK TO probe; RELEASE probe;");
    // Asking for any error would not do: a misspelt column would also be refused. The text shows
    // that the intended rule was the one that answered.
    EXPECT_NE(result.error().message.find(r.message), std::string::npos)
        << r.what << ": " << result.error().message;
  }
}

}  // namespace schema_sqlite_cases
}  // namespace
}  // namespace morva::persist::store

namespace morva::persist::store {
namespace {
namespace schema_sqlite_cases {

// Databases that already hold rows reach the latest version with those rows intact.
class SqliteUpgrade : public SqliteSchema {
 protected:
  // Does not call the base SetUp, which would migrate to the latest version at once. The database
  // starts without tables, and a test picks the version at which it writes its old rows.
  void SetUp() override { db_.emplace(open_sqlite(dir_.file("upgrade.db"))); }
  // Can be called again with a higher number: the runner continues from what is already applied,
  // so a test climbs 34, 40, 60 and then to the end, adding rows at the versions in between. As in
  // ok, a failure ends this helper and not the test.
  void migrate_to(int version) {
    auto r = testing::runner_up_to(sqlite_migrations_runner(), version).run(*db_);
    ASSERT_TRUE(r) << r.error().message;
  }
  // Uses the same full runner as the base fixture, so an upgraded database and a new one go
  // through the same list of migrations.
  void migrate_all() {
    auto r = sqlite_migrations_runner().run(*db_);
    ASSERT_TRUE(r) << r.error().message;
  }
};

// Covers a row stored before the column came and one stored after. SQLite does not add a column
// with a computed default to a table that holds rows, so the two need not get their time in the
// same way, and one passing says little about the other.
TEST_F(SqliteUpgrade, KeysStoredBeforeTheTrustColumnsGetATrustTime) {
  migrate_to(19);
  // Written out in place of key_insert, which names attestation_evidence: a statement for version
  // 19 may use only the columns that version has. The key signs itself, which satisfies the
  // foreign key in a table with no other row.
  ok("INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
     "valid_from, "
     "registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
     "scrub_timestamp, "
     "persist_row_hash) VALUES ('old', 'pk', 'hybrid', 'agent', 'r', 'x', '{}', zeroblob(32), 's', 'old', "
     "'x', 'h')");
  migrate_all();
  // A length of 24 shows a full timestamp. Had the upgrade left the column NULL, length() would be
  // NULL too and text() would give "NULL".
  EXPECT_EQ(text("SELECT length(trusted_at) FROM federation_keys WHERE key_id = 'old'"), "24");
  ok(key_insert("new", "new"));
  EXPECT_EQ(text("SELECT length(trusted_at) FROM federation_keys WHERE key_id = 'new'"), "24");
  // A time that is set explicitly has to stay: the next line expects the exact text back, so
  // whatever fills in a missing time must not overwrite a given one.
  ok("UPDATE federation_keys SET trusted_at = '2030-01-01T00:00:00.000Z' WHERE key_id = 'new'");
  EXPECT_EQ(text("SELECT trusted_at FROM federation_keys WHERE key_id = 'new'"), "2030-01-01T00:00:00.000Z");
}

// SQLite cannot alter most constraints in place, so changing them means building a new table,
// copying the rows and dropping the old one. That can lose columns, indexes or the references held
// by other tables, and the test looks for each of these. Rows are added in stages, because a table
// can be filled only at a version where it exists and before the step that rebuilds it.
TEST_F(SqliteUpgrade, TableRebuildsKeepEveryRowAndTheReferencesToThem) {
  migrate_to(34);
  const std::string t = T;
  ok("INSERT INTO morvalens_tasks (task_id, channel_id, description, status, created_at, updated_at) VALUES "
     "('task1', 'ch', 'd', 'active', " +
     t + ", " + t + ")");
  // A thought without a parent. The next one names it as its parent, so the rebuild has to carry
  // over a reference from the table to itself as well as those from outside.
  ok("INSERT INTO morvalens_thoughts (thought_id, source_task_id, status, created_at, updated_at, content) "
     "VALUES "
     "('th1', 'task1', 'pending', " +
     t + ", " + t + ", 'root')");
  ok("INSERT INTO morvalens_thoughts (thought_id, source_task_id, status, created_at, updated_at, content, "
     "parent_thought_id) VALUES ('th2', 'task1', 'pending', " +
     t + ", " + t + ", 'child', 'th1')");
  // Here and in the two inserts that follow, other tables refer to the thoughts: the scheduled
  // task and the feedback to 'th1', the deferral report to 'th2'. They show whether such
  // references survive when the table they point to is replaced.
  ok("INSERT INTO morvalens_scheduled_tasks (id, name, goal_description, status, trigger_prompt, "
     "origin_thought_id, "
     "created_at) VALUES ('st1', 'n', 'g', 'PENDING', 'p', 'th1', " +
     t + ")");
  ok("INSERT INTO morvalens_deferral_reports (message_id, task_id, thought_id) VALUES ('dr1', 'task1', "
     "'th2')");
  ok("INSERT INTO morvalens_feedback_mappings (feedback_id, target_thought_id) VALUES ('fb1', 'th1')");
  // Sets neither incident_type nor occurrences, whose values after the upgrade are read back
  // below. The severity 'error' has to come through the upgrade unchanged.
  ok("INSERT INTO morvalens_incident_records (incident_id, tenant_id, severity, category, title, state, "
     "first_seen_at, last_seen_at, persist_row_hash) VALUES ('i1', 'tn', 'error', 'c', 't', 'open', " +
     t + ", " + t + ", 'h')");
  migrate_to(40);
  // The signature has the full 3309 bytes, so the length rule of the latest version holds for it.
  // No federation_keys row exists in this test, and the insert still has to pass: signing_key_id
  // is not bound to a stored key here.
  ok("INSERT INTO morvalens_derived_detection_events (detection_id, trace_id, body_sha256, detector, "
     "severity, "
     "cohort_cell, conformity_variant, conformity_payload, lens_core_version, ratchet_calibration_version, "
     "canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, ts) VALUES ('d1', 't', zeroblob(32), "
     "'det', "
     "'info', '{}', 'numeric', '{}', '1', 1, X'7B7D', zeroblob(64), zeroblob(3309), 'k1', " +
     t + ")");
  migrate_to(60);
  // The region list and the count of 7 are set explicitly, so a copy that dropped these columns or
  // mixed them up would show in the value read back at the end.
  ok("INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, size_bytes, regions_held, "
     "access_count) "
     "VALUES (zeroblob(32), 'inline', X'01', 1, '[\"eu\"]', 7)");
  migrate_all();

  // The inner query fixes the order and group_concat puts commas between the rows. coalesce is
  // needed for 'th1': its parent is NULL, which would make its whole entry NULL, and group_concat
  // leaves NULL entries out, so the row would seem lost.
  EXPECT_EQ(
      text("SELECT group_concat(thought_id || ':' || coalesce(parent_thought_id, '-') || ':' || content) "
           "FROM (SELECT * FROM morvalens_thoughts ORDER BY thought_id)"),
      "th1:-:root,th2:th1:child");
  // Read as three parts: NULL for the type that was never given, the severity 'error' as stored,
  // and 1 for the occurrences.
  EXPECT_EQ(text("SELECT quote(incident_type) || severity || occurrences FROM morvalens_incident_records"),
            "NULLerror1");
  // Again joined: an upgraded event does not count as erased, so erased_at is NULL, and the
  // signature still has its 3309 bytes.
  EXPECT_EQ(text("SELECT quote(erased_at) || length(ml_dsa_65_sig) FROM morvalens_derived_detection_events"),
            "NULL3309");
  // Splits into the list ["eu"], the count 7 and 01, the hex form of the one stored byte.
  EXPECT_EQ(text("SELECT regions_held || access_count || hex(bytes_inline) FROM federation_blobs"),
            "[\"eu\"]701");
  // Dropping a table drops its indexes, so a rebuild has to create them again. Indexes that SQLite
  // makes itself for UNIQUE and PRIMARY KEY have no sql text and are left out, which leaves the
  // three made by CREATE INDEX.
  EXPECT_EQ(text("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = 'federation_blobs' "
                 "AND sql IS NOT NULL"),
            "3");
  EXPECT_EQ(text("SELECT count(*) FROM pragma_foreign_key_check"), "0");
  // The references of the other tables resolve to the rebuilt table, and the cascade now holds.
  auto orphan =
      exec("INSERT INTO morvalens_feedback_mappings (feedback_id, target_thought_id) VALUES ('fb2', 'nope')");
  // Has to end the test on a surprise success, because the next line reads the error, which exists
  // only when the insert failed.
  ASSERT_FALSE(orphan);
  // Compares the whole message on purpose. If the feedback table still pointed to a table that is
  // gone, the insert would fail as well, but with an error about that table and not about the
  // constraint.
  EXPECT_EQ(orphan.error().message, "FOREIGN KEY constraint failed");
  // The rows that name a thought or the task are removed first, so that nothing but the thoughts
  // themselves still hangs on the task. The script never deletes from morvalens_thoughts; deleting
  // 'task1' has to take 'th1' and 'th2' along, although one is the parent of the other.
  ok("DELETE FROM morvalens_scheduled_tasks; DELETE FROM morvalens_deferral_reports; "
     "DELETE FROM morvalens_feedback_mappings; DELETE FROM morvalens_tasks");
  EXPECT_EQ(text("SELECT count(*) FROM morvalens_thoughts"), "0");
}

TEST_F(SqliteUpgrade, OldTraceEventsReadTheDefaultsOfLaterColumns) {
  migrate_to(43);
  // Names none of the columns that are read back after the upgrade, so their values can come only
  // from the migrations that follow version 43.
  ok("INSERT INTO trace_events (trace_id, thought_id, event_type, ts, trace_level, payload) VALUES "
     "('t', 'th', 'E', " +
     std::string(T) + ", 'generic', '{}')");
  migrate_all();
  // Reads as 'persist', 'federation', NULL and NULL: the same two defaults a new event gets, and
  // nothing made up for the two columns that have no known value. Without quote() either NULL
  // would swallow the whole string.
  EXPECT_EQ(text("SELECT verification_source || cohort_scope || quote(cohort_target_id) || quote(pqc_key_id) "
                 "FROM trace_events"),
            "persistfederationNULLNULL");
}

// A removal keyed by the pair alone would make a re-admitted member impossible to remove again.
TEST_F(SqliteSchema, ARemovedMemberCanBeRemovedAgainAfterReadmission) {
  // This test starts from the migrated but empty schema and stores just the two keys that the
  // removals refer to.
  ok(key_insert("k1", "k1"));
  ok(key_insert("k2", "k1"));
  // The same family and member at two moments; each text serves as removed_at and as effective_at.
  // In the refusals above, a second removal with a different removed_at but the same effective_at
  // is a duplicate, so effective_at is the part of the key that tells these two apart.
  for (const char* when : {"'2024-01-01T00:00:00.000Z'", "'2024-06-01T00:00:00.000Z'"}) {
    ok("INSERT INTO federation_family_membership_revocations (family_key_id, removed_identity_key_id, "
       "removed_at, "
       "effective_at, persist_row_hash) VALUES ('k1', 'k2', " +
       std::string(when) + ", " + when + ", 'h')");
  }
  // Two rows, so the second removal was stored beside the first and did not replace it.
  EXPECT_EQ(text("SELECT count(*) FROM federation_family_membership_revocations"), "2");
}

// Symbols are keyed by their manifest's whole key: two corpora sharing a content id keep apart.
TEST_F(SqliteSchema, SymbolsOfTwoCorporaWithOneContentIdKeepApart) {
  // The two inserts agree in content_id and in symbol_id 0 and differ only in the corpus kind.
  // With a key made of the first two alone, the second would be refused as a duplicate. No
  // manifest is stored beforehand, and the inserts have to pass without one.
  for (const char* kind : {"'trace'", "'blob'"}) {
    ok("INSERT INTO content_symbols (content_id, corpus_kind, symbol_id, retention_priority, symbol_bytes) "
       "VALUES "
       "('same', " +
       std::string(kind) + ", 0, 1, X'00')");
  }
  EXPECT_EQ(text("SELECT count(*) FROM content_symbols WHERE content_id = 'same'"), "2");
}

// Deleting a referenced row looks up the rows that reference it: without an index leading with
// their columns each delete reads the whole referencing table (a pass over a thousand expired keys
// read the queue a thousand times).
TEST_F(SqliteSchema, EveryForeignKeyLeadsAnIndex) {
  // fk has a line per foreign key with its columns and their number n; ix lists index columns by
  // position. A key passes if some index has its n columns, in whatever order, in the first n
  // places: for (a, b) an index on (b, a, c) will do, one on (a, c, b) will not. The added commas
  // keep a column 'id' from matching inside 'task_id'. What remains is printed as table(columns);
  // with nothing left, group_concat yields NULL, the expected answer. A new foreign key therefore
  // needs an index in the same migration.
  EXPECT_EQ(text("WITH fk AS (SELECT m.name AS tbl, f.id, group_concat(f.\"from\") AS cols, count(*) AS n "
                 "FROM sqlite_master m, pragma_foreign_key_list(m.name) f WHERE m.type = 'table' GROUP BY "
                 "m.name, f.id), ix AS (SELECT m.name AS tbl, l.name AS idx, i.seqno, i.name AS col FROM "
                 "sqlite_master m, pragma_index_list(m.name) l, pragma_index_info(l.name) i WHERE m.type = "
                 "'table') SELECT group_concat(tbl || '(' || cols || ')', ' ') FROM fk WHERE NOT EXISTS "
                 "(SELECT 1 FROM ix WHERE ix.tbl = fk.tbl AND ix.seqno < fk.n GROUP BY ix.idx HAVING "
                 "count(*) = fk.n AND sum(instr(',' || fk.cols || ',', ',' || ix.col || ',') > 0) = fk.n)"),
            "NULL");
}

}  // namespace schema_sqlite_cases
}  // namespace
}  // namespace morva::persist::store
