// The equivocation check and the consent answers against the in-memory directory: what each
// records in the hard-case log, the picks by time and expiry, the SLA and promotion boundaries,
// who may set a target's deadline, and errors passing through.
#include "base/test_rows.hpp"
#include "morva-verify-core/wholeness_witness.hpp"
#include "persist/federation/directory_results.hpp"
#include "persist/federation/fake_directory_test_support.hpp"
#include "persist/records/signing/wholeness_witness_checks.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace morva::persist::federation {
namespace {
namespace witness_consent_defaults_cases {

using records::Attestation;
using records::WitnessCorpusRow;

// The in-memory directory with a witness corpus and a revocation listing of its own.
class WitnessConsentDirectory : public testing::FakeDirectory {
 public:
  // Rows of several peers may sit here together, because the listing below filters by peer. That
  // lets a case load only peer-2 rows, ask about peer-1 and expect an empty corpus.
  std::vector<WitnessCorpusRow> witnesses;
  std::vector<Attestation> revocations;  // returned as given (the backends' order is theirs)

  Result<std::vector<WitnessCorpusRow>> list_wholeness_witnesses_for_peer(
      std::string_view peer_id) const override {
    // A test makes an operation fail by putting its name into `failing`. The error text built here
    // comes back with a "backend: " prefix, which the failure tests compare in full.
    if (failing.contains("list_wholeness_witnesses_for_peer"))
      return std::unexpected(records::federation::backend("list_wholeness_witnesses_for_peer failed"));
    std::vector<WitnessCorpusRow> out;
    // Matches are copied in insertion order, unsorted, so any ordering seen in the recorded cases
    // comes from the check itself.
    for (const auto& w : witnesses)
      if (w.peer_id == peer_id) out.push_back(w);
    return out;
  }

  // The time bound is unnamed and ignored, so whatever bound the SLA pass sends, it receives the
  // full list. These tests therefore say nothing about how that bound is chosen.
  Result<std::vector<Attestation>> list_consent_revocations(std::optional<Timestamp>) const override {
    if (failing.contains("list_consent_revocations"))
      return std::unexpected(records::federation::backend("list_consent_revocations failed"));
    return revocations;
  }

  // Ids come back in the order the cases were stored, so comparing the whole list checks count,
  // order and absence of repeats at once.
  std::vector<std::string> case_ids() const {
    std::vector<std::string> out;
    for (const auto& e : hard_cases) out.push_back(e.event_id);
    return out;
  }
};

// Three well-formed roots of 64 hex digits whose text order is A, B, C. The order matters because
// the expected case ids name the lower root first, whichever row was stored first.
const std::string ROOT_A(64, 'a');
const std::string ROOT_B(64, 'b');
const std::string ROOT_C(64, 'c');
const Timestamp DETECTED = Timestamp::from_unix_seconds(1'767'225'600);

// Sets only the fields these cases vary; the rest of the row keeps its defaults. The peer defaults
// to the one that the tests ask about.
WitnessCorpusRow witness(std::uint64_t epoch, std::uint64_t observed, std::vector<std::string> namespaces,
                         std::string root, std::string peer = "peer-1") {
  WitnessCorpusRow w;
  w.peer_id = std::move(peer);
  w.epoch_id = epoch;
  w.observed_at_unix_ms = observed;
  w.claim_namespaces = std::move(namespaces);
  w.merkle_root = std::move(root);
  return w;
}

// Flattens error and result into one string so a table row can hold either. The error is handled
// first because the result may be read only on success. The last step assumes the third
// alternative and would throw on any other. The number is the count of conflicting pairs, so one
// pair prints as "1 equivocations".
std::string verdict(const Result<FederationDirectory::WitnessClassification>& r) {
  if (!r) return std::string(r.error().kind_token()) + ": " + r.error().message();
  if (std::holds_alternative<verify::WitnessComparison::Consistent>(r->result)) return "single root";
  if (std::holds_alternative<verify::WitnessComparison::Divergent>(r->result)) return "distinct roots";
  return std::to_string(std::get<verify::WitnessComparison::Equivocating>(r->result).records.size()) +
         " equivocations";
}

struct EquivocationCase {
  const char* name;
  std::vector<WitnessCorpusRow> rows;
  std::string verdict;
  // Expected hard-case ids in recording order; empty where differing roots are no equivocation.
  std::vector<std::string> recorded;
};

const std::vector<EquivocationCase>& equivocation_cases() {
  // An id is built from the kind, peer, epoch and two roots, lower first. The row that stores B
  // before A still expects A:B, so the id doesn't depend on arrival order.
  const std::string pair_ab = "witness_equivocation:peer-1:5:" + ROOT_A + ":" + ROOT_B;
  // Needed only for the three-root row. Its roots arrive as C, A, B and yield the neighbouring
  // pairs of the sorted order, A:B and B:C. There is no A:C case, so three roots in a group give
  // two records, not three.
  const std::string pair_bc = "witness_equivocation:peer-1:5:" + ROOT_B + ":" + ROOT_C;
  // Two roots conflict only within one group, meaning the same epoch and the same set of
  // namespaces. Changing either one turns the verdict into "distinct roots" with nothing recorded.
  // Namespaces compare as a set, so {"b", "a"} equals {"a", "b", "a"}. The table is static so that
  // the parameter values and the row names read the same rows.
  static const std::vector<EquivocationCase> cases = {
      {"no witnesses", {}, "single root", {}},
      {"one root in two epochs",
       {witness(1, 10, {"a"}, ROOT_A), witness(2, 20, {"a"}, ROOT_A)},
       "single root",
       {}},
      {"two roots in two epochs",
       {witness(1, 10, {"a"}, ROOT_A), witness(2, 20, {"a"}, ROOT_B)},
       "distinct roots",
       {}},
      {"two roots under two namespace sets",
       {witness(5, 10, {"a"}, ROOT_A), witness(5, 20, {"b"}, ROOT_B)},
       "distinct roots",
       {}},
      {"one epoch, namespace sets equal up to order and repeats",
       {witness(5, 10, {"b", "a"}, ROOT_B), witness(5, 20, {"a", "b", "a"}, ROOT_A)},
       "1 equivocations",
       {pair_ab}},
      {"three roots in one group",
       {witness(5, 10, {"a"}, ROOT_C), witness(5, 20, {"a"}, ROOT_A), witness(5, 30, {"a"}, ROOT_B)},
       "2 equivocations",
       {pair_ab, pair_bc}},
      {"another peer's rows are not read",
       {witness(5, 10, {"a"}, ROOT_A, "peer-2"), witness(5, 20, {"a"}, ROOT_B, "peer-2")},
       "single root",
       {}},
  };
  return cases;
}

class WitnessEquivocationRows : public ::testing::TestWithParam<EquivocationCase> {};

TEST_P(WitnessEquivocationRows, RecordsOneCasePerConflictingPairOnce) {
  const EquivocationCase& c = GetParam();
  WitnessConsentDirectory dir;
  dir.witnesses = c.rows;
  EXPECT_EQ(verdict(dir.detect_witness_equivocation("peer-1", DETECTED)), c.verdict) << c.name;
  EXPECT_EQ(dir.case_ids(), c.recorded) << c.name;
  // The emission time has to be the instant passed in, not a clock reading, which keeps the check
  // repeatable.
  for (const auto& e : dir.hard_cases) EXPECT_EQ(e.emitted_at, DETECTED) << c.name;
  // A second check over the same corpus stores nothing new.
  EXPECT_EQ(verdict(dir.detect_witness_equivocation("peer-1", DETECTED)), c.verdict) << c.name;
  // The verdict is still the full count on the second run while the log stays the same. The count
  // therefore reflects the corpus, not the number of newly stored rows, and the repeated ids are
  // what keep the log from growing.
  EXPECT_EQ(dir.case_ids(), c.recorded) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, WitnessEquivocationRows, ::testing::ValuesIn(equivocation_cases()),
                         morva::test::row_names(equivocation_cases(), &EquivocationCase::name));

TEST(WitnessEquivocationCheck, FailuresEndTheCheck) {
  WitnessConsentDirectory dir;
  // Epoch 5 holds a real conflict and epoch 6 a root of three characters. Because the conflict
  // comes first, an empty log afterwards shows that the roots are checked before the first case is
  // written.
  dir.witnesses = {witness(5, 10, {"a"}, ROOT_A), witness(5, 20, {"a"}, ROOT_B),
                   witness(6, 30, {"a"}, "abc")};
  // A damaged root fails before anything is recorded.
  EXPECT_EQ(verdict(dir.detect_witness_equivocation("peer-1", DETECTED)),
            "witness_admit_malformed_root: " +
                records::federation::Error(records::federation::WitnessAdmit{records::WholenessWitnessError(
                                               records::WholenessWitnessError::Kind::MalformedRoot)})
                    .message());
  EXPECT_TRUE(dir.hard_cases.empty());

  // Dropping the damaged row leaves just the epoch 5 conflict, so the check now gets as far as
  // recording and meets the failure set next.
  dir.witnesses.pop_back();
  dir.failing = {"record_hard_case"};
  EXPECT_EQ(verdict(dir.detect_witness_equivocation("peer-1", DETECTED)),
            "federation_backend: backend: record_hard_case failed");
  // Assignment replaces the whole set, so from here on recording would work again and only the
  // listing fails.
  dir.failing = {"list_wholeness_witnesses_for_peer"};
  EXPECT_EQ(verdict(dir.detect_witness_equivocation("peer-1", DETECTED)),
            "federation_backend: backend: list_wholeness_witnesses_for_peer failed");
  EXPECT_TRUE(dir.hard_cases.empty());
}

// ---- consent --------------------------------------------------------------------------------

const Timestamp T10 = Timestamp::from_unix_seconds(1'800'000'000);  // "10:00"
const Timestamp T11 = Timestamp::from_unix_seconds(1'800'003'600);  // "11:00"
// The instant the consent cases ask about: 1,800 seconds after T10 and 1,800 before T11. Rows at
// T11 thus lie in the future of the question.
const Timestamp AT = Timestamp::from_unix_seconds(1'800'001'800);   // between them

// Adds one consent row made by `by` about `about`. The returned reference lets a case alter the
// stored row afterwards, as the local-tier case does.
Attestation& attest_at(WitnessConsentDirectory& dir, std::string by, std::string about, std::string dim,
                       Timestamp at, std::optional<Timestamp> expires = std::nullopt) {
  // Signed as the present form signs: its subject and its time.
  json::Value envelope = testing::dimension_envelope(dim);
  // The subject and the time appear both in the envelope and in the row's own fields, and the two
  // must agree. `about` is copied here because the call below moves from it.
  envelope.as_object().insert_or_assign("attested_key_id", json::Value(about));
  envelope.as_object().insert_or_assign("asserted_at", json::Value(to_rfc3339(at)));
  Attestation& a = dir.attest(std::move(by), std::move(about), "consent", std::move(envelope));
  a.asserted_at = at;
  a.expires_at = expires;
  return a;
}

// Keeps three outcomes apart: a failed read gives its message, a successful read without an answer
// gives "none", and the rest give the state's name.
std::string state_text(const Result<std::optional<ConsentState>>& r) {
  if (!r) return r.error().message();
  if (!*r) return "none";
  switch (**r) {
    case ConsentState::Granted:
      return "granted";
    case ConsentState::Revoked:
      return "revoked";
    case ConsentState::Expired:
      return "expired";
  }
  // Reached only by a value outside the three enumerators; no expected text equals it, so such a
  // value fails the row.
  return "?";
}

struct ConsentStateCase {
  const char* name;
  // Runs against a fresh directory inside the test body, so rows added for one case can't leak
  // into another.
  std::function<void(WitnessConsentDirectory&)> setup;
  std::string expected;
};

const std::vector<ConsentStateCase>& consent_state_cases() {
  static const std::vector<ConsentStateCase> cases = {
      {"nothing attested", [](auto&) {}, "none"},
      {"granted then revoked",
       [](auto& d) {
         attest_at(d, "subj", "tgt", "consent:state:granted", T10);
         attest_at(d, "subj", "tgt", "consent:state:revoked", T11);
       },
       "revoked"},  // asserted after `at` still counts
      {"the revocation expired at the instant asked",
       [](auto& d) {
         // The revocation below expires exactly at AT and is already out of force, so the older
         // grant decides. Expiry is exclusive: a row counts only while its expiry is later than
         // the instant asked.
         attest_at(d, "subj", "tgt", "consent:state:granted", T10);
         attest_at(d, "subj", "tgt", "consent:state:revoked", T11, AT);
       },
       "granted"},
      {"expired one nanosecond later is in force",
       [](auto& d) {
         // "expired" is here the state being attested, not the row's own expiry. The row lapses
         // one nanosecond after AT, so it's still in force and its state is the answer.
         // `checked_add` yields an optional, which fits the `expires` parameter as it is.
         attest_at(d, "subj", "tgt", "consent:state:expired", T10, AT.checked_add(Duration::from_nanos(1)));
       },
       "expired"},
      {"another subject and a local-tier row are ignored",
       [](auto& d) {
         attest_at(d, "subj", "tgt", "consent:state:granted", T10);
         // Both this row and the next are newer than the grant and would win if they counted. One
         // has another attester and the other has the local tier, so the grant stands.
         attest_at(d, "other", "tgt", "consent:state:revoked", T11);
         attest_at(d, "subj", "tgt", "consent:state:revoked", T11).tier = "local";
       },
       "granted"},
      {"an unknown state masks an older grant",
       [](auto& d) {
         attest_at(d, "subj", "tgt", "consent:state:granted", T10);
         // The newest row is picked before its state is read. "paused" is no known state, so the
         // answer is none; falling back to the older grant would report consent that a later row
         // had replaced.
         attest_at(d, "subj", "tgt", "consent:state:paused", T11);
       },
       "none"},
      {"equal times: the state granting least governs, in either order",
       [](auto& d) {
         // All three share T10, so time can't decide. Revoked wins although granted and expired
         // were added after it, which shows that the last insertion doesn't settle a tie.
         attest_at(d, "subj", "tgt", "consent:state:revoked", T10);
         attest_at(d, "subj", "tgt", "consent:state:granted", T10);
         attest_at(d, "subj", "tgt", "consent:state:expired", T10);
       },
       "revoked"},
      {"prefix compared exactly", [](auto& d) { attest_at(d, "subj", "tgt", "Consent:state:granted", T10); },
       "none"},
  };
  return cases;
}

class ConsentStateRows : public ::testing::TestWithParam<ConsentStateCase> {};

TEST_P(ConsentStateRows, LatestInForceCandidateOfTheSubjectDecides) {
  const ConsentStateCase& c = GetParam();
  WitnessConsentDirectory dir;
  c.setup(dir);
  // The target comes first here and the subject second, the reverse of `attest_at`, where the
  // attester leads.
  EXPECT_EQ(state_text(dir.consent_state("tgt", "subj", AT)), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, ConsentStateRows, ::testing::ValuesIn(consent_state_cases()),
                         morva::test::row_names(consent_state_cases(), &ConsentStateCase::name));

TEST(ConsentState, AFailedListingIsTheBackendsError) {
  WitnessConsentDirectory dir;
  dir.failing = {"list_attestations_for"};
  EXPECT_EQ(state_text(dir.consent_state("tgt", "subj", AT)), "backend: list_attestations_for failed");
}

// The 250 milliseconds show where precision is kept: case ids end in whole seconds, 1800000000,
// while deadlines and details carry the fraction. It also places the revocation just after T10.
const Timestamp REVOKED_AT = Timestamp::from_unix_millis(1'800'000'000'250);
const Timestamp ONE_DAY_ON = *REVOKED_AT.checked_add(Duration::from_secs(86'400));
const Duration WINDOW = Duration::from_secs(3'600);

// A withdrawal by "subj" about "tgt". The default federation tier keeps the promotion check quiet,
// so the deadline cases see breaches alone; the promotion cases pass "local" instead.
Attestation revocation_row(std::string tier = "federation",
                           std::optional<Timestamp> promoted = std::nullopt) {
  Attestation r;
  r.attestation_id = "rev";
  r.attesting_key_id = "subj";
  r.attested_key_id = "tgt";
  r.attestation_type = "withdraws";
  r.asserted_at = REVOKED_AT;
  r.attestation_envelope = json::Value(json::Object{{"attested_key_id", json::Value("tgt")},
                                                    {"asserted_at", json::Value(to_rfc3339(REVOKED_AT))}});
  r.tier = std::move(tier);
  r.promoted_at = promoted;
  return r;
}

std::string report_text(const Result<ConsentSlaReport>& r) {
  if (!r) return r.error().message();
  return std::to_string(r->revocations_examined) + " examined, " + std::to_string(r->sla_breaches) +
         " breaches, " + std::to_string(r->promotions_overdue) + " overdue";
}

struct SlaDeadlineCase {
  const char* name;
  std::function<void(WitnessConsentDirectory&)> setup;
  Timestamp now;
  // Expected breach ids; their number also gives the breach count expected in the report.
  std::vector<std::string> recorded;
};

const std::vector<SlaDeadlineCase>& sla_deadline_cases() {
  const std::string breach = "consent_sla_breach:tgt:1800000000";
  // One nanosecond past the deadline of a one-day promise. Together with ONE_DAY_ON it pins the
  // comparison as strict: at the deadline there is no breach, just after it there is.
  const Timestamp after = *ONE_DAY_ON.checked_add(Duration::from_nanos(1));
  // Builds a setup in which the target promises for itself, by default at T10, before the
  // revocation. The text and time are captured by value because the returned function outlives
  // this call.
  const auto sla = [](std::string d, Timestamp at = T10) {
    return [d, at](WitnessConsentDirectory& dir) { attest_at(dir, "tgt", "tgt", d, at); };
  };
  // A day count that is negative, missing or above 4294967295 sets no deadline and so gives no
  // breach. The largest count does set one: 4294967295 days are about 371 trillion seconds, so at
  // 300 trillion the promise still holds.
  static const std::vector<SlaDeadlineCase> cases = {
      {"no promise: no deadline", [](auto&) {}, after, {}},
      {"now equal to the deadline", sla("consent:deletion_sla:1"), ONE_DAY_ON, {}},
      {"one nanosecond past it", sla("consent:deletion_sla:1"), after, {breach}},
      {"days after a word", sla("consent:deletion_sla:days:1"), after, {breach}},
      {"leading plus", sla("consent:deletion_sla:+1"), after, {breach}},
      {"negative days", sla("consent:deletion_sla:-5"), after, {}},
      {"no days at all", sla("consent:deletion_sla:"), after, {}},
      {"past 32 bits", sla("consent:deletion_sla:4294967296"), after, {}},
      {"the latest promise governs, not the longest",
       [](auto& d) {
         attest_at(d, "tgt", "tgt", "consent:deletion_sla:30", T10);
         // This newer promise of one day replaces the 30 days, and the breach appears a day after
         // the revocation. It was made at T11, after the revocation itself, and still governs.
         attest_at(d, "tgt", "tgt", "consent:deletion_sla:1", T11);
       },
       after,
       {breach}},
      {"a third party cannot lengthen the deadline",
       [](auto& d) {
         attest_at(d, "tgt", "tgt", "consent:deletion_sla:1", T10);
         // Newer and longer than the target's promise, so it would push the deadline out by a year
         // if the attester weren't compared with the target.
         attest_at(d, "mallory", "tgt", "consent:deletion_sla:365", T11);
       },
       after,
       {breach}},
      {"completed after the revocation",
       [](auto& d) {
         attest_at(d, "tgt", "tgt", "consent:deletion_sla:1", T10);
         // A completion must be strictly later than the revocation to count; one nanosecond is
         // enough here, and the case below with equal times still breaches.
         attest_at(d, "tgt", "tgt", "consent:deletion_complete",
                   *REVOKED_AT.checked_add(Duration::from_nanos(1)));
       },
       after,
       {}},
      {"completed exactly at the revocation does not count",
       [](auto& d) {
         attest_at(d, "tgt", "tgt", "consent:deletion_sla:1", T10);
         attest_at(d, "tgt", "tgt", "consent:deletion_complete", REVOKED_AT);
       },
       after,
       {breach}},
      {"a third party's completion does not suppress the breach",
       [](auto& d) {
         attest_at(d, "tgt", "tgt", "consent:deletion_sla:1", T10);
         attest_at(d, "mallory", "tgt", "consent:deletion_complete", T11);
       },
       after,
       {breach}},
      {"the longest promise holds for millions of years",
       sla("consent:deletion_sla:4294967295"),
       Timestamp::from_unix_seconds(300'000'000'000'000),
       {}},
  };
  return cases;
}

class ConsentSlaDeadlines : public ::testing::TestWithParam<SlaDeadlineCase> {};

TEST_P(ConsentSlaDeadlines, DeadlineFromTheTargetsOwnPromise) {
  const SlaDeadlineCase& c = GetParam();
  WitnessConsentDirectory dir;
  dir.revocations = {revocation_row()};
  c.setup(dir);
  auto report = dir.check_consent_sla(c.now, WINDOW);
  // Nothing is overdue for promotion because the sole revocation is already at federation tier.
  EXPECT_EQ(report_text(report), "1 examined, " + std::to_string(c.recorded.size()) + " breaches, 0 overdue")
      << c.name;
  EXPECT_EQ(dir.case_ids(), c.recorded) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, ConsentSlaDeadlines, ::testing::ValuesIn(sla_deadline_cases()),
                         morva::test::row_names(sla_deadline_cases(), &SlaDeadlineCase::name));

// A promise only a third party made sets no deadline.
TEST(ConsentSla, APromiseOnlyAThirdPartyMadeSetsNoDeadline) {
  const Timestamp after = *ONE_DAY_ON.checked_add(Duration::from_nanos(1));
  WitnessConsentDirectory dir;
  dir.revocations = {revocation_row()};
  // With no promise by the target beside it, this row checks that a stranger's promise isn't used
  // as a fallback either.
  attest_at(dir, "mallory", "tgt", "consent:deletion_sla:1", T10);
  EXPECT_EQ(report_text(dir.check_consent_sla(after, WINDOW)), "1 examined, 0 breaches, 0 overdue");
}

struct SlaPromotionCase {
  const char* name;
  Attestation revocation;
  Timestamp now;
  // The window varies per row because the last two cases test its upper limit.
  Duration window;
  std::vector<std::string> recorded;
};

const std::vector<SlaPromotionCase>& sla_promotion_cases() {
  const std::string overdue = "consent_revocation_promotion_overdue:tgt:1800000000";
  // The revocation is exactly 3,600 seconds old here, which isn't overdue yet; one nanosecond more
  // is.
  const Timestamp one_window_on = *REVOKED_AT.checked_add(WINDOW);
  const Timestamp just_after = *one_window_on.checked_add(Duration::from_nanos(1));
  // The last two rows share an age of 86,401 seconds. A window of 9,223,372,036,854,775.807
  // seconds is exactly the largest signed 64-bit millisecond count and is kept, so nothing is
  // overdue. One nanosecond more doesn't fit, the window counts as one day, and the revocation is
  // a second too old.
  static const std::vector<SlaPromotionCase> cases = {
      {"federation tier", revocation_row("federation"), just_after, WINDOW, {}},
      {"promoted", revocation_row("local", T11), just_after, WINDOW, {}},
      {"exactly one window old", revocation_row("local"), one_window_on, WINDOW, {}},
      {"older than the window", revocation_row("local"), just_after, WINDOW, {overdue}},
      {"asserted in the future", revocation_row("local"), T10, WINDOW, {}},
      {"a window a signed millisecond count cannot hold compares as a day",
       revocation_row("local"),
       *REVOKED_AT.checked_add(Duration::from_secs(86'401)),
       Duration{9'223'372'036'854'775, 807'000'001},
       {overdue}},
      {"the largest window that it holds is kept",
       revocation_row("local"),
       *REVOKED_AT.checked_add(Duration::from_secs(86'401)),
       Duration{9'223'372'036'854'775, 807'000'000},
       {}},
  };
  return cases;
}

class ConsentSlaPromotions : public ::testing::TestWithParam<SlaPromotionCase> {};

TEST_P(ConsentSlaPromotions, PromotionOfLocalRevocations) {
  const SlaPromotionCase& c = GetParam();
  WitnessConsentDirectory dir;
  dir.revocations = {c.revocation};
  auto report = dir.check_consent_sla(c.now, c.window);
  // No promise is attested in these cases, so the breach count has to stay zero whatever the age.
  EXPECT_EQ(report_text(report), "1 examined, 0 breaches, " + std::to_string(c.recorded.size()) + " overdue")
      << c.name;
  EXPECT_EQ(dir.case_ids(), c.recorded) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, ConsentSlaPromotions, ::testing::ValuesIn(sla_promotion_cases()),
                         morva::test::row_names(sla_promotion_cases(), &SlaPromotionCase::name));

TEST(ConsentSla, HardCasesCarryTheirDetailAndRepeatAsOneRow) {
  WitnessConsentDirectory dir;
  dir.revocations = {revocation_row("local")};
  attest_at(dir, "tgt", "tgt", "consent:deletion_sla:1", T10);
  // 200,000 seconds after T10, which is past both the one-day deadline and the one-hour window, so
  // a single revocation yields both kinds of case.
  const Timestamp now = Timestamp::from_unix_seconds(1'800'200'000);
  // The five extra nanoseconds must not show up in the detail below, which reports the window in
  // whole seconds as 3600.
  auto report = dir.check_consent_sla(now, Duration{WINDOW.secs, 5});
  EXPECT_EQ(report_text(report), "1 examined, 1 breaches, 1 overdue");
  ASSERT_EQ(dir.hard_cases.size(), 2u);  // the breach first
  const auto& breach = dir.hard_cases[0];
  EXPECT_EQ(breach.kind, "consent_sla_breach");
  EXPECT_EQ(breach.target_key_id, "tgt");
  EXPECT_EQ(breach.subject_key_id, "subj");
  EXPECT_EQ(breach.emitted_at, now);
  // Compared as exact text, so key order and time format matter too. The deadline is the
  // revocation time plus one day, with the .250 fraction kept.
  EXPECT_EQ(
      json::write_compact(breach.detail),
      R"({"deadline":"2027-01-16T08:00:00.250+00:00","revocation_at":"2027-01-15T08:00:00.250+00:00","sla_days":1})");
  const auto& overdue = dir.hard_cases[1];
  EXPECT_EQ(overdue.kind, "consent_revocation_promotion_overdue");
  EXPECT_EQ(json::write_compact(overdue.detail),
            R"({"promotion_window_secs":3600,"revocation_at":"2027-01-15T08:00:00.250+00:00"})");

  // A later pass counts the same cases again; the log keeps one row each.
  EXPECT_EQ(report_text(dir.check_consent_sla(now, WINDOW)), "1 examined, 1 breaches, 1 overdue");
  EXPECT_EQ(dir.hard_cases.size(), 2u);
}

TEST(ConsentSla, EmptyPassesAndFailures) {
  WitnessConsentDirectory dir;
  EXPECT_EQ(report_text(dir.check_consent_sla(T11, WINDOW)), "0 examined, 0 breaches, 0 overdue");
  // A pass without revocations must not touch the store at all, not even to log its run.
  EXPECT_TRUE(dir.writes.empty());

  dir.failing = {"list_consent_revocations"};
  EXPECT_EQ(report_text(dir.check_consent_sla(T11, WINDOW)), "backend: list_consent_revocations failed");

  // Two revocations, each of its own target; every failing call ends the pass.
  Attestation other = revocation_row("local");
  // A distinct target gives the second row its own case id; with the same target and time the two
  // ids would be equal.
  other.attested_key_id = "tgt-2";
  dir.revocations = {revocation_row("local"), other};
  dir.failing.clear();
  // Far beyond the window for both rows. Neither target has promised anything, so only promotions
  // are counted.
  const Timestamp late = Timestamp::from_unix_seconds(1'900'000'000);
  EXPECT_EQ(report_text(dir.check_consent_sla(late, WINDOW)), "2 examined, 0 breaches, 2 overdue");
  dir.hard_cases.clear();
  dir.failing = {"record_hard_case"};
  EXPECT_EQ(report_text(dir.check_consent_sla(late, WINDOW)), "backend: record_hard_case failed");
  // Consent rows are read for each revocation's target, so this failure ends the pass with an
  // error instead of a report of partial counts.
  dir.failing = {"list_attestations_for"};
  EXPECT_EQ(report_text(dir.check_consent_sla(late, WINDOW)), "backend: list_attestations_for failed");
}

// An implementor that provides none of the operations these defaults call, as the capsule proxy.
TEST(WitnessConsentDefaults, WithoutStorageTheCalledOperationsAnswer) {
  // Overrides nothing, so each call below runs the default logic on top of base operations that
  // only return errors.
  class Bare : public FederationDirectory {};
  const Bare dir;
  auto equivocation = dir.detect_witness_equivocation("peer-1", DETECTED);
  ASSERT_FALSE(equivocation.has_value());
  EXPECT_EQ(equivocation.error().message(),
            "backend: list_wholeness_witnesses_for_peer not implemented for this backend");
  auto state = dir.consent_state("tgt", "subj", DETECTED);
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error().kind_token(), "federation_ops_proxy_unsupported");
  // This operation reports a different error kind from the other two, so the test checks the kind
  // and that the text names the operation, not the full message.
  EXPECT_NE(state.error().message().find("list_attestations_for"), std::string::npos);
  auto pass = dir.check_consent_sla(DETECTED, Duration::from_secs(1));
  ASSERT_FALSE(pass.has_value());
  EXPECT_EQ(pass.error().message(), "backend: list_consent_revocations not implemented for this backend");
}

}  // namespace witness_consent_defaults_cases
}  // namespace
}  // namespace morva::persist::federation
