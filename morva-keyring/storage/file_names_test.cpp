// Alias validation and the injective key-id encodings of the two blob storages.
#include "morva-keyring/storage/file_names.hpp"

#include "base/test_rows.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace morva::keyring {
namespace {

struct AliasRuleCase {
  std::string alias;
  bool ok;
};

const std::vector<AliasRuleCase>& alias_rule_cases() {
  // The lengths 128 and 129 sit on either side of the limit. The NUL row passes an explicit length
  // of 5, since a string built from the literal alone would end at the NUL and become the valid
  // alias "nul".
  static const std::vector<AliasRuleCase> cases = {
      {"wallet", true},
      {"node-key_1", true},
      {"A", true},
      {std::string(128, 'a'), true},
      {"", false},
      {std::string(129, 'a'), false},
      {"../escape", false},
      {"a/b", false},
      {"a.b", false},
      {".", false},
      {"..", false},
      {"with space", false},
      {std::string("nul\0x", 5), false},
      {"caf\xc3\xa9", false},
  };
  return cases;
}

class FileNamesAliasRule : public ::testing::TestWithParam<AliasRuleCase> {};

TEST_P(FileNamesAliasRule, AliasRule) {
  const AliasRuleCase& c = GetParam();
  auto result = validate_alias(c.alias);
  EXPECT_EQ(result.has_value(), c.ok);
  if (!c.ok) {
    EXPECT_EQ(result.error().kind(), KeyringError::Kind::InvalidConfiguration);
    // The match ends at the opening quote, so each row shares one expectation and the quoted form
    // of the alias is left open.
    EXPECT_TRUE(result.error().message().starts_with(
        "Invalid configuration: alias must be 1 to 128 characters of A-Z, a-z, 0-9, '-' or '_', got \""));
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, FileNamesAliasRule, ::testing::ValuesIn(alias_rule_cases()),
                         morva::test::row_names(alias_rule_cases(), &AliasRuleCase::alias));

struct SoftwareIdCase {
  const char* id;
  const char* encoded;
};

const std::vector<SoftwareIdCase>& software_id_cases() {
  // Spaces aside, the rows touch each group of the software rule: dots and non-ASCII bytes stay as
  // they are, the reserved characters, '%' and a control character are escaped. The id ".." stays
  // plain too, as this text is only a part of a file name.
  static const std::vector<SoftwareIdCase> cases = {
      {"identity", "identity"},
      {"wallet.seed_v1-2", "wallet.seed_v1-2"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a/b:c", "a%2Fb%3Ac"},
      {"\\*?\"<>|", "%5C%2A%3F%22%3C%3E%7C"},
      {"100%", "100%25"},
      {"a_b", "a_b"},
      {"..", ".."},
      {"tab\there", "tab%09here"},
  };
  return cases;
}

class FileNamesSoftwareEncoding : public ::testing::TestWithParam<SoftwareIdCase> {};

TEST_P(FileNamesSoftwareEncoding, KeepsPlainIdsAndEscapesTheRest) {
  const SoftwareIdCase& c = GetParam();
  EXPECT_EQ(encode_software_key_id(c.id), c.encoded);
  // The way back must give the original id. An empty optional never equals a string, so a refused
  // decode fails here as well.
  EXPECT_EQ(decode_key_id(c.encoded, encode_software_key_id), c.id);
}

INSTANTIATE_TEST_SUITE_P(Rows, FileNamesSoftwareEncoding, ::testing::ValuesIn(software_id_cases()),
                         morva::test::row_names(software_id_cases(), &SoftwareIdCase::id));

struct TpmIdCase {
  const char* id;
  const char* encoded;
};

const std::vector<TpmIdCase>& tpm_id_cases() {
  // The TPM rule is stricter than the software one: here the dot and the space are escaped, as in
  // "a/b.c", which becomes "a%2Fb%2Ec".
  static const std::vector<TpmIdCase> cases = {
      {"mesh_identity", "mesh_identity"}, {"key-1", "key-1"}, {"a/b.c", "a%2Fb%2Ec"}, {"a b", "a%20b"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},     {"%", "%25"},
  };
  return cases;
}

class FileNamesTpmEncoding : public ::testing::TestWithParam<TpmIdCase> {};

TEST_P(FileNamesTpmEncoding, KeepsPlainIdsAndEscapesTheRest) {
  const TpmIdCase& c = GetParam();
  EXPECT_EQ(encode_tpm_key_id(c.id), c.encoded);
  EXPECT_EQ(decode_key_id(c.encoded, encode_tpm_key_id), c.id);
}

INSTANTIATE_TEST_SUITE_P(Rows, FileNamesTpmEncoding, ::testing::ValuesIn(tpm_id_cases()),
                         morva::test::row_names(tpm_id_cases(), &TpmIdCase::id));

// Pairs an encoder with a label, so one test body runs against both rules.
struct EncoderCase {
  const char* name;
  std::string (*encode)(std::string_view key_id);
};

const std::vector<EncoderCase>& encoder_cases() {
  static const std::vector<EncoderCase> cases = {{"software", encode_software_key_id},
                                                 {"tpm", encode_tpm_key_id}};
  return cases;
}

class FileNamesEncoder : public ::testing::TestWithParam<EncoderCase> {};

TEST_P(FileNamesEncoder, InjectiveWhereTheOldSanitisersCollided) {
  std::set<std::string> names;
  // Replacing unsafe characters with '_' would turn "a/b", "a:b" and "a\b" into "a_b". The id
  // "a%2Fb" is there because it looks like the encoded form of "a/b" and collides with it unless
  // '%' is escaped.
  for (const char* id : {"a/b", "a_b", "a:b", "a.b", "a%2Fb", "a\\b"}) names.insert(GetParam().encode(id));
  // A set keeps one copy of equal names, so a size of 6 means that no two of the six ids met.
  EXPECT_EQ(names.size(), 6u);
}

INSTANTIATE_TEST_SUITE_P(Rows, FileNamesEncoder, ::testing::ValuesIn(encoder_cases()),
                         morva::test::row_names(encoder_cases(), &EncoderCase::name));

struct ForeignNameCase {
  const char* label;
  const char* name;
};

const std::vector<ForeignNameCase>& foreign_name_cases() {
  // The rows reach different checks in decode_key_id: "a%2" and "%" are too short for an escape,
  // "a%zz" and "a%2f" have digits that are not upper-case hex, and "a%61" decodes but does not
  // encode back to itself.
  static const std::vector<ForeignNameCase> cases = {
      {"escape cut short", "a%2"},          {"escape not hex", "a%zz"}, {"escape in lower case", "a%2f"},
      {"escape of a plain letter", "a%61"}, {"a lone percent", "%"},
  };
  return cases;
}

class FileNamesForeign : public ::testing::TestWithParam<ForeignNameCase> {};

TEST_P(FileNamesForeign, DecodingRefusesNamesThisStorageDidNotWrite) {
  EXPECT_EQ(decode_key_id(GetParam().name, encode_software_key_id), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Rows, FileNamesForeign, ::testing::ValuesIn(foreign_name_cases()),
                         morva::test::row_names(foreign_name_cases(), &ForeignNameCase::label));

TEST(FileNames, DecodingRefusesARawDotInATpmName) {
  // The same text is a valid software name. It is refused here because the TPM encoder would have
  // written "a%2Eb".
  EXPECT_EQ(decode_key_id("a.b", encode_tpm_key_id), std::nullopt);  // a TPM name never holds a raw dot
}

TEST(FileNames, Utf8Check) {
  EXPECT_TRUE(is_valid_utf8("plain"));
  // Covers a two-byte and a four-byte sequence.
  EXPECT_TRUE(is_valid_utf8("caf\xc3\xa9 \xf0\x9f\x94\x91"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  // A lead byte that promises one more byte, at the end of the text.
  EXPECT_FALSE(is_valid_utf8("\xc3"));
  // These two bytes would spell '/', which has a one-byte form.
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
  // These three bytes would decode to U+D800, which UTF-8 does not allow.
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
}

}  // namespace
}  // namespace morva::keyring
