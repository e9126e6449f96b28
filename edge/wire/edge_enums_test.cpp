/*
 * Pins the JSON and name forms of the wire enumerations. Plain enumerations go through one generic
 * table check that walks the values from zero, while the tagged ones and `AnnouncementKind` have
 * their own cases because their JSON is not a bare string. Reading is tested through
 * `json::read_text`, name lookup through `from_name`, and writing by comparing exact compact text,
 * so a changed member order or spelling fails here.
 */
#include "edge/wire/edge_enums.hpp"

#include "base/test_rows.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace morva::edge::wire {
namespace {

// Success gives "ok" instead of a message, so a test that searches the error text fails visibly
// when the input was accepted.
template <class T>
std::string read_error(std::string_view text) {
  auto r = json::read_text<T>(text);
  return r ? std::string("ok") : r.error().message;
}

// Every value from the first to `last` has its own wire name, which from_name and the JSON
// reader take back to that value; the value after `last` has no name.
template <class E>
void expect_table_round_trips(E last) {
  // The set holds views, not copies, so the names have to outlive each `wire_name` call.
  std::set<std::string_view> names;
  // `last` must be the final enumerator. For `MissReason::DiskPressure`, which is 4, `end` is 5:
  // the loop covers 0 to 4, and 5 must give an empty name. An enumerator added after `last` with a
  // name therefore fails the closing check until the caller passes the new one.
  const auto end = static_cast<std::size_t>(last) + 1;
  for (std::size_t i = 0; i < end; ++i) {
    const auto value = static_cast<E>(i);
    const std::string_view name = wire_name(value);
    // `insert` reports false for a name already in the set, which catches two values sharing one
    // spelling.
    EXPECT_TRUE(names.insert(name).second) << name;
    // An `expected` equals a plain value only when it holds one, so a lookup error fails here as
    // well as a wrong value.
    EXPECT_EQ(from_name<E>(name), value) << name;
    EXPECT_EQ(json::read_text<E>("\"" + std::string(name) + "\""), value) << name;
  }
  EXPECT_EQ(wire_name(static_cast<E>(end)), "");
}

TEST(EdgeEnums, EveryUnitNameRoundTrips) {
  expect_table_round_trips(MissReason::DiskPressure);
  expect_table_round_trips(AnnouncementPriority::AccordCarrier);
  expect_table_round_trips(AuthorityClass::HumanityAccord);
  expect_table_round_trips(TransportMedium::Other);
  // This enumeration reads from an object tagged by "kind", so the shared helper, which builds a
  // quoted string, does not fit and the loop is written out.
  std::set<std::string_view> sub_reasons;
  for (std::size_t i = 0; i <= static_cast<std::size_t>(DelegationRefusalSubReason::SubstrateUnavailable);
       ++i) {
    const auto value = static_cast<DelegationRefusalSubReason>(i);
    const std::string name(wire_name(value));
    EXPECT_TRUE(sub_reasons.insert(wire_name(value)).second) << name;
    // The raw string pieces join around the name, giving for instance {"kind":"missing_scope"}.
    EXPECT_EQ(json::read_text<DelegationRefusalSubReason>(R"({"kind":")" + name + R"("})"), value) << name;
  }
  // Distinct names need no set here: if two values shared a name, the same text would have to read
  // back as both, and one comparison would fail.
  for (std::size_t i = 0; i <= static_cast<std::size_t>(WithdrawalReason::Timeout); ++i) {
    const auto value = static_cast<WithdrawalReason>(i);
    EXPECT_EQ(json::read_text<WithdrawalReason>("\"" + std::string(wire_name(value)) + "\""), value);
  }
}

TEST(EdgeEnums, UnitReadingForms) {
  EXPECT_EQ(json::read_text<MissReason>(R"("not_held")"), MissReason::NotHeld);
  EXPECT_EQ(json::read_text<MissReason>(R"({"not_held":null})"), MissReason::NotHeld);
  // Each input breaks one rule: a member value other than null, a second member, wrong letter
  // case, a number, an array, a bare null, and no text at all.
  for (const char* bad :
       {R"({"not_held":0})", R"({"not_held":null,"revoked":null})", R"("Not_Held")", "3", "[]", "null", ""}) {
    EXPECT_FALSE(json::read_text<MissReason>(bad)) << bad;
  }
  EXPECT_EQ(json::read_text<AnnouncementPriority>(R"("accord_carrier")"),
            AnnouncementPriority::AccordCarrier);
  EXPECT_EQ(json::read_text<TransportMedium>(R"("tcp_tls")"), TransportMedium::TcpTls);
  EXPECT_EQ(json::read_text<TransportMedium>(R"("mesh")"), TransportMedium::Mesh);
}

// One row of the parameterized test: `name` labels the row and `text` is the JSON that must be
// refused.
struct UnreadKind {
  const char* name;
  const char* text;
};

// The instantiation below calls this twice, for the parameters and for their labels, so both come
// from the same rows in the same order.
const std::vector<UnreadKind>& unread_kinds() {
  static const std::vector<UnreadKind> cases = {
      {"custom as a bare name", R"("custom")"},
      {"custom with null", R"({"custom":null})"},
      {"custom with a number", R"({"custom":1})"},
  };
  return cases;
}

// Value-parameterized tests need a fixture of their own, and the separate suite lets the test name
// be used again under `EdgeEnums`.
class EdgeEnumsCustomKind : public ::testing::TestWithParam<UnreadKind> {};

// The bare name is refused here although `from_name` accepts "custom": JSON must carry the text,
// while a name lookup has nowhere to take it from.
TEST_P(EdgeEnumsCustomKind, AnnouncementKindCustomNeedsItsText) {
  EXPECT_FALSE(json::read_text<AnnouncementKind>(GetParam().text));
}

INSTANTIATE_TEST_SUITE_P(Rows, EdgeEnumsCustomKind, ::testing::ValuesIn(unread_kinds()),
                         morva::test::row_names(unread_kinds(), &UnreadKind::name));

TEST(EdgeEnums, AnnouncementKindCustomNeedsItsText) {
  EXPECT_EQ(json::read_text<AnnouncementKind>(R"({"custom":"drill"})"),
            AnnouncementKind{announcement_kind::Custom{"drill"}});
  // An empty string is still a text, so it is accepted; only a missing or non-string value is
  // refused.
  EXPECT_EQ(json::read_text<AnnouncementKind>(R"({"custom":""})"),
            AnnouncementKind{announcement_kind::Custom{}});
  EXPECT_EQ(json::read_text<AnnouncementKind>(R"("accord_carrier")"),
            AnnouncementKind{announcement_kind::AccordCarrier{}});
  // The two searches check the start and the end of the listed names, which is enough to show
  // declaration order without fixing the whole message.
  const std::string unknown = read_error<AnnouncementKind>(R"("other")");
  EXPECT_NE(unknown.find("`deprecation`, `policy_update`"), std::string::npos) << unknown;
  EXPECT_NE(unknown.find("`accord_carrier`, `custom`"), std::string::npos) << unknown;
  EXPECT_EQ(json::write_compact(AnnouncementKind{announcement_kind::Custom{"x"}}), R"({"custom":"x"})");
}

TEST(EdgeEnums, FromNameAndWireNames) {
  EXPECT_EQ(from_name<AnnouncementKind>("custom"), AnnouncementKind{announcement_kind::Custom{}});
  // "root" is a prefix of `root_wa` and must still be unknown, since names match whole.
  auto unknown = from_name<AuthorityClass>("root");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(
      unknown.error().text(),
      "unknown variant `root`, expected one of `bootstrap_seed`, `root_wa`, `wa_quorum`, `humanity_accord`");
  EXPECT_EQ(wire_name(TransportMedium::HttpOverTls), "http_over_tls");
  EXPECT_EQ(medium_of_transport("quillmesh"), TransportMedium::Mesh);
  EXPECT_EQ(medium_of_transport("http"), TransportMedium::HttpOverTls);
  // Identifiers also match whole: "https" begins with "http" but falls through to `Other`.
  EXPECT_EQ(medium_of_transport("https"), TransportMedium::Other);
}

TEST(EdgeEnums, RefusalReasonForms) {
  const RefusalReason few = refusal_reason::InsufficientAccordSignatures{1, 3};
  // Direct writing puts the tag first, then the fields in declaration order. Going through
  // `to_value` sorts the members instead, so "found" moves ahead of "kind" in the next check.
  EXPECT_EQ(json::write_compact(few), R"({"kind":"insufficient_accord_signatures","found":1,"required":3})");
  EXPECT_EQ(json::write_compact(json::to_value(few)),
            R"({"found":1,"kind":"insufficient_accord_signatures","required":3})");
  const RefusalReason delegation =
      refusal_reason::DelegationNotAuthorized{"s", DelegationRefusalSubReason::MissingScope};
  // The sub-reason stays a tagged object when nested, rather than collapsing to a string.
  EXPECT_EQ(
      json::write_compact(delegation),
      R"({"kind":"delegation_not_authorized","required_scope":"s","sub_reason":{"kind":"missing_scope"}})");
  EXPECT_EQ(json::write_compact(RefusalReason{refusal_reason::NoAccordHoldersConfigured{}}),
            R"({"kind":"no_accord_holders_configured"})");
  EXPECT_EQ(json::write_compact(DelegationRefusalSubReason::NoTrustRoots), R"({"kind":"no_trust_roots"})");
  EXPECT_EQ(wire_name(delegation), "delegation_not_authorized");
  // `WithdrawalReason` is written as a bare string, in contrast to the tagged object two checks
  // above.
  EXPECT_EQ(json::write_compact(WithdrawalReason::IntegrityFailure), R"("integrity_failure")");
}

}  // namespace
}  // namespace morva::edge::wire
