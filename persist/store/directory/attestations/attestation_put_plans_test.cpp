// The statements an attestation put runs on SQLite, as the connection ran them, beside rows of the
// same attester: none reads the attester's rows one by one or sorts, so a put does not slow with
// the attestations stored. The lookup of the same signed content under another id seeks on the
// attester and the content hash both.
#include "persist/store/directory/attestations/signed_scores_test_support.hpp"
#include "persist/store/dual_backend_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>
#include <string>
#include <vector>

namespace morva::persist::store {
namespace {
namespace attestation_put_plans_cases {

using testing::DualBackends;
using testing::register_signers;
using testing::scores_attester;
using testing::scores_subject;
using testing::signed_scores_row;
using testing::sqlite_plan;

const Timestamp T0 = Timestamp::from_unix_seconds(1'767'225'600);

// Each statement text the connection starts while this lives (a trigger's steps are its statement's).
class RanStatements {
 public:
  explicit RanStatements(SqliteBackend& backend) : backend_(backend) {
    auto conn = backend_.lock();
    sqlite3_trace_v2(conn->handle(), SQLITE_TRACE_STMT, &RanStatements::seen, this);
  }
  ~RanStatements() {
    auto conn = backend_.lock();
    sqlite3_trace_v2(conn->handle(), 0, nullptr, nullptr);
  }
  RanStatements(const RanStatements&) = delete;
  RanStatements& operator=(const RanStatements&) = delete;
  [[nodiscard]] const std::set<std::string>& texts() const { return texts_; }

 private:
  static int seen(unsigned, void* self, void* stmt, void* text) {
    const char* sql = static_cast<const char*>(text);
    if (sql != nullptr && std::string_view(sql).starts_with("--")) return 0;  // a trigger's step
    static_cast<RanStatements*>(self)->texts_.insert(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
    return 0;
  }
  SqliteBackend& backend_;
  std::set<std::string> texts_;
};

TEST(AttestationPutStatements, EachIsASeekBesideTheAttestersRows) {
  DualBackends b;
  SqliteBackend& store = b.sqlite();
  ASSERT_EQ(register_signers(store, scores_attester(), scores_subject()), "");
  {
    auto conn = store.lock();
    auto fill = conn->prepare(testing::sqlite_scores_fill(2'000));
    ASSERT_TRUE(fill.has_value());
    ASSERT_TRUE(fill->step().has_value());
  }
  const records::SignedAttestation names_id =
      signed_scores_row(scores_attester(), scores_subject(), 1'000'001, true, T0);
  const records::SignedAttestation unnamed =
      signed_scores_row(scores_attester(), scores_subject(), 1'000'002, false, T0);
  records::SignedAttestation elsewhere = unnamed;
  elsewhere.attestation.attestation_id =
      signed_scores_row(scores_attester(), scores_subject(), 1'000'003, false, T0).attestation.attestation_id;
  std::set<std::string> texts;
  {
    const RanStatements ran(store);
    // Each form, then the same record again and the same content under another id.
    for (const records::SignedAttestation* row : {&names_id, &unnamed, &names_id, &unnamed})
      EXPECT_TRUE(store.put_attestation(*row).has_value());
    const auto refused = store.put_attestation(elsewhere);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message().find("already stored as attestation"), std::string::npos)
        << refused.error().message();
    texts = ran.texts();
  }
  bool content_lookup = false;
  for (const std::string& sql : texts) {
    if (sql.find("federation_attestations") == std::string::npos || sql.starts_with("INSERT")) continue;
    SCOPED_TRACE(sql);
    const std::string plan = sqlite_plan(store, sql);
    EXPECT_EQ(plan.find("SCAN federation_attestations"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    if (sql.find("original_content_hash = ?2") == std::string::npos) continue;
    content_lookup = true;
    EXPECT_NE(plan.find("USING INDEX federation_attestations_by_content (attesting_key_id=? AND "
                        "original_content_hash=?)"),
              std::string::npos)
        << plan;
  }
  EXPECT_TRUE(content_lookup) << "no put looked for its content under another id";
}

}  // namespace attestation_put_plans_cases
}  // namespace
}  // namespace morva::persist::store
