// Message texts of TraceVerifyError and OutboundQueueError.
#include "persist/records/store_error_texts.hpp"

#include "base/overloaded.hpp"

#include <array>

namespace morva::persist::records {

// One lambda per alternative: a new variant without its own text does not compile. The lambdas
// must all return the same type, so plain literals carry the `s` suffix to become `std::string`
// like the concatenated ones.
std::string TraceVerifyError::message() const {
  using namespace std::string_literals;
  return std::visit(
      Overloaded{
          [](const SignatureMismatch&) { return "signature mismatch"s; },
          [](const CanonicalizationViolated& e) {
            return "canonicalization byte-equivalence violated: " + e.detail;
          },
          [](const UnknownSigningKeyId& e) { return "unknown signing key id: " + e.key_id; },
          [](const InvalidSignatureEncoding& e) { return "invalid signature encoding: " + e.detail; },
          [](const Internal& e) { return "internal: " + e.json_error; },
          [](const UnsupportedSchemaVersion& e) {
            return "unsupported schema version for verify dispatch: " + e.version;
          },
          [](const HybridRequired&) {
            return "hybrid required: classical-only trace rejected at admission (trace-tier hard cut)"s;
          },
          [](const HybridVerifyFailed& e) { return "hybrid verify failed: " + e.detail; },
      },
      payload_);
}

std::string_view TraceVerifyError::kind_token() const {
  // Indexed by the position of the active alternative, so the tokens must follow the order of
  // `Payload`. The assertion below checks the count only; swapping two alternatives would compile
  // and exchange their tokens.
  static constexpr std::array<std::string_view, 8> kTokens = {
      "verify_signature_mismatch", "verify_canonicalization_internal",
      "verify_unknown_key",        "verify_invalid_signature",
      "verify_internal",           "verify_unsupported_schema_version",
      "verify_hybrid_required",    "verify_hybrid_failed"};
  static_assert(kTokens.size() == std::variant_size_v<Payload>);
  return kTokens[payload_.index()];
}

std::string OutboundQueueError::message() const {
  // The value of `Kind` is the index, here and in `kind_token`, so a new kind needs an entry at
  // its own place in both tables. QueueIdNotFound is 1, so the text "q7" gives "queue_id not
  // found: q7".
  static constexpr std::array<std::string_view, 4> kPrefixes = {
      "invalid argument: ", "queue_id not found: ", "invalid state transition: ", "backend: "};
  return std::string(kPrefixes[static_cast<std::size_t>(kind_)]) + text_;
}

std::string_view OutboundQueueError::kind_token() const {
  static constexpr std::array<std::string_view, 4> kTokens = {
      "outbound_invalid_argument", "outbound_not_found", "outbound_invalid_transition", "outbound_backend"};
  return kTokens[static_cast<std::size_t>(kind_)];
}

// Tries each start position in turn. Only the text is lowered, so a mark with a capital letter
// would never match; bytes outside A to Z are compared as they are, whatever the locale. An empty
// mark is found in every text.
bool contains_text(std::string_view text, std::string_view mark) {
  if (mark.size() > text.size()) return false;
  for (std::size_t at = 0; at + mark.size() <= text.size(); ++at) {
    bool same = true;
    for (std::size_t i = 0; same && i < mark.size(); ++i) {
      char c = text[at + i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == mark[i];
    }
    if (same) return true;
  }
  return false;
}

bool is_login_refused(std::string_view text) {
  // Marks must be lower case for `contains_text`. The two blanks after "fatal:" count, as does the
  // opening quote.
  static constexpr std::string_view MARKS[] = {
      "password authentication failed", "no password supplied", "authentication failed",
      "no pg_hba.conf entry",           "fatal:  role \"",      "fatal:  database \""};
  for (std::string_view mark : MARKS)
    if (contains_text(text, mark)) return true;
  return false;
}

}  // namespace morva::persist::records
