// Typed reading and writing through record declarations: value kinds, the object and array forms
// of records, enumerations (external and internal tags), durations, and the writers' member sets.
#include "base/json/record.hpp"

#include "base/json/testdata/ballot.hpp"
#include "base/test_rows.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {

using morva::Bytes;
using morva::Duration;
using morva::Timestamp;
using morva::json::Value;

// --- test-only declarations -------------------------------------------------------------------

struct KeyRecord {
  std::string key_id;
  // Declared with optional() and no null_when_none, so an empty alias is left out on writing. In
  // the array form its place must still be filled, with null when there is none: ["k"] alone is
  // refused with length 1.
  std::optional<std::string> alias;
  // A missing member gives an empty list, yet the writer still puts out "roles":[] because the
  // declaration has no omit_when_default.
  std::vector<std::string> roles;
  // The default "us" belongs to Record<KeyRecord>, not to this struct. A KeyRecord built in C++
  // starts with an empty region, which is not the default, so a test that wants the member left
  // out has to set "us" itself.
  std::string region;
  Timestamp valid_from;
};

// Required members stand at positions 0 and 2 with a defaulted one between them; the rest are
// defaulted. That gap lets the array rows show that a skipped default moves the reported length:
// ["t"] fails with length 2, not 1.
struct EmitAttestationInput {
  std::string attestation_type;
  // Holds a std::optional but is declared with defaulted(), unlike KeyRecord::alias. An array that
  // ends before it goes on to the next required element, and an empty value is left out on writing
  // without omit_when_default.
  std::optional<std::string> attested_key_id;
  // Takes any JSON, null included. Numbers in a Value keep their spelling, object members come out
  // sorted, and the last of two equal keys wins: {"b":1,"a":2,"a":1.50} is rewritten as
  // {"a":1.50,"b":1}.
  Value attestation_envelope;
  std::vector<std::string> subject_key_ids;
  // The default covers an absent member, not a null one: "cohort_scope":null is refused as a unit
  // value where a string is expected.
  std::string cohort_scope;
  std::optional<Timestamp> expires_at;
  // Integers are accepted, so 1 comes back as 1.0. A NaN set from C++ is written as null, since
  // JSON has no spelling for it; an empty weight is left out instead.
  std::optional<double> weight;
};

struct Filter {
  std::optional<std::string> sender;
  // Stored as 64 bits but declared with Usize, which changes the type named in errors: -1 gives
  // "expected usize", where a plain std::uint64_t gives "expected u64".
  std::optional<std::uint64_t> limit;
};

// Puts one record inside another through an optional member. The rows use it to check that a
// nested failure names the inner record (struct Filter) and that refusing unknown members reaches
// inner objects too.
struct Page {
  std::vector<std::string> items;
  std::optional<Filter> next_cursor;
};

struct Wide {
  std::uint64_t depth = 0;
  // The declared default is a present value, so after reading [3] this holds "n/a" rather than
  // being empty.
  std::optional<std::string> note;
};

// What a host hands in: a member it does not name is the caller's mistake.
struct HostInput {
  std::string key_id;
  std::optional<std::string> alias;
};

enum class Role { founder, member };
enum class Tier { Full, T2, T3, T4, T5 };
// The unknown-variant message is worded by how many names there are. Never, Lonely, Role and Tier
// cover none ("there are no variants"), one ("expected" and the name), two (joined by "or") and
// five ("expected one of").
enum class Lonely { Only };
enum class Never {};
// The text that led to unknown is not kept: "Observation", which differs from the declared name in
// case, reads as unknown and is written back as "unknown".
enum class ComponentType { observation, llm_call, unknown };

namespace policy {
// An alternative without data needs no Record; its type alone says which one is held, and it is
// written as a bare string.
struct Strict {};
struct SoftFreshness {
  // A Duration has an array form of its own, so the array form of this variant nests two: in
  // {"SoftFreshness": [[60, 0]]} the outer array lists the struct's members and the inner one is
  // secs and nanos.
  Duration window;
};
struct Ed25519Fallback {};
}  // namespace policy
// The recommended shape: an enumeration type deriving from std::variant of its alternatives.
struct HybridPolicy : std::variant<policy::Strict, policy::SoftFreshness, policy::Ed25519Fallback> {
  using variant::variant;
};

struct HybridVerified {};
struct Ed25519VerifiedHybridPending {
  // May be missing by name but not by position: {} reads as empty, [] is refused with length 0,
  // and [null] is accepted.
  std::optional<Duration> row_age;
};
struct VerifyOutcome : std::variant<HybridVerified, Ed25519VerifiedHybridPending> {
  using variant::variant;
};

namespace body {
// Has no Record: newtype_variant points straight at the member, so the content is the string
// itself. The text is not decoded; "QUJD" comes back as "QUJD".
struct Inline {
  std::string base64;
};
struct External {
  std::string uri;
};
}  // namespace body
struct BlobBody : std::variant<body::Inline, body::External> {
  using variant::variant;
};

namespace result {
struct Ok {
  // An enumeration as the content of another one: in {"Ok":"HybridVerified"} the outer object
  // selects this struct and the inner string is read by Enum<VerifyOutcome>.
  VerifyOutcome outcome;
};
struct Err {
  std::string message;
};
}  // namespace result
struct VerifyResult : std::variant<result::Ok, result::Err> {
  using variant::variant;
};

namespace op {
struct LookupSharedInstanceLease {
  std::string instance_name;
};
struct BuildDelegationGraph {
  std::string from_key;
  // 4294967296 is one more than 32 bits can hold and is refused as an invalid value for u32 rather
  // than wrapped to 0.
  std::uint32_t max_depth = 0;
};
}  // namespace op
struct DirectoryOp : std::variant<op::LookupSharedInstanceLease, op::BuildDelegationGraph> {
  using variant::variant;
};

namespace scope {
struct SingleDeclarer {};
// The one alternative of GoalScope with a member. On the wire cohort_id sits beside the tag, not
// in an object below it: {"kind":"cohort","cohort_id":"c1"}.
struct Cohort {
  std::string cohort_id;
};
struct Federation {};
}  // namespace scope
struct GoalScope : std::variant<scope::SingleDeclarer, scope::Cohort, scope::Federation> {
  using variant::variant;
};

// Brings the kinds together in one record: a list of records declared in another translation unit,
// an internally tagged enumeration and an optional externally tagged one.
struct Goal {
  std::vector<morva::json::testing::WireBallot> ballots;
  std::string goal_text;
  GoalScope scope;
  std::optional<Role> role;
};

}  // namespace

namespace morva::json {

// Mixes required, optional and defaulted members, with and without omit_when_default, so the
// object, array and unknown-member tables can all be driven through it. A change here shifts
// expected texts in each of them.
template <>
struct Record<KeyRecord> {
  static constexpr std::string_view name = "KeyRecord";
  // Order matters. Members are written in this order, array elements are matched to it by
  // position, the first required one missing is the one named, and the unknown-field message lists
  // the names in it.
  static constexpr auto fields = std::tuple{
      required("key_id", &KeyRecord::key_id),
      optional("alias", &KeyRecord::alias),
      defaulted("roles", &KeyRecord::roles),
      defaulted("region", &KeyRecord::region, "us", omit_when_default),
      required("valid_from", &KeyRecord::valid_from),
  };
};

template <>
struct Record<EmitAttestationInput> {
  using T = EmitAttestationInput;
  static constexpr std::string_view name = "EmitAttestationInput";
  // omit_when_default compares the current value with the declared default on writing: an empty
  // subject_key_ids and a cohort_scope of "federation" disappear, while "family" is written.
  static constexpr auto fields = std::tuple{
      required("attestation_type", &T::attestation_type),
      defaulted("attested_key_id", &T::attested_key_id),
      required("attestation_envelope", &T::attestation_envelope),
      defaulted("subject_key_ids", &T::subject_key_ids, omit_when_default),
      defaulted("cohort_scope", &T::cohort_scope, "federation", omit_when_default),
      defaulted("expires_at", &T::expires_at),
      defaulted("weight", &T::weight),
  };
};

template <>
struct Record<Filter> {
  static constexpr std::string_view name = "Filter";
  static constexpr auto fields = std::tuple{
      optional("sender", &Filter::sender),
      optional<Usize>("limit", &Filter::limit),
  };
};

template <>
struct Record<Page> {
  static constexpr std::string_view name = "Page";
  // null_when_none keeps the member in the output, so a Page without a cursor writes
  // "next_cursor":null. Filter's members lack it, and an empty Filter writes {}.
  static constexpr auto fields = std::tuple{
      required("items", &Page::items),
      optional("next_cursor", &Page::next_cursor, null_when_none),
  };
};

template <>
struct Record<HostInput> {
  static constexpr std::string_view name = "HostInput";
  // Without this line the record would skip unknown members, as KeyRecord does under read_text.
  // The refusal comes as soon as the key is read, so {"kye_id":"k"} names the misspelt key and not
  // the missing key_id.
  static constexpr auto unknown_members = UnknownMembers::refused;
  static constexpr auto fields = std::tuple{
      required("key_id", &HostInput::key_id),
      optional("alias", &HostInput::alias),
  };
};

template <>
struct Record<Wide> {
  static constexpr std::string_view name = "Wide";
  // The default of note is a callable rather than a value; the table holds the lambda, and its
  // result is what a record read without a note receives.
  static constexpr auto fields = std::tuple{
      required<Usize>("depth", &Wide::depth),
      defaulted("note", &Wide::note, [] { return std::optional<std::string>("n/a"); }),
  };
};

template <>
struct Enum<Role> {
  static constexpr std::string_view name = "Role";
  // Names are matched exactly, case included, and the error message lists them in the order given
  // here.
  static constexpr auto variants = std::tuple{unit("founder", Role::founder), unit("member", Role::member)};
};

template <>
struct Enum<Tier> {
  // The declared name is free text and need not match the C++ type. The Tier rows expect messages
  // that list variant names, and this name does not appear in them.
  static constexpr std::string_view name = "FountainTier";
  static constexpr auto variants =
      std::tuple{unit("Full", Tier::Full), unit("T2", Tier::T2), unit("T3", Tier::T3), unit("T4", Tier::T4),
                 unit("T5", Tier::T5)};
};

template <>
struct Enum<Lonely> {
  static constexpr std::string_view name = "Lonely";
  static constexpr auto variants = std::tuple{unit("Only", Lonely::Only)};
};

template <>
struct Enum<Never> {
  static constexpr std::string_view name = "Never";
  // An empty tuple is accepted as the list of variants; a string read as Never then fails as an
  // unknown variant.
  static constexpr auto variants = std::tuple{};
};

template <>
struct Enum<ComponentType> {
  static constexpr std::string_view name = "ComponentType";
  // catch_all takes the strings that match no other entry, the empty string among them, so the
  // unknown-variant error does not arise for them. Its own name is what the writer puts out.
  static constexpr auto variants =
      std::tuple{unit("observation", ComponentType::observation), unit("llm_call", ComponentType::llm_call),
                 catch_all("unknown", ComponentType::unknown)};
};

// Carries no name. When a struct variant is refused, the message is built from the enumeration and
// the variant, as in HybridPolicy::SoftFreshness, so the record's own name is not needed there.
template <>
struct Record<policy::SoftFreshness> {
  static constexpr auto fields = std::tuple{required("window", &policy::SoftFreshness::window)};
};

template <>
struct Enum<HybridPolicy> {
  static constexpr std::string_view name = "HybridPolicy";
  // A unit may arrive as "Strict" or as {"Strict": null} and is written as the string either way.
  // A struct variant needs the object form: a bare "SoftFreshness" is refused because a unit
  // variant was found.
  static constexpr auto variants = std::tuple{
      unit<policy::Strict>("Strict"),
      struct_variant<policy::SoftFreshness>("SoftFreshness"),
      unit<policy::Ed25519Fallback>("Ed25519Fallback"),
  };
};

template <>
struct Record<Ed25519VerifiedHybridPending> {
  static constexpr auto fields =
      std::tuple{optional("row_age", &Ed25519VerifiedHybridPending::row_age, null_when_none)};
};

template <>
struct Enum<VerifyOutcome> {
  static constexpr std::string_view name = "VerifyOutcome";
  static constexpr auto variants = std::tuple{
      unit<HybridVerified>("HybridVerified"),
      struct_variant<Ed25519VerifiedHybridPending>("Ed25519VerifiedHybridPending"),
  };
};

template <>
struct Record<body::External> {
  static constexpr auto fields = std::tuple{required("uri", &body::External::uri)};
};

template <>
struct Enum<BlobBody> {
  static constexpr std::string_view name = "BlobBody";
  // The two helpers find the alternative differently: newtype_variant takes it from the member
  // pointer, while struct_variant is given the type and reads its members through
  // Record<body::External>.
  static constexpr auto variants = std::tuple{
      newtype_variant("inline", &body::Inline::base64),
      struct_variant<body::External>("external"),
  };
};

template <>
struct Enum<VerifyResult> {
  static constexpr std::string_view name = "VerifyResult";
  // Both entries have content, so a bare "Ok" is refused with "expected newtype variant", even
  // though the VerifyOutcome inside it can itself be a bare string.
  static constexpr auto variants = std::tuple{
      newtype_variant("Ok", &result::Ok::outcome),
      newtype_variant("Err", &result::Err::message),
  };
};

template <>
struct Record<op::LookupSharedInstanceLease> {
  // Unknown members are skipped inside a struct variant as well: with "extra":1 beside
  // instance_name the read succeeds and the rewrite drops it.
  static constexpr auto fields =
      std::tuple{required("instance_name", &op::LookupSharedInstanceLease::instance_name)};
};

template <>
struct Record<op::BuildDelegationGraph> {
  using T = op::BuildDelegationGraph;
  // With two required members, ["k"] fails with length 1 against "2 elements", while the object
  // form without max_depth names the missing field instead.
  static constexpr auto fields =
      std::tuple{required("from_key", &T::from_key), required("max_depth", &T::max_depth)};
};

template <>
struct Enum<DirectoryOp> {
  static constexpr std::string_view name = "DirectoryOp";
  static constexpr auto variants = std::tuple{
      struct_variant<op::LookupSharedInstanceLease>("LookupSharedInstanceLease"),
      struct_variant<op::BuildDelegationGraph>("BuildDelegationGraph"),
  };
};

template <>
struct Record<scope::Cohort> {
  // Elements are counted after the tag has been taken off. ["cohort"] leaves nothing for this
  // record, hence "invalid length 0" with 1 element expected, and ["cohort","c1"] fills it.
  static constexpr auto fields = std::tuple{required("cohort_id", &scope::Cohort::cohort_id)};
};

// TaggedEnum puts the variant's name in a member of the object, where Enum uses the object's
// single key. Even a unit is then written as an object, {"kind":"federation"}, and a bare "cohort"
// is refused.
template <>
struct TaggedEnum<GoalScope> {
  static constexpr std::string_view name = "GoalScope";
  // On input the tag may stand anywhere in the object; on output it comes first.
  // {"cohort_id":"c1","kind":"cohort"} is rewritten with kind in front. A missing or repeated tag
  // is reported like a missing or duplicate field.
  static constexpr std::string_view tag = "kind";
  static constexpr auto variants = std::tuple{
      unit<scope::SingleDeclarer>("single_declarer"),
      struct_variant<scope::Cohort>("cohort"),
      unit<scope::Federation>("federation"),
  };
};

template <>
struct Record<Goal> {
  static constexpr std::string_view name = "Goal";
  // Members are read in the order of the input and the first failure ends the read:
  // {"ballots":[[1]]} reports the short ballot, not the goal_text that is missing as well.
  static constexpr auto fields = std::tuple{
      defaulted("ballots", &Goal::ballots, omit_when_default),
      required("goal_text", &Goal::goal_text),
      required("scope", &Goal::scope),
      optional("role", &Goal::role),
  };
};

}  // namespace morva::json

namespace {

namespace json = morva::json;

// "ok " and the compact rewrite, or the full error text.
template <class T>
std::string outcome(std::string_view input) {
  // Strings read this way are not checked for valid UTF-8; the bytes go through unchanged.
  // outcome_bytes is the helper for inputs where that check matters.
  auto r = json::read_text<T>(input);
  if (!r) return r.error().text();
  return "ok " + json::write_compact(*r);
}

// The same through the reading of a host's argument (json::read_argument_text).
template <class T>
std::string read_argument(std::string_view input) {
  // Refuses unknown members whatever the record itself declares: KeyRecord skips "wieght" through
  // outcome and fails on it here.
  auto r = json::read_argument_text<T>(input);
  if (!r) return r.error().text();
  return "ok " + json::write_compact(*r);
}

// Goes through read_bytes, which checks the UTF-8 of the strings it uses, member keys included, so
// the same input can pass outcome and fail here.
template <class T>
std::string outcome_bytes(std::string_view input) {
  // Views the caller's characters as bytes without copying them here, so the storage behind input
  // has to stay alive until the read is done. A row's input string does.
  const auto* p = reinterpret_cast<const std::uint8_t*>(input.data());
  auto r = json::read_bytes<T>(morva::ByteView(p, input.size()));
  if (!r) return r.error().text();
  return "ok " + json::write_compact(*r);
}

// One table row: input is given to read and the result must equal expected. Because a success is
// shown as rewritten JSON, an accepted row checks the reader and the writer together.
struct ReadCase {
  // Labels hold spaces and punctuation, which gtest does not take in test names, so they are
  // handed to row_names instead of being used directly.
  const char* name;
  // outcome<T>, read_argument<T> and outcome_bytes<T> share this signature for every T, so a
  // single table can mix target types; T is chosen where the row is written.
  std::string (*read)(std::string_view);
  // Owned, because some rows assemble their input at run time. A literal converted to it ends at
  // its first zero byte, so an input holding one would need an explicit length.
  std::string input;
  std::string expected;
};

// Compares the whole text, which makes the wording and the position of an error part of what is
// tested. The input is added to the failure output.
void expect_read(const ReadCase& row) { EXPECT_EQ(row.read(row.input), row.expected) << row.input; }

// nested(2, "1") gives [[1]]. The depth must not be negative, as the cast to std::size_t would
// turn it into a huge length.
std::string nested(int depth, std::string_view inner = "") {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(depth), ']');
}

// An integer that fits 64 bits but not the target is an invalid value (256 for u8). Beyond 64 bits
// it becomes floating point and an invalid type, shown rounded: 18446744073709551616 prints as
// 18446744073709552000.0. A fraction or exponent also makes a floating number, so 1e5 is no u64,
// yet -0 reads as 0.
const std::vector<ReadCase>& json_kinds_read_each_kind_and_its_refusals_rows() {
  // Columns count the bytes consumed when the error is raised. A scalar is read in full first, so
  // "true" in quotes fails at column 6. An array or object is refused before its opening bracket
  // is consumed: {} fails at column 0, and [true] after one blank at column 1.
  static const std::vector<ReadCase> rows = {
      {"text", outcome<std::string>, R"("a\"b")", R"(ok "a\"b")"},
      {"number for text", outcome<std::string>, "5",
       "invalid type: integer `5`, expected a string at line 1 column 1"},
      {"string for boolean", outcome<bool>, R"("true")",
       R"(invalid type: string "true", expected a boolean at line 1 column 6)"},
      {"null for boolean", outcome<bool>, "null",
       "invalid type: unit value, expected a boolean at line 1 column 4"},
      {"array for boolean", outcome<bool>, " [true]",
       "invalid type: sequence, expected a boolean at line 1 column 1"},
      {"object for text", outcome<std::string>, "{}",
       "invalid type: map, expected a string at line 1 column 0"},
      {"u64 max", outcome<std::uint64_t>, "18446744073709551615", "ok 18446744073709551615"},
      {"u64 negative", outcome<std::uint64_t>, "-1",
       "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {"u64 fraction", outcome<std::uint64_t>, "1.5",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 3"},
      {"u64 exponent", outcome<std::uint64_t>, "1e5",
       "invalid type: floating point `100000.0`, expected u64 at line 1 column 3"},
      {"u64 beyond 64 bits", outcome<std::uint64_t>, "18446744073709551616",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 20"},
      {"u64 string", outcome<std::uint64_t>, R"("5")",
       R"(invalid type: string "5", expected u64 at line 1 column 3)"},
      {"u64 minus zero", outcome<std::uint64_t>, "-0", "ok 0"},
      {"u64 huge exponent", outcome<std::uint64_t>, "1e400", "number out of range at line 1 column 5"},
      {"u8 over", outcome<std::uint8_t>, "256",
       "invalid value: integer `256`, expected u8 at line 1 column 3"},
      {"u32 over", outcome<std::uint32_t>, "4294967296",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"i8 under", outcome<std::int8_t>, "-129",
       "invalid value: integer `-129`, expected i8 at line 1 column 4"},
      {"i64 min", outcome<std::int64_t>, "-9223372036854775808", "ok -9223372036854775808"},
      {"i64 over", outcome<std::int64_t>, "9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"i64 beyond", outcome<std::int64_t>, "-9223372036854775809",
       "invalid type: floating point `-9223372036854776000.0`, expected i64 at line 1 column 20"},
      {"f64 from string", outcome<double>, R"("2.5")",
       R"(invalid type: string "2.5", expected f64 at line 1 column 5)"},
      {"f64 from integer", outcome<double>, "2", "ok 2.0"},
      {"f64 beyond range", outcome<double>, "1e400", "number out of range at line 1 column 5"},
      {"f64 underflow", outcome<double>, "1e-400", "ok 0.0"},
      {"f64 correctly rounded", outcome<double>, "2.2250738585072011e-308", "ok 2.225073858507201e-308"},
      {"f32 nearest", outcome<float>, "0.1", "ok 0.1"},
      {"f32 shortened", outcome<float>, "1.00000001", "ok 1.0"},
      {"f32 beyond range", outcome<float>, "1e39", "number out of range at line 1 column 4"},
      {"optional f64 null", outcome<std::optional<double>>, "null", "ok null"},
      {"optional f64 digits string", outcome<std::optional<double>>, R"("1")",
       R"(invalid type: string "1", expected f64 at line 1 column 3)"},
      {"list", outcome<std::vector<std::string>>, R"([ "a" , "b" ])", R"(ok ["a","b"])"},
      {"list element", outcome<std::vector<std::string>>, R"(["a",1])",
       "invalid type: integer `1`, expected a string at line 1 column 6"},
      {"list from object", outcome<std::vector<std::string>>, "{}",
       "invalid type: map, expected a sequence at line 1 column 0"},
      {"pair", outcome<std::pair<std::string, std::string>>, R"(["a","b"])", R"(ok ["a","b"])"},
      {"pair short", outcome<std::pair<std::string, std::string>>, R"(["a"])",
       "invalid length 1, expected a tuple of size 2 at line 1 column 5"},
      {"pair long", outcome<std::pair<std::string, std::string>>, R"(["a","b","c"])",
       "trailing characters at line 1 column 10"},
      {"pair trailing comma", outcome<std::pair<std::string, std::string>>, R"(["a","b",])",
       "trailing comma at line 1 column 10"},
      {"4-byte array", outcome<std::array<std::uint8_t, 4>>, "[77,79,82,49]", "ok [77,79,82,49]"},
      {"4-byte array short", outcome<std::array<std::uint8_t, 4>>, "[77,79,82]",
       "invalid length 3, expected an array of length 4 at line 1 column 10"},
      {"4-byte array as text", outcome<std::array<std::uint8_t, 4>>, R"("MOR1")",
       R"(invalid type: string "MOR1", expected an array of length 4 at line 1 column 6)"},
      {"byte string", outcome<Bytes>, "[]", "ok []"},
      {"byte string element", outcome<Bytes>, "[1,256]",
       "invalid value: integer `256`, expected u8 at line 1 column 6"},
      {"byte string as text", outcome<Bytes>, R"("AQ==")",
       R"(invalid type: string "AQ==", expected a sequence at line 1 column 6)"},
      {"value keeps numbers", outcome<Value>, R"({"b":1,"a":2,"a":1.50})", R"(ok {"a":1.50,"b":1})"},
      {"string with escapes", outcome<std::string>, R"("\u00e9\ud83d\ude00\/")",
       "ok \"\xc3\xa9\xf0\x9f\x98\x80/\""},
      {"control in found string", outcome<bool>, R"("a\nb\"\\")",
       R"(invalid type: string "a\nb\"\\", expected a boolean at line 1 column 10)"},
  };
  return rows;
}

// Empty fixture: a row carries all it needs. gtest ties the TEST_P below and the
// INSTANTIATE_TEST_SUITE_P after it together by this class name, so a rename has to touch all
// three.
class JsonKindsReadEachKindAndItsRefusals : public ::testing::TestWithParam<ReadCase> {};

TEST_P(JsonKindsReadEachKindAndItsRefusals, ReadEachKindAndItsRefusals) { expect_read(GetParam()); }

// Both calls return the same function-local static vector, so the parameters and their names come
// from the same rows in the same order.
INSTANTIATE_TEST_SUITE_P(Rows, JsonKindsReadEachKindAndItsRefusals,
                         ::testing::ValuesIn(json_kinds_read_each_kind_and_its_refusals_rows()),
                         morva::test::row_names(json_kinds_read_each_kind_and_its_refusals_rows(),
                                                &ReadCase::name));

// Timestamps are rewritten in UTC with Z: 03:04:05+01:00 becomes 02:04:05Z. A fraction of .5 is
// written as .500, and second 60 survives as a leap second instead of rolling over to the next
// minute.
const std::vector<ReadCase>& json_kinds_timestamps_rows() {
  // The string is read to its closing quote before the date is parsed, so failures point there:
  // the 20 characters of the bad-month text plus two quotes give column 22.
  static const std::vector<ReadCase> rows = {
      {"space and offset", outcome<Timestamp>, R"("2026-01-02 03:04:05+01:00")",
       R"(ok "2026-01-02T02:04:05Z")"},
      {"fraction kept", outcome<Timestamp>, R"("2026-01-02T03:04:05.120Z")",
       R"(ok "2026-01-02T03:04:05.120Z")"},
      {"no offset", outcome<Timestamp>, R"("2026-01-02T03:04:05")",
       "premature end of input at line 1 column 21"},
      {"leap second", outcome<Timestamp>, R"("2016-12-31T23:59:60.5Z")", R"(ok "2016-12-31T23:59:60.500Z")"},
      {"not a string", outcome<Timestamp>, "5",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 "
       "column 1"},
      {"bad month", outcome<Timestamp>, R"("2026-13-02T03:04:05Z")",
       "input is out of range at line 1 column 22"},
  };
  return rows;
}

class JsonKindsTimestamps : public ::testing::TestWithParam<ReadCase> {};

TEST_P(JsonKindsTimestamps, Timestamps) { expect_read(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Rows, JsonKindsTimestamps, ::testing::ValuesIn(json_kinds_timestamps_rows()),
                         morva::test::row_names(json_kinds_timestamps_rows(), &ReadCase::name));

// A Duration is stricter than a record that skips unknown members: "ms" is refused by name. nanos
// may exceed one second as long as it fits u32, and the surplus is carried: 1 s and 1500000000 ns
// become 2 s and 500000000 ns. A carry past the largest secs is an overflow error.
const std::vector<ReadCase>& json_kinds_durations_rows() {
  static const std::vector<ReadCase> rows = {
      {"object", outcome<Duration>, R"({"secs": 60, "nanos": 0})", R"(ok {"secs":60,"nanos":0})"},
      {"array", outcome<Duration>, "[60, 5]", R"(ok {"secs":60,"nanos":5})"},
      {"nanos carried", outcome<Duration>, R"({"secs": 1, "nanos": 1500000000})",
       R"(ok {"secs":2,"nanos":500000000})"},
      {"unknown member refused", outcome<Duration>, R"({"secs":1,"nanos":0,"ms":5})",
       "unknown field `ms`, expected `secs` or `nanos` at line 1 column 24"},
      {"overflow", outcome<Duration>, R"({"secs": 18446744073709551615, "nanos": 1000000000})",
       "overflow deserializing Duration at line 1 column 51"},
      {"missing nanos", outcome<Duration>, R"({"secs":1})", "missing field `nanos` at line 1 column 10"},
      {"duplicate secs", outcome<Duration>, R"({"secs":1,"secs":2})",
       "duplicate field `secs` at line 1 column 16"},
      {"array short", outcome<Duration>, "[60]",
       "invalid length 1, expected struct Duration at line 1 column 4"},
      {"array empty", outcome<Duration>, "[]",
       "invalid length 0, expected struct Duration at line 1 column 2"},
      {"nanos over u32", outcome<Duration>, "[1, 4294967296]",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 14"},
      {"not a duration", outcome<Duration>, "60",
       "invalid type: integer `60`, expected struct Duration at line 1 column 2"},
  };
  return rows;
}

class JsonKindsDurations : public ::testing::TestWithParam<ReadCase> {};

TEST_P(JsonKindsDurations, Durations) { expect_read(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Rows, JsonKindsDurations, ::testing::ValuesIn(json_kinds_durations_rows()),
                         morva::test::row_names(json_kinds_durations_rows(), &ReadCase::name));

const std::vector<ReadCase>& json_records_object_form_rows() {
  static constexpr const char* kTs = R"("2026-01-02T03:04:05Z")";
  // The smallest accepted KeyRecord, with just the required members. It has to be defined before
  // rows, whose initializer uses it.
  static const std::string minimal = std::string(R"({"key_id":"k","valid_from":)") + kTs + "}";
  static const std::vector<ReadCase> rows = {
      {"defaults settled, default region left out", outcome<KeyRecord>, minimal,
       R"(ok {"key_id":"k","roles":[],"valid_from":"2026-01-02T03:04:05Z"})"},
      {"all members, declaration order", outcome<KeyRecord>,
       std::string(R"({"valid_from":)") + kTs + R"(,"region":"eu","roles":["a"],"alias":"x","key_id":"k"})",
       R"(ok {"key_id":"k","alias":"x","roles":["a"],"region":"eu","valid_from":"2026-01-02T03:04:05Z"})"},
      {"missing first required", outcome<KeyRecord>, R"({})", "missing field `key_id` at line 1 column 2"},
      {"missing later required", outcome<KeyRecord>, R"({"key_id":"k"})",
       "missing field `valid_from` at line 1 column 14"},
      {"duplicate", outcome<KeyRecord>, R"({"key_id":"k","key_id":"k"})",
       "duplicate field `key_id` at line 1 column 22"},
      {"duplicate optional after null", outcome<KeyRecord>, R"({"alias":null,"alias":null})",
       "duplicate field `alias` at line 1 column 21"},
      {"unknown members skipped", outcome<KeyRecord>,
       std::string(R"({"x":{"y":[1,{"z":null}]},"key_id":"k","valid_from":)") + kTs + "}",
       R"(ok {"key_id":"k","roles":[],"valid_from":"2026-01-02T03:04:05Z"})"},
      {"malformed unknown member", outcome<KeyRecord>, R"({"x":[1,]})", "trailing comma at line 1 column 9"},
      {"unknown member bad literal", outcome<KeyRecord>, R"({"x":nul})", "expected ident at line 1 column 9"},
      {"null for defaulted text", outcome<KeyRecord>, R"({"region":null})",
       "invalid type: unit value, expected a string at line 1 column 14"},
      {"number for record", outcome<KeyRecord>, "5",
       "invalid type: integer `5`, expected struct KeyRecord at line 1 column 1"},
      {"record nested wrong", outcome<Page>, R"({"items":[],"next_cursor":"x"})",
       R"(invalid type: string "x", expected struct Filter at line 1 column 29)"},
      {"keys compared exactly", outcome<Filter>, R"({"Sender":"a","sender ":"b"})", "ok {}"},
      {"escaped key matches", outcome<Filter>, R"({"s\u0065nder":"a"})", R"(ok {"sender":"a"})"},
      {"only unknown members", outcome<Filter>, R"({"z":1})", "ok {}"},
      {"usize names its type", outcome<Filter>, R"({"limit":-1})",
       "invalid value: integer `-1`, expected usize at line 1 column 11"},
      {"comma missing", outcome<Filter>, R"({"sender":"a" "limit":1})",
       "expected `,` or `}` at line 1 column 15"},
      {"colon missing", outcome<Filter>, R"({"sender" "a"})", "expected `:` at line 1 column 11"},
      {"key not a string", outcome<Filter>, R"({sender:1})", "key must be a string at line 1 column 2"},
      {"trailing comma", outcome<Filter>, R"({"sender":"a",})", "trailing comma at line 1 column 15"},
      {"eof in object", outcome<Filter>, R"({"sender":"a")",
       "EOF while parsing an object at line 1 column 13"},
      {"eof after comma", outcome<Filter>, R"({"sender":"a",)",
       "EOF while parsing a value at line 1 column 14"},
  };
  return rows;
}

class JsonRecordsObjectForm : public ::testing::TestWithParam<ReadCase> {};

TEST_P(JsonRecordsObjectForm, ObjectForm) { expect_read(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Rows, JsonRecordsObjectForm, ::testing::ValuesIn(json_records_object_form_rows()),
                         morva::test::row_names(json_records_object_form_rows(), &ReadCase::name));

const std::vector<ReadCase>& json_records_unknown_members_rows() {
  // The first and the sixth row give KeyRecord the same input; the result depends on the entry
  // point alone. The last row shows the refusal passed down to the Filter inside a Page, which
  // skips unknown members when read by outcome.
  static const std::vector<ReadCase> rows = {
      {"skipped where the record takes them", outcome<KeyRecord>,
       R"({"key_id":"k","valid_from":"2026-01-02T03:04:05Z","wieght":1})",
       R"(ok {"key_id":"k","roles":[],"valid_from":"2026-01-02T03:04:05Z"})"},
      {"a host's record takes what it names", outcome<HostInput>, R"({"key_id":"k","alias":"a"})",
       R"(ok {"key_id":"k","alias":"a"})"},
      {"an unknown member named", outcome<HostInput>,
       R"({"key_id":"k","valid_until":"2020-01-01T00:00:00Z"})",
       "unknown field `valid_until`, expected `key_id` or `alias` at line 1 column 27"},
      {"a misspelt member named before the missing one", outcome<HostInput>, R"({"kye_id":"k"})",
       "unknown field `kye_id`, expected `key_id` or `alias` at line 1 column 9"},
      {"null does not excuse it", outcome<HostInput>, R"({"key_id":"k","trust":null})",
       "unknown field `trust`, expected `key_id` or `alias` at line 1 column 21"},
      {"a peer's form read as a host's argument", read_argument<KeyRecord>,
       R"({"key_id":"k","valid_from":"2026-01-02T03:04:05Z","wieght":1})",
       "unknown field `wieght`, expected one of `key_id`, `alias`, `roles`, `region`, `valid_from` at line 1 "
       "column 58"},
      {"at any depth", read_argument<Page>, R"({"items":[],"next_cursor":{"sender":"s","limt":1}})",
       "unknown field `limt`, expected `sender` or `limit` at line 1 column 46"},
  };
  return rows;
}

class JsonRecordsUnknownMembers : public ::testing::TestWithParam<ReadCase> {};

TEST_P(JsonRecordsUnknownMembers, UnknownMembers) { expect_read(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Rows, JsonRecordsUnknownMembers,
                         ::testing::ValuesIn(json_records_unknown_members_rows()),
                         morva::test::row_names(json_records_unknown_members_rows(), &ReadCase::name));

// Skipping an unknown member is not bound by the nesting allowance: 500 open arrays pass here,
// while NestingAllowance shows a Value refused at 128. The object with an escaped string at the
// centre makes the skipper handle more than brackets.
TEST(JsonRecords, UnknownMemberNestedFarBeyondTheAllowanceIsSkipped) {
  const std::string input = R"({"x":)" + nested(500, R"({"a":[1,"\u00e9"]})") +
                            R"(,"key_id":"k","valid_from":"2026-01-02T03:04:05Z"})";
  EXPECT_EQ(outcome<KeyRecord>(input), R"(ok {"key_id":"k","roles":[],"valid_from":"2026-01-02T03:04:05Z"})");
}

// The reported length is the position of the first member that cannot be filled, not the number of
// elements given. For ["k",null], roles at 2 and region at 3 take their defaults, and valid_from
// at 4 is required, hence "invalid length 4".
const std::vector<ReadCase>& json_records_array_form_rows() {
  static const std::vector<ReadCase> rows = {
      {"all elements", outcome<KeyRecord>, R"(["k",null,[],"eu","2026-01-02T03:04:05Z"])",
       R"(ok {"key_id":"k","roles":[],"region":"eu","valid_from":"2026-01-02T03:04:05Z"})"},
      {"empty", outcome<KeyRecord>, "[]",
       "invalid length 0, expected struct KeyRecord with 5 elements at line 1 column 2"},
      {"optional still takes its place", outcome<KeyRecord>, R"(["k"])",
       "invalid length 1, expected struct KeyRecord with 5 elements at line 1 column 5"},
      {"defaulted skipped, next required named", outcome<KeyRecord>, R"(["k",null])",
       "invalid length 4, expected struct KeyRecord with 5 elements at line 1 column 10"},
      {"one element too many", outcome<KeyRecord>, R"(["k",null,[],"eu","2026-01-02T03:04:05Z",1])",
       "trailing characters at line 1 column 42"},
      {"trailing comma", outcome<KeyRecord>, R"(["k",null,[],"eu","2026-01-02T03:04:05Z",])",
       "trailing comma at line 1 column 42"},
      {"missing comma", outcome<KeyRecord>, R"(["k" null])", "expected `,` or `]` at line 1 column 6"},
      {"emit input of one element", outcome<EmitAttestationInput>, R"(["t"])",
       "invalid length 2, expected struct EmitAttestationInput with 7 elements at line 1 column 5"},
      {"emit input of two elements", outcome<EmitAttestationInput>, R"(["t",null])",
       "invalid length 2, expected struct EmitAttestationInput with 7 elements at line 1 column 10"},
      {"emit input of three elements", outcome<EmitAttestationInput>, R"(["t",null,{"b":1.0}])",
       R"(ok {"attestation_type":"t","attestation_envelope":{"b":1.0}})"},
      {"emit input null scope refused", outcome<EmitAttestationInput>,
       R"({"attestation_type":"t","attestation_envelope":null,"cohort_scope":null})",
       "invalid type: unit value, expected a string at line 1 column 71"},
      {"emit input with weight", outcome<EmitAttestationInput>,
       R"({"attestation_type":"t","attestation_envelope":null,"weight":1,"cohort_scope":"family"})",
       R"(ok {"attestation_type":"t","attestation_envelope":null,"cohort_scope":"family","weight":1.0})"},
      {"one-field record named", outcome<Wide>, R"({})", "missing field `depth` at line 1 column 2"},
      {"factory default", outcome<Wide>, "[3]", R"(ok {"depth":3,"note":"n/a"})"},
  };
  return rows;
}

class JsonRecordsArrayForm : public ::testing::TestWithParam<ReadCase> {};

TEST_P(JsonRecordsArrayForm, ArrayForm) { expect_read(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Rows, JsonRecordsArrayForm, ::testing::ValuesIn(json_records_array_form_rows()),
                         morva::test::row_names(json_records_array_form_rows(), &ReadCase::name));

const std::vector<ReadCase>& json_records_document_rows() {
  static const std::string ok = R"(ok {"sender":"a"})";
  static const std::vector<ReadCase> rows = {
      {"white space after", outcome<Filter>, " {\"sender\":\"a\"} \r\n\t ", ok},
      {"second value after", outcome<Filter>, R"({"sender":"a"} {})",
       "trailing characters at line 1 column 16"},
      {"empty input", outcome<Filter>, "", "EOF while parsing a value at line 1 column 0"},
      {"white input", outcome<Filter>, " \n ", "EOF while parsing a value at line 2 column 1"},
  };
  return rows;
}

class JsonRecordsDocument : public ::testing::TestWithParam<ReadCase> {};

TEST_P(JsonRecordsDocument, Document) { expect_read(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Rows, JsonRecordsDocument, ::testing::ValuesIn(json_records_document_rows()),
                         morva::test::row_names(json_records_document_rows(), &ReadCase::name));

TEST(JsonRecords, NestingAllowance) {
  // A list of lists ... of records: the allowance is shared by every nested reader.
  using Deep = std::vector<std::vector<std::vector<Filter>>>;
  // Three lists and one record make four levels, well inside the allowance; this checks that lists
  // and records can be nested in each other at all.
  EXPECT_EQ(outcome<Deep>("[[[{}]]]"), "ok [[[{}]]]");
  // The boundary from both sides: 127 open arrays are read, and the 128th opening bracket is
  // refused at its own column.
  EXPECT_EQ(outcome<Value>(nested(127)), "ok " + nested(127));
  EXPECT_EQ(outcome<Value>(nested(128)), "recursion limit exceeded at line 1 column 128");
  // The unknown x sits in the inner Filter, so it is dropped from the rewrite while the outer Page
  // is unaffected.
  const std::string in_record = R"({"items":[],"next_cursor":{"sender":"a","x":1}})";
  EXPECT_EQ(outcome<Page>(in_record), R"(ok {"items":[],"next_cursor":{"sender":"a"}})");
}

TEST(JsonRecords, WritePolicies) {
  Page page;
  page.items = {"a"};
  EXPECT_EQ(json::write_compact(page), R"({"items":["a"],"next_cursor":null})");
  page.next_cursor = Filter{std::string("s"), std::nullopt};
  EXPECT_EQ(json::write_compact(page), R"({"items":["a"],"next_cursor":{"sender":"s"}})");

  EmitAttestationInput in;
  in.attestation_type = "t";
  // Set by hand because the struct itself starts with an empty string, which is not the declared
  // default and so would not be left out.
  in.cohort_scope = "federation";
  in.weight = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(json::write_compact(in), R"({"attestation_type":"t","attestation_envelope":null,"weight":null})");
  // Doubles of this size are written with an exponent, 1e+16, and not as a run of digits. With a
  // list element added, subject_key_ids is no longer at its default and appears in its declared
  // place.
  in.weight = 1e16;
  in.subject_key_ids = {"k1"};
  EXPECT_EQ(
      json::write_compact(in),
      R"({"attestation_type":"t","attestation_envelope":null,"subject_key_ids":["k1"],"weight":1e+16})");
}

TEST(JsonRecords, ValueTreeHasTheCompactMembersInByteOrder) {
  KeyRecord r;
  r.key_id = "k";
  r.region = "us";
  r.alias = "caf\xc3\xa9";
  // Seconds and nanoseconds since the Unix epoch: 250'000'000 ns is the .250 in the expected text.
  // The result is dereferenced unchecked, so the arguments have to be in range.
  r.valid_from = *Timestamp::from_unix(1'700'000'000, 250'000'000);
  // Building the tree applies the same omission rules as writing the record: region equals its
  // default "us" and is absent from v as well.
  const Value v = json::to_value(r);
  EXPECT_EQ(json::write_compact(v),
            "{\"alias\":\"caf\xc3\xa9\",\"key_id\":\"k\",\"roles\":[],"
            "\"valid_from\":\"2023-11-14T22:13:20.250Z\"}");
  // Written straight from the record, members follow the declaration, so key_id precedes alias;
  // the tree above has them sorted, alias first.
  EXPECT_EQ(json::write_compact(r),
            "{\"key_id\":\"k\",\"alias\":\"caf\xc3\xa9\",\"roles\":[],"
            "\"valid_from\":\"2023-11-14T22:13:20.250Z\"}");
  std::string canonical;
  json::write_canonical_json(canonical, v);
  EXPECT_EQ(canonical,
            R"({"alias":"caf\u00e9","key_id":"k","roles":[],"valid_from":"2023-11-14T22:13:20.250Z"})");
}

const std::vector<ReadCase>& json_records_byte_input_rows() {
  // The bytes c3 28 are not valid UTF-8, as 28 cannot continue a sequence, and ed a0 80 encodes a
  // surrogate. The error is placed after the closing quote. Strings inside a skipped member are
  // passed over unchecked, keys included, so that row succeeds.
  static const std::vector<ReadCase> rows = {
      {"invalid UTF-8 in a field", outcome_bytes<Filter>, "{\"sender\":\"\xc3\x28\"}",
       "invalid unicode code point at line 1 column 14"},
      {"invalid UTF-8 in a key", outcome_bytes<Filter>, "{\"\xc3\x28\":1}",
       "invalid unicode code point at line 1 column 5"},
      {"skipped strings are not checked", outcome_bytes<Filter>,
       "{\"x\":[\"\xc3\x28\",{\"\xff\":1}],\"sender\":\"ok\"}", R"(ok {"sender":"ok"})"},
      {"text reader does not check", outcome<Filter>, "{\"sender\":\"\xc3\x28\"}",
       "ok {\"sender\":\"\xc3\x28\"}"},
      {"found string checked", outcome_bytes<bool>, "\"\xed\xa0\x80\"",
       "invalid unicode code point at line 1 column 5"},
  };
  return rows;
}

class JsonRecordsByteInput : public ::testing::TestWithParam<ReadCase> {};

TEST_P(JsonRecordsByteInput, ByteInput) { expect_read(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Rows, JsonRecordsByteInput, ::testing::ValuesIn(json_records_byte_input_rows()),
                         morva::test::row_names(json_records_byte_input_rows(), &ReadCase::name));

const std::vector<ReadCase>& json_enums_externally_tagged_rows() {
  // The object form holds exactly one member. With {"founder": null, "member": null} the reader
  // has finished founder and expects the closing brace, so it fails at the comma, column 17. An
  // empty object lacks the name and gives the same "expected value".
  static const std::vector<ReadCase> rows = {
      {"unit string", outcome<HybridPolicy>, R"("Strict")", R"(ok "Strict")"},
      {"unit object", outcome<HybridPolicy>, R"({"Strict": null})", R"(ok "Strict")"},
      {"unit object content", outcome<HybridPolicy>, R"({"Strict": 1})",
       "invalid type: integer `1`, expected unit at line 1 column 12"},
      {"unknown of three", outcome<HybridPolicy>, R"("strict")",
       "unknown variant `strict`, expected one of `Strict`, `SoftFreshness`, `Ed25519Fallback` at "
       "line 1 column 8"},
      {"struct variant as string", outcome<HybridPolicy>, R"("SoftFreshness")",
       "invalid type: unit variant, expected struct variant at line 1 column 15"},
      {"struct variant missing member", outcome<HybridPolicy>, R"({"SoftFreshness": {}})",
       "missing field `window` at line 1 column 20"},
      {"struct variant object", outcome<HybridPolicy>,
       R"({"SoftFreshness": {"window": {"secs": 60, "nanos": 0}}})",
       R"(ok {"SoftFreshness":{"window":{"secs":60,"nanos":0}}})"},
      {"struct variant array", outcome<HybridPolicy>, R"({"SoftFreshness": [[60, 0]]})",
       R"(ok {"SoftFreshness":{"window":{"secs":60,"nanos":0}}})"},
      {"struct variant short array", outcome<HybridPolicy>, R"({"SoftFreshness": []})",
       "invalid length 0, expected struct variant HybridPolicy::SoftFreshness with 1 element at "
       "line 1 column 20"},
      {"struct variant not a record", outcome<HybridPolicy>, R"({"SoftFreshness": 5})",
       "invalid type: integer `5`, expected struct variant HybridPolicy::SoftFreshness at line 1 "
       "column 19"},
      {"second member", outcome<Role>, R"({"founder": null, "member": null})",
       "expected value at line 1 column 17"},
      {"empty object", outcome<Role>, "{}", "expected value at line 1 column 2"},
      {"open object", outcome<Role>, "{", "EOF while parsing an object at line 1 column 1"},
      {"open after content", outcome<Role>, R"({"founder":null)",
       "EOF while parsing an object at line 1 column 15"},
      {"key not a string", outcome<Role>, "{1:null}", "key must be a string at line 1 column 2"},
      {"colon missing", outcome<Role>, R"({"founder" null})", "expected `:` at line 1 column 12"},
      {"number", outcome<Role>, "5", "expected value at line 1 column 1"},
      {"array", outcome<Role>, "[]", "expected value at line 1 column 1"},
      {"eof", outcome<Role>, " ", "EOF while parsing a value at line 1 column 1"},
      {"two names", outcome<Role>, R"("admin")",
       "unknown variant `admin`, expected `founder` or `member` at line 1 column 7"},
      {"one name", outcome<Lonely>, R"("x")", "unknown variant `x`, expected `Only` at line 1 column 3"},
      {"no names", outcome<Never>, R"("x")", "unknown variant `x`, there are no variants at line 1 column 3"},
      {"exact case", outcome<Tier>, R"("t2")",
       "unknown variant `t2`, expected one of `Full`, `T2`, `T3`, `T4`, `T5` at line 1 column 4"},
      {"exact name", outcome<Tier>, R"("T2")", R"(ok "T2")"},
      {"unknown key of object", outcome<Tier>, R"({"T9": null})",
       "unknown variant `T9`, expected one of `Full`, `T2`, `T3`, `T4`, `T5` at line 1 column 5"},
      {"catch-all exact", outcome<ComponentType>, R"("llm_call")", R"(ok "llm_call")"},
      {"catch-all other", outcome<ComponentType>, R"("Observation")", R"(ok "unknown")"},
      {"catch-all empty", outcome<ComponentType>, R"("")", R"(ok "unknown")"},
      {"optional row age empty", outcome<VerifyOutcome>, R"({"Ed25519VerifiedHybridPending": {}})",
       R"(ok {"Ed25519VerifiedHybridPending":{"row_age":null}})"},
      {"optional row age array", outcome<VerifyOutcome>, R"({"Ed25519VerifiedHybridPending": []})",
       "invalid length 0, expected struct variant VerifyOutcome::Ed25519VerifiedHybridPending with "
       "1 element at line 1 column 35"},
      {"optional row age null element", outcome<VerifyOutcome>, R"({"Ed25519VerifiedHybridPending": [null]})",
       R"(ok {"Ed25519VerifiedHybridPending":{"row_age":null}})"},
      {"newtype as string", outcome<BlobBody>, R"("inline")",
       "invalid type: unit variant, expected newtype variant at line 1 column 8"},
      {"newtype", outcome<BlobBody>, R"({"inline": "QUJD"})", R"(ok {"inline":"QUJD"})"},
      {"newtype wrong content", outcome<BlobBody>, R"({"inline": 5})",
       "invalid type: integer `5`, expected a string at line 1 column 12"},
      {"result ok", outcome<VerifyResult>, R"({"Ok": "HybridVerified"})", R"(ok {"Ok":"HybridVerified"})"},
      {"result err", outcome<VerifyResult>, R"({"Err": "bad"})", R"(ok {"Err":"bad"})"},
      {"result bare", outcome<VerifyResult>, R"("Ok")",
       "invalid type: unit variant, expected newtype variant at line 1 column 4"},
      {"operation by array", outcome<DirectoryOp>, R"({"BuildDelegationGraph": ["k", 3]})",
       R"(ok {"BuildDelegationGraph":{"from_key":"k","max_depth":3}})"},
      {"operation member too big", outcome<DirectoryOp>,
       R"({"BuildDelegationGraph": {"from_key": "k", "max_depth": 4294967296}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 66"},
      {"operation missing member", outcome<DirectoryOp>, R"({"BuildDelegationGraph": {"from_key": "k"}})",
       "missing field `max_depth` at line 1 column 42"},
      {"operation extra member skipped", outcome<DirectoryOp>,
       R"({"LookupSharedInstanceLease": {"instance_name": "i", "extra": 1}})",
       R"(ok {"LookupSharedInstanceLease":{"instance_name":"i"}})"},
      {"operation given a string", outcome<DirectoryOp>, R"({"LookupSharedInstanceLease": "x"})",
       R"(invalid type: string "x", expected struct variant DirectoryOp::LookupSharedInstanceLease at line 1 column 33)"},
      {"operation short array", outcome<DirectoryOp>, R"({"BuildDelegationGraph": ["k"]})",
       "invalid length 1, expected struct variant DirectoryOp::BuildDelegationGraph with 2 "
       "elements at line 1 column 30"},
  };
  return rows;
}

class JsonEnumsExternallyTagged : public ::testing::TestWithParam<ReadCase> {};

TEST_P(JsonEnumsExternallyTagged, ExternallyTagged) { expect_read(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Rows, JsonEnumsExternallyTagged,
                         ::testing::ValuesIn(json_enums_externally_tagged_rows()),
                         morva::test::row_names(json_enums_externally_tagged_rows(), &ReadCase::name));

// Record<WireBallot> is specialized and its Codecs instantiated in record_instantiation_test.cpp,
// not here, so these rows also check that a record can be used from a unit that does not define
// its fields.
const std::vector<ReadCase>& json_records_record_declared_in_another_unit_rows() {
  using morva::json::testing::WireBallot;
  // The nested row sends array forms and gets objects back: the ballot [0,...,"AB"] gains its
  // member names, its time .5+00:00 becomes .500Z, and ["federation"] becomes
  // {"kind":"federation"}.
  static const std::vector<ReadCase> rows = {
      {"top level", outcome<WireBallot>, R"({"quorum_weight":256})",
       "invalid value: integer `256`, expected u8 at line 1 column 20"},
      {"nested", outcome<Goal>,
       R"({"ballots":[[0,"2026-01-02T03:04:05.5+00:00","AB"]],"goal_text":"g","scope":["federation"]})",
       R"(ok {"ballots":[{"quorum_weight":0,"signed_timestamp":"2026-01-02T03:04:05.500Z","canonical_bytes_hash":"AB"}],"goal_text":"g","scope":{"kind":"federation"}})"},
      {"nested short", outcome<Goal>, R"({"ballots":[[1]]})",
       "invalid length 1, expected struct WireBallot with 3 elements at line 1 column 15"},
  };
  return rows;
}

class JsonRecordsRecordDeclaredInAnotherUnit : public ::testing::TestWithParam<ReadCase> {};

TEST_P(JsonRecordsRecordDeclaredInAnotherUnit, RecordDeclaredInAnotherUnit) { expect_read(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Rows, JsonRecordsRecordDeclaredInAnotherUnit,
                         ::testing::ValuesIn(json_records_record_declared_in_another_unit_rows()),
                         morva::test::row_names(json_records_record_declared_in_another_unit_rows(),
                                                &ReadCase::name));

const std::vector<ReadCase>& json_enums_internally_tagged_rows() {
  // A unit variant ignores other members, so cohort_id beside "federation" is dropped rather than
  // refused. Tag values are matched exactly, which makes "Cohort" an unknown variant, and a tag of
  // another type fails as an identifier before any variant is chosen.
  static const std::vector<ReadCase> rows = {
      {"cohort needs its member", outcome<GoalScope>, R"({"kind":"cohort"})",
       "missing field `cohort_id` at line 1 column 17"},
      {"tag anywhere", outcome<GoalScope>, R"({"cohort_id":"c1","kind":"cohort"})",
       R"(ok {"kind":"cohort","cohort_id":"c1"})"},
      {"other members skipped", outcome<GoalScope>, R"({"kind":"federation","cohort_id":"c1"})",
       R"(ok {"kind":"federation"})"},
      {"missing tag", outcome<GoalScope>, R"({"cohort_id":"c1"})",
       "missing field `kind` at line 1 column 18"},
      {"duplicate tag", outcome<GoalScope>, R"({"kind":"cohort","kind":"cohort"})",
       "duplicate field `kind` at line 1 column 23"},
      {"unknown tag", outcome<GoalScope>, R"({"kind":"Cohort"})",
       "unknown variant `Cohort`, expected one of `single_declarer`, `cohort`, `federation` at "
       "line 1 column 16"},
      {"tag not a string", outcome<GoalScope>, R"({"kind":1})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {"not an object", outcome<GoalScope>, R"("cohort")",
       R"(invalid type: string "cohort", expected internally tagged enum GoalScope at line 1 column 8)"},
      {"array form", outcome<GoalScope>, R"(["cohort","c1"])", R"(ok {"kind":"cohort","cohort_id":"c1"})"},
      {"array form unit", outcome<GoalScope>, R"(["federation"])", R"(ok {"kind":"federation"})"},
      {"array form short", outcome<GoalScope>, R"(["cohort"])",
       "invalid length 0, expected struct variant GoalScope::cohort with 1 element at line 1 "
       "column 10"},
      {"inside a record", outcome<Goal>,
       R"({"goal_text":"g","scope":{"kind":"single_declarer"},"role":"member"})",
       R"(ok {"goal_text":"g","scope":{"kind":"single_declarer"},"role":"member"})"},
      {"bad member inside a record", outcome<Goal>,
       R"({"goal_text":"g","scope":{"kind":"cohort","cohort_id":7}})",
       "invalid type: integer `7`, expected a string at line 1 column 55"},
  };
  return rows;
}

class JsonEnumsInternallyTagged : public ::testing::TestWithParam<ReadCase> {};

TEST_P(JsonEnumsInternallyTagged, InternallyTagged) { expect_read(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Rows, JsonEnumsInternallyTagged,
                         ::testing::ValuesIn(json_enums_internally_tagged_rows()),
                         morva::test::row_names(json_enums_internally_tagged_rows(), &ReadCase::name));

}  // namespace

namespace {

// Reads in two steps, text to Value tree and tree to T. "unparsable" keeps a mistake in the test's
// JSON apart from a refusal by read_value. Success yields just "ok", so the value read is not
// compared here.
template <class T>
std::string tree_read(std::string_view text) {
  auto tree = morva::json::parse_text(text);
  if (!tree) return "unparsable";
  auto read = morva::json::read_value<T>(*tree);
  return read ? "ok" : read.error().text();
}

TEST(JsonValueTrees, FailuresAreWordedAsTreeReadsWithoutPositions) {
  EXPECT_EQ(tree_read<Role>(R"("member")"), "ok");
  EXPECT_EQ(tree_read<Role>(R"({"founder":null})"), "ok");
  // An object with no member and one with two fail with the same words here; the text reader says
  // "expected value" at the place where it stopped.
  EXPECT_EQ(tree_read<Role>("{}"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(tree_read<Role>(R"({"founder":null,"member":null})"),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(tree_read<Role>("5"), "invalid type: number, expected string or map");
  EXPECT_EQ(tree_read<Role>(R"("maybe")"), "unknown variant `maybe`, expected `founder` or `member`");
  // Number failures in a tree do not tell the value or the target: 256 for u8, 1.5 for an integer
  // and -1 for an unsigned type all give "invalid number", where the text reader spells each one
  // out.
  EXPECT_EQ(tree_read<std::vector<std::uint8_t>>("[1,256]"), "invalid number");
  EXPECT_EQ(tree_read<std::vector<std::int32_t>>("[1.5]"), "invalid number");
  EXPECT_EQ(tree_read<std::vector<std::uint64_t>>("[-1]"), "invalid number");
  // A null is called null here and "unit value" by the text reader, so the two sets of expected
  // texts cannot be exchanged.
  EXPECT_EQ(tree_read<std::vector<std::string>>("[null]"), "invalid type: null, expected a string");
  // The internally tagged reader prints an integer with its value, but the 2.5 below as a bare
  // "number". The external form above calls even 5 just "number".
  EXPECT_EQ(tree_read<GoalScope>("5"),
            "invalid type: integer `5`, expected internally tagged enum GoalScope");
  EXPECT_EQ(tree_read<GoalScope>("2.5"), "invalid type: number, expected internally tagged enum GoalScope");
  using Pair = std::pair<std::string, std::string>;
  // The length is that of the whole array, 4. Reading the same from text stops at the third
  // element with "trailing characters".
  EXPECT_EQ(tree_read<Pair>(R"(["a","b","c","d"])"), "invalid length 4, expected fewer elements in array");
}

}  // namespace
