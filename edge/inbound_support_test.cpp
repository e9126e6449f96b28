/*
 * Feeds the inbound checks accepted input next to input that breaks one rule, so that a failure
 * points at the rule concerned. Content bodies are built as real wire text and signatures are made
 * with a fixed seed, which keeps the runs repeatable. Takedown classes are tested from a table of
 * JSON bodies that pass through the dispatch reader first, so reading and classification are
 * covered together. Error texts are compared as well as error kinds.
 */
#include "edge/inbound_support.hpp"

#include "base/encoding.hpp"
#include "base/test_rows.hpp"
#include "morva-crypto/primitives.hpp"

#include <gtest/gtest.h>

namespace morva::edge {
namespace {

// The claimed digest is a separate argument, so a test can pair the content with a digest that
// does not belong to it.
std::string content_body(const Bytes& content, const std::array<std::uint8_t, 32>& claimed) {
  return wire::body_text(wire::ContentBody{claimed, content, std::nullopt});
}

TEST(InboundSupport, ContentBodies) {
  using K = InboundVerifyError::Kind;
  EXPECT_TRUE(check_content_body(R"({"kind":"external","external_uri":"u"})", 16));
  // Sixteen bytes against a limit of 16: the largest content that still passes.
  const Bytes content(16, 7);
  EXPECT_TRUE(check_content_body(content_body(content, crypto::sha256(content)), 16));
  // The 17 bytes carry their correct digest, which leaves the size as the only reason to fail.
  EXPECT_EQ(check_content_body(content_body(Bytes(17, 7), crypto::sha256(Bytes(17, 7))), 16).error().kind(),
            K::BodyTooLarge);
  const std::array<std::uint8_t, 32> wrong{};
  // The content fits the limit, so the check reaches the digest comparison. The message must give
  // the claimed digest first and the computed one second.
  auto mismatch = check_content_body(content_body(content, wrong), 16);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(),
            "content integrity check failed: claimed_sha256=" + std::string(64, '0') +
                " but sha256(bytes)=" + hex_encode(crypto::sha256(content)));
  // With no "kind" in it, this body is not taken for an external one and goes on to the full
  // parse. Finding the text at position 0 makes this a prefix test, so whatever follows the field
  // name may change.
  auto malformed = check_content_body(R"({"bytes":[]})", 16);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(
      malformed.error().message().rfind("schema invalid: ContentBody body parse: missing field `sha256`", 0),
      0u);
}

TEST(InboundSupport, DigestsAndDetachedSignatures) {
  // Lower and upper case are mixed on purpose. The 62 leading digits fill bytes 0 to 30, so "F0"
  // must land in byte 31.
  const std::string hex = std::string(62, 'a') + "F0";
  ASSERT_TRUE(parse_sha256_hex(hex));
  EXPECT_EQ((*parse_sha256_hex(hex))[31], 0xf0);
  // The first two texts are one digit short and one too long. The other two have the right length
  // with one character that is no hex digit, first at the front, then at the end; a lenient number
  // parser might take the leading "+" for a sign.
  for (const std::string& bad :
       {std::string(63, 'a'), std::string(65, 'a'), "+" + std::string(63, 'a'), std::string(63, 'a') + "g"}) {
    EXPECT_FALSE(parse_sha256_hex(bad)) << bad;
  }
  std::array<std::uint8_t, 32> seed{};
  seed.fill(3);
  const auto key = *crypto::ed25519_public_from_seed(seed);
  const Bytes message{1, 2, 3};
  const auto signature = *crypto::ed25519_sign(seed, message);
  EXPECT_TRUE(verify_base64_ed25519(key, message, base64_encode(signature)));
  EXPECT_FALSE(verify_base64_ed25519(key, Bytes{1, 2}, base64_encode(signature)));
  // The 63 and 65 byte values are well-formed base64, so they get past decoding and must fail on
  // their length.
  EXPECT_FALSE(verify_base64_ed25519(key, message, base64_encode(Bytes(63, 1))));
  EXPECT_FALSE(verify_base64_ed25519(key, message, base64_encode(Bytes(65, 1))));
  EXPECT_FALSE(verify_base64_ed25519(key, message, "not base64"));
}

// The body is kept as text rather than as a parsed probe, which lets a row hold input that is not
// JSON at all.
struct TakedownCase {
  const char* name;
  std::string body;
  std::uint8_t expected;
};

// The static local is built on first call, so the rows exist by the time the suite is registered
// during static initialisation, and the values and their names come from the same vector.
const std::vector<TakedownCase>& takedown_cases() {
  static const std::vector<TakedownCase> cases = {
      {"tvec", R"({"subject_kind":"takedown_notice","legal_basis":"tvec"})", 0},
      {"gifct_cip", R"({"subject_kind":"takedown_notice","legal_basis":"gifct_cip"})", 1},
      {"ncmec", R"({"subject_kind":"takedown_notice","legal_basis":"ncmec"})", 2},
      {"ncmec_csam", R"({"subject_kind":"takedown_notice","legal_basis":"ncmec_csam"})", 3},
      {"dmca_512", R"({"subject_kind":"takedown_notice","legal_basis":"dmca_512"})", 3},
      {"no legal basis", R"({"subject_kind":"takedown_notice"})", 3},
      {"another subject kind", R"({"subject_kind":"other","legal_basis":"tvec"})", 3},
      {"not json", R"(not json)", 3},
  };
  return cases;
}

class InboundSupportTakedown : public ::testing::TestWithParam<TakedownCase> {};

TEST_P(InboundSupportTakedown, TakedownClasses) {
  EXPECT_EQ(takedown_fast_path_class(wire::read_contribution_dispatch(GetParam().body)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, InboundSupportTakedown, ::testing::ValuesIn(takedown_cases()),
                         morva::test::row_names(takedown_cases(), &TakedownCase::name));

TEST(InboundSupport, TakedownClasses) { EXPECT_EQ(takedown_class_name(1), "gifct_cip"); }

}  // namespace
}  // namespace morva::edge
