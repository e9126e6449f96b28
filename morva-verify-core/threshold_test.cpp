// The quorum count (distinct members, both halves, no early stop, first roster entry, founders
// only), the QuorumError texts, and the JSON forms of rosters and quorum signatures.
#include "morva-verify-core/threshold.hpp"

#include "base/encoding.hpp"
#include "base/test_rows.hpp"
#include "morva-crypto/primitives.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morva::verify {
namespace {

// One roster member with real keys.
struct Signer {
  // Goes into both the roster entry and the signature, which is how the count pairs the two.
  std::string id;
  std::array<std::uint8_t, 32> ed_seed{};
  crypto::MlDsa65KeyPair pq;

  // One byte value fills both 32-byte seeds, so building a signer again with the same value gives
  // the same keys. Signers that should differ need different values.
  Signer(std::string member_id, std::uint8_t seed)
      : id(std::move(member_id)), pq(*crypto::mldsa65_keypair_from_seed(Bytes(32, seed))) {
    ed_seed.fill(seed);
  }

  // The roster entry with both public keys. Founder is the default role so that the entry also
  // passes the founder filter; pass another role, or none, to test that filter.
  ThresholdMember entry(std::optional<Role> role = Role::founder) const {
    const auto ed_pub = *crypto::ed25519_public_from_seed(ed_seed);
    return {id, base64_encode(ed_pub), base64_encode(crypto::mldsa65_public_key(pq)), role};
  }
  Bytes ed_sign(ByteView m) const {
    const auto s = *crypto::ed25519_sign(ed_seed, m);
    return Bytes(s.begin(), s.end());
  }
  // The bound hybrid signature.
  ThresholdSignature sign(ByteView m) const {
    // The Ed25519 half has to come first because its bytes are part of what ML-DSA-65 signs. For
    // the 6-byte message "quorum" the second input is 6 + 64 = 70 bytes.
    const Bytes ed = ed_sign(m);
    Bytes bound(m.begin(), m.end());
    bound.insert(bound.end(), ed.begin(), ed.end());
    return {id, base64_encode(ed), base64_encode(crypto::mldsa65_sign(pq, bound))};
  }
};

// Holds three signers with different keys for tests that build their rosters by hand. They are
// created once for the suite, not per test, so tests must leave them unchanged.
class Quorum : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    a = new Signer("a", 1);
    b = new Signer("b", 2);
    c = new Signer("c", 3);
  }
  // The suite owns the signers through raw pointers, so each `new` in the set-up needs its
  // `delete` here.
  static void TearDownTestSuite() {
    delete a;
    delete b;
    delete c;
  }
  static inline Signer* a = nullptr;
  static inline Signer* b = nullptr;
  static inline Signer* c = nullptr;
  // The count table and its test spell out the same six bytes, so change them together.
  const Bytes msg{'q', 'u', 'o', 'r', 'u', 'm'};
};

// Gives "count N" on success and the error's debug form otherwise, which carries the numbers. A
// row can thus check the kind and its figures in one comparison.
std::string result_text(const std::expected<std::size_t, QuorumError>& r) {
  if (r) return "count " + std::to_string(*r);
  return r.error().debug();
}

// One call of `verify_threshold_signatures`, with its roster, signatures and threshold, and the
// text that `result_text` should give. The message is not part of the row.
struct CountCase {
  const char* name;
  std::vector<ThresholdMember> roster;
  std::vector<ThresholdSignature> signatures;
  std::size_t threshold;
  const char* expected;
};

// Builds the rows on the first call and hands out the same table afterwards, so the keys and
// signatures are made once although the instantiation below asks for the table twice.
const std::vector<CountCase>& count_cases() {
  static const std::vector<CountCase> rows = [] {
    // The suite's signers and message, made here for the table: the same seeds, the same keys.
    static const Signer signer_a("a", 1), signer_b("b", 2), signer_c("c", 3);
    // The fixture's pointers cannot be used here: the rows are needed when the tests are
    // registered, before the suite's set-up has run.
    const Signer* a = &signer_a;
    const Signer* b = &signer_b;
    const Signer* c = &signer_c;
    const Bytes msg{'q', 'u', 'o', 'r', 'u', 'm'};
    const ThresholdSignature sa = a->sign(msg), sb = b->sign(msg), sc = c->sign(msg);
    // Two rosters, so that a threshold of 3 is too high for `ab` and can be met by `abc`.
    const std::vector<ThresholdMember> ab{a->entry(), b->entry()};
    const std::vector<ThresholdMember> abc{a->entry(), b->entry(), c->entry()};

    // A correct Ed25519 half with nothing beside it, which must not count.
    ThresholdSignature ed_only = sa;
    ed_only.mldsa65_signature_base64.reset();
    // Carries b's Ed25519 signature under a's id. It fails under a's key, and a's ML-DSA-65 half
    // no longer fits because it was bound to the replaced signature.
    ThresholdSignature broken_a = sa;
    broken_a.ed25519_signature_base64 = sb.ed25519_signature_base64;
    // A genuine ML-DSA-65 signature by the right key, but over the message without the Ed25519
    // bytes, so the binding between the halves is missing.
    ThresholdSignature unbound = sa;
    unbound.mldsa65_signature_base64 = base64_encode(crypto::mldsa65_sign(a->pq, msg));
    // 64 bytes encode to 88 characters, the last two being padding. Removing one leaves 87, which
    // the decoder must refuse; the signature is then passed over and raises no error of its own.
    ThresholdSignature unpadded = sa;
    unpadded.ed25519_signature_base64.pop_back();  // 64 bytes end in "=="
    // c's signature is valid, but it is presented under an id that the roster does not contain, so
    // there are no keys to try it with.
    ThresholdSignature stranger = c->sign(msg);
    stranger.member_id = "z";
    // Here the roster entry lacks the ML-DSA-65 key while the signature is complete. It must not
    // fall back to Ed25519 alone.
    ThresholdMember a_no_pq = a->entry();
    a_no_pq.mldsa65_public_key_base64.reset();
    // An entry that claims the id "a" with b's keys. Placed before the real entry it hides it,
    // since the lookup stops at the first match.
    ThresholdMember a_wrong_keys = b->entry();
    a_wrong_keys.member_id = "a";

    // The threshold is checked before the signatures, hence the errors for 0 and for 3 of 2
    // members despite valid signatures. {sa, sa} gives 1 because a counted member is skipped,
    // while {broken_a, sa} also gives 1 because a failure leaves no mark. With a threshold of 2
    // and three valid signers the result is 3, not 2.
    return std::vector<CountCase>{
        {"zero threshold, all valid", ab, {sa, sb}, 0, "ZeroThreshold"},
        {"threshold above roster", ab, {sa, sb}, 3, "ThresholdExceedsMembers { threshold: 3, members: 2 }"},
        {"same member twice counts once", ab, {sa, sa}, 2, "Insufficient { valid: 1, threshold: 2 }"},
        {"failed then valid of one member", ab, {broken_a, sa}, 1, "count 1"},
        {"ed25519 half alone", ab, {ed_only}, 1, "Insufficient { valid: 0, threshold: 1 }"},
        {"entry without ML-DSA-65 key",
         {a_no_pq, b->entry()},
         {sa},
         1,
         "Insufficient { valid: 0, threshold: 1 }"},
        {"ML-DSA-65 over the message alone", ab, {unbound}, 1, "Insufficient { valid: 0, threshold: 1 }"},
        {"base64 without padding", ab, {unpadded}, 1, "Insufficient { valid: 0, threshold: 1 }"},
        {"signer outside the roster", ab, {stranger, sb}, 1, "count 1"},
        {"only the first entry of an id is tried",
         {a_wrong_keys, a->entry()},
         {sa},
         1,
         "Insufficient { valid: 0, threshold: 1 }"},
        {"no early stop", abc, {sa, sb, sc}, 2, "count 3"},
        {"other message", ab, {b->sign(Bytes{'x'})}, 1, "Insufficient { valid: 0, threshold: 1 }"},
        {"empty signature list", ab, {}, 1, "Insufficient { valid: 0, threshold: 1 }"},
    };
  }();
  return rows;
}

class QuorumCounts : public ::testing::TestWithParam<CountCase> {};

TEST_P(QuorumCounts, CountCases) {
  const CountCase& k = GetParam();
  // Must equal the message that the table signed, otherwise the rows expecting a count would find
  // none.
  const Bytes msg{'q', 'u', 'o', 'r', 'u', 'm'};
  EXPECT_EQ(result_text(verify_threshold_signatures(msg, k.roster, k.signatures, k.threshold)), k.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, QuorumCounts, ::testing::ValuesIn(count_cases()),
                         morva::test::row_names(count_cases(), &CountCase::name));

TEST_F(Quorum, FounderCount) {
  // Three entries but two founders, so that counting the whole roster and counting the founders
  // give different results.
  const std::vector<ThresholdMember> roster{a->entry(Role::founder), b->entry(Role::founder),
                                            c->entry(Role::member)};
  const std::vector<ThresholdSignature> all{a->sign(msg), b->sign(msg), c->sign(msg)};
  // The roster has three entries and three valid signatures, but the threshold is compared with
  // the two founders, so 3 is already out of reach.
  EXPECT_EQ(result_text(verify_founder_threshold(msg, roster, all, 3)),
            "ThresholdExceedsMembers { threshold: 3, members: 2 }");
  // c's signature is valid too, yet the result is 2 because c was filtered out before the count.
  EXPECT_EQ(result_text(verify_founder_threshold(msg, roster, all, 2)), "count 2");
  // The member-role entry's valid signature never counts; neither does an entry without a role.
  std::vector<ThresholdMember> no_role = roster;
  // With b's role removed, a is the one founder left.
  no_role[1].role.reset();
  // a comes last, so the count has to pass over two signatures from outside the filtered roster
  // before it reaches the one that matters.
  const std::vector<ThresholdSignature> with_a{c->sign(msg), b->sign(msg), a->sign(msg)};
  const std::vector<ThresholdSignature> without_a{c->sign(msg), b->sign(msg)};
  EXPECT_EQ(result_text(verify_founder_threshold(msg, no_role, with_a, 1)), "count 1");
  // A threshold of 1 does not exceed the single founder, so the failure is Insufficient and not
  // ThresholdExceedsMembers.
  EXPECT_EQ(result_text(verify_founder_threshold(msg, no_role, without_a, 1)),
            "Insufficient { valid: 0, threshold: 1 }");
}

// An error built by its factory, with both of its texts: the message for display and the debug
// form that other messages embed.
struct QuorumErrorCase {
  QuorumError error;
  const char* message;
  const char* debug;
};

// Holds one error for each of the three factories. The two numbers in a call differ, so a swapped
// pair would show in the text: `threshold_exceeds_members` takes the threshold first,
// `insufficient` the valid count.
const std::vector<QuorumErrorCase>& quorum_error_cases() {
  static const std::vector<QuorumErrorCase> rows = {
      {QuorumError::zero_threshold(), "threshold of 0 is never accepted", "ZeroThreshold"},
      {QuorumError::threshold_exceeds_members(3, 2), "threshold 3 exceeds the trusted-member-set size 2",
       "ThresholdExceedsMembers { threshold: 3, members: 2 }"},
      {QuorumError::insufficient(0, 1), "insufficient distinct valid signatures: 0 < threshold 1",
       "Insufficient { valid: 0, threshold: 1 }"},
  };
  return rows;
}

class QuorumErrorTexts : public ::testing::TestWithParam<QuorumErrorCase> {};

TEST_P(QuorumErrorTexts, Texts) {
  EXPECT_EQ(GetParam().error.message(), GetParam().message);
  EXPECT_EQ(GetParam().error.debug(), GetParam().debug);
}

// These rows have no name of their own and are named from their debug text.
INSTANTIATE_TEST_SUITE_P(Rows, QuorumErrorTexts, ::testing::ValuesIn(quorum_error_cases()),
                         morva::test::row_names(quorum_error_cases(), &QuorumErrorCase::debug));

// "ok " and the compact rewrite, or the full error text.
template <class T>
std::string read_outcome(std::string_view input) {
  auto r = json::read_text<T>(input);
  if (!r) return r.error().text();
  // Writing the value back shows what was kept: fields come out in their declared order whatever
  // the input order, unknown ones are gone, and optional ones without a value are left out.
  return "ok " + json::write_compact(*r);
}

struct JsonCase {
  const char* name;
  // A plain function pointer, so that one table can mix record types; `read_outcome` has the same
  // signature for each of them.
  std::string (*read)(std::string_view);
  const char* input;
  const char* expected;
};

// In the array form a field is known by its position, so setting the role without an ML-DSA-65 key
// needs a null before it. Two elements are enough, one is too few and a fifth is refused. Error
// columns count from 1: in ["m","E",null,"admin"] the closing quote of "admin" is column 21. The
// roster row repeats the id "b" to show that reading keeps duplicates and their order.
const std::vector<JsonCase>& json_cases() {
  static const std::vector<JsonCase> rows = {
      {"member without optionals", read_outcome<ThresholdMember>,
       R"({"ed25519_public_key_base64":"E","member_id":"m"})",
       R"(ok {"member_id":"m","ed25519_public_key_base64":"E"})"},
      {"member full", read_outcome<ThresholdMember>,
       R"({"member_id":"m","ed25519_public_key_base64":"E","mldsa65_public_key_base64":"P","role":"founder"})",
       R"(ok {"member_id":"m","ed25519_public_key_base64":"E","mldsa65_public_key_base64":"P","role":"founder"})"},
      {"member nulls and unknown member", read_outcome<ThresholdMember>,
       R"({"member_id":"m","x":[1,{"y":2}],"ed25519_public_key_base64":"E","mldsa65_public_key_base64":null,"role":null})",
       R"(ok {"member_id":"m","ed25519_public_key_base64":"E"})"},
      {"member missing key", read_outcome<ThresholdMember>, R"({"member_id":"m"})",
       "missing field `ed25519_public_key_base64` at line 1 column 17"},
      {"member duplicate", read_outcome<ThresholdMember>, R"({"member_id":"m","member_id":"n"})",
       "duplicate field `member_id` at line 1 column 28"},
      {"member array of two", read_outcome<ThresholdMember>, R"(["m","E"])",
       R"(ok {"member_id":"m","ed25519_public_key_base64":"E"})"},
      {"member array of three", read_outcome<ThresholdMember>, R"(["m","E","P"])",
       R"(ok {"member_id":"m","ed25519_public_key_base64":"E","mldsa65_public_key_base64":"P"})"},
      {"member array of four", read_outcome<ThresholdMember>, R"(["m","E",null,"member"])",
       R"(ok {"member_id":"m","ed25519_public_key_base64":"E","role":"member"})"},
      {"member array of one", read_outcome<ThresholdMember>, R"(["m"])",
       "invalid length 1, expected struct ThresholdMember with 4 elements at line 1 column 5"},
      {"member array of five", read_outcome<ThresholdMember>, R"(["m","E",null,null,1])",
       "trailing characters at line 1 column 20"},
      {"member not a record", read_outcome<ThresholdMember>, "5",
       "invalid type: integer `5`, expected struct ThresholdMember at line 1 column 1"},
      {"role object form", read_outcome<ThresholdMember>, R"(["m","E",null,{"founder":null}])",
       R"(ok {"member_id":"m","ed25519_public_key_base64":"E","role":"founder"})"},
      {"role unknown", read_outcome<ThresholdMember>, R"(["m","E",null,"admin"])",
       "unknown variant `admin`, expected `founder` or `member` at line 1 column 21"},
      {"role other case", read_outcome<Role>, R"("Founder")",
       "unknown variant `Founder`, expected `founder` or `member` at line 1 column 9"},
      {"signature array of two", read_outcome<ThresholdSignature>, R"(["m","S"])",
       R"(ok {"member_id":"m","ed25519_signature_base64":"S"})"},
      {"signature full", read_outcome<ThresholdSignature>,
       R"({"mldsa65_signature_base64":"Q","ed25519_signature_base64":"S","member_id":"m"})",
       R"(ok {"member_id":"m","ed25519_signature_base64":"S","mldsa65_signature_base64":"Q"})"},
      {"signature array of one", read_outcome<ThresholdSignature>, R"(["m"])",
       "invalid length 1, expected struct ThresholdSignature with 3 elements at line 1 column 5"},
      {"signature not a record", read_outcome<ThresholdSignature>, R"("m")",
       "invalid type: string \"m\", expected struct ThresholdSignature at line 1 column 3"},
      {"roster keeps order", read_outcome<std::vector<ThresholdMember>>, R"([["b","E"],["a","F"],["b","G"]])",
       R"(ok [{"member_id":"b","ed25519_public_key_base64":"E"},{"member_id":"a","ed25519_public_key_base64":"F"},)"
       R"({"member_id":"b","ed25519_public_key_base64":"G"}])"},
      {"signature list", read_outcome<std::vector<ThresholdSignature>>, R"([["m","S",null]])",
       R"(ok [{"member_id":"m","ed25519_signature_base64":"S"}])"},
  };
  return rows;
}

class ThresholdJsonReads : public ::testing::TestWithParam<JsonCase> {};

TEST_P(ThresholdJsonReads, ReadAndWrite) {
  EXPECT_EQ(GetParam().read(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, ThresholdJsonReads, ::testing::ValuesIn(json_cases()),
                         morva::test::row_names(json_cases(), &JsonCase::name));

TEST(ThresholdJson, SignatureValueForms) {
  const ThresholdSignature without{"m", "S", std::nullopt};
  // Two members mean that the missing signature is absent from the object; written as null it
  // would make three.
  const json::Value v = json::to_value(without);
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.as_object().size(), 2u);
  EXPECT_EQ(json::write_compact(without), R"({"member_id":"m","ed25519_signature_base64":"S"})");

  const ThresholdSignature with{"m", "S", "Q"};
  EXPECT_EQ(json::to_value(with).as_object().size(), 3u);
  // Reads the written text back and compares whole records, so a field lost in either direction
  // fails the test.
  EXPECT_EQ(json::read_text<ThresholdSignature>(json::write_compact(with)).value(), with);
}

TEST(ThresholdJson, FromValue) {
  const auto value =
      json::parse_text(R"([{"member_id":"m","ed25519_public_key_base64":"E","role":"member"}])");
  // Stops the test here if the sample does not parse, since the next line dereferences the result.
  ASSERT_TRUE(value.has_value());
  const auto roster = roster_from_value(*value);
  ASSERT_TRUE(roster.has_value());
  ASSERT_EQ(roster->size(), 1u);
  // The role is optional, and an unset one would compare unequal, so this also checks that it was
  // read.
  EXPECT_EQ((*roster)[0].role, Role::member);

  // The value was never text, yet the error has a position: the reader first writes it compactly
  // as [5], where the 5 is at column 2. One bad element fails the whole list.
  const auto bad = signatures_from_value(json::Value(json::Array{json::Value(5)}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(),
            "invalid type: integer `5`, expected struct ThresholdSignature at line 1 column 2");
}

}  // namespace
}  // namespace morva::verify
