// The SQLite directory decoders on rows of the migrated tables: one good row per table written
// with raw SQL, then each case damages it the way a direct write could (CHECK constraints and
// foreign keys switched off) and decodes it again. A good row shows its conversions (BLOB as
// lowercase hex, non-zero flags, lenient key columns); a damaged one fails with the row layer's
// error naming its column (position, or table and column) — a stored value that does not read is
// never replaced by the current time, {} or a default.
#include "persist/store/sqlite/sqlite_row.hpp"

#include "base/json/json.hpp"
#include "base/test_rows.hpp"
#include "base/text_forms.hpp"
#include "persist/store/directory/directory_rows.hpp"
#include "persist/store/dual_backend_test_support.hpp"
#include "persist/store/sqlite/sqlite_attestation_rows.hpp"
#include "persist/store/sqlite/sqlite_community_rows.hpp"
#include "persist/store/sqlite/sqlite_goal_rows.hpp"
#include "persist/store/sqlite/sqlite_group_rows.hpp"
#include "persist/store/sqlite/sqlite_key_rows.hpp"
#include "persist/store/sqlite/sqlite_location_org_rows.hpp"
#include "persist/store/sqlite/sqlite_occurrence_rows.hpp"
#include "persist/store/sqlite/sqlite_revocation_rows.hpp"
#include "persist/store/sqlite/sqlite_trust_rows.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace morva::persist::store {
namespace {
namespace sqlite_row_cases {

// The single quotes are part of the text, so it drops into the SQL as a ready string literal. The
// value itself is in the one form `sqlite_time_text` writes: UTC as "+00:00" and no fraction.
constexpr std::string_view T = "'2026-01-02T03:04:05+00:00'";

// One good row in each table the decoders read.
std::string seed_sql() {
  // Every `{0}` takes the same time literal, and JSON braces are doubled because fmt would read
  // single ones as placeholders: `'{{"a":1}}'` reaches SQLite as `{"a":1}`. Some values are picked
  // so that a conversion shows: x'AB' must come out as "ab", a flag of 2 as true, and the
  // occurrence has only one of its two encryption keys. The goal carries the cohort id 'c9' under
  // a federation scope, so a case can turn it into a cohort goal by changing `scope_kind` alone.
  return fmt::format(
      "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, "
      "identity_type, identity_ref, valid_from, valid_until, registration_envelope, original_content_hash, "
      "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "
      "persist_row_hash, trust_type, trust_relationship, trust_domains, trusted_at, trusted_by, expires_at, "
      "roles, "
      "attestation_evidence) VALUES ('k1', 'pk', NULL, 'hybrid', 'node', 'ref', {0}, NULL, '{{\"a\":1}}', "
      "x'000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f', 'sig', NULL, 'k1', "
      "'2026-01-02T03:04:05Z', NULL, 'h', 'partnered', 'registry', '[\"a.example\"]', {0}, 'g', NULL, "
      "'[\"node\"]', NULL);"
      "INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
      "attestation_type, "
      "weight, asserted_at, expires_at, attestation_envelope, original_content_hash, "
      "scrub_signature_classical, "
      "scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, persist_row_hash, "
      "subject_key_ids, "
      "withdraws_admission_rule, cohort_scope, tier, promoted_at) VALUES ('a1', 'k1', 'k1', 'withdraws', 1, "
      "{0}, "
      "NULL, '{{\"dimension\":\"d\"}}', x'', '', NULL, 'k1', {0}, NULL, 'h', '[]', 3, 'self', 'local', NULL);"
      "INSERT INTO federation_revocations (revocation_id, revoked_key_id, revoking_key_id, reason, "
      "revoked_at, "
      "effective_at, revocation_envelope, original_content_hash, scrub_signature_classical, "
      "scrub_signature_pqc, "
      "scrub_key_id, scrub_timestamp, pqc_completed_at, persist_row_hash, observed_region) VALUES ('r1', "
      "'k1', "
      "'k1', NULL, {0}, {0}, '{{}}', x'AB', 's', NULL, 'k1', {0}, NULL, 'h', 'eu');"
      "INSERT INTO federation_identity_occurrences (identity_key_id, occurrence_key_id, device_class, "
      "hardware_attestation, asserted_at, valid_until, persist_row_hash, pubkey_x25519_base64, "
      "pubkey_ml_kem_768_base64) VALUES ('k1', 'o1', 'phone', NULL, {0}, NULL, 'h', 'x', NULL);"
      "INSERT INTO federation_families (family_key_id, family_name, members, founded_at, consensus_protocol, "
      "consensus_protocol_entrenched, persist_row_hash) VALUES ('k1', 'fam', '[]', {0}, 'p', 2, 'h');"
      "INSERT INTO federation_communities (community_key_id, community_name, members, founded_at, "
      "consensus_protocol, policy_blob, persist_row_hash) VALUES ('c1', 'com', '[]', {0}, 'p', NULL, 'h');"
      "INSERT INTO federation_family_membership_revocations (family_key_id, removed_identity_key_id, "
      "removed_at, "
      "effective_at, reason, witness_set, persist_row_hash) VALUES ('k1', 'm1', {0}, {0}, NULL, '[\"w\"]', "
      "'h');"
      "INSERT INTO goals (goal_id, declared_by_key_id, declared_at, goal_text, goal_text_canonical, "
      "scope_kind, "
      "scope_cohort_id, meta_dimension, meta_rationale, meta_deliberation, retired_at, persist_row_hash) "
      "VALUES "
      "('0f8fad5b-d9cb-469f-a165-70867728950e', 'k1', {0}, 't', 't', 'federation', 'c9', 'justice', 'r', "
      "NULL, "
      "NULL, 'h');"
      "INSERT INTO hard_case_events (event_id, kind, target_key_id, subject_key_id, detail, emitted_at) "
      "VALUES "
      "('e1', 'kind', NULL, 'k1', '{{\"x\":1}}', {0});"
      "INSERT INTO federation_location_proofs (subject_key_id, cell_id, cell_resolution, asserted_at, "
      "valid_until, "
      "attestation_evidence, withdrawn_at, persist_row_hash) VALUES ('k1', 'cell', 15, {0}, NULL, NULL, "
      "NULL, 'h');"
      "INSERT INTO federation_organizations (attestation_id, org_id, name, org_type, parent_org_id, "
      "partner_id, "
      "status, asserted_at, valid_until, attesting_key_id, signed_envelope, ed25519_signature_base64, "
      "mldsa65_signature_base64, withdrawn_at, persist_row_hash) VALUES ('o1', 'org', 'n', 't', NULL, NULL, "
      "'active', {0}, NULL, 'k1', '{{}}', 'sig', NULL, {0}, 'h');"
      "INSERT INTO transport_destinations (occurrence_key_id, transport_kind, destination, asserted_at, "
      "last_seen_at) VALUES ('k1', 'mesh', 'dest', {0}, NULL);",
      T);
}

// A decoded record shown as a short text, or the decoder's error as "error: {message}".
using Summary = std::function<std::string(SqliteStatement&)>;

// Steps the statement once and decodes the row with `decode`, showing the record with `show`.
template <class Decode, class Show>
Summary one_row(Decode decode, Show show) {
  // Both callables are captured by value because the returned function is stored in a
  // namespace-scope `Decoder` and runs long after `one_row` has returned.
  return [decode, show](SqliteStatement& stmt) -> std::string {
    auto row = stmt.step();
    // A failed step and an empty result give the same text. It has no "error: " prefix and equals
    // no expected summary, so a select that finds nothing fails its case instead of passing as a
    // decoder error.
    if (!row || !*row) return "no row";
    auto r = decode(stmt);
    // The prefix is what the test looks at to tell a refusal from a decoded record, so each
    // summary has to put it in front of an error.
    if (!r) return "error: " + r.error().message;
    return show(*r);
  };
}

// NULL prints as the bare word, while an empty stored text prints as nothing, so the two stay
// apart in a summary.
std::string opt(const std::optional<std::string>& s) { return s ? *s : "none"; }
std::string opt_list(const std::optional<std::vector<std::string>>& l) {
  // The absent list and the empty list must look different: trust domains of '' decode to none and
  // print "none", while '[]' decodes to a list without entries and prints "[]".
  return l ? text::debug_list(*l) : "none";
}

// Pairs a query with the function that turns its result into text. Cases hold plain pointers to
// these objects, so each one must live as long as the registered tests, which is why they are
// namespace-scope constants.
struct Decoder {
  std::string select;
  Summary summary;
};

// The indexes in the key cases are zero-based places in this column list: `pubkey_ed25519_base64`
// is 1, `valid_until` 7, `registration_envelope` 8 and `original_content_hash` 9. Reordering the
// list moves the expected numbers with it.
const Decoder KEY{fmt::format("SELECT {} FROM federation_keys", KEY_RECORD_COLUMNS),
                  one_row(sqlite_row_to_key_record, [](const records::KeyRecord& k) {
                    // Roles and evidence are the lenient columns of this decoder: text that is not
                    // JSON, a list of numbers or a blob in `roles` gives an empty list, and
                    // unreadable evidence gives none. The envelope and the times in the same row
                    // get no such leniency.
                    return fmt::format("hash={} roles={} evidence={} ml={}", k.original_content_hash,
                                       text::debug_list(k.roles), k.attestation_evidence ? "some" : "none",
                                       opt(k.pubkey_ml_dsa_65_base64));
                  })};
// The filter keeps only keys that somebody trusted, and the seeded row passes it through
// `trusted_by` 'g'. A damage that set that column to NULL would end in "no row", not in a decoder
// error.
const Decoder TRUST{
    "SELECT key_id, trust_type, trust_relationship, trust_domains, trusted_by, trusted_at, "
    "expires_at FROM federation_keys WHERE trusted_by IS NOT NULL",
    one_row(sqlite_row_to_trust_row, [](const records::TrustRow& t) {
      // The two enumerations are printed back through their text forms, so the good case checks
      // that the stored words 'partnered' and 'registry' survive the trip through the enum values.
      return fmt::format("{} {} {} domains={} by={}", t.key, records::text_form(t.trust_type),
                         records::text_form(t.trust_relationship), opt_list(t.trust_domains), t.trusted_by);
    })};
// Positions in this select decide the expected indexes: `weight` is 4, `subject_key_ids` 15,
// `withdraws_admission_rule` 16 and `promoted_at` 19.
const Decoder ATTESTATION{fmt::format("SELECT {} FROM federation_attestations", SQLITE_ATTESTATION_COLUMNS),
                          one_row(sqlite_row_to_attestation, [](const records::Attestation& a) {
                            // The fallbacks -1 and 0 differ from the seeded weight 1 and rule 3,
                            // so a value lost on the way shows up in the summary. The hash is put
                            // in quotes because the seeded blob is empty and would otherwise leave
                            // nothing to see.
                            return fmt::format("weight={} rule={} hash='{}' subjects={} tier={}",
                                               a.weight.value_or(-1), a.withdraws_admission_rule.value_or(0),
                                               a.original_content_hash, text::debug_list(a.subject_key_ids),
                                               a.tier);
                          })};
const Decoder REVOCATION{
    "SELECT revocation_id, revoked_key_id, revoking_key_id, reason, revoked_at, effective_at, "
    "revocation_envelope, "
    "original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, "
    "pqc_completed_at, observed_region, persist_row_hash FROM federation_revocations",
    one_row(sqlite_row_to_revocation, [](const records::Revocation& r) {
      // The seed writes the hash as x'AB', so "hash=ab" proves that the hex digits are lowercase
      // and not a copy of the SQL spelling.
      return fmt::format("hash={} reason={} region={}", r.original_content_hash, opt(r.reason),
                         r.observed_region);
    })};
const Decoder OCCURRENCE{
    "SELECT identity_key_id, occurrence_key_id, device_class, hardware_attestation, asserted_at, "
    "valid_until, "
    "persist_row_hash, pubkey_x25519_base64, pubkey_ml_kem_768_base64 FROM federation_identity_occurrences",
    one_row(sqlite_row_to_identity_occurrence, [](const records::IdentityOccurrence& o) {
      // The key pair exists only when both halves are stored. The seed has 'x' and a NULL second
      // half, which gives "keys=none"; once the damage fills in 'm', the same row prints
      // "keys=x+m".
      return fmt::format("keys={} hardware={}",
                         o.encryption_pubkeys ? o.encryption_pubkeys->x25519_base64 + "+" +
                                                    o.encryption_pubkeys->ml_kem_768_base64
                                              : "none",
                         opt(o.hardware_attestation));
    })};
// `version` stands in front of the record's own columns, which separates the two ways of counting.
// Damaged `members` is reported at 2, its place in the record, although it is column 3 of this
// statement. A wrong storage class in `consensus_protocol_entrenched` is reported at 6, its place
// in the statement, where the record would count 5.
const Decoder FAMILY{
    "SELECT version, family_key_id, family_name, members, founded_at, consensus_protocol, "
    "consensus_protocol_entrenched, persist_row_hash FROM federation_families",
    one_row(sqlite_row_to_family, [](const records::Family& f) {
      return fmt::format("{} members={} entrenched={}", f.family_name, f.members.size(),
                         f.consensus_protocol_entrenched);
    })};
const Decoder COMMUNITY{fmt::format("SELECT {} FROM federation_communities", COMMUNITY_COLUMNS),
                        one_row(sqlite_row_to_community, [](const records::Community& c) {
                          // The policy is written back as compact JSON, so the summary shows the
                          // stored object itself and not merely that one was present. NULL gives
                          // "none", whereas an empty text is refused as JSON that does not read.
                          return fmt::format("{} policy={}", c.community_name,
                                             c.policy_blob ? json::write_compact(*c.policy_blob) : "none");
                        })};
const Decoder FAMILY_REVOCATION{
    "SELECT family_key_id, removed_identity_key_id, removed_at, effective_at, reason, witness_set, "
    "persist_row_hash FROM federation_family_membership_revocations",
    one_row(sqlite_row_to_family_membership_revocation, [](const records::FamilyMembershipRevocation& r) {
      // The witnesses are printed in full because this list is strict, unlike the roles of a key:
      // '' and '[1]' both end in an error at index 5, and neither turns into an empty list.
      return fmt::format("reason={} witnesses={}", opt(r.reason), text::debug_list(r.witness_set));
    })};
const Decoder GOAL{fmt::format("SELECT {} FROM goals", GOAL_COLUMNS),
                   one_row(sqlite_row_to_goal, [](const records::Goal& g) {
                     // The scope is a variant, so the summary names the alternative the decoder
                     // chose. Only the cohort form prints an id, and so "federation" for the
                     // seeded row shows that its stored 'c9' was not taken over.
                     std::string scope = std::visit(
                         [](const auto& s) -> std::string {
                           using S = std::decay_t<decltype(s)>;
                           // The branch has to be `if constexpr`: the lambda is instantiated for
                           // each alternative, and `s.cohort_id` need compile only for the cohort
                           // one. The last branch takes whatever is neither cohort nor federation,
                           // so a new alternative would print as "single_declarer" until it gets a
                           // branch of its own.
                           if constexpr (std::is_same_v<S, records::goal_scope::Cohort>)
                             return "cohort:" + s.cohort_id;
                           else if constexpr (std::is_same_v<S, records::goal_scope::Federation>)
                             return "federation";
                           else
                             return "single_declarer";
                         },
                         g.scope);
                     // Absent deliberation has three stored spellings in the cases, NULL, '' and
                     // the JSON text 'null', and all print "none". An object without its members
                     // is an error instead.
                     return fmt::format("{} deliberation={}", scope,
                                        g.meta_goal_alignment.deliberation_ref ? "some" : "none");
                   })};
const Decoder HARD_CASE{
    "SELECT event_id, kind, target_key_id, subject_key_id, detail, emitted_at FROM hard_case_events",
    one_row(sqlite_row_to_hard_case_event, [](const records::HardCaseEvent& e) {
      // The detail is printed from the parsed value, so a text that is not JSON cannot reach this
      // line; the decoder has already refused it at index 4.
      return fmt::format("{} target={} subject={} detail={}", e.kind, opt(e.target_key_id),
                         opt(e.subject_key_id), json::write_compact(e.detail));
    })};
// With `SELECT *` the statement has the table's own column order, not a list kept next to the
// decoder. The case that damages `cell_resolution` expects it at index 2.
const Decoder LOCATION{"SELECT * FROM federation_location_proofs",
                       one_row(sqlite_row_to_location_proof, [](const records::LocationProof& p) {
                         return fmt::format("resolution={} evidence={}", p.cell_resolution,
                                            p.attestation_evidence ? "some" : "none");
                       })};
const Decoder ORGANIZATION{"SELECT * FROM federation_organizations",
                           one_row(sqlite_row_to_organization, [](const records::Organization& o) {
                             // The seeded organisation carries a withdrawal time, so "yes" shows
                             // that the decoder returns a withdrawn row with its mark and does not
                             // drop it.
                             return fmt::format("{} withdrawn={}", o.org_id, o.withdrawn_at ? "yes" : "no");
                           })};
// This decoder takes the statement before any step and returns all rows as a list, so it cannot go
// through `one_row`, whose step would use up the only row.
const Decoder TRANSPORT{
    "SELECT occurrence_key_id, transport_kind, destination, asserted_at, last_seen_at FROM "
    "transport_destinations",
    [](SqliteStatement& stmt) -> std::string {
      auto rows = sqlite_transport_destination_rows(stmt, "list_transport_destinations_for");
      // The error here is not a plain `SqliteError`: its text comes from `message()` and puts
      // "backend: " and the operation name in front of the row layer's message. The two damaged
      // transport cases expect that longer text.
      if (!rows) return "error: " + rows.error().message();
      // `front()` needs at least one row. The seed supplies it, and the transport damages only
      // update that row, never delete it.
      return fmt::format("rows={} last_seen={}", rows->size(), rows->front().last_seen_at ? "some" : "none");
    }};

// One table row of the parameterised test. The start of `expected` chooses the comparison: with
// "error: " the rest need only occur in the message, without it the whole summary must be equal.
struct Case {
  const char* name;
  const Decoder* decoder;
  std::string damage;    // raw SQL run before the read (empty: the good row)
  std::string expected;  // the summary, or "error: " and a text the error must contain
};

// The vector is a function-local static handed out by reference, so the parameter list and the
// name generator below read the same cases in the same order.
const std::vector<Case>& cases() {
  // Several damages are chosen to catch a decoder that is nearly right. A rule of 259 cut to one
  // byte would be 259 - 256 = 3, exactly the seeded value, so only a range check notices it; a
  // resolution of 256 would become 0. '2030-02-30T00:00:00Z' has a correct shape but names no real
  // day, and '+0200' lacks only its colon. With both trust words unknown, the error must name
  // `trust_type`, the first in read order.
  static const std::vector<Case> all = {
      // federation_keys as a key record
      {"key", &KEY, "",
       "hash=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f "
       "roles=[\"node\"] evidence=none ml=none"},
      {"key roles not json", &KEY, "UPDATE federation_keys SET roles = 'node'",
       "hash=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f roles=[] evidence=none "
       "ml=none"},
      {"key roles of numbers, evidence not json", &KEY,
       "UPDATE federation_keys SET roles = '[1]', attestation_evidence = '{'",
       "hash=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f roles=[] evidence=none "
       "ml=none"},
      {"key roles as a blob", &KEY, "UPDATE federation_keys SET roles = x'00', original_content_hash = x''",
       "hash= roles=[] evidence=none ml=none"},
      {"key envelope not json", &KEY, "UPDATE federation_keys SET registration_envelope = '{'",
       "error: Conversion error from type Text at index: 8, "},
      {"key hash as text", &KEY, "UPDATE federation_keys SET original_content_hash = 'ab'",
       "error: Invalid column type Text at index: 9, name: original_content_hash"},
      {"key validity in SQLite's own form", &KEY,
       "UPDATE federation_keys SET valid_until = CURRENT_TIMESTAMP",
       "error: Conversion error from type Text at index: 7, federation_keys.valid_until \""},
      {"key pubkey as a blob", &KEY, "UPDATE federation_keys SET pubkey_ed25519_base64 = x'05'",
       "error: Invalid column type Blob at index: 1, name: pubkey_ed25519_base64"},
      // federation_keys as a trust row
      {"trust", &TRUST, "", "k1 partnered registry domains=[\"a.example\"] by=g"},
      {"trust type capitalised", &TRUST, "UPDATE federation_keys SET trust_type = 'Temporary'",
       "error: Conversion error from type Text at index: 1, unknown trust_type: Temporary"},
      {"both words unknown: trust_type first", &TRUST,
       "UPDATE federation_keys SET trust_type = 'x', trust_relationship = 'y'",
       "error: Conversion error from type Text at index: 1, unknown trust_type: x"},
      {"trust relationship unknown", &TRUST, "UPDATE federation_keys SET trust_relationship = 'Direct'",
       "error: Conversion error from type Text at index: 2, unknown trust_relationship: Direct"},
      {"trust domains empty text", &TRUST, "UPDATE federation_keys SET trust_domains = ''",
       "k1 partnered registry domains=none by=g"},
      {"trust domains empty array", &TRUST, "UPDATE federation_keys SET trust_domains = '[]'",
       "k1 partnered registry domains=[] by=g"},
      {"trust domains of numbers", &TRUST, "UPDATE federation_keys SET trust_domains = '[1]'",
       "error: Conversion error from type Text at index: 3, federation_keys.trust_domains does not read"},
      {"trusted_at still the column default", &TRUST, "UPDATE federation_keys SET trusted_at = ''",
       "error: Conversion error from type Text at index: 5, federation_keys.trusted_at \"\""},
      {"trusted_at in SQLite's own form", &TRUST, "UPDATE federation_keys SET trusted_at = CURRENT_TIMESTAMP",
       "error: Conversion error from type Text at index: 5, federation_keys.trusted_at"},
      // federation_attestations
      {"attestation", &ATTESTATION, "", "weight=1 rule=3 hash='' subjects=[] tier=local"},
      {"attestation subjects empty text", &ATTESTATION,
       "UPDATE federation_attestations SET subject_key_ids = ''",
       "error: Conversion error from type Text at index: 15, "},
      {"attestation rule past a byte", &ATTESTATION,
       "UPDATE federation_attestations SET withdraws_admission_rule = 259",
       "error: Conversion error from type Text at index: 16, "
       "federation_attestations.withdraws_admission_rule 259 "
       "out of u8 range"},
      {"attestation rule as real", &ATTESTATION,
       "UPDATE federation_attestations SET withdraws_admission_rule = 1.5",
       "error: Invalid column type Real at index: 16, name: withdraws_admission_rule"},
      {"attestation weight as text", &ATTESTATION, "UPDATE federation_attestations SET weight = 'heavy'",
       "error: Invalid column type Text at index: 4, name: weight"},
      {"attestation promoted_at damaged", &ATTESTATION,
       "UPDATE federation_attestations SET promoted_at = 'soon'",
       "error: Conversion error from type Text at index: 19, federation_attestations.promoted_at \"soon\""},
      // federation_revocations
      {"revocation", &REVOCATION, "", "hash=ab reason=none region=eu"},
      {"revocation envelope not json", &REVOCATION,
       "UPDATE federation_revocations SET revocation_envelope = 'x'",
       "error: Conversion error from type Text at index: 6, "},
      // federation_identity_occurrences
      {"occurrence with one key half", &OCCURRENCE, "", "keys=none hardware=none"},
      {"occurrence with both halves", &OCCURRENCE,
       "UPDATE federation_identity_occurrences SET pubkey_ml_kem_768_base64 = 'm', hardware_attestation = "
       "'hw'",
       "keys=x+m hardware=hw"},
      {"occurrence validity damaged", &OCCURRENCE,
       "UPDATE federation_identity_occurrences SET valid_until = '2026-01-02T03:04:05+0200'",
       "error: Conversion error from type Text at index: 5, federation_identity_occurrences.valid_until"},
      // federation_families (read with version in front)
      {"family", &FAMILY, "", "fam members=0 entrenched=true"},
      {"family members not json", &FAMILY, "UPDATE federation_families SET members = 'nope'",
       "error: Conversion error from type Text at index: 2, "},
      {"family flag as text", &FAMILY, "UPDATE federation_families SET consensus_protocol_entrenched = 'yes'",
       "error: Invalid column type Text at index: 6, name: consensus_protocol_entrenched"},
      // federation_communities
      {"community", &COMMUNITY, "", "com policy=none"},
      {"community policy empty text", &COMMUNITY, "UPDATE federation_communities SET policy_blob = ''",
       "error: Conversion error from type Text at index: 5, "},
      {"community policy object", &COMMUNITY,
       "UPDATE federation_communities SET policy_blob = '{\"cohort_subkind\":\"geo\"}'",
       "com policy={\"cohort_subkind\":\"geo\"}"},
      // federation_family_membership_revocations
      {"family revocation", &FAMILY_REVOCATION, "", "reason=none witnesses=[\"w\"]"},
      {"witness set empty text", &FAMILY_REVOCATION,
       "UPDATE federation_family_membership_revocations SET witness_set = ''",
       "error: Conversion error from type Text at index: 5, "},
      {"witness set of numbers", &FAMILY_REVOCATION,
       "UPDATE federation_family_membership_revocations SET witness_set = '[1]'",
       "error: Conversion error from type Text at index: 5, "},
      // goals
      {"goal federation scope ignores its cohort id", &GOAL, "", "federation deliberation=none"},
      {"goal cohort", &GOAL, "UPDATE goals SET scope_kind = 'cohort'", "cohort:c9 deliberation=none"},
      {"goal cohort without id", &GOAL, "UPDATE goals SET scope_kind = 'cohort', scope_cohort_id = NULL",
       "error: Conversion error from type Text at index: 5, scope_kind=cohort but scope_cohort_id is NULL"},
      {"goal scope capitalised", &GOAL, "UPDATE goals SET scope_kind = 'Federation'",
       "error: Conversion error from type Text at index: 4, unknown scope_kind: Federation"},
      {"goal dimension capitalised", &GOAL, "UPDATE goals SET meta_dimension = 'Justice'",
       "error: Conversion error from type Text at index: 6, unknown meta_dimension: Justice"},
      {"goal deliberation empty text", &GOAL, "UPDATE goals SET meta_deliberation = ''",
       "federation deliberation=none"},
      {"goal deliberation JSON null", &GOAL, "UPDATE goals SET meta_deliberation = 'null'",
       "federation deliberation=none"},
      {"goal deliberation missing members", &GOAL, "UPDATE goals SET meta_deliberation = '{}'",
       "error: Conversion error from type Text at index: 8, "},
      {"goal id without hyphens at 36 characters", &GOAL,
       "UPDATE goals SET goal_id = '0f8fad5bd9cb469fa16570867728950e0000'",
       "error: Conversion error from type Text at index: 0, goal_id: "},
      {"goal declared_at damaged", &GOAL, "UPDATE goals SET declared_at = 'yesterday'",
       "error: Conversion error from type Text at index: 2, goals.declared_at \"yesterday\""},
      // hard_case_events
      {"hard case", &HARD_CASE, "", "kind target=none subject=k1 detail={\"x\":1}"},
      {"hard case detail not json", &HARD_CASE, "UPDATE hard_case_events SET detail = 'not json'",
       "error: Conversion error from type Text at index: 4, hard_case_events.detail \"not json\" does not "
       "read"},
      {"hard case time damaged", &HARD_CASE,
       "UPDATE hard_case_events SET emitted_at = '2030-02-30T00:00:00Z'",
       "error: Conversion error from type Text at index: 5, hard_case_events.emitted_at"},
      // federation_location_proofs, federation_organizations (SELECT *)
      {"location proof", &LOCATION, "", "resolution=15 evidence=none"},
      {"location resolution past a byte", &LOCATION,
       "UPDATE federation_location_proofs SET cell_resolution = 256",
       "error: Conversion error from type Text at index: 2, federation_location_proofs.cell_resolution 256 "
       "out of "
       "u8 range"},
      {"organisation shows its withdrawal", &ORGANIZATION, "", "org withdrawn=yes"},
      {"organisation envelope empty text", &ORGANIZATION,
       "UPDATE federation_organizations SET signed_envelope = ''",
       "error: Conversion error from type Text at index: 10, federation_organizations.signed_envelope \"\""},
      // transport_destinations
      {"transport", &TRANSPORT, "", "rows=1 last_seen=none"},
      {"transport asserted_at damaged", &TRANSPORT,
       "UPDATE transport_destinations SET asserted_at = 'not a date'",
       "error: backend: list_transport_destinations_for: Conversion error from type Text at index: 3, "
       "transport_destinations.asserted_at \"not a date\""},
      {"transport last_seen_at damaged", &TRANSPORT,
       "UPDATE transport_destinations SET last_seen_at = 'garbage'",
       "error: backend: list_transport_destinations_for: Conversion error from type Text at index: 4, "
       "transport_destinations.last_seen_at \"garbage\""},
  };
  return all;
}

// One migrated store for the table, seeded once; each row damages its copy inside a savepoint
// and rolls it back.
class SqliteDirectoryDecoders : public ::testing::TestWithParam<Case> {
 protected:
  // The order matters. `foreign_keys` has no effect inside a transaction, so it is switched off
  // here, before any case opens its savepoint, and both settings come before the seed. They belong
  // to a connection, so the cases depend on damaging and reading through the one configured here.
  static void SetUpTestSuite() {
    b_ = std::make_unique<testing::DualBackends>();
    b_->sqlite_exec("PRAGMA foreign_keys = OFF");
    b_->sqlite_exec("PRAGMA ignore_check_constraints = ON");
    b_->sqlite_exec(seed_sql());
  }
  // Frees the store when the last case of the suite is done, instead of leaving it to static
  // destruction at program exit.
  static void TearDownTestSuite() { b_.reset(); }

  // GoogleTest builds a new fixture object for each case, so the store has to be static to be
  // migrated and seeded once. The price is that each case must leave the seeded rows as it found
  // them.
  static inline std::unique_ptr<testing::DualBackends> b_;
};

// Each case goes through the same steps: open a savepoint, apply the damage, decode, undo the
// damage, and only then compare. Because the seeded rows come back after each case, the cases do
// not depend on their order.
TEST_P(SqliteDirectoryDecoders, GoodAndDamagedStoredRows) {
  const Case& c = GetParam();
  // The same locked connection serves the savepoint, the damage and the read. Uncommitted changes
  // are visible to the connection that made them, so the decoder sees the damaged row without a
  // commit.
  auto conn = b_->sqlite().lock();
  ASSERT_TRUE(conn->execute_script("SAVEPOINT damaged").has_value());
  if (!c.damage.empty()) {
    auto damaged = conn->execute_script(c.damage);
    // A damage that SQLite refuses must stop the case here. Otherwise the good row would be
    // decoded, and the mismatch would point at the decoder instead of the SQL.
    ASSERT_TRUE(damaged.has_value()) << damaged.error().message;
  }
  // Declared outside the block so that the text outlives the statement. The block ends the
  // statement before the rollback, which leaves no half-read query open while the savepoint is
  // undone.
  std::string got;
  {
    auto stmt = conn->prepare(c.decoder->select);
    ASSERT_TRUE(stmt.has_value()) << stmt.error().message;
    got = c.decoder->summary(*stmt);
  }
  // Both commands are needed. `ROLLBACK TO` restores the rows but keeps the savepoint open;
  // `RELEASE` then removes it and, as it is the outermost one, ends the transaction it had
  // started.
  ASSERT_TRUE(conn->execute_script("ROLLBACK TO damaged; RELEASE damaged").has_value());
  if (c.expected.starts_with("error: ")) {
    // `substr(7)` cuts off the seven characters of "error: ". The rest is searched for and not
    // compared whole, because some messages end in text that cannot be fixed in advance: after
    // `federation_keys.valid_until "` comes whatever CURRENT_TIMESTAMP was at that moment.
    EXPECT_TRUE(got.starts_with("error: ") && got.find(c.expected.substr(7)) != std::string::npos)
        << c.name << "\n  got:      " << got << "\n  expected: " << c.expected;
  } else {
    EXPECT_EQ(got, c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, SqliteDirectoryDecoders, ::testing::ValuesIn(cases()),
                         morva::test::row_names(cases(), &Case::name));

// The integer widths and the flag of the conversion table, and the reader keeping its first failure.
TEST(SqliteRowReader, WidthsFlagsAndFirstFailure) {
  auto db = SqliteDb::open(":memory:");
  ASSERT_TRUE(db.has_value());
  // The position of each literal is the index its error must show, counted from zero: `over8` is 1
  // and `word` is 7. The numbers sit on the edges of their types, 255 and 256 for one byte,
  // 4294967295 (2^32 - 1) and 4294967296 for four.
  auto stmt = db->prepare(
      "SELECT 255 AS u8, 256 AS over8, -1 AS neg, 4294967295 AS u32, 4294967296 AS over32, 2 AS flag, "
      "NULL AS none, 'x' AS word");
  ASSERT_TRUE(stmt.has_value());
  // `value_or(false)` folds a failed step into "no row", so either one stops the test before a
  // column is read.
  ASSERT_TRUE(stmt->step().value_or(false));
  EXPECT_EQ(sqlite_read<std::uint8_t>(*stmt, "u8").value(), 255);
  EXPECT_EQ(sqlite_read<std::uint8_t>(*stmt, "over8").error().message,
            "Integer 256 out of range at index: 1, name: over8");
  // SQLite integers are signed, and a plain cast would turn -1 into 2^64 - 1. The read must refuse
  // it although the target is as wide as the source.
  EXPECT_FALSE(sqlite_read<std::uint64_t>(*stmt, "neg").has_value());
  EXPECT_EQ(sqlite_read<std::uint32_t>(*stmt, "u32").value(), 4294967295u);
  EXPECT_FALSE(sqlite_read<std::uint32_t>(*stmt, "over32").has_value());
  EXPECT_TRUE(sqlite_read<bool>(*stmt, "flag").value());
  EXPECT_EQ(sqlite_read<std::optional<bool>>(*stmt, "none").value(), std::nullopt);
  // The optional form forgives NULL and nothing else; a text in a flag column is still the wrong
  // storage class.
  EXPECT_EQ(sqlite_read<std::optional<bool>>(*stmt, "word").error().message,
            "Invalid column type Text at index: 7, name: word");
  EXPECT_EQ(sqlite_read<std::string>(*stmt, "absent").error().message, "Invalid column name: absent");

  // The first call reads 256 as a 64-bit integer without trouble and then fails the 0 to 255
  // check. The second would report "Invalid column name: absent", but the reader already holds a
  // failure and returns an empty text without looking the column up.
  SqliteRowReader r(*stmt, "t");
  (void)r.integer_in("over8", 0, 255, "u8");
  (void)r.text("absent");
  ASSERT_TRUE(r.failed());
  // The message has the conversion form with table and column, not the "Integer 256 out of range"
  // of a direct `std::uint8_t` read. No position was passed, so the index is the column's place in
  // this statement, 1.
  EXPECT_EQ(r.error()->message, "Conversion error from type Text at index: 1, t.over8 256 out of u8 range");
  // `finish` must give up the record it is handed, here the number 1, and return the kept error in
  // its place.
  EXPECT_EQ(r.finish(1).error().message, r.error()->message);
}

// Texts and blobs by storage class, each column looked up once: a text is valid UTF-8 to its last
// byte (a long ASCII run before the first other byte too), read as a copy or in place alike; a
// blob is never a text, nor a text a blob; empty values are values, NULL only for an optional.
TEST(SqliteRowReader, TextsAndBlobsByStorageClass) {
  auto db = SqliteDb::open(":memory:");
  ASSERT_TRUE(db.has_value());
  // `printf('%.5000c', 'A')` repeats the letter 5000 times, which puts the first non-ASCII byte
  // far into the text. `char(233)` is encoded as the two bytes C3 A9. In X'C328' the byte C3
  // announces a second byte that 28 cannot be, and the cast to TEXT relabels the blob without
  // checking it.
  auto stmt = db->prepare(
      "SELECT printf('%.5000c', 'A') || char(233) AS long_latin, printf('%.5000c', 'A') || CAST(X'C328' AS "
      "TEXT) AS long_broken, CAST(X'C328' AS TEXT) AS broken, '' AS empty_text, X'' AS empty_blob, X'00FF' "
      "AS blob, NULL AS none, 7 AS number");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_TRUE(stmt->step().value_or(false));
  const std::string latin = std::string(5000, 'A') + "\xC3\xA9";
  EXPECT_EQ(sqlite_read<std::string>(*stmt, "long_latin").value(), latin);
  // The view points into the statement's current row, so it is compared at once, before any
  // further step or reset could end its life.
  EXPECT_EQ(sqlite_read<std::string_view>(*stmt, "long_latin").value(), latin);
  struct Refused {
    const char* column;
    std::string message;
  };
  const std::string not_utf8 = "Conversion error from type Text at index: {}, invalid UTF-8";
  // `fmt::runtime` is needed because the pattern is an ordinary string and cannot be checked at
  // compile time. The two broken texts fail as conversions, the other three by storage class, and
  // NULL belongs to the latter because the target is not an optional.
  for (const Refused& c : {Refused{"long_broken", fmt::format(fmt::runtime(not_utf8), 1)},
                           Refused{"broken", fmt::format(fmt::runtime(not_utf8), 2)},
                           Refused{"blob", "Invalid column type Blob at index: 5, name: blob"},
                           Refused{"none", "Invalid column type Null at index: 6, name: none"},
                           Refused{"number", "Invalid column type Integer at index: 7, name: number"}}) {
    EXPECT_EQ(sqlite_read<std::string>(*stmt, c.column).error().message, c.message) << c.column;
    EXPECT_EQ(sqlite_read<std::string_view>(*stmt, c.column).error().message, c.message) << c.column;
  }
  EXPECT_EQ(sqlite_read<std::string>(*stmt, "empty_text").value(), "");
  EXPECT_EQ(sqlite_read<std::optional<std::string>>(*stmt, "none").value(), std::nullopt);
  // An optional holding an empty text is not the same as none: '' must come back as a value, and
  // only NULL as `nullopt`.
  EXPECT_EQ(sqlite_read<std::optional<std::string>>(*stmt, "empty_text").value(),
            std::optional<std::string>(""));
  // The parentheses around `Bytes{...}` keep the macro from splitting its arguments at the comma.
  // The leading 00 shows that the length comes from the column and not from a terminator.
  EXPECT_EQ(sqlite_read<Bytes>(*stmt, "blob").value(), (Bytes{0x00, 0xFF}));
  EXPECT_EQ(sqlite_read<ByteView>(*stmt, "blob").value().size(), 2u);
  EXPECT_TRUE(sqlite_read<Bytes>(*stmt, "empty_blob").value().empty());
  // Being empty does not blur the classes: '' is still TEXT, and a read as bytes refuses it just
  // as it would a longer text.
  EXPECT_EQ(sqlite_read<Bytes>(*stmt, "empty_text").error().message,
            "Invalid column type Text at index: 3, name: empty_text");
  // Both text reads above were refused on this same column. It still reads as the integer 7, so a
  // refused read does not convert the stored value in place.
  EXPECT_EQ(sqlite_read<std::int64_t>(*stmt, "number").value(), 7);
}

// Stored times read strictly: the written forms and Z, z or an offset with its colon; any other
// text (an offset without its colon, "UTC", SQLite's own CURRENT_TIMESTAMP) reads as now.
TEST(SqliteRowTimes, ParseOrNowReadsOnlyTheStrictForms) {
  // A null second entry means the text must not read, and the current time is expected. In the
  // first row the offset is taken off, 03:04:05 at +02:00 being 01:04:05 in UTC; in the second,
  // ".5" comes back as ".500" because fractions are written in groups of three digits.
  const std::pair<const char*, const char*> rows[] = {
      {"2030-01-02T03:04:05+02:00", "2030-01-02T01:04:05Z"},
      {"2030-01-02 03:04:05.5z", "2030-01-02T03:04:05.500Z"},
      {"2030-01-02T03:04:05+0200", nullptr},
      {"2030-01-02T03:04:05 UTC", nullptr},
      {"2030-01-02 03:04:05", nullptr},
  };
  for (const auto& [text, want] : rows) {
    // Taken before the call, so that together with the later `now()` it encloses the moment of the
    // fallback. The exact time cannot be known, but a result between the two can only have come
    // from the clock, not from a 2030 text read loosely.
    const Timestamp before = Timestamp::now();
    const Timestamp got = parse_rfc3339_or_now(text);
    if (want != nullptr) {
      EXPECT_EQ(to_rfc3339(got), want) << text;
    } else {
      EXPECT_GE(got, before) << text;
      EXPECT_LE(got, Timestamp::now()) << text;
    }
  }
}

}  // namespace sqlite_row_cases
}  // namespace
}  // namespace morva::persist::store
