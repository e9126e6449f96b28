// The keyword-argument path of the outbound listing filter: status spellings and time texts.
#include "persist/records/analytics/outbound_filter.hpp"

#include "base/test_rows.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using morva::Timestamp;
using morva::persist::records::OutboundFilterArguments;

// Runs the argument parser and flattens its result into one line, either the error message or "ok"
// followed by the members that are present, so each table row needs just one expected string. The
// parser and text_form are found through the namespace of their argument types, as neither is
// imported by name. The parameterized test copies each row's arguments, because the table is const
// and outcome() moves from its parameter.
std::string outcome(OutboundFilterArguments args) {
  const auto r = outbound_filter_from_arguments(std::move(args));
  if (!r) return r.error().message();
  std::string out = "ok";
  if (r->status) out += " status=" + std::string(text_form(*r->status));
  if (r->enqueued_after) out += " after=" + std::to_string(r->enqueued_after->unix_seconds());
  if (r->destination_key_id) out += " dest=" + *r->destination_key_id;
  if (r->sender_key_id) out += " sender=" + *r->sender_key_id;
  if (r->message_type) out += " type=" + *r->message_type;
  return out;
}

struct OutboundFilterKeywordArgumentsCase {
  const char* name;
  OutboundFilterArguments args;
  std::string expected;
};

// Arguments are listed as status, destination, sender, type, time. The status goes in with its
// column spelling and is printed with its JSON name, so "awaiting_ack" gives AwaitingAck. 02:00 at
// +02:00 is midnight UTC, hence 1714521600. A date without a time is refused, and "Pending" with
// time "x" reports only the status.
const std::vector<OutboundFilterKeywordArgumentsCase>& outbound_filter_keyword_arguments_cases() {
  static const std::vector<OutboundFilterKeywordArgumentsCase> cases = {
      {"none", {}, "ok"},
      {"lower-case status", {"awaiting_ack", {}, {}, {}, {}}, "ok status=AwaitingAck"},
      {"json spelling refused",
       {"AwaitingAck", {}, {}, {}, {}},
       "invalid argument: unknown status: AwaitingAck"},
      {"every member",
       {"abandoned", "d", "s", "m", "2024-05-01T02:00:00+02:00"},
       "ok status=Abandoned after=1714521600 dest=d sender=s type=m"},
      {"bad time",
       {"pending", {}, {}, {}, "2024-05-01"},
       "invalid argument: enqueued_after_rfc3339 parse: premature end of input"},
      {"status checked first", {"Pending", {}, {}, {}, "x"}, "invalid argument: unknown status: Pending"},
  };
  return cases;
}

class OutboundFilterKeywordArguments : public ::testing::TestWithParam<OutboundFilterKeywordArgumentsCase> {};

TEST_P(OutboundFilterKeywordArguments, KeywordArguments) {
  const OutboundFilterKeywordArgumentsCase& c = GetParam();
  EXPECT_EQ(outcome(c.args), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, OutboundFilterKeywordArguments,
                         ::testing::ValuesIn(outbound_filter_keyword_arguments_cases()),
                         morva::test::row_names(outbound_filter_keyword_arguments_cases(),
                                                &OutboundFilterKeywordArgumentsCase::name));

}  // namespace
