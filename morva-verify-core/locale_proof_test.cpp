// Locale leaf hashes by hand, the padded root, proofs that verify and every refusal in order,
// hex parsing, and the refusal of control characters that would make two leaves share a hash.
#include "morva-verify-core/locale_proof.hpp"

#include "base/encoding.hpp"
#include "base/test_rows.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-verify-core/test_support.hpp"

#include <gtest/gtest.h>

namespace morva::verify {
namespace {

const LocaleLeaf kLeaf{"app", "en", "f00d", "b42", "release-bot"};

LocaleLeaf leaf_for(std::string lang) {
  LocaleLeaf leaf = kLeaf;
  leaf.lang_code = std::move(lang);
  return leaf;
}

std::string error_text(const std::expected<void, VerifyError>& r) { return r ? "ok" : r.error().message(); }

TEST(LocaleLeafHash, ByHand) {
  Bytes expected{0x00};
  const std::string text =
      "morva.locale.manifest.v1\ntarget=app\nlocale=en\nfiles_root=f00d\nbuild_id=b42\nsigner_identity="
      "release-bot";
  expected.insert(expected.end(), text.begin(), text.end());
  EXPECT_EQ(locale_manifest_digest(kLeaf), crypto::sha256(expected));
}

struct LeafVariant {
  const char* name;
  void (*change)(LocaleLeaf&);
};

const std::vector<LeafVariant>& leaf_variants() {
  static const std::vector<LeafVariant> variants = {
      {"target", [](LocaleLeaf& v) { v.target = "apq"; }},
      {"lang_code", [](LocaleLeaf& v) { v.lang_code = "em"; }},
      {"files_root", [](LocaleLeaf& v) { v.files_root = "f00e"; }},
      {"build_id", [](LocaleLeaf& v) { v.build_id = "b43"; }},
      {"signer_identity with a line end", [](LocaleLeaf& v) { v.signer_identity = "release-bot\n"; }},
      {"target and build_id swapped", [](LocaleLeaf& v) { std::swap(v.target, v.build_id); }},
  };
  return variants;
}

class LocaleLeafHashFields : public ::testing::TestWithParam<LeafVariant> {};

TEST_P(LocaleLeafHashFields, EveryFieldCountsAndNothingIsAdded) {
  LocaleLeaf v = kLeaf;
  GetParam().change(v);
  EXPECT_NE(locale_manifest_digest(v), locale_manifest_digest(kLeaf));
}

INSTANTIATE_TEST_SUITE_P(Rows, LocaleLeafHashFields, ::testing::ValuesIn(leaf_variants()),
                         morva::test::row_names(leaf_variants(), &LeafVariant::name));

TEST(LocaleLeafHash, ControlCharactersAreRefusedBecauseTheyShiftLines) {
  LocaleLeaf first = kLeaf, second = kLeaf;
  first.target = "a\nlocale=x";
  first.lang_code = "y";
  second.target = "a";
  second.lang_code = "x\nlocale=y";
  EXPECT_EQ(locale_manifest_digest(first), locale_manifest_digest(second));  // the ambiguity

  EXPECT_EQ(error_text(validate_locale_leaf(first)),
            "Integrity check error: locale leaf `target`: control character 0x0a not allowed in a line-based "
            "preimage");
  EXPECT_EQ(
      error_text(validate_locale_leaf(second)),
      "Integrity check error: locale leaf `lang_code`: control character 0x0a not allowed in a line-based "
      "preimage");
  LocaleLeaf del = kLeaf;
  del.signer_identity = "bot\x7f";
  EXPECT_NE(error_text(validate_locale_leaf(del)).find("`signer_identity`: control character 0x7f"),
            std::string::npos);
  LocaleLeaf unicode = kLeaf;
  unicode.signer_identity = "Zoë ✓";
  EXPECT_EQ(error_text(validate_locale_leaf(unicode)), "ok");
}

TEST(LocaleRoot, PaddedWithCopiesOfTheLastLeaf) {
  const Hash32 a = locale_manifest_digest(leaf_for("a")), b = locale_manifest_digest(leaf_for("b")),
               c = locale_manifest_digest(leaf_for("c"));
  EXPECT_EQ(*merkle_root(std::vector<Hash32>{a}), a);
  EXPECT_EQ(*merkle_root(std::vector<Hash32>{a, b, c}), node_hash(node_hash(a, b), node_hash(c, c)));
  EXPECT_EQ(merkle_root({}).error().message(), "Integrity check error: merkle_root called on empty leaf set");
}

struct HexCase {
  const char* name;
  std::string text;
  std::string expected;  // "ok" or the refusal text
};

const std::vector<HexCase>& hex_cases() {
  static const std::vector<HexCase> rows = [] {
    const std::string digits(64, 'a');
    return std::vector<HexCase>{
        {"prefixed", "sha256:" + digits, "ok"},
        {"upper case", std::string(64, 'A'), "ok"},
        {"63 digits", std::string(63, 'a'),
         "Integrity check error: leaf_hash: hex decode failed (hex string odd length (63))"},
        {"62 digits", std::string(62, 'a'), "Integrity check error: leaf_hash: expected 32 bytes, got 31"},
        {"letter g", "g" + std::string(63, 'a'),
         "Integrity check error: leaf_hash: hex decode failed (invalid hex char: g)"},
        {"second of a pair", "ag" + std::string(62, 'a'),
         "Integrity check error: leaf_hash: hex decode failed (invalid hex char: g)"},
        {"non-ASCII byte", "\xc3\xa9" + std::string(62, 'a'),
         "Integrity check error: leaf_hash: hex decode failed (invalid hex char: \xc3\x83)"},
        {"bare prefix", "sha256:", "Integrity check error: leaf_hash: expected 32 bytes, got 0"},
    };
  }();
  return rows;
}

class LocaleHexRows : public ::testing::TestWithParam<HexCase> {};

TEST_P(LocaleHexRows, ParseTable) {
  auto r = parse_hex32(GetParam().text, "leaf_hash");
  EXPECT_EQ(r ? std::string("ok") : r.error().message(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, LocaleHexRows, ::testing::ValuesIn(hex_cases()),
                         morva::test::row_names(hex_cases(), &HexCase::name));

TEST(LocaleHex, ParseTable) {
  EXPECT_EQ(*parse_hex32("sha256:" + std::string(62, '0') + "ff", "x"),
            (Hash32{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff}));
}

TEST(LocaleInclusion, ProofsThatVerify) {
  const LocaleLeaf one = leaf_for("en");
  const Hash32 h = locale_manifest_digest(one);
  EXPECT_EQ(error_text(verify_locale_inclusion(one, {"en", hex_encode(h), 0, 1, {}}, h)), "ok");

  const Hash32 a = locale_manifest_digest(leaf_for("a")), b = locale_manifest_digest(leaf_for("b")),
               c = locale_manifest_digest(leaf_for("c"));
  const Hash32 root = *merkle_root(std::vector<Hash32>{a, b, c});
  const LocaleInclusionProof for_c{
      "c", "sha256:" + hex_encode(c), 2, 4, {hex_encode(c), hex_encode(node_hash(a, b))}};
  EXPECT_EQ(error_text(verify_locale_inclusion(leaf_for("c"), for_c, root)), "ok");
  const LocaleInclusionProof for_b{"b", hex_encode(b), 1, 4, {hex_encode(a), hex_encode(node_hash(c, c))}};
  EXPECT_EQ(error_text(verify_locale_inclusion(leaf_for("b"), for_b, root)), "ok");
}

// The root of the leaves of "a", "b" and "c".
Hash32 abc_root() {
  return *merkle_root(std::vector<Hash32>{locale_manifest_digest(leaf_for("a")),
                                          locale_manifest_digest(leaf_for("b")),
                                          locale_manifest_digest(leaf_for("c"))});
}

struct InclusionCase {
  const char* name;
  LocaleLeaf leaf;
  LocaleInclusionProof proof;
  std::string expected;
};

const std::vector<InclusionCase>& inclusion_cases() {
  static const std::vector<InclusionCase> rows = [] {
    const Hash32 a = locale_manifest_digest(leaf_for("a")), b = locale_manifest_digest(leaf_for("b")),
                 c = locale_manifest_digest(leaf_for("c"));
    const LocaleInclusionProof good{"c", hex_encode(c), 2, 4, {hex_encode(c), hex_encode(node_hash(a, b))}};
    const auto with = [&](auto change) {
      LocaleInclusionProof p = good;
      change(p);
      return p;
    };
    LocaleLeaf newline_leaf = leaf_for("c");
    newline_leaf.build_id = "b42\n";
    return std::vector<InclusionCase>{
        {"control character in a field", newline_leaf, good,
         "locale leaf `build_id`: control character 0x0a not allowed in a line-based preimage"},
        {"lang_code differs", leaf_for("c"), with([](auto& p) { p.lang_code = "d"; }),
         "locale inclusion proof lang_code mismatch: leaf=c, proof=d"},
        {"bad leaf hex", leaf_for("c"), with([](auto& p) { p.leaf_hash = "xyz"; }),
         "leaf_hash: hex decode failed (hex string odd length (3))"},
        {"leaf hash of another leaf", leaf_for("c"), with([&](auto& p) { p.leaf_hash = hex_encode(a); }),
         "locale inclusion proof leaf_hash != computed leaf hash from sub-manifest"},
        {"size 3 with right hashes", leaf_for("c"), with([](auto& p) { p.tree_size = 3; }),
         "locale inclusion proof tree_size not a power of 2 (got 3); padding contract violated"},
        {"size 0", leaf_for("c"), with([](auto& p) { p.tree_size = 0; }),
         "locale inclusion proof tree_size not a power of 2 (got 0); padding contract violated"},
        {"index at size", leaf_for("c"), with([](auto& p) { p.leaf_index = 4; }),
         "locale inclusion proof leaf_index 4 >= tree_size 4"},
        {"one sibling short", leaf_for("c"), with([](auto& p) { p.sibling_hashes.pop_back(); }),
         "locale inclusion proof sibling count 1 != log2(tree_size)=2"},
        {"bad second sibling", leaf_for("c"),
         with([](auto& p) { p.sibling_hashes[1] = std::string(64, 'z'); }),
         "sibling_hashes[1]: hex decode failed (invalid hex char: z)"},
        {"wrong index", leaf_for("c"), with([](auto& p) { p.leaf_index = 0; }),
         "locale inclusion proof reconstructed root != expected parent root"},
    };
  }();
  return rows;
}

class LocaleInclusionRefusals : public ::testing::TestWithParam<InclusionCase> {};

TEST_P(LocaleInclusionRefusals, RefusalsInOrder) {
  const InclusionCase& c = GetParam();
  EXPECT_EQ(error_text(verify_locale_inclusion(c.leaf, c.proof, abc_root())),
            "Integrity check error: " + c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, LocaleInclusionRefusals, ::testing::ValuesIn(inclusion_cases()),
                         morva::test::row_names(inclusion_cases(), &InclusionCase::name));

TEST(LocaleInclusion, JsonForms) {
  auto proof = json::read_text<LocaleInclusionProof>(
      R"({"sibling_hashes":["aa"],"tree_size":2,"leaf_index":1,"leaf_hash":"bb","lang_code":"de","x":1})");
  ASSERT_TRUE(proof.has_value()) << proof.error().text();
  EXPECT_EQ(*proof, (LocaleInclusionProof{"de", "bb", 1, 2, {"aa"}}));
  EXPECT_EQ(json::read_text<LocaleInclusionProof>(R"({"lang_code":"de"})").error().message,
            "missing field `leaf_hash`");
  auto leaf = json::read_text<LocaleLeaf>(json::write_compact(kLeaf));
  ASSERT_TRUE(leaf.has_value());
  EXPECT_EQ(*leaf, kLeaf);
}

}  // namespace
}  // namespace morva::verify
