// The text helpers of `Engine`: key-exchange round trips and every refusal in check order, the
// locale leaf hash, root and inclusion check against a tree built by hand, and the skill-import
// check with a steward's real hybrid signature.
#include "persist/ffi/crypto/crypto_utility.hpp"

#include "base/byte_strings.hpp"
#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "base/test_rows.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-verify-core/locale_proof.hpp"
#include "morva-verify-core/skill_manifest.hpp"
#include "morva-verify-core/test_support.hpp"
#include "morva-verify-core/transparency.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace morva::persist::ffi {
namespace {
namespace crypto_utility_cases {

using Kind = TextHelperFailure::Kind;

// One responder's four keys as base64 text, the form in which the helpers take them.
struct KexResponder {
  std::string x25519_priv_b64, x25519_pub_b64, mlkem_priv_b64, mlkem_pub_b64;
};

// Makes real, random keys, so no test may expect a fixed session key or handshake. Two calls give
// two unrelated responders.
KexResponder responder() {
  auto x = crypto::x25519::generate_ephemeral_keypair();
  auto kem = crypto::ml_kem::generate_keypair();
  EXPECT_TRUE(x && kem);
  return {base64_encode(x->private_key.view()), base64_encode(x->public_key),
          base64_encode(kem->private_key.view()), base64_encode(kem->public_key)};
}

// One key set shared by the whole test program. Handshakes made in one place are answered in
// another, which works only while both use the same keys; calling responder() each time would
// break the round trips.
const KexResponder& bob() {
  static const KexResponder r = responder();
  return r;
}

// A refused outcome records a failure and then parses the text `null`, so the expected is not
// dereferenced without a value. The message is streamed only when the expectation fails, which is
// when error() exists.
json::Value parsed(const TextHelperOutcome& outcome) {
  EXPECT_TRUE(outcome.has_value()) << outcome.error().message;
  return *json::parse_text(outcome.value_or("null"));
}

// Meant for compact JSON whose names hold no escaped quote and whose values do not contain a quote
// followed by a colon.
std::vector<std::string> member_names(const std::string& text) {
  // The writer's own order: read the names back from the text, not from a parsed (sorted) value.
  std::vector<std::string> names;
  std::size_t at = 0;
  // Each match is the closing quote of a name. For {"a":1} the match is at 3, the opening quote is
  // found at 1, and the name is the one character from 2.
  while ((at = text.find("\":", at)) != std::string::npos) {
    const std::size_t open = text.rfind('"', at - 1);
    names.push_back(text.substr(open + 1, at - open - 1));
    // Steps over the quote and the colon; without it the same match would be found again and the
    // loop would not end.
    at += 2;
  }
  return names;
}

// Well-formed base64 of exactly n bytes, so a row that uses it can fail on length or on the
// exchange but not on decoding.
std::string b64_of_length(std::size_t n) { return base64_encode(Bytes(n, 0x42)); }
// Call it only with text the decoder refuses, as it reads the error without looking for a value.
// Taking the wording from the decoder keeps the rows right when that wording changes.
std::string decode_message(std::string_view text) { return base64_decode(text).error().message(); }

TEST(KexHelpers, HybridRoundTripAgreesAndEachInitiationIsFresh) {
  const auto first = initiate_hybrid_kex_b64(bob().x25519_pub_b64, bob().mlkem_pub_b64);
  const auto second = initiate_hybrid_kex_b64(bob().x25519_pub_b64, bob().mlkem_pub_b64);
  // Both must hold before they are dereferenced; ASSERT ends the test here.
  ASSERT_TRUE(first && second);
  // Fixes the order in the written text: the ephemeral key stands before the ciphertext, which a
  // name-sorted object would reverse.
  EXPECT_EQ(member_names(*first), (std::vector<std::string>{"algorithm", "x25519_ephemeral_pub_b64",
                                                            "mlkem768_ciphertext_b64", "session_key_b64"}));
  const json::Value a = parsed(first), b = parsed(second);
  EXPECT_EQ(a.find("algorithm")->as_string(), "hybrid-x25519-mlkem768-hkdf-sha256-v1");
  // The sizes are those of the raw values: 32 bytes for an X25519 key, 1,088 for an ML-KEM-768
  // ciphertext and 32 for the session key.
  EXPECT_EQ(base64_decode(a.find("x25519_ephemeral_pub_b64")->as_string())->size(), 32u);
  EXPECT_EQ(base64_decode(a.find("mlkem768_ciphertext_b64")->as_string())->size(), 1088u);
  EXPECT_EQ(base64_decode(a.find("session_key_b64")->as_string())->size(), 32u);
  // Same recipient, two calls: a new ephemeral key each time, and so a new session key.
  EXPECT_NE(a.find("x25519_ephemeral_pub_b64")->as_string(), b.find("x25519_ephemeral_pub_b64")->as_string());
  EXPECT_NE(a.find("session_key_b64")->as_string(), b.find("session_key_b64")->as_string());

  // The whole initiate result is a handshake message: the extra member is skipped.
  const auto response =
      respond_hybrid_kex_b64(bob().x25519_priv_b64, bob().mlkem_priv_b64, bob().mlkem_pub_b64, *first);
  ASSERT_TRUE(response) << response.error().message;
  // Compares the full text, so the response must consist of this single member and carry the
  // initiator's key unchanged.
  EXPECT_EQ(*response,
            R"({"session_key_b64":")" + std::string(a.find("session_key_b64")->as_string()) + R"("})");

  // Another responder's keys derive another key without an error.
  const KexResponder eve = responder();
  // Algorithm name and lengths all fit, so no check can object. ML-KEM decapsulation with a
  // foreign private key returns another secret instead of failing, and the mismatch shows only in
  // the derived key.
  const auto wrong =
      respond_hybrid_kex_b64(eve.x25519_priv_b64, eve.mlkem_priv_b64, eve.mlkem_pub_b64, *first);
  ASSERT_TRUE(wrong);
  EXPECT_NE(*wrong, *response);
}

TEST(KexHelpers, ClassicalRoundTripAgrees) {
  const auto initiation = initiate_classical_kex_b64(bob().x25519_pub_b64);
  ASSERT_TRUE(initiation);
  // No ciphertext member here, which is what makes the hybrid responder refuse this handshake in
  // the refusal rows.
  EXPECT_EQ(member_names(*initiation),
            (std::vector<std::string>{"algorithm", "x25519_ephemeral_pub_b64", "session_key_b64"}));
  const json::Value a = parsed(initiation);
  EXPECT_EQ(a.find("algorithm")->as_string(), "classical-x25519-hkdf-sha256-v1");
  const auto response = respond_classical_kex_b64(bob().x25519_priv_b64, *initiation);
  ASSERT_TRUE(response);
  EXPECT_EQ(*response,
            R"({"session_key_b64":")" + std::string(a.find("session_key_b64")->as_string()) + R"("})");
}

// One refusal as data. The call is stored and runs later, inside the test, so whatever it refers
// to must outlive the function that built the table.
struct RefusalCase {
  const char* name;
  std::function<TextHelperOutcome()> call;
  Kind kind;
  std::string message;  // exact, or a prefix when `prefix_only`
  // For messages whose tail comes from a parser or from the cryptographic library. Rows that leave
  // it out demand the whole message.
  bool prefix_only = false;
};

// Returns void because the fatal ASSERT macros need it. The assertion also guards the lines below,
// which read error() and would have none to read after a success.
void expect_refusal(const RefusalCase& c) {
  const TextHelperOutcome outcome = c.call();
  ASSERT_FALSE(outcome.has_value()) << *outcome;
  EXPECT_EQ(outcome.error().kind, c.kind);
  if (c.prefix_only) {
    EXPECT_TRUE(outcome.error().message.starts_with(c.message)) << outcome.error().message;
  } else {
    EXPECT_EQ(outcome.error().message, c.message);
  }
}

// A handshake with all three members present and free to choose, so a row can spoil one and keep
// the others valid.
std::string hybrid_message(std::string algorithm, std::string ephemeral_b64, std::string ciphertext_b64) {
  return json::write_compact(
      json::Value(json::Object{{"algorithm", json::Value(std::move(algorithm))},
                               {"mlkem768_ciphertext_b64", json::Value(std::move(ciphertext_b64))},
                               {"x25519_ephemeral_pub_b64", json::Value(std::move(ephemeral_b64))}}));
}

const std::vector<RefusalCase>& kex_refusals() {
  // Built on first use and kept. gtest asks for the rows while it registers the tests, so the key
  // generation and the two handshakes below run before the first test body.
  static const std::vector<RefusalCase> cases = [] {
    // These values are static because the row lambdas run after this initializer has returned: a
    // [&] lambda over ordinary locals would refer to dead objects, while statics are not captured
    // at all.
    static const auto hybrid = *initiate_hybrid_kex_b64(bob().x25519_pub_b64, bob().mlkem_pub_b64);
    static const auto classical = *initiate_classical_kex_b64(bob().x25519_pub_b64);
    static const json::Value h = *json::parse_text(hybrid);
    static const std::string eph(h.find("x25519_ephemeral_pub_b64")->as_string());
    static const std::string ct(h.find("mlkem768_ciphertext_b64")->as_string());
    // 32 bytes encode to 43 characters and one padding sign, so the first 43 are the same key
    // without its padding.
    static const std::string unpadded = bob().x25519_pub_b64.substr(0, 43);
    static const KexResponder& r = bob();
    static const std::string zero_key = base64_encode(Bytes(32, 0));
    // A row with two faults shows the order of checks: a 31-byte X25519 key next to text that is
    // not base64 reports the first key. Text and X25519 length faults are ValueError. The ML-KEM
    // length is left to the exchange, so 1,183 bytes decode well and end as RuntimeError. In
    // `AB==` the two characters give 12 bits, of which 8 form the byte and the last 4 are 0001,
    // not zero.
    return std::vector<RefusalCase>{
        {"x25519 key of 31 bytes, before the ML-KEM key is looked at",
         [&] { return initiate_hybrid_kex_b64(b64_of_length(31), "not base64"); }, Kind::ValueError,
         "recipient_x25519_pub_b64: X25519 key MUST be 32 bytes (got 31)"},
        {"x25519 key of 33 bytes", [&] { return initiate_classical_kex_b64(b64_of_length(33)); },
         Kind::ValueError, "recipient_x25519_pub_b64: X25519 key MUST be 32 bytes (got 33)"},
        {"base64 without its padding", [&] { return initiate_classical_kex_b64(unpadded); }, Kind::ValueError,
         "recipient_x25519_pub_b64: base64 decode failed: " + decode_message(unpadded)},
        {"base64 with a non-zero trailing bit", [&] { return initiate_classical_kex_b64("AB=="); },
         Kind::ValueError, "recipient_x25519_pub_b64: base64 decode failed: " + decode_message("AB==")},
        {"ML-KEM key that is not base64", [&] { return initiate_hybrid_kex_b64(r.x25519_pub_b64, "@@@@"); },
         Kind::ValueError, "recipient_mlkem768_pub_b64: base64 decode failed: " + decode_message("@@@@")},
        {"ML-KEM key of another length",
         [&] { return initiate_hybrid_kex_b64(r.x25519_pub_b64, b64_of_length(1183)); }, Kind::RuntimeError,
         "hybrid_kex initiate failed: hybrid_kex crypto: ", true},
        {"low-order responder key", [&] { return initiate_classical_kex_b64(zero_key); }, Kind::RuntimeError,
         "classical_kex initiate failed: hybrid_kex crypto: ", true},
        {"hybrid: private key of 16 bytes",
         [&] { return respond_hybrid_kex_b64(b64_of_length(16), r.mlkem_priv_b64, r.mlkem_pub_b64, hybrid); },
         Kind::ValueError, "recipient_x25519_priv_b64: X25519 key MUST be 32 bytes (got 16)"},
        {"hybrid: ML-KEM private key not base64",
         [&] { return respond_hybrid_kex_b64(r.x25519_priv_b64, "a", r.mlkem_pub_b64, hybrid); },
         Kind::ValueError, "recipient_mlkem768_priv_b64: base64 decode failed: " + decode_message("a")},
        {"hybrid: ML-KEM public key not base64",
         [&] { return respond_hybrid_kex_b64(r.x25519_priv_b64, r.mlkem_priv_b64, "a", hybrid); },
         Kind::ValueError, "recipient_mlkem768_pub_b64: base64 decode failed: " + decode_message("a")},
        {"hybrid: handshake not JSON",
         [&] { return respond_hybrid_kex_b64(r.x25519_priv_b64, r.mlkem_priv_b64, r.mlkem_pub_b64, "{"); },
         Kind::ValueError, "handshake_msg_json parse failed: ", true},
        {"hybrid: a classical handshake lacks the ciphertext",
         [&] {
           // The missing member is found while parsing, before the algorithm is compared, so this
           // is a ValueError about the field and not a mismatch.
           return respond_hybrid_kex_b64(r.x25519_priv_b64, r.mlkem_priv_b64, r.mlkem_pub_b64, classical);
         },
         Kind::ValueError, "handshake_msg_json parse failed: missing field `mlkem768_ciphertext_b64`", true},
        {"hybrid: ephemeral key of 16 bytes",
         [&] {
           // The algorithm and the ciphertext are valid, which leaves the 16-byte ephemeral key as
           // the sole fault. The message names the member inside the handshake, not the argument.
           return respond_hybrid_kex_b64(
               r.x25519_priv_b64, r.mlkem_priv_b64, r.mlkem_pub_b64,
               hybrid_message("hybrid-x25519-mlkem768-hkdf-sha256-v1", b64_of_length(16), ct));
         },
         Kind::ValueError, "x25519_ephemeral_pub_b64: X25519 key MUST be 32 bytes (got 16)"},
        {"hybrid: ciphertext not base64",
         [&] {
           // The ciphertext is decoded by the helper, so bad base64 is a ValueError, whereas the
           // wrong length further down is a RuntimeError from the exchange.
           return respond_hybrid_kex_b64(r.x25519_priv_b64, r.mlkem_priv_b64, r.mlkem_pub_b64,
                                         hybrid_message("hybrid-x25519-mlkem768-hkdf-sha256-v1", eph, "!"));
         },
         Kind::ValueError, "mlkem768_ciphertext_b64: base64 decode failed: " + decode_message("!")},
        {"hybrid: edited algorithm",
         [&] {
           // Every other part would open with these keys, so the refusal can come only from
           // comparing the algorithm name.
           return respond_hybrid_kex_b64(r.x25519_priv_b64, r.mlkem_priv_b64, r.mlkem_pub_b64,
                                         hybrid_message("hybrid-x25519-mlkem768-hkdf-sha256-v2", eph, ct));
         },
         Kind::RuntimeError,
         "hybrid_kex respond failed: hybrid_kex algorithm mismatch: observed "
         "hybrid-x25519-mlkem768-hkdf-sha256-v2, "
         "expected hybrid-x25519-mlkem768-hkdf-sha256-v1"},
        {"hybrid: ML-KEM private key of another length",
         [&] {
           // Decodes as base64, so it passes the helper's own checks and is refused by the
           // exchange.
           return respond_hybrid_kex_b64(r.x25519_priv_b64, b64_of_length(63), r.mlkem_pub_b64, hybrid);
         },
         Kind::RuntimeError, "hybrid_kex respond failed: hybrid_kex crypto: ", true},
        {"hybrid: ciphertext of another length",
         [&] {
           // One byte short of the 1,088 that a genuine ciphertext has.
           return respond_hybrid_kex_b64(
               r.x25519_priv_b64, r.mlkem_priv_b64, r.mlkem_pub_b64,
               hybrid_message("hybrid-x25519-mlkem768-hkdf-sha256-v1", eph, b64_of_length(1087)));
         },
         Kind::RuntimeError, "hybrid_kex respond failed: hybrid_kex crypto: ", true},
        {"classical: private key not base64", [&] { return respond_classical_kex_b64("?", classical); },
         Kind::ValueError, "recipient_x25519_priv_b64: base64 decode failed: " + decode_message("?")},
        {"classical: handshake not JSON", [&] { return respond_classical_kex_b64(r.x25519_priv_b64, "[1,"); },
         Kind::ValueError, "handshake_msg_json parse failed: ", true},
        {"classical: a hybrid handshake parses but has the other algorithm",
         [&] { return respond_classical_kex_b64(r.x25519_priv_b64, hybrid); }, Kind::RuntimeError,
         "classical_kex respond failed: hybrid_kex algorithm mismatch: observed "
         "hybrid-x25519-mlkem768-hkdf-sha256-v1, "
         "expected classical-x25519-hkdf-sha256-v1"},
        {"classical: low-order ephemeral key",
         [&] {
           // The right algorithm name carries the message past the mismatch check, so the refusal
           // comes from the key agreement itself.
           return respond_classical_kex_b64(
               r.x25519_priv_b64,
               R"({"algorithm":"classical-x25519-hkdf-sha256-v1","x25519_ephemeral_pub_b64":")" + zero_key +
                   "\"}");
         },
         Kind::RuntimeError, "classical_kex respond failed: hybrid_kex crypto: ", true},
    };
  }();
  return cases;
}

// An empty fixture whose name keeps these rows apart from the other refusal suites, which share
// the same parameter type and the same check.
class KexHelperRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(KexHelperRefusals, RefusalsInCheckOrder) { expect_refusal(GetParam()); }

// The rows are copied into the generator. The copied lambdas stay valid since they refer to
// statics. The second argument derives the test names from the `name` member, so names within one
// table must differ.
INSTANTIATE_TEST_SUITE_P(Rows, KexHelperRefusals, ::testing::ValuesIn(kex_refusals()),
                         morva::test::row_names(kex_refusals(), &RefusalCase::name));

// ---- locale manifests ----

std::string leaf_json(std::string_view lang, std::string_view target = "web") {
  return fmt::format(
      R"({{"target":"{}","lang_code":"{}","files_root":"sha256:{}","build_id":"b-7","signer_identity":"ci@acme"}})",
      target, lang, std::string(64, 'c'));
}

// The expected digest straight from the verification library, without the helper under test. It
// dereferences the parse result unchecked, so pass it valid leaves only.
verify::Hash32 leaf_digest(const std::string& json_text) {
  return verify::locale_manifest_digest(*json::read_text<verify::LocaleLeaf>(json_text));
}

// Joins leaf texts in the given order, which becomes the tree order. An empty vector gives `[]`.
std::string array_of(const std::vector<std::string>& leaves) {
  std::string out = "[";
  for (std::size_t i = 0; i < leaves.size(); ++i) out += (i ? "," : "") + leaves[i];
  return out + "]";
}

TEST(LocaleHelpers, LeafHashIsOverTheRecordNotTheText) {
  const auto hash = locale_leaf_hash_hex(leaf_json("de"));
  ASSERT_TRUE(hash);
  // Compares with the library's own digest, so the helper must add nothing beyond decoding and
  // hex.
  EXPECT_EQ(*hash, hex_encode(leaf_digest(leaf_json("de"))));
  // The same five values with other order and spacing plus an unknown member: the hash must not
  // move.
  const std::string reordered = fmt::format(
      R"( {{ "signer_identity" : "ci@acme", "build_id":"b-7", "lang_code":"de", "files_root":"sha256:{}", "target":"web", "extra": 1 }} )",
      std::string(64, 'c'));
  EXPECT_EQ(locale_leaf_hash_hex(reordered), hash);
  // The record may also be written as an array, with its values in the order target, language,
  // files root, build id, signer.
  const std::string array_form =
      fmt::format(R"(["web","de","sha256:{}","b-7","ci@acme"])", std::string(64, 'c'));
  EXPECT_EQ(locale_leaf_hash_hex(array_form), hash);
  // The control: one changed field must give another hash, or the equalities above would prove
  // nothing.
  EXPECT_NE(locale_leaf_hash_hex(leaf_json("fr")), hash);
}

TEST(LocaleHelpers, RootOverPaddedTree) {
  const std::string de = leaf_json("de"), en = leaf_json("en"), fr = leaf_json("fr");
  // A tree of one leaf has that leaf's hash as its root, with no node hash around it.
  EXPECT_EQ(locale_merkle_root_hex(array_of({de})), locale_leaf_hash_hex(de));
  const auto three = locale_merkle_root_hex(array_of({de, en, fr}));
  ASSERT_TRUE(three);
  // Three leaves are padded by repeating the last one, so writing it out as a fourth gives the
  // same root.
  EXPECT_EQ(locale_merkle_root_hex(array_of({de, en, fr, fr})), three);
  // The same leaves in another order: the position of a leaf is part of what the root states.
  EXPECT_NE(locale_merkle_root_hex(array_of({en, de, fr})), three);
  // By hand: ((de, en), (fr, fr)).
  const verify::Hash32 root = verify::node_hash(verify::node_hash(leaf_digest(de), leaf_digest(en)),
                                                verify::node_hash(leaf_digest(fr), leaf_digest(fr)));
  EXPECT_EQ(*three, hex_encode(root));
}

TEST(LocaleHelpers, InclusionAgainstTheComputedRoot) {
  const std::string de = leaf_json("de"), en = leaf_json("en");
  const std::string root = *locale_merkle_root_hex(array_of({de, en}));
  // The smallest tree with a path. Leaf `en` has index 1, the right child, so its one sibling `de`
  // goes on the left and the hash of (de, en) must equal the root.
  const std::string proof = R"({"lang_code":"en","leaf_hash":")" + hex_encode(leaf_digest(en)) +
                            R"(","leaf_index":1,"tree_size":2,"sibling_hashes":[")" +
                            hex_encode(leaf_digest(de)) + R"("]})";
  const std::string accepted = R"({"lang_code":"en","target":"web","valid":true})";
  EXPECT_EQ(verify_locale_inclusion_json(en, proof, root), accepted);
  std::string upper = root;
  // The cast to unsigned char is needed because toupper is undefined for negative values of a
  // plain char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The root may come with the digest prefix, and in the line after it in upper case; both must
  // give the identical result text.
  EXPECT_EQ(verify_locale_inclusion_json(en, proof, "sha256:" + root), accepted);
  EXPECT_EQ(verify_locale_inclusion_json(en, proof, upper), accepted);
}

const std::vector<RefusalCase>& inclusion_refusals() {
  static const std::vector<RefusalCase> cases = [] {
    // Leaf, root and proof form one valid set, as in the test above, and each row replaces a
    // single part. Static for the same reason as in the key-exchange rows.
    static const std::string de = leaf_json("de"), en = leaf_json("en");
    static const std::string root = *locale_merkle_root_hex(array_of({de, en}));
    static const std::string proof = R"({"lang_code":"en","leaf_hash":")" + hex_encode(leaf_digest(en)) +
                                     R"(","leaf_index":1,"tree_size":2,"sibling_hashes":[")" +
                                     hex_encode(leaf_digest(de)) + R"("]})";
    // A well-formed root over the same leaves in swapped order. It passes the decoding, so only
    // the comparison with the rebuilt root can refuse it.
    static const std::string other_root = *locale_merkle_root_hex(array_of({en, de}));
    // Decoding faults are ValueError, failed proofs RuntimeError. Root lengths are reported in
    // bytes: 62 digits give 31, the bare prefix gives 0. Dropping one digit leaves 63, an odd
    // count, which fails as hex before a length is known. With the proof of the other leaf, the
    // language mismatch is reported and not the wrong root.
    return std::vector<RefusalCase>{
        {"leaf not a LocaleLeaf",
         [&] { return verify_locale_inclusion_json(R"({"target":"web"})", proof, root); }, Kind::ValueError,
         "LocaleLeaf decode: ", true},
        {"proof not a LocaleInclusionProof", [&] { return verify_locale_inclusion_json(en, "[]", root); },
         Kind::ValueError, "LocaleInclusionProof decode: ", true},
        {"root of 62 hex digits", [&] { return verify_locale_inclusion_json(en, proof, root.substr(0, 62)); },
         Kind::ValueError, "expected_root_hex must be 32 bytes (64 hex chars), got 31"},
        {"the prefix alone", [&] { return verify_locale_inclusion_json(en, proof, "sha256:"); },
         Kind::ValueError, "expected_root_hex must be 32 bytes (64 hex chars), got 0"},
        {"odd digit count", [&] { return verify_locale_inclusion_json(en, proof, root.substr(1)); },
         Kind::ValueError, "expected_root_hex hex decode: Odd number of digits"},
        {"a character that is not hex",
         [&] { return verify_locale_inclusion_json(en, proof, "zz" + root.substr(2)); }, Kind::ValueError,
         "expected_root_hex hex decode: Invalid character 'z' at position 0"},
        {"another root", [&] { return verify_locale_inclusion_json(en, proof, other_root); },
         Kind::RuntimeError,
         "locale_inclusion verify failed: Integrity check error: locale inclusion proof reconstructed root "
         "!= "
         "expected parent root"},
        {"the proof of another leaf", [&] { return verify_locale_inclusion_json(de, proof, root); },
         Kind::RuntimeError,
         "locale_inclusion verify failed: Integrity check error: locale inclusion proof lang_code mismatch",
         true},
    };
  }();
  return cases;
}

class LocaleInclusionRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(LocaleInclusionRefusals, RefusalsAgainstTheComputedRoot) { expect_refusal(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Rows, LocaleInclusionRefusals, ::testing::ValuesIn(inclusion_refusals()),
                         morva::test::row_names(inclusion_refusals(), &RefusalCase::name));

const std::vector<RefusalCase>& locale_refusals() {
  static const std::vector<RefusalCase> cases = [] {
    // A raw literal, so the backslash and the n reach the parser as a JSON escape and turn into a
    // line feed only in the decoded field. The text is valid JSON; it is the decoded leaf that
    // gets refused.
    static const std::string smuggled =
        R"({"target":"web\nlocale=xx","lang_code":"de","files_root":"r","build_id":"b","signer_identity":"s"})";
    // The same bad leaf is reported as `LocaleLeaf decode` alone and as `leaves array decode`
    // inside an array. An empty array, even with spaces, parses and then gets its own refusal.
    // Text after the closing bracket is an error and is not ignored.
    return std::vector<RefusalCase>{
        {"leaf not JSON", [] { return locale_leaf_hash_hex("{"); }, Kind::ValueError,
         "LocaleLeaf decode: ", true},
        {"leaf missing a member", [] { return locale_leaf_hash_hex(R"({"target":"web"})"); },
         Kind::ValueError, "LocaleLeaf decode: missing field `lang_code`", true},
        {"leaf with a line feed inside a field", [&] { return locale_leaf_hash_hex(smuggled); },
         Kind::ValueError, "LocaleLeaf decode: ", true},
        {"array with such a leaf", [&] { return locale_merkle_root_hex("[" + smuggled + "]"); },
         Kind::ValueError, "leaves array decode: ", true},
        {"empty array", [] { return locale_merkle_root_hex(" [ ] "); }, Kind::ValueError,
         "leaves array must be non-empty (§3.2.1.2 forbids empty trees)"},
        {"not an array", [&] { return locale_merkle_root_hex(leaf_json("de")); }, Kind::ValueError,
         "leaves array decode: ", true},
        {"text after the array", [&] { return locale_merkle_root_hex("[" + leaf_json("de") + "] x"); },
         Kind::ValueError, "leaves array decode: ", true},
    };
  }();
  return cases;
}

class LocaleHelperRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(LocaleHelperRefusals, Refusals) { expect_refusal(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Rows, LocaleHelperRefusals, ::testing::ValuesIn(locale_refusals()),
                         morva::test::row_names(locale_refusals(), &RefusalCase::name));

// ---- skill-import manifests ----

const verify::testing::HybridSigner& steward() {
  static const verify::testing::HybridSigner s("steward", 41);
  return s;
}

// Builds a complete signed manifest as the base64 text the helper takes. The source varies for the
// source kinds, the signer for the case of a wrong steward.
std::string manifest_b64(std::string source, const verify::testing::HybridSigner& signer = steward()) {
  verify::SkillImportManifest m;
  m.source = std::move(source);
  m.skill_manifest_sha256 = std::string(64, 'e');
  m.signer_identity = "steward@acme";
  m.import_timestamp = "2026-01-31T12:00:00.000Z";
  m.capability_declaration = {"net"};
  // Algorithm names and key id are set before signing; the two signature values are filled in
  // afterwards.
  m.signature = {"", "Ed25519", "", "ML-DSA-65", "steward-key"};
  // Signs the manifest as it stands now. A signed field changed after this line would no longer
  // match the signatures, so set every such field above it.
  const auto pair = signer.sign(verify::skill_import_signed_bytes(m));
  m.signature.classical = base64_encode(pair.classical);
  m.signature.pqc = base64_encode(pair.pqc);
  const std::string text = json::write_compact(m);
  return base64_encode(to_bytes(text));
}

TEST(SkillImportHelper, AcceptsASignedManifest) {
  const Timestamp now = Timestamp::now();
  const std::string ed = base64_encode(steward().ed_public), pq = base64_encode(steward().pq_public);
  // The full text pins the name-sorted member order and shows that `source` is reduced to its
  // kind: the prefix `registry:` becomes `Registry` and the rest is not echoed.
  EXPECT_EQ(verify_skill_import_manifest_b64(manifest_b64("registry:acme/weather"), ed, pq, now),
            R"({"import_timestamp":"2026-01-31T12:00:00.000Z","signer_identity":"steward@acme",)"
            R"("skill_manifest_sha256":")" +
                std::string(64, 'e') + R"(","source":"Registry","valid":true})");
  const auto local = verify_skill_import_manifest_b64(manifest_b64("local:/opt/skills/x"), ed, pq, now);
  ASSERT_TRUE(local) << local.error().message;
  // The parsed value is a temporary that lives until the end of the full expression, so what find
  // points to can still be read in the comparison.
  EXPECT_EQ(parsed(local).find("source")->as_string(), "Local");
  EXPECT_EQ(parsed(verify_skill_import_manifest_b64(manifest_b64("direct:https://x"), ed, pq, now))
                .find("source")
                ->as_string(),
            "Direct");
}

const std::vector<RefusalCase>& skill_import_refusals() {
  static const std::vector<RefusalCase> cases = [] {
    static const Timestamp now = Timestamp::now();
    static const std::string ed = base64_encode(steward().ed_public), pq = base64_encode(steward().pq_public);
    // A manifest that passes with the steward's keys, so in the rows that use it the fault lies in
    // the keys.
    static const std::string good = manifest_b64("registry:acme/weather");
    // A second signer with its own keys. Its manifests are well formed and differ from the good
    // one only in who signed.
    static const verify::testing::HybridSigner other("other", 42);
    // Base64 and key-length faults are ValueError. What is wrong inside the manifest is found by
    // the verification step and is RuntimeError, even when the bytes are not JSON. The row with a
    // 33-byte Ed25519 key and an undecodable ML-DSA key shows that the first key is settled before
    // the second is decoded. 1,951 bytes is one short of an ML-DSA-65 key.
    return std::vector<RefusalCase>{
        {"manifest not base64", [&] { return verify_skill_import_manifest_b64("%%", ed, pq, now); },
         Kind::ValueError, "manifest_bytes_b64 decode: " + decode_message("%%")},
        {"Ed25519 key not base64", [&] { return verify_skill_import_manifest_b64(good, "A", pq, now); },
         Kind::ValueError, "steward_ed25519_pub_b64 decode: " + decode_message("A")},
        {"Ed25519 key of 33 bytes, before the ML-DSA key is decoded",
         [&] { return verify_skill_import_manifest_b64(good, b64_of_length(33), "?", now); },
         Kind::ValueError, "steward_ed25519_pub_b64 must be 32 bytes, got 33"},
        {"ML-DSA key not base64", [&] { return verify_skill_import_manifest_b64(good, ed, "?", now); },
         Kind::ValueError, "steward_ml_dsa_65_pub_b64 decode: " + decode_message("?")},
        {"ML-DSA key of 1951 bytes",
         [&] { return verify_skill_import_manifest_b64(good, ed, b64_of_length(1951), now); },
         Kind::ValueError, "steward_ml_dsa_65_pub_b64 must be 1952 bytes, got 1951"},
        {"signed by another steward",
         [&] {
           // Everything decodes and all lengths fit, so the refusal comes from the signature check
           // against the expected steward's keys.
           return verify_skill_import_manifest_b64(manifest_b64("registry:acme/weather", other), ed, pq, now);
         },
         Kind::RuntimeError,
         "skill_import verify failed: Integrity check error: SkillImportManifest hybrid signature "
         "verification "
         "failed",
         true},
        {"manifest bytes not JSON",
         [&] { return verify_skill_import_manifest_b64(base64_encode(Bytes{'{'}), ed, pq, now); },
         Kind::RuntimeError, "skill_import verify failed: ", true},
        {"source of no known kind",
         [&] { return verify_skill_import_manifest_b64(manifest_b64("ftp:x"), ed, pq, now); },
         Kind::RuntimeError, "skill_import verify failed: ", true},
    };
  }();
  return cases;
}

class SkillImportRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(SkillImportRefusals, RefusalsInCheckOrder) { expect_refusal(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Rows, SkillImportRefusals, ::testing::ValuesIn(skill_import_refusals()),
                         morva::test::row_names(skill_import_refusals(), &RefusalCase::name));

}  // namespace crypto_utility_cases
}  // namespace
}  // namespace morva::persist::ffi
