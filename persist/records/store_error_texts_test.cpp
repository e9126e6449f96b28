// The message texts of TraceVerifyError and OutboundQueueError, and the OutboundQueueError tokens.
#include "persist/records/store_error_texts.hpp"

#include <gtest/gtest.h>

namespace morva::persist::records {
namespace {

TEST(StoreErrorTexts, TraceVerifyError) {
  using E = TraceVerifyError;
  const struct {
    TraceVerifyError error;
    std::string text;
  } cases[] = {
      {E::SignatureMismatch{}, "signature mismatch"},
      {E::CanonicalizationViolated{"byte 12"}, "canonicalization byte-equivalence violated: byte 12"},
      {E::UnknownSigningKeyId{"k1"}, "unknown signing key id: k1"},
      {E::InvalidSignatureEncoding{"bad \"b64\""}, "invalid signature encoding: bad \"b64\""},
      {E::Internal{"expected value at line 1 column 1"}, "internal: expected value at line 1 column 1"},
      {E::UnsupportedSchemaVersion{"9.9"}, "unsupported schema version for verify dispatch: 9.9"},
      {E::HybridRequired{},
       "hybrid required: classical-only trace rejected at admission (trace-tier hard cut)"},
      {E::HybridVerifyFailed{""}, "hybrid verify failed: "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

TEST(StoreErrorTexts, OutboundQueueError) {
  using K = OutboundQueueError::Kind;
  const struct {
    OutboundQueueError error;
    std::string text;
    std::string_view token;
  } cases[] = {
      {{K::InvalidArgument, "ttl_seconds must be > 0"},
       "invalid argument: ttl_seconds must be > 0",
       "outbound_invalid_argument"},
      {{K::QueueIdNotFound, ""}, "queue_id not found: ", "outbound_not_found"},
      {{K::InvalidStateTransition, "Delivered -> Sending"},
       "invalid state transition: Delivered -> Sending",
       "outbound_invalid_transition"},
      {{K::Backend, "disk I/O error"}, "backend: disk I/O error", "outbound_backend"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.kind_token(), c.token);
  }
}

}  // namespace
}  // namespace morva::persist::records
