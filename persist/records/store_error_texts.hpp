// Two error enumerations of the store with their message texts: `TraceVerifyError` (a signed
// trace refused while it is verified at ingest) and `OutboundQueueError` (a failed operation on
// the durable outbound queue, with the kind token the Python layer maps).
//
// Invariants: the message is the variant's literal with its field inserted unchanged.
// Not here: StoreError, IngestError and QueryError (persist/store/store_error.hpp), ReadScopeError
// (read_scope_error.hpp), the diagnostic form of the federation error (federation_error.hpp).
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace morva::persist::records {

class TraceVerifyError {
 public:
  struct SignatureMismatch {};
  struct CanonicalizationViolated {
    std::string detail;
  };
  struct UnknownSigningKeyId {
    std::string key_id;
  };
  struct InvalidSignatureEncoding {
    std::string detail;
  };
  struct Internal {  // the JSON library's text, with its position
    std::string json_error;
  };
  struct UnsupportedSchemaVersion {
    std::string version;
  };
  struct HybridRequired {};
  struct HybridVerifyFailed {
    std::string detail;
  };
  using Payload =
      std::variant<SignatureMismatch, CanonicalizationViolated, UnknownSigningKeyId, InvalidSignatureEncoding,
                   Internal, UnsupportedSchemaVersion, HybridRequired, HybridVerifyFailed>;

  // From a variant's value: TraceVerifyError(TraceVerifyError::SignatureMismatch{}).
  template <class V>
    requires std::is_constructible_v<Payload, V&&>
  TraceVerifyError(V&& payload) : payload_(std::forward<V>(payload)) {}  // NOLINT: a variant is an error

  [[nodiscard]] const Payload& payload() const { return payload_; }
  template <class V>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<V>(payload_);
  }

  // "signature mismatch", "unknown signing key id: k1", ...
  [[nodiscard]] std::string message() const;
  // "verify_signature_mismatch", ...: one fixed token per variant, no payload text.
  [[nodiscard]] std::string_view kind_token() const;

 private:
  Payload payload_;
};

class OutboundQueueError {
 public:
  enum class Kind { InvalidArgument, QueueIdNotFound, InvalidStateTransition, Backend };

  OutboundQueueError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  [[nodiscard]] Kind kind() const { return kind_; }
  // The variant's field: the refusal, the queue id looked up, or the database failure.
  [[nodiscard]] const std::string& text() const { return text_; }
  // "invalid argument: {}", "queue_id not found: {}", "invalid state transition: {}", "backend: {}".
  [[nodiscard]] std::string message() const;
  // "outbound_invalid_argument", "outbound_not_found", "outbound_invalid_transition",
  // "outbound_backend".
  [[nodiscard]] std::string_view kind_token() const;

  friend bool operator==(const OutboundQueueError&, const OutboundQueueError&) = default;

 private:
  Kind kind_;
  std::string text_;
};

// Whether `text` holds `mark` (lower-case ASCII), the text's letters read without case: how the
// database libraries' and servers' texts are known.
[[nodiscard]] bool contains_text(std::string_view text, std::string_view mark);

// Whether a store failure's text says the server refuses this engine's login (a wrong password,
// an unknown role or database, no pg_hba.conf entry): no retry passes until the DSN or the server
// is mended. libpq puts these after its "connection to server ..." prefix.
[[nodiscard]] bool is_login_refused(std::string_view text);

}  // namespace morva::persist::records
