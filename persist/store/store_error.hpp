// The error enumerations of the storage layer: StoreError (both backends), IngestError (the
// signed-trace ingest pipeline), QueryError (analytics reads) and DerivedError (derived records).
//
// Invariants: the text form is the variant's prefix, ": ", then the payload's own text, nothing
// more (no kind token, no SQLSTATE). Kind tokens are fixed lower-case identifiers that never hold
// payload text, except IngestError::PipelineInvariant, whose token is its static kind text.
// Errors of other components carried here (trace-row, fountain-admission, aggregation-meta,
// trace-verify, scrubber) are held as their text form and kind token, taken when they are wrapped.
// Not here: which operation raises which variant; the mapping to Python exceptions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "persist/records/read_scope_error.hpp"

namespace morva::persist::records {
class TraceRowError;
}

namespace morva::persist::store {

// Another component's error, kept as what the store's errors show of it.
struct WrappedError {
  std::string text;                        // its text form
  std::string kind_token;                  // its stable kind token
  std::optional<std::string> detail = {};  // the short detail the ingest reports, when it has one
};

// The wrapped form of any error with message() and kind_token().
template <class E>
[[nodiscard]] WrappedError wrap_error(const E& error) {
  return WrappedError{error.message(), std::string(error.kind_token()), std::nullopt};
}
// A trace-row refusal keeps its detail too (the ingest reports it beside the token).
[[nodiscard]] WrappedError wrap_error(const records::TraceRowError& error);

class StoreError {
 public:
  struct Schema { WrappedError row_error; };                      // a TraceRowError
  struct NotImplemented { std::string_view what; };               // static text
  struct Backend { std::string message; };
  struct FountainAdmissionRejected { WrappedError admission; };  // a FountainAdmissionError
  struct FountainIntegrity { std::string message; };
  struct AggregationMetaRejected { WrappedError meta; };         // an AggregationMetaError
  struct Migration {
    std::optional<std::string> sqlstate;  // the server's code when Postgres reported the failure
    std::string message;
  };
  using Payload = std::variant<Schema, NotImplemented, Backend, FountainAdmissionRejected,
                               FountainIntegrity, AggregationMetaRejected, Migration>;

  StoreError(Payload payload) : payload_(std::move(payload)) {}  // NOLINT: a variant is an error

  [[nodiscard]] static StoreError backend(std::string message) { return StoreError(Backend{std::move(message)}); }
  // Migration from a context and a cause: with a server SQLSTATE the message is
  // "{context}: [{code}] {cause}" and the code is kept; without one "{context}: {cause}".
  [[nodiscard]] static StoreError migration(std::string_view context, std::string_view cause,
                                            std::string_view sqlstate = {});

  [[nodiscard]] const Payload& payload() const { return payload_; }
  template <class V>
  [[nodiscard]] bool is() const { return std::holds_alternative<V>(payload_); }
  template <class V>
  [[nodiscard]] const V* get_if() const { return std::get_if<V>(&payload_); }

  // "backend: {}", "migration: {}", ...
  [[nodiscard]] std::string message() const;
  // "store_backend", "store_migration", ...; the wrapped error's token for Schema,
  // FountainAdmissionRejected and AggregationMetaRejected.
  [[nodiscard]] std::string_view kind_token() const;

 private:
  Payload payload_;
};

class IngestError {
 public:
  struct Schema { WrappedError row_error; };    // a TraceRowError
  struct Verify { WrappedError verify_error; };  // a TraceVerifyError
  struct Scrub {
    enum class Kind { Internal, External };  // the scrubber's own failure / the scrubber raised
    Kind kind;
    std::string text;  // the ScrubError's text form ("internal: {}", "scrubber raised: {}")
  };
  struct Store { StoreError error; };
  struct Sign { std::string message; };
  struct Scope { records::ReadScopeError cause; };
  struct PipelineInvariant {
    std::string_view kind;  // static text, also the kind token
    std::string detail;
  };
  using Payload = std::variant<Schema, Verify, Scrub, Store, Sign, Scope, PipelineInvariant>;

  IngestError(Payload payload) : payload_(std::move(payload)) {}  // NOLINT: a variant is an error
  IngestError(StoreError error) : payload_(Store{std::move(error)}) {}  // NOLINT: the store step

  [[nodiscard]] const Payload& payload() const { return payload_; }
  template <class V>
  [[nodiscard]] bool is() const { return std::holds_alternative<V>(payload_); }

  [[nodiscard]] std::string message() const;
  // The host's class of the failure: a fixed token, or the carried one for Schema, Verify and
  // PipelineInvariant; a Store error takes its StoreError's token.
  [[nodiscard]] std::string_view kind_token() const;
  // The one or two values that explain a Schema failure, the ReadScopeError's reason token of a
  // Scope refusal, the message of a PipelineInvariant; nothing for the rest (a Store error never
  // has one, even around a schema error).
  [[nodiscard]] std::optional<std::string> detail() const;

 private:
  Payload payload_;
};

class QueryError {
 public:
  struct InvalidArgument { std::string message; };
  struct InvalidCursor { std::string message; };
  struct Backend { std::string message; };
  struct ScopeRefused { records::ReadScopeError cause; };
  using Payload = std::variant<InvalidArgument, InvalidCursor, Backend, ScopeRefused>;

  QueryError(Payload payload) : payload_(std::move(payload)) {}  // NOLINT: a variant is an error

  [[nodiscard]] static QueryError backend(std::string message) { return QueryError(Backend{std::move(message)}); }
  [[nodiscard]] static QueryError invalid_argument(std::string message) {
    return QueryError(InvalidArgument{std::move(message)});
  }

  [[nodiscard]] const Payload& payload() const { return payload_; }
  template <class V>
  [[nodiscard]] bool is() const { return std::holds_alternative<V>(payload_); }

  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::string_view kind_token() const;

 private:
  Payload payload_;
};

class DerivedError {
 public:
  struct InvalidArgument { std::string message; };
  struct Conflict { std::string message; };
  struct CalibrationVersionNotFound { std::int32_t version; };
  struct Backend { std::string message; };
  struct NotImplemented { std::string_view what; };
  using Payload = std::variant<InvalidArgument, Conflict, CalibrationVersionNotFound, Backend, NotImplemented>;

  DerivedError(Payload payload) : payload_(std::move(payload)) {}  // NOLINT: a variant is an error
  // A store failure met by a derived-record operation: Backend with the StoreError's text form.
  [[nodiscard]] static DerivedError from_store(const StoreError& error) { return DerivedError(Backend{error.message()}); }

  [[nodiscard]] const Payload& payload() const { return payload_; }
  template <class V>
  [[nodiscard]] bool is() const { return std::holds_alternative<V>(payload_); }

  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::string_view kind_token() const;

 private:
  Payload payload_;
};

}  // namespace morva::persist::store
