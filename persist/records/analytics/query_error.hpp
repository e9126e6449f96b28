// QueryError: the one error type of analytics reads and of the listing arguments they check
// (limits, cursors, time windows), from the records that check them up to the engine's reads.
//
// Invariants: the text form is the variant's prefix, ": ", then the payload's own text.
// Not here: which read raises which variant; the mapping to Python exceptions.
#pragma once

#include "persist/records/read_scope_error.hpp"

#include <string>
#include <string_view>
#include <variant>

namespace morva::persist::records {

class QueryError {
 public:
  struct InvalidArgument {
    std::string message;
  };
  struct InvalidCursor {
    std::string message;
  };
  struct Backend {
    std::string message;
  };
  struct ScopeRefused {
    records::ReadScopeError cause;
  };
  using Payload = std::variant<InvalidArgument, InvalidCursor, Backend, ScopeRefused>;

  QueryError(Payload payload) : payload_(std::move(payload)) {}  // NOLINT: a variant is an error

  [[nodiscard]] static QueryError backend(std::string message) {
    return QueryError(Backend{std::move(message)});
  }
  [[nodiscard]] static QueryError invalid_argument(std::string message) {
    return QueryError(InvalidArgument{std::move(message)});
  }

  [[nodiscard]] const Payload& payload() const { return payload_; }
  template <class V>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<V>(payload_);
  }

  // "invalid argument: {}", "invalid cursor: {}", "backend: {}", "scope refused: {}".
  [[nodiscard]] std::string message() const;
  // "read_invalid_argument", "read_invalid_cursor", "read_backend", "read_scope_refused".
  [[nodiscard]] std::string_view kind_token() const;
  // The variant's own text, without the prefix message() puts before it (a scope refusal's cause's
  // message): what a refusal shown in another form carries.
  [[nodiscard]] std::string text() const;

 private:
  Payload payload_;
};

}  // namespace morva::persist::records
