// Active halts on both backends: set replaces the id and refreshes set_at, clear acts only on
// the active id, families are independent and need no other table; the SQLite time text and a
// damaged stored set_at.
#include "persist/federation/directory_results.hpp"
#include "persist/store/dual_backend_test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morva::persist::store {
namespace {

using federation::ActiveHalt;
using testing::DualBackends;

std::optional<ActiveHalt> active(federation::FederationDirectory& dir, std::string_view family) {
  auto got = dir.get_active_halt(family);
  if (!got) {
    ADD_FAILURE() << got.error().message();
    return std::nullopt;
  }
  return *got;
}

// Postgres keeps microseconds (rounded), so an instant read back may sit up to 1 µs before the
// clock reading taken just ahead of the call.
Timestamp a_microsecond_before(Timestamp t) { return Timestamp::from_unix_micros(t.unix_micros() - 1); }

TEST(ActiveHalts, SetGetClear) {
  DualBackends b;
  b.on_both([](federation::FederationDirectory& dir) {
    struct Step {
      std::string_view what;
      enum { set, clear } op;
      std::string_view family, halt;
      std::optional<std::string_view> active_after;  // fam-1's active halt afterwards
    };
    const std::vector<Step> steps = {
        {"clearing a family that never had a halt", Step::clear, "fam-1", "h-a", std::nullopt},
        {"set A", Step::set, "fam-1", "h-a", "h-a"},
        {"set B replaces A", Step::set, "fam-1", "h-b", "h-b"},
        {"clearing A, no longer active, changes nothing", Step::clear, "fam-1", "h-a", "h-b"},
        {"another family is independent", Step::set, "fam-2", "h-a", "h-b"},
        {"clearing the other family leaves this one", Step::clear, "fam-2", "h-a", "h-b"},
        {"set B again refreshes set_at", Step::set, "fam-1", "h-b", "h-b"},
        {"clearing the active id", Step::clear, "fam-1", "h-b", std::nullopt},
        {"a second clear succeeds without effect", Step::clear, "fam-1", "h-b", std::nullopt},
    };
    std::optional<Timestamp> last_set_at;
    for (const auto& s : steps) {
      SCOPED_TRACE(std::string(s.what));
      const Timestamp before = Timestamp::now();
      auto done =
          s.op == Step::set ? dir.set_active_halt(s.family, s.halt) : dir.clear_active_halt(s.family, s.halt);
      ASSERT_TRUE(done.has_value()) << done.error().message();
      auto got = active(dir, "fam-1");
      ASSERT_EQ(got.has_value(), s.active_after.has_value());
      if (!got) continue;
      EXPECT_EQ(got->family_key_id, "fam-1");
      EXPECT_EQ(got->active_halt_id, *s.active_after);
      if (s.op == Step::set && s.family == "fam-1") {
        // A set of fam-1 stamps set_at afresh, also with the same id.
        EXPECT_GE(got->set_at, a_microsecond_before(before));
        last_set_at = got->set_at;
      } else {
        EXPECT_EQ(got->set_at, last_set_at);
      }
    }
    EXPECT_EQ(active(dir, "fam-2"), std::nullopt);
  });
}

TEST(ActiveHalts, SqliteTimeTextAndDamagedRow) {
  DualBackends b;
  ASSERT_TRUE(b.sqlite().set_active_halt("fam", "h").has_value());
  {
    auto conn = b.sqlite().lock();
    auto stmt = conn->prepare("SELECT set_at FROM accord_active_halt");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE(stmt->step().value_or(false));
    const std::string text(stmt->column_text(0));
    EXPECT_TRUE(text.ends_with("+00:00")) << text;
    EXPECT_TRUE(parse_rfc3339(text, Rfc3339Reading::strict).has_value()) << text;
  }
  // A damaged set_at is the read's error naming table and column, never the current time.
  b.sqlite_exec("UPDATE accord_active_halt SET set_at = 'just now'");
  auto got = b.sqlite().get_active_halt("fam");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(
      got.error().message().starts_with("backend: get_active_halt: Conversion error from type Text at index: "
                                        "2, accord_active_halt.set_at \"just now\" "
                                        "does not read as RFC 3339: "))
      << got.error().message();
}

}  // namespace
}  // namespace morva::persist::store
