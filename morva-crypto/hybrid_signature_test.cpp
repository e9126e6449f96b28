/*
 * Checks the JSON codecs of the hybrid signature records against literal texts, both for what is
 * written and for what is refused. One sample record and its exact text anchor the round trips and
 * the accepted alternative forms. Refusals are table-driven: each row holds an input and the full
 * message expected for it, so a change in error wording or in the order of checks shows up here.
 * The enumeration tables are walked by numeric value, from zero to the last enumerator.
 */
#include "morva-crypto/hybrid_signature.hpp"

#include "base/test_rows.hpp"
#include "morva-crypto/constants.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace morva::crypto {
namespace {

// The byte strings differ in content, and within each half in length, so a codec that swapped
// signature with key, or one half with the other, could not compare equal.
HybridSignature sample() {
  return HybridSignature{
      MORVA_CRYPTO_KIND,
      {ClassicalAlgorithm::Ed25519, {1, 2}, {3}},
      {PqcAlgorithm::MlDsa65, {4}, {5, 6}},
      SignatureMode::HybridRequired,
  };
}

// Compared byte for byte with the writer's output, so it must hold no whitespace and must keep the
// declared member order. The two raw literals join into one string.
constexpr std::string_view SAMPLE_TEXT =
    R"({"crypto_kind":[77,79,82,49],"classical":{"algorithm":"Ed25519","signature":[1,2],"public_key":[3]},)"
    R"("pqc":{"algorithm":"MlDsa65","signature":[4],"public_key":[5,6]},"mode":"HybridRequired"})";

// Every value from the first to `last` has its own name, which writes and reads back as that
// value; the value after `last` is outside the table.
template <class E>
void expect_table_round_trips(E last) {
  std::set<std::string_view> names;
  // Walking by number requires the enumerators to run from 0 without gaps; a gap would give the
  // name "?" and fail the read back.
  const auto end = static_cast<std::size_t>(last) + 1;
  for (std::size_t i = 0; i < end; ++i) {
    const auto value = static_cast<E>(i);
    const std::string_view name = variant_name(value);
    // `insert` reports false in `second` when the name is already in the set, which exposes two
    // values sharing one name.
    EXPECT_TRUE(names.insert(name).second) << name;
    const std::string quoted = "\"" + std::string(name) + "\"";
    EXPECT_EQ(json::write_compact(value), quoted);
    EXPECT_EQ(json::read_text<E>(quoted), value) << name;
  }
  // One past the last value must reach the fallback of `declared_name`. It also catches a stale
  // `last`: if a newly declared enumerator follows it, this value has a name and the check fails.
  EXPECT_EQ(variant_name(static_cast<E>(end)), "?");
}

// Each call names the final enumerator of its type, so appending one to an enum means changing the
// argument here.
TEST(HybridSignatureJson, EveryAlgorithmAndModeNameRoundTrips) {
  expect_table_round_trips(ClassicalAlgorithm::EcdsaP384);
  expect_table_round_trips(PqcAlgorithm::SlhDsaSha2_256s);
  expect_table_round_trips(SignatureMode::PqcOnly);
}

TEST(HybridSignatureJson, WrittenCompactlyInFieldOrderAndReadBack) {
  EXPECT_EQ(json::write_compact(sample()), SAMPLE_TEXT);
  EXPECT_EQ(json::read_text<HybridSignature>(SAMPLE_TEXT), sample());
  // The same text is read again as raw bytes, so the text and byte entry points must agree. The
  // view borrows the constant's storage, which lasts for the whole program.
  ByteView stored(reinterpret_cast<const std::uint8_t*>(SAMPLE_TEXT.data()), SAMPLE_TEXT.size());
  EXPECT_EQ(json::read_bytes<HybridSignature>(stored), sample());
}

struct AcceptedCase {
  const char* name;
  const char* text;
};

// A function-local static is built on first use, so the suite registration below can call this
// during static initialisation without depending on the order of globals. The returned reference
// stays valid afterwards.
const std::vector<AcceptedCase>& accepted_cases() {
  static const std::vector<AcceptedCase> cases = {
      {"array form", R"([[77,79,82,49],["Ed25519",[1,2],[3]],["MlDsa65",[4],[5,6]],"HybridRequired"])"},
      {"members in another order, unknown members skipped",
       R"({"mode":"HybridRequired","extra":{"x":1},"pqc":{"public_key":[5,6],"algorithm":"MlDsa65","signature":[4]},)"
       R"("classical":{"algorithm":"Ed25519","signature":[1,2],"public_key":[3],"note":null},"crypto_kind":[77,79,82,49]})"},
  };
  return cases;
}

class HybridSignatureAccepted : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(HybridSignatureAccepted, AcceptedForms) {
  const AcceptedCase& c = GetParam();
  auto read = json::read_text<HybridSignature>(c.text);
  // Stops the test here on failure, since dereferencing `read` without a value would be undefined.
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(*read, sample());
}

INSTANTIATE_TEST_SUITE_P(Rows, HybridSignatureAccepted, ::testing::ValuesIn(accepted_cases()),
                         morva::test::row_names(accepted_cases(), &AcceptedCase::name));

// Zero-length byte strings pass because the codec leaves length checks to the verifiers.
TEST(HybridSignatureJson, AnEmptySignatureIsAccepted) {
  auto empty =
      json::read_text<TaggedClassicalSignature>(R"({"algorithm":"Ed25519","signature":[],"public_key":[]})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->signature.empty());
}

// `text` is a `std::string`, unlike in the other row types, because some rows are joined from a
// shared prefix at run time.
struct RefusedCase {
  const char* name;
  std::string text;
  const char* message;
};

const std::vector<RefusedCase>& refused_cases() {
  // Leaves the outer object open on purpose: each row that uses it appends the remaining members
  // and the closing brace.
  static const std::string with_classical =
      R"({"crypto_kind":[1,2,3,4],"classical":{"algorithm":"Ed25519","signature":[],"public_key":[]})";
  // Several rows have more than one fault and so pin which is reported. With
  // `{"crypto_kind":[1,2,3]}` three other members are absent too, but the length error wins
  // because it arises while the value is read, before absent members are looked for.
  static const std::vector<RefusedCase> cases = {
      {"no pqc member", with_classical + R"(,"mode":"PqcOnly"})", "missing field `pqc`"},
      {"null pqc", with_classical + R"(,"pqc":null,"mode":"PqcOnly"})",
       "invalid type: unit value, expected struct TaggedPqcSignature"},
      {"first missing member in field order",
       R"({"classical":{"algorithm":"Ed25519","signature":[],"public_key":[]},"mode":"PqcOnly"})",
       "missing field `crypto_kind`"},
      {"three kind bytes", R"({"crypto_kind":[1,2,3]})", "invalid length 3, expected an array of length 4"},
      {"kind as text", R"({"crypto_kind":"MOR1"})",
       "invalid type: string \"MOR1\", expected an array of length 4"},
      {"duplicate member", R"({"crypto_kind":[1,2,3,4],"crypto_kind":[1,2,3,4]})",
       "duplicate field `crypto_kind`"},
      {"short array form", R"([[1,2,3,4]])",
       "invalid length 1, expected struct HybridSignature with 4 elements"},
      {"not a record", "5", "invalid type: integer `5`, expected struct HybridSignature"},
  };
  return cases;
}

class HybridSignatureRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(HybridSignatureRefused, RefusedForms) {
  const RefusedCase& c = GetParam();
  auto read = json::read_text<HybridSignature>(c.text);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message, c.message);
}

INSTANTIATE_TEST_SUITE_P(Rows, HybridSignatureRefused, ::testing::ValuesIn(refused_cases()),
                         morva::test::row_names(refused_cases(), &RefusedCase::name));

struct HalfCase {
  const char* name;
  const char* text;
  const char* message;
};

// These rows target one half on its own, so the messages name `TaggedClassicalSignature` or its
// members' types. 256 is the smallest number that does not fit a byte, and the array with two
// values stops one short of the three fields.
const std::vector<HalfCase>& half_cases() {
  static const std::vector<HalfCase> cases = {
      {"unknown algorithm", R"({"algorithm":"Ed448","signature":[],"public_key":[]})",
       "unknown variant `Ed448`, expected one of `EcdsaP256`, `Ed25519`, `EcdsaP384`"},
      {"algorithm not a name", R"({"algorithm":1,"signature":[],"public_key":[]})", "expected value"},
      {"signature as base64 text", R"({"algorithm":"Ed25519","signature":"AQI=","public_key":[]})",
       "invalid type: string \"AQI=\", expected a sequence"},
      {"byte out of range", R"({"algorithm":"Ed25519","signature":[256],"public_key":[]})",
       "invalid value: integer `256`, expected u8"},
      {"short array form", R"(["Ed25519",[]])",
       "invalid length 2, expected struct TaggedClassicalSignature with 3 elements"},
  };
  return cases;
}

class HybridSignatureRefusedHalves : public ::testing::TestWithParam<HalfCase> {};

TEST_P(HybridSignatureRefusedHalves, RefusedForms) {
  const HalfCase& c = GetParam();
  auto read = json::read_text<TaggedClassicalSignature>(c.text);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message, c.message);
}

INSTANTIATE_TEST_SUITE_P(Rows, HybridSignatureRefusedHalves, ::testing::ValuesIn(half_cases()),
                         morva::test::row_names(half_cases(), &HalfCase::name));

// The post-quantum half has its own record declaration, so its element count and type name are
// checked separately: 0 values were given where 3 are needed.
TEST(HybridSignatureJson, AShortPqcArrayIsRefused) {
  EXPECT_EQ(json::read_text<TaggedPqcSignature>("[]").error().message,
            "invalid length 0, expected struct TaggedPqcSignature with 3 elements");
}

}  // namespace
}  // namespace morva::crypto
