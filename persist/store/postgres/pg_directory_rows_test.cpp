// The directory's Postgres row decoders on one table of good and damaged rows. Each row is a
// literal SELECT, so no table is needed and a case can store what the schema would refuse.
#include "base/json/json.hpp"
#include "base/test_rows.hpp"
#include "persist/store/directory/accords/accord_rows.hpp"
#include "persist/store/postgres/pg_blackhole_rows.hpp"
#include "persist/store/postgres/pg_community_rows.hpp"
#include "persist/store/postgres/pg_goal_rows.hpp"
#include "persist/store/postgres/pg_group_rows.hpp"
#include "persist/store/postgres/pg_location_org_rows.hpp"
#include "persist/store/postgres/pg_peer_metadata_rows.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace morva::persist::store {
namespace {
namespace pg_directory_rows_cases {

using Columns = std::vector<std::pair<std::string, std::string>>;
using Decode = std::function<std::string(PgRow)>;

// The literal 2026-01-02T03:04:05Z is 1767323045 in Unix seconds, the number the peer case with a
// filled removed_at expects. The cast gives the column its real Postgres type, because the
// decoders check types as well as values.
constexpr const char* T0 = "'2026-01-02T03:04:05Z'::timestamptz";
// A marker that select_of compares as text and never sends to the server. It leaves the column out
// of the SELECT, which differs from a NULL value, where the column is still there but empty.
constexpr const char* DROP = "<drop>";

// The outcome as text: "error: {message}" or the fields the case looks at.
template <class R, class F>
std::string outcome(const R& result, F&& fields) {
  // The "error: " prefix keeps a failure apart from decoded fields, and the decoder's own message
  // follows. A message "backend: unknown scope_kind: Cohort" becomes "error: backend: unknown
  // scope_kind: Cohort". The fields callback is not run, so no value is read from a failed result.
  if (!result) return "error: " + result.error().message();
  return fields(*result);
}

// An absent text prints as "-" and a present but empty one as nothing, so the two stay distinct in
// an expected string.
std::string opt(const std::optional<std::string>& v) { return v ? *v : "-"; }
// Three states stay apart here: no value prints "-", a stored JSON null prints "null", and other
// JSON prints in compact form. The community and peer policy cases depend on the first two being
// different.
std::string opt_json(const std::optional<json::Value>& v) { return v ? json::write_compact(*v) : "-"; }

// Each base list describes a row that decodes, and a case names just the columns it changes. The
// cohort id is an empty text on purpose: it must be accepted, while NULL in the same column is an
// error for this scope kind.
const Columns GOAL = {{"goal_id", "'0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b'"},
                      {"declared_by_key_id", "'k1'"},
                      {"declared_at", T0},
                      {"goal_text", "'grow'"},
                      {"scope_kind", "'cohort'"},
                      {"scope_cohort_id", "''"},
                      {"meta_dimension", "'justice'"},
                      {"meta_rationale", "'why'"},
                      {"meta_deliberation", "NULL::jsonb"},
                      {"retired_at", "NULL::timestamptz"}};

// The adapters from here on share one shape: decode the row, then print the fields their cases
// check. A field left out of the text is not checked by any case that succeeds, so a new check on
// it means changing the adapter and its expected strings together.
std::string goal(PgRow row) {
  return outcome(pg_row_to_goal(row), [](const records::Goal& g) {
    // The brackets make an empty cohort id visible as "cohort[]". The last branch takes whatever
    // is neither Cohort nor Federation, so a further scope alternative would also print "single"
    // until it gets a branch of its own.
    std::string scope = std::holds_alternative<records::goal_scope::Cohort>(g.scope)
                            ? "cohort[" + std::get<records::goal_scope::Cohort>(g.scope).cohort_id + "]"
                        : std::holds_alternative<records::goal_scope::Federation>(g.scope) ? "federation"
                                                                                           : "single";
    // Only presence is printed for the two optional fields. The case with a JSON null deliberation
    // expects "no", so a jsonb null has to decode to an empty optional here, not to a reference.
    return scope + " deliberation=" + (g.meta_goal_alignment.deliberation_ref ? "yes" : "no") +
           " retired=" + (g.retired_at ? "yes" : "no");
  });
}

// FAMILY and COMMUNITY copy this value while they are being initialised. Objects at namespace
// scope in one source file are built in order of definition, so this list has to stay above both
// of them.
const Columns MEMBERS = {{"members", R"('[{"key_id":"m1","joined_at":"2026-01-01T00:00:00Z"}]'::jsonb)"}};

// The flag is a real boolean, not a text. One case swaps in the text 'true' and expects a decode
// error, which shows that the decoder does not convert between the two types.
const Columns FAMILY = {{"members", MEMBERS[0].second},
                        {"family_key_id", "'f1'"},
                        {"family_name", "'fam'"},
                        {"founded_at", T0},
                        {"consensus_protocol", "'majority'"},
                        {"consensus_protocol_entrenched", "true"},
                        {"persist_row_hash", "'h'"}};

// Printing the hash shows that the stored 'h' is taken over as it is: it is no digest of the other
// columns, so a decoder that computed its own would change the expected text.
std::string family(PgRow row) {
  return outcome(pg_row_to_family(row), [](const records::Family& f) {
    return f.family_key_id + " members=" + std::to_string(f.members.size()) +
           " entrenched=" + (f.consensus_protocol_entrenched ? "yes" : "no") + " hash=" + f.persist_row_hash;
  });
}

// Here policy_blob is a SQL NULL and decodes to no policy. With 'null'::jsonb the expected text is
// "policy=null" instead, unlike the goal's deliberation, where both forms mean none.
const Columns COMMUNITY = {{"members", MEMBERS[0].second},
                           {"policy_blob", "NULL::jsonb"},
                           {"community_key_id", "'c1'"},
                           {"community_name", "'com'"},
                           {"founded_at", T0},
                           {"consensus_protocol", "'unanimous'"},
                           {"persist_row_hash", "'h'"}};

// The policy goes through opt_json, not a yes or no, because a yes could not tell a kept JSON null
// from a policy with content.
std::string community(PgRow row) {
  return outcome(pg_row_to_community(row), [](const records::Community& c) {
    return c.community_key_id + " members=" + std::to_string(c.members.size()) +
           " policy=" + opt_json(c.policy_blob);
  });
}

// Two witnesses, so that a case can check their order and not just their number. The reason is a
// typed NULL, which gives the column the text type even though it holds no value.
const Columns FAMILY_REVOCATION = {{"witness_set", R"('["w1","w2"]'::jsonb)"},
                                   {"family_key_id", "'f1'"},
                                   {"removed_identity_key_id", "'i1'"},
                                   {"removed_at", T0},
                                   {"effective_at", T0},
                                   {"reason", "NULL::text"},
                                   {"persist_row_hash", "'h'"}};

std::string family_revocation(PgRow row) {
  return outcome(pg_row_to_family_membership_revocation(row),
                 [](const records::FamilyMembershipRevocation& r) {
                   std::string w;
                   // A comma follows each key, the last one included, so w1 and w2 print as
                   // "w1,w2," and an empty set prints as nothing. Both order and count can be read
                   // from the result.
                   for (const auto& k : r.witness_set) w += k + ",";
                   return r.family_key_id + "/" + r.removed_identity_key_id + " witnesses=" + w +
                          " reason=" + opt(r.reason);
                 });
}

// An empty array is a valid witness set and gives a count of 0. An object or a NULL in the same
// column is an error in the sibling cases, so empty must not be confused with either.
const Columns OCCURRENCE_REVOCATION = {{"witness_set", "'[]'::jsonb"}, {"identity_key_id", "'i1'"},
                                       {"occurrence_key_id", "'o1'"},  {"revoked_at", T0},
                                       {"effective_at", T0},           {"reason", "'lost'"},
                                       {"persist_row_hash", "'h'"}};

// Only the number of witnesses is printed, since the base row has none. The order of the keys is
// checked through family_revocation.
std::string occurrence_revocation(PgRow row) {
  return outcome(pg_row_to_identity_occurrence_revocation(row),
                 [](const records::IdentityOccurrenceRevocation& r) {
                   return r.identity_key_id + "/" + r.occurrence_key_id +
                          " witnesses=" + std::to_string(r.witness_set.size()) + " reason=" + opt(r.reason);
                 });
}

// The same column layout as the family revocation but with a community key, read by a decoder of
// its own. That is why the NULL row hash is tried here as well.
const Columns COMMUNITY_REVOCATION = {{"witness_set", R"('["w1"]'::jsonb)"},
                                      {"community_key_id", "'c1'"},
                                      {"removed_identity_key_id", "'i1'"},
                                      {"removed_at", T0},
                                      {"effective_at", T0},
                                      {"reason", "NULL::text"},
                                      {"persist_row_hash", "'h'"}};

std::string community_revocation(PgRow row) {
  return outcome(pg_row_to_community_membership_revocation(row),
                 [](const records::CommunityMembershipRevocation& r) {
                   return r.community_key_id + "/" + r.removed_identity_key_id +
                          " witnesses=" + std::to_string(r.witness_set.size());
                 });
}

// The kind is a word with no special meaning, and the good case expects it back unchanged, so this
// decoder must not limit kind to a fixed list. The two key columns are typed NULLs and print as
// "-".
const Columns HARD_CASE = {{"event_id", "'e1'"},
                           {"kind", "'anything'"},
                           {"target_key_id", "NULL::text"},
                           {"subject_key_id", "NULL::text"},
                           {"detail", "'{}'::jsonb"},
                           {"emitted_at", T0}};

// The detail is printed as JSON, so an empty object shows as "{}". Passing the same characters as
// text is expected to fail at the column, before any JSON is looked at.
std::string hard_case(PgRow row) {
  return outcome(pg_row_to_hard_case_event(row), [](const records::HardCaseEvent& e) {
    return e.event_id + " " + e.kind + " target=" + opt(e.target_key_id) +
           " subject=" + opt(e.subject_key_id) + " detail=" + json::write_compact(e.detail);
  });
}

// The action here is "fire" while the typed action column in ACCORD_PROPOSAL says 'resume'. The
// disagreement is deliberate: it shows which of the two the decoder uses. The text is later put
// between single quotes in SQL, so it must not contain one itself.
const std::string PROPOSAL_JSON =
    R"({"family_key_id":"f1","action":"fire","nonce":"n1","window_until":"2026-01-03T00:00:00Z",)"
    R"("prior_family_digest":"aa","payload_sha256":"bb"})";

// The columns proposal_json and action contradict each other. The expected "action=0" is the value
// that comes from the JSON, so a decoder that switched to the typed column would fail the first
// accord case.
const Columns ACCORD_PROPOSAL = {{"proposal_json", "'" + PROPOSAL_JSON + "'::jsonb"},
                                 {"authority_signature", "NULL::jsonb"},
                                 {"persist_row_hash", "'h'"},
                                 {"created_at", T0},
                                 {"action", "'resume'"}};

// The action is printed as its enumerator's number, so reordering that enum changes the expected
// text. The authority signature is printed whole, to show that its content survives and not just
// its presence.
std::string accord_proposal(PgRow row) {
  return outcome(pg_row_to_accord_proposal(row), [](const federation::StoredAccordProposal& p) {
    return p.proposal.family_key_id + " action=" + std::to_string(static_cast<int>(p.proposal.action)) +
           " authority=" + opt_json(p.authority_signature);
  });
}

// The vote and its signature sit inside one JSON value, while the pinned key, the arrival time and
// the row hash are plain columns. Damage to the first reports "participation deserialize", damage
// to the others "decode column" with the column's name.
const Columns ACCORD_PARTICIPATION = {
    {"participation_json", R"('{"family_key_id":"f1","proposal_digest":"d1","member_id":"m1","vote":"yes",)"
                           R"("window_until":"2026-01-03T00:00:00Z","signed_at":"2026-01-02T00:00:00Z",)"
                           R"("signature":{"member_id":"m1","ed25519_signature_base64":"AA=="}}'::jsonb)"},
    {"pinned_pubkey", "'pk'"},
    {"server_arrival_at", T0},
    {"persist_row_hash", "'h'"}};

// One field comes from the JSON and one from a typed column, so the short result still shows that
// both sources were read.
std::string accord_participation(PgRow row) {
  return outcome(pg_row_to_accord_participation(row), [](const federation::StoredAccordParticipation& p) {
    return p.participation.member_id + " pinned=" + p.pinned_pubkey;
  });
}

// The tail shared by ORGANIZATION and MEMBERSHIP, which copy it during initialisation, so it has
// to be defined above them. An edit here changes the base row of both. The empty status is a valid
// text and must not decode as absent.
const Columns SIGNED_COLUMNS = {{"status", "''"},
                                {"asserted_at", T0},
                                {"valid_until", "NULL::timestamptz"},
                                {"attesting_key_id", "'a1'"},
                                {"signed_envelope", R"('{"x":1}'::jsonb)"},
                                {"ed25519_signature_base64", "'AA=='"},
                                {"mldsa65_signature_base64", "NULL::text"},
                                {"withdrawn_at", "NULL::timestamptz"},
                                {"persist_row_hash", "'h'"}};

// The head is taken by value, so the copy grows and the lists passed in stay as they were. Names
// are not compared: one present in both parts would be selected twice, and a change to it would
// replace both.
Columns joined(Columns head, const Columns& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// The optional columns are all NULL and the texts org_type and status are empty, so one row shows
// that the decoder keeps "absent" and "empty" apart.
const Columns ORGANIZATION = joined({{"attestation_id", "'at1'"},
                                     {"org_id", "'o1'"},
                                     {"name", "'Org'"},
                                     {"org_type", "''"},
                                     {"parent_org_id", "NULL::text"},
                                     {"partner_id", "NULL::text"}},
                                    SIGNED_COLUMNS);

// Brackets around the type and the status make empty texts visible as "[]", while the optional
// texts use "-" for absent.
std::string organization(PgRow row) {
  return outcome(pg_row_to_organization(row), [](const records::Organization& o) {
    return o.org_id + " type=[" + o.org_type + "] status=[" + o.status + "] parent=" + opt(o.parent_org_id) +
           " partner=" + opt(o.partner_id) + " valid_until=" + (o.valid_until ? "yes" : "-") +
           " mldsa=" + opt(o.mldsa65_signature_base64) + " withdrawn=" + (o.withdrawn_at ? "yes" : "-");
  });
}

// The four own columns come first and the shared signed columns after them. Cases change columns
// by name, so valid_until and asserted_at can be altered although they come from the shared list.
const Columns MEMBERSHIP =
    joined({{"attestation_id", "'at1'"}, {"user_id", "'u1'"}, {"org_id", "'o1'"}, {"role", "'admin'"}},
           SIGNED_COLUMNS);

std::string membership(PgRow row) {
  return outcome(pg_row_to_org_membership(row), [](const records::OrgMembership& m) {
    return m.user_id + "@" + m.org_id + " valid_until=" + (m.valid_until ? "yes" : "-");
  });
}

// The revision 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold. A path
// through floating point would give 9007199254740992 and fail the case. Both limits are int8 in
// SQL; a case sends one as int4 and expects an error.
const Columns PARTNER = {{"attestation_id", "'at1'"},
                         {"license_id", "'l1'"},
                         {"partner_id", "'p1'"},
                         {"org_id", "'o1'"},
                         {"license_type", "'any'"},
                         {"max_autonomy_tier", "'t2'"},
                         {"requires_supervisor", "false"},
                         {"deployment_limit", "5::int8"},
                         {"offline_grace_hours", "72::int8"},
                         {"status", "'active'"},
                         {"revision", "9007199254740993::int8"},
                         {"issued_at", T0},
                         {"expires_at", T0},
                         {"asserted_at", T0},
                         {"signed_envelope", "'{}'::jsonb"},
                         {"withdrawn_at", "NULL::timestamptz"},
                         {"persist_row_hash", "'h'"}};

// The numbers are printed in full. For the limit, a separate case sends 4294967296, which is 2^32:
// cut to 32 bits it would become 0, so the decoder has to reject it instead of narrowing it.
std::string partner(PgRow row) {
  return outcome(pg_row_to_partner_record(row), [](const records::PartnerRecord& p) {
    return p.license_id + " limit=" + std::to_string(p.deployment_limit) +
           " grace=" + std::to_string(p.offline_grace_hours) + " revision=" + std::to_string(p.revision) +
           " supervisor=" + (p.requires_supervisor ? "yes" : "no") +
           " withdrawn=" + (p.withdrawn_at ? "yes" : "-");
  });
}

// Two extra columns in front of the plain partner row. An empty signature array with threshold 0
// is accepted as an unsigned row, while a NULL or negative threshold is an error.
const Columns SIGNED_PARTNER =
    joined({{"steward_signatures", R"('[{"member_id":"s1","ed25519_signature_base64":"AA=="}]'::jsonb)"},
            {"threshold", "1::int4"}},
           PARTNER);

std::string signed_partner(PgRow row) {
  return outcome(pg_row_to_signed_partner_record(row), [](const records::SignedPartnerRecord& s) {
    std::string sigs;
    // A signer with an ML-DSA signature prints as "s1+pq," and one without as "s1,". The base row
    // has just the Ed25519 part, so the expected text is "s1,", and an empty array leaves nothing
    // after "signatures=".
    for (const auto& sig : s.steward_signatures)
      sigs += sig.member_id + (sig.mldsa65_signature_base64 ? "+pq," : ",");
    return s.partner_record.license_id + " signatures=" + sigs + " threshold=" + std::to_string(s.threshold);
  });
}

// Here inserted_at is midnight on 2026-01-01, or 1767225600, and not T0. With separate values for
// insertion, removal and update, a decoder that mixed up the time columns would show a wrong
// number.
const Columns PEER = {{"key_id", "'k1'"},
                      {"alias", "NULL::text"},
                      {"trust", "'blocked'"},
                      {"notes", "NULL::text"},
                      {"policy_blob", "'null'::jsonb"},
                      {"transport_identity", "'tr'"},
                      {"inserted_at", "'2026-01-01T00:00:00Z'::timestamptz"},
                      {"removed_at", "NULL::timestamptz"}};

// Later than both times in the rows, so 1800000000 in a result can only have come from the caller.
// It serves as the update time in each peer case and also as the given removal time in
// removed_peer.
const Timestamp UPDATED = Timestamp::from_unix_seconds(1'800'000'000);

// The decoder gets two times from outside the row. With no removal time given, the row's
// removed_at counts, and if that column was not selected the peer is not removed. The hash prints
// as "[]" because these rows carry none and the decoder is expected to leave it empty.
std::string peer_with(PgRow row, std::optional<Timestamp> removed_at) {
  return outcome(pg_row_to_peer_metadata_row(row, removed_at, UPDATED),
                 [](const records::PeerMetadataRow& p) {
                   return p.key_id + " trust=" + std::to_string(static_cast<int>(p.trust)) +
                          " policy=" + opt_json(p.policy_blob) +
                          " inserted=" + std::to_string(p.inserted_at.unix_seconds()) +
                          " removed=" + (p.removed_at ? std::to_string(p.removed_at->unix_seconds()) : "-") +
                          " updated=" + std::to_string(p.updated_at.unix_seconds()) + " hash=[" +
                          p.persist_row_hash + "]";
                 });
}
// Decode takes nothing but a row, so these two wrappers fix the extra argument. This one leaves
// the removal time to the row.
std::string peer(PgRow row) { return peer_with(row, std::nullopt); }
// Passes a removal time, for the case that drops the removed_at column: the result must show
// 1800000000 even though the row has nothing to read.
std::string removed_peer(PgRow row) { return peer_with(row, UPDATED); }

// Sixteen bytes counting from 0 to 15, so each byte equals its index. The raw string keeps the
// backslash that starts a bytea hex literal. A two-byte value in this column is an error in a
// sibling case, not a hash padded with zeros.
const Columns BLACKHOLE = {{"identity_hash", R"('\x000102030405060708090a0b0c0d0e0f'::bytea)"},
                           {"until", "NULL::timestamptz"},
                           {"reason", "NULL::text"},
                           {"added_at", T0},
                           {"hits", "3::int8"},
                           {"persist_row_hash", "'h'"}};

// Bytes 0 and 15 are enough to notice a shifted or reversed copy, which would not print "first=0
// last=15".
std::string blackhole(PgRow row) {
  return outcome(pg_row_to_blackhole_record(row), [](const records::BlackholeRecord& b) {
    return "first=" + std::to_string(b.identity_hash[0]) + " last=" + std::to_string(b.identity_hash[15]) +
           " until=" + (b.until ? "yes" : "-") + " reason=" + opt(b.reason) +
           " hits=" + std::to_string(b.hits);
  });
}

// The base columns with some replaced (or dropped with DROP), as one literal SELECT.
std::string select_of(const Columns& base, const Columns& changes) {
  // The base decides which columns exist and in what order, and a change whose name is not in it
  // has no effect, so a misspelt name leaves the good row as it was. Values go in as SQL without
  // escaping, so each must already be a complete expression.
  std::string sql = "SELECT ";
  bool first = true;
  for (const auto& [name, value] : base) {
    std::string v = value;
    // The inner loop does not stop at a match, so if a name is listed twice the last change wins.
    // For GOAL with retired_at set to T0, the other columns keep their base values and only that
    // one turns into a time.
    for (const auto& [changed, to] : changes)
      if (changed == name) v = to;
    // Checked after the changes are applied, since the marker arrives as a change and is not in
    // the base lists. Skipping here also leaves the first flag alone.
    if (v == DROP) continue;
    sql += (first ? "" : ", ") + v + " AS " + name;
    // Cleared only once a column has been written. If the leading column is dropped, the next one
    // still counts as first, and the statement does not begin its list with a comma.
    first = false;
  }
  return sql;
}

// One row of the table: which good row to start from, what to damage, which adapter to run and the
// text it must give.
struct Case {
  const char* name;
  // A pointer, so copies of a case share the list. It must refer to an object that lives as long
  // as the tests, as the lists at namespace scope do.
  const Columns* base;
  // Empty for a case that decodes the base row untouched. The pairs have the same form as a base
  // list, with a name and a SQL expression.
  Columns changes;
  Decode decode;
  std::string expected;  // an error ending in "..." matches by prefix (the client's text follows)
};

// Several cases damage two columns at once to fix the order of reading. With scope_kind 'Cohort'
// and a NULL declared_at, the expected error names declared_at, so the columns are read before the
// scope is judged. Reordering reads in a decoder can break these cases even if each check still
// works.
const std::vector<Case>& directory_row_cases() {
  // Built on the first call and kept until the program ends, so the reference returned stays valid
  // and later calls get the same cases in the same order.
  static const std::vector<Case> cases = [] {
    // A well-formed array whose one member has no key_id. It passes as a jsonb column and fails
    // when the member is parsed, so the expected error is "members deserialize" and not "decode
    // column members".
    const std::string missing_members = R"('[{"joined_at":"2026-01-01T00:00:00Z"}]'::jsonb)";
    // The error wording separates two stages. Members sent as '[]'::text fail with "decode column
    // members", since the SQL type is wrong though the characters are good JSON. Members sent as
    // '{}'::jsonb fail with "members deserialize", since the type fits but the shape does not.
    return std::vector<Case>{
        // goals
        {"goal: cohort with an empty cohort id", &GOAL, {}, goal, "cohort[] deliberation=no retired=no"},
        {"goal: federation drops a present cohort id",
         &GOAL,
         {{"scope_kind", "'federation'"}, {"scope_cohort_id", "'x'"}},
         goal,
         "federation deliberation=no retired=no"},
        {"goal: single declarer, retired",
         &GOAL,
         {{"scope_kind", "'single_declarer'"}, {"retired_at", T0}},
         goal,
         "single deliberation=no retired=yes"},
        {"goal: JSON null deliberation is none",
         &GOAL,
         {{"meta_deliberation", "'null'::jsonb"}},
         goal,
         "cohort[] deliberation=no retired=no"},
        {"goal: a deliberation reference",
         &GOAL,
         {{"meta_deliberation", R"('{"artifact_type":"t","artifact_id":"a"}'::jsonb)"}},
         goal,
         "cohort[] deliberation=yes retired=no"},
        {"goal: scope kind is case-sensitive",
         &GOAL,
         {{"scope_kind", "'Cohort'"}, {"meta_dimension", "'x'"}},
         goal,
         "error: backend: unknown scope_kind: Cohort"},
        {"goal: a NULL column is read before the scope check",
         &GOAL,
         {{"scope_kind", "'Cohort'"}, {"declared_at", "NULL::timestamptz"}},
         goal,
         "error: backend: decode column declared_at: ..."},
        {"goal: cohort without cohort id",
         &GOAL,
         {{"scope_cohort_id", "NULL::text"}},
         goal,
         "error: backend: scope_kind=cohort but scope_cohort_id IS NULL (CHECK bypass?)"},
        {"goal: dimension is case-sensitive",
         &GOAL,
         {{"meta_dimension", "'Justice'"}},
         goal,
         "error: backend: unknown meta_dimension: Justice"},
        {"goal: a deliberation without artifact_id",
         &GOAL,
         {{"meta_deliberation", R"('{"artifact_type":"t"}'::jsonb)"}},
         goal,
         "error: backend: deliberation_ref decode: ..."},
        {"goal: a damaged id",
         &GOAL,
         {{"goal_id", "'not-a-uuid'"}},
         goal,
         "error: backend: decode column goal_id: ..."},
        {"goal: a missing column",
         &GOAL,
         {{"meta_rationale", DROP}},
         goal,
         "error: backend: decode column meta_rationale: ..."},
        // families and communities
        {"family: stored hash taken over", &FAMILY, {}, family, "f1 members=1 entrenched=yes hash=h"},
        {"family: no members",
         &FAMILY,
         {{"members", "'[]'::jsonb"}},
         family,
         "f1 members=0 entrenched=yes hash=h"},
        {"family: members are read first",
         &FAMILY,
         {{"members", "'{}'::jsonb"}, {"family_key_id", "NULL::text"}},
         family,
         "error: backend: members deserialize: ..."},
        {"family: a member without key_id",
         &FAMILY,
         {{"members", missing_members}},
         family,
         "error: backend: members deserialize: ..."},
        {"family: entrenched flag of another type",
         &FAMILY,
         {{"consensus_protocol_entrenched", "'true'"}},
         family,
         "error: backend: decode column consensus_protocol_entrenched: ..."},
        {"community: NULL policy is none", &COMMUNITY, {}, community, "c1 members=1 policy=-"},
        {"community: JSON null policy stays",
         &COMMUNITY,
         {{"policy_blob", "'null'::jsonb"}},
         community,
         "c1 members=1 policy=null"},
        {"community: members as text",
         &COMMUNITY,
         {{"members", "'[]'::text"}},
         community,
         "error: backend: decode column members: ..."},
        {"community: policy before the key",
         &COMMUNITY,
         {{"policy_blob", "'{}'::text"}, {"community_key_id", DROP}},
         community,
         "error: backend: decode column policy_blob: ..."},
        // membership revocations
        {"family revocation: witnesses in order, no reason",
         &FAMILY_REVOCATION,
         {},
         family_revocation,
         "f1/i1 witnesses=w1,w2, reason=-"},
        {"family revocation: a number among the witnesses",
         &FAMILY_REVOCATION,
         {{"witness_set", R"('["w1",2]'::jsonb)"}, {"family_key_id", "NULL::text"}},
         family_revocation,
         "error: backend: witness_set deserialize: ..."},
        {"family revocation: a NULL witness set",
         &FAMILY_REVOCATION,
         {{"witness_set", "NULL::jsonb"}},
         family_revocation,
         "error: backend: decode column witness_set: ..."},
        {"occurrence revocation: empty witnesses",
         &OCCURRENCE_REVOCATION,
         {},
         occurrence_revocation,
         "i1/o1 witnesses=0 reason=lost"},
        {"occurrence revocation: witnesses as an object",
         &OCCURRENCE_REVOCATION,
         {{"witness_set", "'{}'::jsonb"}},
         occurrence_revocation,
         "error: backend: witness_set deserialize: ..."},
        {"occurrence revocation: NULL revoked_at",
         &OCCURRENCE_REVOCATION,
         {{"revoked_at", "NULL::timestamptz"}},
         occurrence_revocation,
         "error: backend: decode column revoked_at: ..."},
        {"community revocation", &COMMUNITY_REVOCATION, {}, community_revocation, "c1/i1 witnesses=1"},
        {"community revocation: NULL row hash",
         &COMMUNITY_REVOCATION,
         {{"persist_row_hash", "NULL::text"}},
         community_revocation,
         "error: backend: decode column persist_row_hash: ..."},
        // hard cases
        {"hard case: absent keys, empty detail",
         &HARD_CASE,
         {},
         hard_case,
         "e1 anything target=- subject=- detail={}"},
        {"hard case: detail as text",
         &HARD_CASE,
         {{"detail", "'{}'::text"}},
         hard_case,
         "error: backend: decode column detail: ..."},
        // accords
        {"accord proposal: the JSON copy wins over the typed column",
         &ACCORD_PROPOSAL,
         {},
         accord_proposal,
         "f1 action=0 authority=-"},
        {"accord proposal: authority signature kept",
         &ACCORD_PROPOSAL,
         {{"authority_signature", R"('{"b":1,"a":[2]}'::jsonb)"}},
         accord_proposal,
         R"(f1 action=0 authority={"a":[2],"b":1})"},
        {"accord proposal: no payload digest, read before the hash",
         &ACCORD_PROPOSAL,
         {{"proposal_json", R"('{"family_key_id":"f1"}'::jsonb)"}, {"persist_row_hash", "NULL::text"}},
         accord_proposal,
         "error: backend: proposal deserialize: ..."},
        {"accord proposal: NULL created_at",
         &ACCORD_PROPOSAL,
         {{"created_at", "NULL::timestamptz"}},
         accord_proposal,
         "error: backend: decode column created_at: ..."},
        {"accord participation", &ACCORD_PARTICIPATION, {}, accord_participation, "m1 pinned=pk"},
        {"accord participation: a JSON string",
         &ACCORD_PARTICIPATION,
         {{"participation_json", R"('"x"'::jsonb)"}},
         accord_participation,
         "error: backend: participation deserialize: ..."},
        {"accord participation: NULL pinned key",
         &ACCORD_PARTICIPATION,
         {{"pinned_pubkey", "NULL::text"}},
         accord_participation,
         "error: backend: decode column pinned_pubkey: ..."},
        // organisations, memberships, partner records
        {"organization: five absent fields, empty texts",
         &ORGANIZATION,
         {},
         organization,
         "o1 type=[] status=[] parent=- partner=- valid_until=- mldsa=- withdrawn=-"},
        {"organization: status of another type",
         &ORGANIZATION,
         {{"status", "1::int4"}},
         organization,
         "error: backend: decode column status: ..."},
        {"membership: no valid_until", &MEMBERSHIP, {}, membership, "u1@o1 valid_until=-"},
        {"membership: NULL asserted_at",
         &MEMBERSHIP,
         {{"asserted_at", "NULL::timestamptz"}},
         membership,
         "error: backend: decode column asserted_at: ..."},
        {"partner: integers and flags",
         &PARTNER,
         {},
         partner,
         "l1 limit=5 grace=72 revision=9007199254740993 supervisor=no withdrawn=-"},
        {"partner: NULL expires_at",
         &PARTNER,
         {{"expires_at", "NULL::timestamptz"}},
         partner,
         "error: backend: decode column expires_at: ..."},
        {"partner: revision is read first",
         &PARTNER,
         {{"revision", "NULL::int8"}, {"status", "NULL::text"}},
         partner,
         "error: backend: decode column revision: ..."},
        {"partner: limits before texts",
         &PARTNER,
         {{"offline_grace_hours", "72::int4"}, {"attestation_id", DROP}},
         partner,
         "error: backend: decode column offline_grace_hours: ..."},
        {"partner: limit beyond 32 bits",
         &PARTNER,
         {{"deployment_limit", "4294967296::int8"}},
         partner,
         "error: backend: decode column deployment_limit: ..."},
        {"signed partner: signatures without ML-DSA",
         &SIGNED_PARTNER,
         {},
         signed_partner,
         "l1 signatures=s1, threshold=1"},
        {"signed partner: an old row is unsigned",
         &SIGNED_PARTNER,
         {{"steward_signatures", "'[]'::jsonb"}, {"threshold", "0::int4"}},
         signed_partner,
         "l1 signatures= threshold=0"},
        {"signed partner: signatures as an object",
         &SIGNED_PARTNER,
         {{"steward_signatures", "'{}'::jsonb"}, {"expires_at", "NULL::timestamptz"}},
         signed_partner,
         "error: backend: deserialize steward signatures: ..."},
        {"signed partner: NULL threshold",
         &SIGNED_PARTNER,
         {{"threshold", "NULL::int4"}},
         signed_partner,
         "error: backend: decode column threshold: ..."},
        {"signed partner: negative threshold",
         &SIGNED_PARTNER,
         {{"threshold", "(-1)::int4"}},
         signed_partner,
         "error: backend: decode column threshold: ..."},
        // peers
        {"peer: JSON null policy, caller's updated_at",
         &PEER,
         {},
         peer,
         "k1 trust=3 policy=null inserted=1767225600 removed=- updated=1800000000 hash=[]"},
        {"peer: the row's removal time when none is given",
         &PEER,
         {{"removed_at", T0}},
         peer,
         "k1 trust=3 policy=null inserted=1767225600 removed=1767323045 updated=1800000000 hash=[]"},
        {"peer: a given removal time, no removed_at column",
         &PEER,
         {{"removed_at", DROP}},
         removed_peer,
         "k1 trust=3 policy=null inserted=1767225600 removed=1800000000 updated=1800000000 hash=[]"},
        {"peer: unselected removed_at is absent",
         &PEER,
         {{"removed_at", DROP}},
         peer,
         "k1 trust=3 policy=null inserted=1767225600 removed=- updated=1800000000 hash=[]"},
        {"peer: trust is case-sensitive and shown quoted",
         &PEER,
         {{"trust", "'Trusted'"}},
         peer,
         "error: backend: federation_peer_metadata.trust has unrecognized value \"Trusted\" (CHECK "
         "constraint "
         "bypass "
         "— direct SQL write?)"},
        {"peer: key read before trust",
         &PEER,
         {{"key_id", "NULL::text"}, {"trust", "'x'"}},
         peer,
         "error: backend: decode column key_id: ..."},
        {"peer: NULL inserted_at",
         &PEER,
         {{"inserted_at", "NULL::timestamptz"}},
         peer,
         "error: backend: decode column inserted_at: ..."},
        // blackhole rules
        {"blackhole: absent end and reason",
         &BLACKHOLE,
         {},
         blackhole,
         "first=0 last=15 until=- reason=- hits=3"},
        {"blackhole: hits as int4",
         &BLACKHOLE,
         {{"hits", "3::int4"}},
         blackhole,
         "error: backend: decode column hits: ..."},
        {"blackhole: a short identity hash",
         &BLACKHOLE,
         {{"identity_hash", R"('\x0001'::bytea)"}},
         blackhole,
         "error: backend: decode column identity_hash: ..."},
    };
  }();
  return cases;
}

// One connection for the table.
class PgDirectoryRowsOf : public ::testing::TestWithParam<Case> {
 protected:
  // Googletest calls this once before the first test of the suite, so the whole table shares one
  // connection instead of opening one per case.
  static void SetUpTestSuite() {
    const char* dsn = std::getenv("MORVA_TEST_PG_DSN");
    // An unset variable and an empty one are treated alike: no connection is tried, and SetUp then
    // skips each test. The null test has to come first, because the second one reads the first
    // character.
    if (dsn == nullptr || *dsn == '\0') return;
    auto conn = PgConn::connect(dsn);
    // A failed assertion returns from this function, so the emplace below is not reached and conn_
    // stays empty.
    ASSERT_TRUE(conn) << conn.error().message;
    conn_.emplace(std::move(*conn));
  }
  // Destroys the connection object when the suite ends and does not leave it to the destruction of
  // static objects at program exit.
  static void TearDownTestSuite() { conn_.reset(); }
  // Runs before each case and keeps the body from using an empty conn_. Without a configured
  // database the case counts as skipped; with one that could not be reached it counts as failed,
  // so a broken setup does not look like a missing one.
  void SetUp() override {
    const char* dsn = std::getenv("MORVA_TEST_PG_DSN");
    if (dsn == nullptr || *dsn == '\0') GTEST_SKIP() << "MORVA_TEST_PG_DSN is not set";
    ASSERT_TRUE(conn_.has_value()) << "test cluster connection";
  }

  // Static because googletest makes a new fixture object for each case, and optional because the
  // connection can be opened only once the variable has been read.
  static inline std::optional<PgConn> conn_;
};

// Each case goes through four steps: build the SELECT, run it, decode row 0 into text, compare.
// The damaged values are valid SQL, so the server accepts them and the error must come from the
// decoder.
TEST_P(PgDirectoryRowsOf, GoodAndDamagedRows) {
  const Case& c = GetParam();
  const std::string sql = select_of(*c.base, c.changes);
  auto result = conn_->execute(sql);
  // A statement the server refuses means the case itself is written wrongly. The SQL is printed
  // with the message, since it was put together from two lists and cannot be read off the table
  // directly.
  ASSERT_TRUE(result) << c.name << ": " << result.error().message << "\n" << sql;
  // A SELECT of literals without FROM gives exactly one row. The check must stop the test on
  // failure, because the next line reads row 0.
  ASSERT_EQ(result->rows(), 1) << c.name;
  // The row is given a pointer to the result and an index, so the result has to outlive the
  // decoding. What comes back is a string of its own, which no longer depends on either.
  const std::string got = c.decode(PgRow{&*result, 0});
  // The three dots are cut off and the rest must start the text. For "error: backend: decode
  // column goal_id: ..." the column name and the colon after it are still compared, while the
  // wording that follows may vary.
  if (c.expected.ends_with("...")) {
    EXPECT_TRUE(got.starts_with(c.expected.substr(0, c.expected.size() - 3))) << c.name << ": " << got;
  } else {
    // Without the dots the whole text has to match, so expected strings for good rows and for the
    // decoders' own complete messages are exact.
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// Values and test names are taken from the same vector, so a case added to the table becomes a
// test with no further registration.
INSTANTIATE_TEST_SUITE_P(Rows, PgDirectoryRowsOf, ::testing::ValuesIn(directory_row_cases()),
                         morva::test::row_names(directory_row_cases(), &Case::name));

}  // namespace pg_directory_rows_cases
}  // namespace
}  // namespace morva::persist::store
