// Accord public-key registration on both backends: one sequence of registrations with the status
// each must report, and the stored row, which only the first one writes.
#include "persist/engine/keys/accord_keys.hpp"

#include "base/byte_strings.hpp"
#include "base/encoding.hpp"
#include "morva-crypto/primitives.hpp"
#include "persist/engine/keys/keys_test_support.hpp"

#include <gtest/gtest.h>

#include <array>
#include <variant>

namespace morva::persist::engine::keys {
namespace {

AccordKeyRegistration reg(std::string key_id, std::string key, std::string algorithm = "Ed25519") {
  AccordKeyRegistration r;
  r.key_id = std::move(key_id);
  r.public_key_base64 = std::move(key);
  r.algorithm = std::move(algorithm);
  return r;
}

std::string fingerprint(std::string_view text) { return hex_encode(crypto::sha256(to_bytes(text))); }

// The base64 text of the Ed25519 public key of a seed of one repeated byte.
std::string key_text(std::uint8_t seed) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(seed);
  return base64_encode(*crypto::ed25519_public_from_seed(bytes));
}

TEST(AccordKeys, RegistrationSequenceOnBothBackends) {
  const std::string key_a = key_text(1);
  const std::string key_b = key_text(2);
  auto first = reg("agent-a", key_a);
  first.description = "boot key";
  first.expires_at = *parse_rfc3339("2030-01-01T02:00:00+02:00");
  first.added_by = "ops";
  struct Step {
    std::string name;
    AccordKeyRegistration input;
    std::variant<RegisterPublicKeyOutcome, std::string> expected;  // the outcome or the error text
  };
  using S = RegisterPublicKeyOutcome::Status;
  const std::vector<Step> steps = {
      {"first registration", first, RegisterPublicKeyOutcome{S::Registered, {}}},
      {"same key again, other details", reg("agent-a", key_a, "other"),
       RegisterPublicKeyOutcome{S::AlreadyRegistered, {}}},
      {"another key", reg("agent-a", key_b),
       RegisterPublicKeyOutcome{S::RotationCollision, fingerprint(key_a)}},
      {"a key text that is not base64", reg("agent-b", "not base64!!"),
       std::string("backend: public_key_base64 decode: ")},
      {"a key of the wrong length", reg("agent-b", "AAAA"),
       std::string("backend: public_key_base64 wrong length: got 3, expected 32")},
      {"a key text with a trailing blank", reg("agent-a", key_a + " "),
       std::string("backend: public_key_base64 decode: ")},
      // 32 bytes that are no key: a small-order point verifies forged signatures, a y at or above
      // p is no encoding RFC 8032 decodes.
      {"the all-zero point (order 4)", reg("agent-z", base64_encode(Bytes(32, 0))),
       std::string("backend: public_key parse: Invalid public key: Ed25519 public key has small order")},
      {"the identity point", reg("agent-z", base64_encode(*hex_decode("01" + std::string(62, '0')))),
       std::string("backend: public_key parse: Invalid public key: Ed25519 public key has small order")},
      {"y not reduced below p", reg("agent-z", base64_encode(Bytes(32, 0xff))),
       std::string("backend: public_key parse: Invalid public key: Cannot decompress Edwards point")},
  };
  testing::DualBackends backends;
  testing::on_both(
      backends, [](EngineHandles h) { return h; },
      [&](const EngineHandles& handles) {
        for (const auto& step : steps) {
          SCOPED_TRACE(step.name);
          auto outcome = register_public_key(handles, step.input);
          if (const auto* expected = std::get_if<RegisterPublicKeyOutcome>(&step.expected)) {
            ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
            EXPECT_EQ(*outcome, *expected);
            continue;
          }
          ASSERT_FALSE(outcome.has_value());
          EXPECT_TRUE(outcome.error().message().starts_with(std::get<std::string>(step.expected)))
              << outcome.error().message();
        }
      });

  // The one stored row as the first registration wrote it (SQLite text forms); no refused key.
  auto conn = backends.sqlite().lock();
  auto stmt = conn->prepare(
      "SELECT public_key_base64, algorithm, description, expires_at, added_by FROM accord_public_keys "
      "ORDER BY key_id");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->column_text(0), key_a);
  EXPECT_EQ(stmt->column_text(1), "Ed25519");
  EXPECT_EQ(stmt->column_text(2), "boot key");
  EXPECT_EQ(stmt->column_text(3), "2030-01-01T00:00:00+00:00");
  EXPECT_EQ(stmt->column_text(4), "ops");
  EXPECT_FALSE(stmt->step().value());
}

}  // namespace
}  // namespace morva::persist::engine::keys
