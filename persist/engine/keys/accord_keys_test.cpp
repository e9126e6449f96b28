// Accord public-key registration on both backends: one sequence of registrations with the status
// each must report, and the stored row, which only the first one writes.
#include "persist/engine/keys/accord_keys.hpp"

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "morva-crypto/primitives.hpp"
#include "persist/engine/keys/keys_test_support.hpp"

namespace morva::persist::engine::keys {
namespace {

AccordKeyRegistration reg(std::string key_id, std::string key, std::string algorithm = "Ed25519") {
  AccordKeyRegistration r;
  r.key_id = std::move(key_id);
  r.public_key_base64 = std::move(key);
  r.algorithm = std::move(algorithm);
  return r;
}

std::string fingerprint(std::string_view text) {
  return hex_encode(crypto::sha256(Bytes(text.begin(), text.end())));
}

TEST(AccordKeys, RegistrationSequenceOnBothBackends) {
  auto first = reg("agent-a", "AAAA");
  first.description = "boot key";
  first.expires_at = *parse_rfc3339("2030-01-01T02:00:00+02:00");
  first.added_by = "ops";
  struct Step {
    std::string name;
    AccordKeyRegistration input;
    RegisterPublicKeyOutcome expected;
  };
  using S = RegisterPublicKeyOutcome::Status;
  const std::vector<Step> steps = {
      {"first registration", first, {S::Registered, {}}},
      {"same key again, other details", reg("agent-a", "AAAA", "other"), {S::AlreadyRegistered, {}}},
      {"another key text", reg("agent-a", "AAAA "), {S::RotationCollision, fingerprint("AAAA")}},
      {"a key text that is not base64 is stored as given",
       reg("agent-b", "not base64!", ""),
       {S::Registered, {}}},
  };
  testing::DualBackends backends;
  testing::on_both(
      backends, [](EngineHandles h) { return h; },
      [&](const EngineHandles& handles) {
        for (const auto& step : steps) {
          SCOPED_TRACE(step.name);
          auto outcome = register_accord_public_key(handles, step.input);
          ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
          EXPECT_EQ(*outcome, step.expected);
        }
      });

  // The stored rows as the first registration wrote them (SQLite text forms).
  auto conn = backends.sqlite().lock();
  auto stmt = conn->prepare(
      "SELECT public_key_base64, algorithm, description, expires_at, added_by FROM accord_public_keys "
      "ORDER BY key_id");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->column_text(0), "AAAA");
  EXPECT_EQ(stmt->column_text(1), "Ed25519");
  EXPECT_EQ(stmt->column_text(2), "boot key");
  EXPECT_EQ(stmt->column_text(3), "2030-01-01T00:00:00+00:00");
  EXPECT_EQ(stmt->column_text(4), "ops");
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->column_text(0), "not base64!");
  EXPECT_EQ(stmt->column_text(1), "");
  EXPECT_TRUE(stmt->column_is_null(2));
  EXPECT_TRUE(stmt->column_is_null(3));
}

}  // namespace
}  // namespace morva::persist::engine::keys
