// The message texts and tokens of TraceVerifyError and OutboundQueueError.
#include "persist/records/store_error_texts.hpp"

#include "base/test_rows.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace morva::persist::records {
namespace {

// Checks the exact message text and token that trace verification errors and outbound queue errors
// produce. Each error type has a table of rows, an error beside its expected text and token, and a
// parameterized suite that runs one test per row. Instantiating a suite calls its table function
// twice, for the values and for the row names, and both calls return the same static vector. A
// changed prefix or token therefore fails just the rows that carry it.
struct TraceVerifyErrorCase {
  TraceVerifyError error;
  std::string text;
  std::string token;
};

const std::vector<TraceVerifyErrorCase>& trace_verify_error_cases() {
  using E = TraceVerifyError;
  // SignatureMismatch and HybridRequired carry no detail and have a fixed text; the other errors
  // put their detail after a colon and a space. Quotes inside a detail come out unescaped, and an
  // empty detail still leaves the separator, so HybridVerifyFailed{""} reads "hybrid verify
  // failed: ".
  static const std::vector<TraceVerifyErrorCase> cases = {
      {E::SignatureMismatch{}, "signature mismatch", "verify_signature_mismatch"},
      {E::CanonicalizationViolated{"byte 12"}, "canonicalization byte-equivalence violated: byte 12",
       "verify_canonicalization_internal"},
      {E::UnknownSigningKeyId{"k1"}, "unknown signing key id: k1", "verify_unknown_key"},
      {E::InvalidSignatureEncoding{"bad \"b64\""}, "invalid signature encoding: bad \"b64\"",
       "verify_invalid_signature"},
      {E::Internal{"expected value at line 1 column 1"}, "internal: expected value at line 1 column 1",
       "verify_internal"},
      {E::UnsupportedSchemaVersion{"9.9"}, "unsupported schema version for verify dispatch: 9.9",
       "verify_unsupported_schema_version"},
      {E::HybridRequired{},
       "hybrid required: classical-only trace rejected at admission (trace-tier hard cut)",
       "verify_hybrid_required"},
      {E::HybridVerifyFailed{""}, "hybrid verify failed: ", "verify_hybrid_failed"},
  };
  return cases;
}

class StoreErrorTextsTraceVerifyError : public ::testing::TestWithParam<TraceVerifyErrorCase> {};

TEST_P(StoreErrorTextsTraceVerifyError, TraceVerifyError) {
  const TraceVerifyErrorCase& c = GetParam();
  EXPECT_EQ(c.error.message(), c.text);
  // The detail stays out of the token: for UnknownSigningKeyId{"k1"} the text ends in k1, the
  // token is plain "verify_unknown_key".
  EXPECT_EQ(c.error.kind_token(), c.token);
}

INSTANTIATE_TEST_SUITE_P(Rows, StoreErrorTextsTraceVerifyError,
                         ::testing::ValuesIn(trace_verify_error_cases()),
                         morva::test::row_names(trace_verify_error_cases(), &TraceVerifyErrorCase::token));

struct OutboundQueueErrorCase {
  OutboundQueueError error;
  std::string text;
  // A view is enough because the rows fill it from string literals, which outlive the table; a
  // view of a temporary string would dangle.
  std::string_view token;
};

const std::vector<OutboundQueueErrorCase>& outbound_queue_error_cases() {
  using K = OutboundQueueError::Kind;
  // The kind decides both prefix and token, and the detail follows the prefix as given: Backend
  // with "disk I/O error" becomes "backend: disk I/O error".
  static const std::vector<OutboundQueueErrorCase> cases = {
      {{K::InvalidArgument, "ttl_seconds must be > 0"},
       "invalid argument: ttl_seconds must be > 0",
       "outbound_invalid_argument"},
      {{K::QueueIdNotFound, ""}, "queue_id not found: ", "outbound_not_found"},
      {{K::InvalidStateTransition, "Delivered -> Sending"},
       "invalid state transition: Delivered -> Sending",
       "outbound_invalid_transition"},
      {{K::Backend, "disk I/O error"}, "backend: disk I/O error", "outbound_backend"},
  };
  return cases;
}

class StoreErrorTextsOutboundQueueError : public ::testing::TestWithParam<OutboundQueueErrorCase> {};

TEST_P(StoreErrorTextsOutboundQueueError, OutboundQueueError) {
  const OutboundQueueErrorCase& c = GetParam();
  EXPECT_EQ(c.error.message(), c.text);
  EXPECT_EQ(c.error.kind_token(), c.token);
}

INSTANTIATE_TEST_SUITE_P(Rows, StoreErrorTextsOutboundQueueError,
                         ::testing::ValuesIn(outbound_queue_error_cases()),
                         morva::test::row_names(outbound_queue_error_cases(),
                                                &OutboundQueueErrorCase::token));

}  // namespace
}  // namespace morva::persist::records
