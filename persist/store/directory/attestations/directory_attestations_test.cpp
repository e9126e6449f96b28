// Local attestation writes, attestation listings and the read by id, each case run on both
// backends; the trusted-publisher default over a fake directory; the row decoders' edge rows.
#include "base/test_rows.hpp"
#include "base/uuid.hpp"
#include "persist/records/attestations/attestation.hpp"
#include "persist/records/attestations/attestation_inputs.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/store/dual_backend_test_support.hpp"
#include "persist/store/postgres/pg_attestation_rows.hpp"
#include "persist/store/sqlite/sqlite_attestation_rows.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>

namespace morva::persist::store {
namespace {

using records::Attestation;
using records::LocalAttestationInput;

// One backend under test plus raw statements for fixtures (constant texts written by the tests).
class Env {
 public:
  // Only a reference is kept, so the backends must outlive this object.
  Env(bool postgres, testing::DualBackends& backends) : postgres_(postgres), backends_(backends) {}

  // Null when the Postgres half is asked for and no test cluster is configured.
  federation::FederationDirectory* directory() {
    if (!postgres_) return &backends_.sqlite();
    return backends_.postgres();
  }
  [[nodiscard]] bool is_postgres() const { return postgres_; }

  // Runs the text as it stands on the chosen backend. Nothing is escaped, so the values pasted in
  // by the helpers below must not contain a single quote.
  void exec(const std::string& sql) {
    if (postgres_)
      backends_.pg_exec(sql);
    else
      backends_.sqlite_exec(sql);
  }

  void add_key(const std::string& key_id, const std::string& identity_type = "node") {
    // Writes the row directly, with short fixed texts for key, signature and row hash. {1} is used
    // for key_id, the envelope and scrub_key_id, so the key names itself as its scrub key; the
    // doubled braces give literal ones in the envelope.
    exec(fmt::format(
        "INSERT INTO {0}federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, "
        "identity_ref, "
        "valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
        "scrub_timestamp, persist_row_hash) VALUES ('{1}', 'pk', 'hybrid', '{2}', 'ref', '{3}', "
        "'{{\"key_id\":\"{1}\"}}', {4}, 's', '{1}', '{3}', 'h')",
        schema(), key_id, identity_type, day(1), empty_bytes()));
  }

  // A signed federation-tier row; `n` makes its id, its content hash and its asserted_at (day n of
  // January 2026).
  std::string add_federation_row(int n, const std::string& by, const std::string& about,
                                 const std::string& type, const std::string& envelope_json) {
    // n should be a day of January, 1 to 31, and new for each row of a test, since it makes the id
    // as well as the date.
    const std::string id = fmt::format("00000000-0000-4000-8000-{:012}", n);
    // tier, cohort_scope and the optional columns are left out, so the table's own defaults fill
    // them. The listing test checks what these defaults read back as. The hash is n as two bytes:
    // 3 becomes 0003 in either backend's notation.
    exec(fmt::format(
        "INSERT INTO {}federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
        "attestation_type, "
        "asserted_at, attestation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
        "scrub_timestamp, persist_row_hash) VALUES ('{}', '{}', '{}', '{}', '{}', '{}', {}, 'sig', '{}', "
        "'{}', 'h')",
        schema(), id, by, about, type, day(n), envelope_json,
        postgres_ ? fmt::format("'\\x{:04x}'::bytea", n) : fmt::format("X'{:04X}'", n), by, day(n)));
    return id;
  }

  // Local rows of one writer, counted outside the operations under test.
  std::int64_t count_local_rows(const std::string& writer) {
    // Only tier 'local' is counted, so rows made by add_federation_row for the same writer do not
    // show up in the number.
    const std::string sql = fmt::format(
        "SELECT COUNT(*) FROM {}federation_attestations WHERE attesting_key_id = '{}' AND tier = 'local'",
        schema(), writer);
    if (postgres_) {
      auto conn = backends_.postgres()->pool_get();
      EXPECT_TRUE(conn.has_value());
      auto r = (*conn)->execute(sql);
      EXPECT_TRUE(r.has_value()) << r.error().message;
      return std::stoll(std::string(r->text(0, 0)));
    }
    auto conn = backends_.sqlite().lock();
    auto stmt = conn->prepare(sql);
    EXPECT_TRUE(stmt.has_value());
    EXPECT_TRUE(stmt->step().value_or(false));
    return stmt->column_int64(0);
  }

 private:
  // The dot is part of the prefix, so the SQLite statements, which need no schema name, come out
  // right with an empty one.
  [[nodiscard]] std::string schema() const { return postgres_ ? "morvalens." : ""; }
  // Midnight UTC on both backends, spelled with Z for Postgres and with a numeric offset for
  // SQLite.
  [[nodiscard]] std::string day(int n) const {
    return fmt::format("2026-01-{:02}T00:00:00{}", n, postgres_ ? "Z" : "+00:00");
  }
  [[nodiscard]] std::string empty_bytes() const { return postgres_ ? "'\\x'::bytea" : "X''"; }

  bool postgres_;
  testing::DualBackends& backends_;
};

LocalAttestationInput local(std::string writer, std::string dimension, std::string type = "observation") {
  // The attested key is left unset, and the stored row is then about the writer itself. The scope
  // is left alone too and reads back as "self".
  LocalAttestationInput in;
  in.attesting_key_id = std::move(writer);
  in.attestation_type = std::move(type);
  in.attestation_envelope = json::Value(json::Object{{"dimension", json::Value(std::move(dimension))}});
  return in;
}

class DirectoryAttestations : public ::testing::TestWithParam<bool> {
 protected:
  // The backends are a member of the fixture and so made anew for each test, which lets the tests
  // compare row counts as absolute numbers.
  void SetUp() override {
    env_ = std::make_unique<Env>(GetParam(), backends_);
    dir_ = env_->directory();
    // A null directory has two causes: without a configured cluster the test is skipped, with one
    // it fails. Either way the test body does not run, so the tests may use dir_ without checking
    // it.
    if (dir_ == nullptr) {
      if (testing::pg_test_dsn().empty())
        GTEST_SKIP() << "MORVA_TEST_PG_DSN is not set: Postgres half skipped (scripts/test starts a cluster)";
      FAIL() << "Postgres test backend could not be made";
    }
    // Registered first because the attesting, attested and scrub keys of a row must exist in
    // federation_keys.
    env_->add_key("writer");
    env_->add_key("subject");
    env_->add_key("other");
  }

  std::string write(const LocalAttestationInput& in, bool upsert) {
    auto id = upsert ? dir_->attestation_upsert_local(in) : dir_->attestation_insert_local(in);
    // Not an ASSERT, because the helper returns a value. The streamed error is only evaluated when
    // the check fails, so it is not read from a successful result.
    EXPECT_TRUE(id.has_value()) << id.error().message();
    return id.value_or("");
  }

  bool exists(const std::string& id) {
    auto got = dir_->get_attestation(id);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    // The outer result says whether the read worked, the inner optional whether there is such a
    // row. A failed read is reported above and counts as absent.
    return got.has_value() && got->has_value();
  }

  static std::vector<std::string> ids_of(const federation::Result<std::vector<Attestation>>& list) {
    // Keeps the order of the listing, so comparing with a list of ids checks the sorting too.
    std::vector<std::string> out;
    EXPECT_TRUE(list.has_value()) << list.error().message();
    if (list)
      for (const auto& a : *list) out.push_back(a.attestation_id);
    return out;
  }

  // Declared before env_, which holds a reference to it: members are destroyed in reverse order,
  // so the backends go last.
  testing::DualBackends backends_;
  std::unique_ptr<Env> env_;
  federation::FederationDirectory* dir_ = nullptr;
};

// The rows go in as day 1, 3, 2 and are expected as 3, 2, 1. That is neither the order of
// insertion nor its reverse, so the order has to come from asserted_at.
TEST_P(DirectoryAttestations, ListingsReturnFederationRowsNewestFirstAndNeverLocalRows) {
  const std::string d1 = env_->add_federation_row(1, "writer", "subject", "vouches", R"({"k":1})");
  const std::string d3 = env_->add_federation_row(3, "writer", "subject", "vouches", R"({"k":3})");
  const std::string d2 = env_->add_federation_row(2, "other", "subject", "vouches", R"({"k":2})");
  // A local row about "subject" is asserted at the present time, so it would show up in the
  // listing for that key if the tier were not filtered.
  auto about_subject = local("writer", "mood:v1");
  about_subject.attested_key_id = "subject";
  write(about_subject, false);
  write(local("other", "mood:v1"), false);

  EXPECT_EQ(ids_of(dir_->list_attestations_for("subject")), (std::vector<std::string>{d3, d2, d1}));
  EXPECT_EQ(ids_of(dir_->list_attestations_by("writer")), (std::vector<std::string>{d3, d1}));
  EXPECT_TRUE(ids_of(dir_->list_attestations_by("other")) == std::vector<std::string>{d2});
  EXPECT_TRUE(ids_of(dir_->list_attestations_for("other")).empty());  // only its own local row
  EXPECT_TRUE(ids_of(dir_->list_attestations_for("nobody")).empty());

  auto rows = dir_->list_attestations_by("writer");
  ASSERT_TRUE(rows.has_value());
  const Attestation& newest = rows->front();
  // The fixture stored the number 3 as two bytes; the decoder gives them as four hex digits with
  // the leading zeros kept.
  EXPECT_EQ(newest.original_content_hash, "0003");
  EXPECT_EQ(newest.attestation_envelope, json::Value(json::Object{{"k", json::Value(3)}}));
  EXPECT_EQ(newest.asserted_at, Timestamp::from_unix_seconds(1'767'398'400));  // 2026-01-03
  // These columns were not named in the INSERT, so they must read back as unset and not as zero.
  EXPECT_FALSE(newest.weight);
  EXPECT_FALSE(newest.withdraws_admission_rule);
  EXPECT_TRUE(newest.subject_key_ids.empty());
  EXPECT_EQ(newest.tier, "federation");
  EXPECT_EQ(newest.cohort_scope, "federation");
}

TEST_P(DirectoryAttestations, GetAttestationReadsLocalRowsAndAnswersNoneForUnknownIds) {
  // Taken before the write, to bound the stored time from below. The comparison further down uses
  // whole seconds, so a backend that stores fewer digits of the fraction does not fail it.
  const Timestamp before = Timestamp::now();
  const std::string id = write(local("writer", "mood:v1"), true);
  // The hyphens of a UUID stand at indexes 8, 13, 18 and 23, so index 14 is the first digit of the
  // third group, which holds the version.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(id, Uuid::parse(id).value_or(Uuid{}).to_string());  // lower-case hyphenated

  auto got = dir_->get_attestation(id);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(got->has_value());
  const Attestation& row = **got;
  EXPECT_EQ(row.tier, "local");
  EXPECT_EQ(row.cohort_scope, "self");
  EXPECT_EQ(row.attested_key_id, "writer");
  EXPECT_EQ(row.scrub_key_id, "writer");
  // A local row is not signed: hash and classical signature are empty texts, and the post-quantum
  // half is absent altogether. It still gets a row hash of 64 characters, checked below.
  EXPECT_EQ(row.original_content_hash, "");
  EXPECT_EQ(row.scrub_signature_classical, "");
  EXPECT_FALSE(row.scrub_signature_pqc);
  EXPECT_FALSE(row.pqc_completed_at);
  EXPECT_FALSE(row.promoted_at);
  EXPECT_FALSE(row.withdraws_admission_rule);
  EXPECT_FALSE(row.weight);
  EXPECT_FALSE(row.expires_at);
  EXPECT_EQ(row.scrub_timestamp, row.asserted_at);
  EXPECT_GE(row.asserted_at.unix_seconds(), before.unix_seconds());
  EXPECT_EQ(row.persist_row_hash.size(), 64u);

  // Two of these are not UUIDs. A cast to uuid in Postgres would raise an error for them, but the
  // read has to answer "no such row" on both backends.
  for (const char* unknown : {"00000000-0000-4000-8000-000000000099", "not-a-uuid", ""}) {
    auto none = dir_->get_attestation(unknown);
    ASSERT_TRUE(none.has_value()) << unknown << ": " << none.error().message();
    EXPECT_FALSE(none->has_value()) << unknown;
  }
}

TEST_P(DirectoryAttestations, BindingContentKeepsOnlyExactEvidenceRefsOfFederationScores) {
  // The reference occurs twice in the list, yet the row is expected once in the result.
  const std::string exact = env_->add_federation_row(
      1, "writer", "subject", "scores", R"({"dimension":"q:v1","evidence_refs":["abc_1","abc_1"]})");
  // Has the text elsewhere in the envelope and an empty reference list, so a plain search of the
  // envelope text would find it wrongly.
  env_->add_federation_row(2, "writer", "subject", "scores", R"({"note":"abc_1","evidence_refs":[]})");
  env_->add_federation_row(3, "writer", "subject", "vouches", R"({"evidence_refs":["abc_1"]})");
  // An underscore in an SQL LIKE pattern matches any one character, so a pattern made from abc_1
  // would also accept abcX1.
  env_->add_federation_row(4, "writer", "subject", "scores", R"({"evidence_refs":["abcX1"]})");
  // SQLite's LIKE ignores the case of ASCII letters by default, so the upper-case spelling tests
  // that the final comparison is exact.
  env_->add_federation_row(5, "writer", "subject", "scores", R"({"evidence_refs":["ABC_1"]})");
  // A string in place of the list does not count, even when it equals the id looked for.
  env_->add_federation_row(6, "writer", "subject", "scores", R"({"evidence_refs":"abc_1"})");
  // The number in front of the match has to be passed over and must not end the search or cause an
  // error.
  const std::string later =
      env_->add_federation_row(7, "other", "subject", "scores", R"({"evidence_refs":[7,"abc_1"]})");
  // The JSON text escapes the quote and the backslash, so the stored characters differ from the id
  // q"x\y that is looked up below. The match has to be on the decoded string.
  const std::string quoted =
      env_->add_federation_row(8, "writer", "subject", "scores", R"({"evidence_refs":["q\"x\\y"]})");
  auto local_row = local("writer", "q:v1", "scores");
  local_row.attestation_envelope.as_object().insert_or_assign("evidence_refs",
                                                              json::Value(json::Array{json::Value("abc_1")}));
  write(local_row, false);

  // The row of day 7 comes before that of day 1: this listing is newest first as well.
  EXPECT_EQ(ids_of(dir_->attestations_binding_content("abc_1")), (std::vector<std::string>{later, exact}));
  EXPECT_EQ(ids_of(dir_->attestations_binding_content("q\"x\\y")), (std::vector<std::string>{quoted}));
  EXPECT_TRUE(ids_of(dir_->attestations_binding_content("zzz")).empty());
}

TEST_P(DirectoryAttestations, UpsertReplacesOnlyTheWritersLocalRowsOfTheDimension) {
  // An upsert does not reuse the id: the old row is removed and a new one is written under a new
  // id.
  const std::string first = write(local("writer", "mood:v1"), true);
  const std::string second = write(local("writer", "mood:v1"), true);
  EXPECT_NE(first, second);
  EXPECT_FALSE(exists(first));
  EXPECT_TRUE(exists(second));

  std::vector<std::string> appended;
  // With the row of the second upsert these three make four, the count expected next.
  for (int i = 0; i < 3; ++i) appended.push_back(write(local("writer", "mood:v1"), false));
  EXPECT_EQ(env_->count_local_rows("writer"), 4);  // an insert never removes rows
  // Each of the following rows differs from the upsert's target in one respect: attested key,
  // dimension, writer or tier. All but the first must survive.
  auto other_subject = local("writer", "mood:v1");
  other_subject.attested_key_id = "subject";
  const std::string about_subject = write(other_subject, false);
  const std::string other_dimension = write(local("writer", "focus:v1"), false);
  const std::string other_writer = write(local("other", "mood:v1"), false);
  const std::string federation_row =
      env_->add_federation_row(1, "writer", "writer", "observation", R"({"dimension":"mood:v1"})");

  const std::string last = write(local("writer", "mood:v1"), true);
  EXPECT_TRUE(exists(last));
  for (const auto& gone : appended) EXPECT_FALSE(exists(gone));
  EXPECT_FALSE(exists(second));
  EXPECT_FALSE(exists(about_subject));  // whatever the attested key
  EXPECT_TRUE(exists(other_dimension));
  EXPECT_TRUE(exists(other_writer));
  EXPECT_TRUE(exists(federation_row));
  // Before the last upsert the writer had six local rows. Five of the dimension mood:v1 go, the
  // new one comes, and focus:v1 stays, which makes two.
  EXPECT_EQ(env_->count_local_rows("writer"), 2);
}

struct RefusalCase {
  const char* name;
  std::function<void(LocalAttestationInput&)> change;
  // Only the start of the message is compared, so a case can stop before the part that goes on
  // with details.
  const char* message_start;
};

std::function<void(LocalAttestationInput&)> with_envelope(json::Value v) {
  // Captures the value by copy, because the function is kept in a static table and called long
  // after the argument is gone.
  return [v](LocalAttestationInput& in) { in.attestation_envelope = v; };
}

const std::vector<RefusalCase>& refusal_cases() {
  // The refusal rows keep pointers to these elements, so the vector must stay alive and unchanged
  // once it is built.
  static const std::vector<RefusalCase> cases = {
      {"no dimension", with_envelope(json::Value(json::Object{})),
       "invalid argument: local attestation envelope must carry a \"dimension\" string"},
      {"numeric dimension", with_envelope(json::Value(json::Object{{"dimension", json::Value(3)}})),
       "invalid argument: local attestation envelope must carry a \"dimension\" string"},
      {"array envelope", with_envelope(json::Value(json::Array{json::Value("dimension")})),
       "invalid argument: local attestation envelope must carry a \"dimension\" string"},
      {"family scope", [](LocalAttestationInput& in) { in.cohort_scope = "family"; },
       "invalid argument: local-tier attestations must be cohort_scope='self'"},
      {"unknown scope", [](LocalAttestationInput& in) { in.cohort_scope = "galaxy"; },
       "invalid argument: local-tier attestations must be cohort_scope='self'"},
      {"capacity", with_envelope(json::Value(json::Object{{"dimension", json::Value("capacity:gpu")}})),
       "invalid argument: capacity:* attestations are ineligible for the local tier"},
      {"withdraws by a subject",
       [](LocalAttestationInput& in) {
         // Both halves matter here: the type revokes something, and the writer is among the
         // subjects, though not the first of them.
         in.attestation_type = "withdraws";
         in.subject_key_ids = {"subject", "writer"};
       },
       "invalid argument: a subject-side revocation"},
      {"consent revocation by a subject",
       [](LocalAttestationInput& in) {
         // The type stays "observation"; it is the dimension that makes this a revocation.
         in.attestation_envelope =
             json::Value(json::Object{{"dimension", json::Value("consent:state:revoked:x")}});
         in.subject_key_ids = {"writer"};
       },
       "invalid argument: a subject-side revocation"},
      {"unknown writer", [](LocalAttestationInput& in) { in.attesting_key_id = "nobody"; },
       "invalid argument: attesting_key_id nobody does not exist in federation_keys"},
  };
  return cases;
}

// A refusal case on one backend, by upsert or by insert.
struct RefusalRow {
  // Points into the static table of refusal_cases() and is not owned.
  const RefusalCase* c;
  bool postgres;
  bool upsert;
  std::string name;
};

const std::vector<RefusalRow>& refusal_rows() {
  // The lambda is called at once, so the const table is filled one time, on first use. Nine cases
  // on two backends by two operations give 36 rows.
  static const std::vector<RefusalRow> rows = [] {
    std::vector<RefusalRow> out;
    // Must be a reference: the address of c is stored, and that of a copy would dangle after each
    // turn of the loop.
    for (const RefusalCase& c : refusal_cases())
      for (bool postgres : {false, true})
        for (bool upsert : {true, false})
          out.push_back({&c, postgres, upsert,
                         std::string(c.name) + (postgres ? " Postgres" : " Sqlite") +
                             (upsert ? " upsert" : " insert")});
    return out;
  }();
  return rows;
}

// One set of backends for the table, the writer's key registered once on each; a refused write,
// by upsert or insert, stores nothing.
class DirectoryAttestationRefusals : public testing::DualBackendRows<RefusalRow> {};

TEST_P(DirectoryAttestationRefusals, RefusalsComeBeforeAnyWrite) {
  const RefusalRow& row = GetParam();
  // Made for each row, but over the backends shared by the whole table, so what one row stores is
  // visible to the next.
  Env env(row.postgres, backends());
  federation::FederationDirectory* dir = env.directory();
  if (dir == nullptr) {
    if (testing::pg_test_dsn().empty())
      GTEST_SKIP() << "MORVA_TEST_PG_DSN is not set: Postgres half skipped (scripts/test starts a cluster)";
    FAIL() << "Postgres test backend could not be made";
  }
  // The keys are written by plain INSERT statements, so they may go in once per backend and not
  // again for each row.
  if (first_use(dir)) {
    env.add_key("writer");
    env.add_key("subject");
    env.add_key("other");
  }
  auto in = local("writer", "mood:v1");
  // Applied to an input that could be stored as it is, so the refusal comes from this one change.
  row.c->change(in);
  auto id = row.upsert ? dir->attestation_upsert_local(in) : dir->attestation_insert_local(in);
  ASSERT_FALSE(id.has_value());
  EXPECT_TRUE(id.error().message().starts_with(row.c->message_start)) << id.error().message();
  // Zero is an absolute count over shared backends: a write let through by an earlier row of the
  // table would be noticed here too.
  EXPECT_EQ(env.count_local_rows("writer"), 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, DirectoryAttestationRefusals, ::testing::ValuesIn(refusal_rows()),
                         morva::test::row_names(refusal_rows(), &RefusalRow::name));

TEST_P(DirectoryAttestations, RefusalsComeBeforeAnyWrite) {
  EXPECT_EQ(env_->count_local_rows("writer"), 0);

  // The same dimension is refused in the table above when the writer is one of the subjects. Here
  // the subject is another key, and the row is stored.
  auto allowed = local("writer", "consent:state:revoked:x");
  allowed.subject_key_ids = {"subject"};  // the writer is not a subject
  write(allowed, false);
  EXPECT_EQ(env_->count_local_rows("writer"), 1);

  // The scores rules see the writer's registered identity type.
  env_->add_key("publisher", "trusted_publisher");
  // "writer" is registered as a node. The very same input by the trusted_publisher key is accepted
  // at the end of this test, so the identity type alone makes the difference.
  auto reserved = dir_->attestation_insert_local(local("writer", "content_rating:q:v1", "scores"));
  ASSERT_FALSE(reserved.has_value());
  EXPECT_TRUE(reserved.error().is<records::federation::ReservedPrefixEmitterMismatch>())
      << reserved.error().message();
  // The dimension has no version part. The error's type is checked, to tell this refusal from that
  // of the reserved prefix.
  auto unversioned = dir_->attestation_insert_local(local("writer", "mood", "scores"));
  ASSERT_FALSE(unversioned.has_value());
  EXPECT_TRUE(unversioned.error().is<records::federation::DimensionRejected>())
      << unversioned.error().message();
  write(local("publisher", "content_rating:q:v1", "scores"), false);
}

// An upsert removes the old row before it inserts the new one, and here the insert fails. Both
// must be in one transaction, or the failure would cost the writer the row it had.
TEST_P(DirectoryAttestations, UnknownAttestedKeyFailsAtInsertAndKeepsTheOldRow) {
  const std::string kept = write(local("writer", "mood:v1"), true);
  auto in = local("writer", "mood:v1");
  in.attested_key_id = "nobody";
  auto id = dir_->attestation_upsert_local(in);
  ASSERT_FALSE(id.has_value());
  // The compared text ends at the colon, because the database's own wording follows and differs
  // between the backends.
  EXPECT_TRUE(
      id.error().message().starts_with("invalid argument: FK constraint violated on local attestation insert "
                                       "(attesting/attested/scrub key must exist "
                                       "in federation_keys): "))
      << id.error().message();
  EXPECT_TRUE(exists(kept));  // the delete was rolled back
  EXPECT_EQ(env_->count_local_rows("writer"), 1);
}

TEST_P(DirectoryAttestations, BatchesStopAtTheFirstFailureAndKeepEarlierRows) {
  auto bad = local("writer", "mood:v1");
  bad.cohort_scope = "family";
  // The first element is stored, the second is refused and the third is not tried, so one row
  // remains. A batch is thus not a single transaction, and a caller that sees an error must expect
  // the earlier rows to be there.
  auto batch = dir_->attestation_insert_local_many({local("writer", "a:v1"), bad, local("writer", "b:v1")});
  ASSERT_FALSE(batch.has_value());
  EXPECT_TRUE(batch.error().message().find("cohort_scope='self'") != std::string::npos)
      << batch.error().message();
  EXPECT_EQ(env_->count_local_rows("writer"), 1);

  // The elements are applied in order, each like a single upsert: the second replaces the first,
  // while the third has another writer and leaves both alone. An id is returned for each element,
  // even for a row already replaced.
  auto ids = dir_->attestation_upsert_local_many(
      {local("writer", "a:v1"), local("writer", "a:v1"), local("other", "a:v1")});
  ASSERT_TRUE(ids.has_value()) << ids.error().message();
  ASSERT_EQ(ids->size(), 3u);
  EXPECT_FALSE(exists((*ids)[0]));  // replaced by the second element
  EXPECT_TRUE(exists((*ids)[1]));
  EXPECT_TRUE(exists((*ids)[2]));

  // An empty batch is a success with no ids, not an error.
  auto empty = dir_->attestation_upsert_local_many({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, DirectoryAttestations, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Postgres" : "Sqlite"; });

// ---- slot 11 over a fake directory --------------------------------------------------------------

class PublisherDirectory : public federation::FederationDirectory {
 public:
  // The class overrides just the two reads that the default list_trusted_publisher_attestations
  // needs, so the test runs the base class's own filtering on data set here. The order of this
  // list is the order in which the publishers are reported.
  std::vector<std::string> publishers;
  std::map<std::string, std::vector<Attestation>> issued;
  // When set, each listing by key fails with this error, while the listing of keys still works.
  std::optional<federation::Error> listing_error;
  // Counts the calls of both reads; mutable because they are const.
  mutable int reads = 0;

  Result<std::vector<KeyRecord>> list_keys_by_identity_type(std::string_view identity_type) const override {
    ++reads;
    std::vector<KeyRecord> out;
    // Answers for one identity type only, so the default has to ask for exactly this name to find
    // any publisher.
    if (identity_type != "trusted_publisher") return out;
    for (const auto& p : publishers) {
      KeyRecord k;
      k.key_id = p;
      out.push_back(k);
    }
    return out;
  }
  Result<std::vector<Attestation>> list_attestations_by(std::string_view key_id) const override {
    ++reads;
    if (listing_error) return std::unexpected(*listing_error);
    auto it = issued.find(std::string(key_id));
    // A publisher that issued nothing gives an empty list and not an error.
    return it == issued.end() ? std::vector<Attestation>{} : it->second;
  }
};

Attestation rating(std::string id, std::string type, json::Value dimension, json::Array refs) {
  // The dimension comes as a ready JSON value and the references as an array, so a case can mix in
  // elements that are not strings.
  Attestation a;
  a.attestation_id = std::move(id);
  a.attestation_type = std::move(type);
  a.attestation_envelope = json::Value(
      json::Object{{"dimension", std::move(dimension)}, {"evidence_refs", json::Value(std::move(refs))}});
  return a;
}

TEST(TrustedPublisherAttestations, FiltersRatingsOfTheExactHashGroupedByPublisher) {
  // 64 hex digits, the length a lookup needs; the same letter in upper case makes a second valid
  // id that must not be confused with this one.
  const std::string hash(64, 'a');
  const std::string upper(64, 'A');
  PublisherDirectory dir;
  dir.publishers = {"p1", "p2"};
  // Two entries should be found: p1-new, once although it names the hash twice, and p1-old, whose
  // list starts with a number. The others fail in one point each: no colon after content_rating,
  // the prefix not at the start, another type, or the hash in upper case.
  dir.issued["p1"] = {
      rating("p1-new", "scores", json::Value("content_rating:quality"),
             {json::Value(hash), json::Value(hash)}),
      rating("p1-prefix-only", "scores", json::Value("content_rating"), {json::Value(hash)}),
      rating("p1-other-ns", "scores", json::Value("quality:content_rating:x"), {json::Value(hash)}),
      rating("p1-not-scores", "vouches", json::Value("content_rating:quality"), {json::Value(hash)}),
      rating("p1-upper", "scores", json::Value("content_rating:quality"), {json::Value(upper)}),
      rating("p1-old", "scores", json::Value("content_rating:safety"), {json::Value(1), json::Value(hash)}),
  };
  dir.issued["p2"] = {rating("p2", "scores", json::Value("content_rating:x"), {json::Value(hash)})};

  auto got = dir.list_trusted_publisher_attestations(hash);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  std::vector<std::string> ids;
  for (const auto& a : *got) ids.push_back(a.attestation_id);
  // All of p1's rows come before p2's, and within p1 the order of its own listing is kept.
  EXPECT_EQ(ids, (std::vector<std::string>{"p1-new", "p1-old", "p2"}));

  // Upper case is accepted as a hash but is not folded to lower case, so only the row that spells
  // it this way is found.
  auto upper_got = dir.list_trusted_publisher_attestations(upper);
  ASSERT_TRUE(upper_got.has_value());
  ASSERT_EQ(upper_got->size(), 1u);
  EXPECT_EQ(upper_got->front().attestation_id, "p1-upper");

  // One digit short, one too many, and the right length with a letter that is not hex. The count
  // of reads stays at 0, so the form is checked before the directory is asked.
  dir.reads = 0;
  for (const std::string& not_a_hash :
       {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"}) {
    auto none = dir.list_trusted_publisher_attestations(not_a_hash);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
  }
  EXPECT_EQ(dir.reads, 0);

  // The lookup must hand on the error of one listing instead of returning the ratings it could
  // read.
  dir.listing_error = records::federation::backend("list_attestations_by: boom");
  auto failed = dir.list_trusted_publisher_attestations(hash);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "backend: list_attestations_by: boom");
}

// ---- row decoders -------------------------------------------------------------------------------

TEST(AttestationRows, SqliteDecoderEdgeRows) {
  // No table is needed: the decoder is given a SELECT of literals whose aliases carry the names of
  // the real columns.
  auto db = SqliteDb::open(":memory:");
  ASSERT_TRUE(db.has_value());
  // The four places are filled in the order weight, scrub_timestamp, subject_key_ids,
  // withdraws_admission_rule. Doubled braces come out as single ones in the envelope.
  const std::string base =
      "SELECT 'id' AS attestation_id, 'a' AS attesting_key_id, 'b' AS attested_key_id, 'scores' AS "
      "attestation_type, "
      "{} AS weight, '2026-01-02T03:04:05.5+00:00' AS asserted_at, NULL AS expires_at, '{{\"x\":1}}' AS "
      "attestation_envelope, X'000A' AS original_content_hash, 's' AS scrub_signature_classical, NULL AS "
      "scrub_signature_pqc, 'a' AS scrub_key_id, {} AS scrub_timestamp, NULL AS pqc_completed_at, 'h' AS "
      "persist_row_hash, {} AS subject_key_ids, {} AS withdraws_admission_rule, 'self' AS cohort_scope, "
      "'local' AS "
      "tier, NULL AS promoted_at";
  auto decode = [&](const std::string& weight, const std::string& subjects, const std::string& rule,
                    const std::string& scrub = "'2026-01-02T03:04:05Z'") {
    // scrub goes second here although it is the last parameter of the lambda, because the places
    // are filled by position. fmt::runtime is needed as the format text is not a compile-time
    // constant.
    auto stmt = db->prepare(fmt::format(fmt::runtime(base), weight, scrub, subjects, rule));
    EXPECT_TRUE(stmt.has_value()) << stmt.error().message;
    EXPECT_TRUE(stmt->step().value_or(false));
    // The decoder reads the row the statement stands on, so it has to run before stmt goes out of
    // scope.
    return sqlite_row_to_attestation(*stmt);
  };
  auto ok = decode("1", R"('["s1","s2"]')", "3");
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->weight, 1.0);  // an INTEGER weight
  EXPECT_EQ(ok->withdraws_admission_rule, 3);
  EXPECT_EQ(ok->subject_key_ids, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(ok->original_content_hash, "000a");
  // The fraction .5 of a second becomes 500'000'000 nanoseconds, and the offset +00:00 is read the
  // same way as the Z of the scrub time.
  EXPECT_EQ(ok->asserted_at, Timestamp::from_unix(1'767'323'045, 500'000'000).value());
  EXPECT_EQ(ok->scrub_timestamp, Timestamp::from_unix(1'767'323'045, 0).value());

  // Damaged stored values fail naming table and column: never the current time, never a
  // rule number cut down to another rule.
  struct Damaged {
    const char* scrub;
    const char* rule;
    const char* message;
  };
  // The index in the message is the column's position counted from 0, which makes scrub_timestamp
  // 12 and the rule number 16. The second time has a space and no offset and is refused as well.
  // Cut down to eight bits, 260 would become 4 and -1 would become 255.
  const Damaged damaged[] = {
      {"'garbage'", "NULL",
       "Conversion error from type Text at index: 12, federation_attestations.scrub_timestamp \"garbage\""},
      {"'2026-01-02 03:04:05'", "NULL",
       "Conversion error from type Text at index: 12, federation_attestations.scrub_timestamp"},
      {"'2026-01-02T03:04:05Z'", "260",
       "Conversion error from type Text at index: 16, federation_attestations.withdraws_admission_rule 260 "
       "out of u8 "
       "range"},
      {"'2026-01-02T03:04:05Z'", "-1", "Conversion error from type Text at index: 16, "},
  };
  for (const Damaged& d : damaged) {
    auto refused = decode("NULL", "'[]'", d.rule, d.scrub);
    ASSERT_FALSE(refused.has_value()) << d.scrub << " " << d.rule;
    EXPECT_TRUE(refused.error().message.starts_with(d.message)) << refused.error().message;
  }

  // A list with one element that is not a string is refused as a whole, with no attempt to keep
  // the good ones. JSON null does not count as an empty list either.
  for (const char* bad_subjects : {"''", R"('["s",1]')", "'null'"}) {
    auto refused = decode("NULL", bad_subjects, "NULL");
    ASSERT_FALSE(refused.has_value()) << bad_subjects;
    EXPECT_TRUE(refused.error().message.starts_with("Conversion error from type Text at index: 15, "))
        << refused.error().message;
  }
  auto null_rule = decode("NULL", "'[]'", "NULL");
  ASSERT_TRUE(null_rule.has_value());
  EXPECT_FALSE(null_rule->withdraws_admission_rule);
  EXPECT_FALSE(null_rule->weight);
}

TEST(AttestationRows, PostgresDecoderEdgeRows) {
  // Outside the fixtures above, so this test makes its own backends, and it is skipped when there
  // is no Postgres.
  testing::DualBackends b;
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  auto conn = pg->pool_get();
  ASSERT_TRUE(conn.has_value());
  // Each column is cast, because an untyped literal would not have the type the decoder expects.
  // The weight and the hash bring their own casts, so that a case can give them another type or
  // NULL.
  const std::string base =
      "SELECT 'id'::text AS attestation_id, 'a'::text AS attesting_key_id, 'b'::text AS attested_key_id, "
      "'scores'::text AS attestation_type, {} AS weight, '2026-01-02T03:04:05Z'::timestamptz AS asserted_at, "
      "NULL::timestamptz AS expires_at, '{{}}'::jsonb AS attestation_envelope, {} AS original_content_hash, "
      "''::text AS scrub_signature_classical, NULL::text AS scrub_signature_pqc, 'a'::text AS scrub_key_id, "
      "'2026-01-02T03:04:05Z'::timestamptz AS scrub_timestamp, NULL::timestamptz AS pqc_completed_at, "
      "'h'::text AS "
      "persist_row_hash, {}::jsonb AS subject_key_ids, {}::smallint AS withdraws_admission_rule, "
      "'self'::text AS "
      "cohort_scope, 'local'::text AS tier, NULL::timestamptz AS promoted_at";
  auto decode = [&](const std::string& weight, const std::string& hash, const std::string& subjects,
                    const std::string& rule) -> federation::Result<Attestation> {
    auto r = (*conn)->execute(fmt::format(fmt::runtime(base), weight, hash, subjects, rule));
    EXPECT_TRUE(r.has_value()) << r.error().message;
    // The row only points to the result r, so it has to be decoded before the lambda returns and r
    // is gone.
    return pg_row_to_attestation(PgRow{&*r, 0});
  };
  // Empty bytes, the form of a local row's hash, decode to an empty text and not to an error.
  auto local_row = decode("NULL::float8", "'\\x'::bytea", "'[]'", "NULL");
  ASSERT_TRUE(local_row.has_value()) << local_row.error().message();
  EXPECT_EQ(local_row->original_content_hash, "");
  EXPECT_FALSE(local_row->weight);
  EXPECT_FALSE(local_row->withdraws_admission_rule);

  auto withdraws = decode("0.5::float8", "'\\x0aff'::bytea", R"('["x","y"]')", "2");
  ASSERT_TRUE(withdraws.has_value()) << withdraws.error().message();
  EXPECT_EQ(withdraws->weight, 0.5);
  EXPECT_EQ(withdraws->withdraws_admission_rule, 2);
  EXPECT_EQ(withdraws->original_content_hash, "0aff");
  EXPECT_EQ(withdraws->subject_key_ids, (std::vector<std::string>{"x", "y"}));

  // A numeric is refused although its value would fit a double: the decoder goes by the type of
  // the column.
  auto numeric_weight = decode("1.5::numeric", "'\\x'::bytea", "'[]'", "NULL");
  ASSERT_FALSE(numeric_weight.has_value());
  EXPECT_TRUE(numeric_weight.error().message().starts_with("backend: decode column weight: "))
      << numeric_weight.error().message();
  // All three are valid JSON, so Postgres accepts the cast to jsonb and the refusal has to come
  // from the decoder.
  for (const char* bad : {"'null'", R"('["x",1]')", R"('{"a":1}')"}) {
    auto refused = decode("NULL::float8", "'\\x'::bytea", bad, "NULL");
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_TRUE(refused.error().message().starts_with("backend: subject_key_ids decode: "))
        << refused.error().message();
  }
  // The first column in reading order decides: a NULL hash is reported before a bad subject list.
  auto both_bad = decode("NULL::float8", "NULL::bytea", "'null'", "NULL");
  ASSERT_FALSE(both_bad.has_value());
  EXPECT_TRUE(both_bad.error().message().starts_with("backend: decode column original_content_hash: "))
      << both_bad.error().message();
}

}  // namespace
}  // namespace morva::persist::store
