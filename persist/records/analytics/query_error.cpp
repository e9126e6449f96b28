// QueryError's text forms and tokens.
#include "persist/records/analytics/query_error.hpp"

#include "base/overloaded.hpp"

namespace morva::persist::records {

// Gives each error three views by visiting the same variant: a prefixed message, a fixed token and
// the bare text. An InvalidCursor holding "x" yields "invalid cursor: x", "read_invalid_cursor"
// and "x". No visitor has a catch-all, so a new alternative in Payload does not compile until all
// three handle it.
std::string QueryError::message() const {
  return std::visit(Overloaded{
                        [](const InvalidArgument& e) { return "invalid argument: " + e.message; },
                        [](const InvalidCursor& e) { return "invalid cursor: " + e.message; },
                        [](const Backend& e) { return "backend: " + e.message; },
                        [](const ScopeRefused& e) { return "scope refused: " + e.cause.message(); },
                    },
                    payload_);
}

// The views point at string literals, so a token stays valid after the error is gone.
std::string_view QueryError::kind_token() const {
  return std::visit(Overloaded{
                        [](const InvalidArgument&) { return std::string_view("read_invalid_argument"); },
                        [](const InvalidCursor&) { return std::string_view("read_invalid_cursor"); },
                        [](const Backend&) { return std::string_view("read_backend"); },
                        [](const ScopeRefused&) { return std::string_view("read_scope_refused"); },
                    },
                    payload_);
}

// Returns a copy, and a refused scope has no string of its own, so its cause supplies the text.
std::string QueryError::text() const {
  return std::visit(Overloaded{
                        [](const InvalidArgument& e) { return e.message; },
                        [](const InvalidCursor& e) { return e.message; },
                        [](const Backend& e) { return e.message; },
                        [](const ScopeRefused& e) { return e.cause.message(); },
                    },
                    payload_);
}

}  // namespace morva::persist::records
