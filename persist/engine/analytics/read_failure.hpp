// The ways an analytics read of the engine ends without its result: the caller's admission could
// not be resolved (a directory lookup failed; raised with the full text, as the backend failure
// when the directory could not be read, else as ValueError), or the read itself failed (a
// QueryError, raised by its kind token after it is logged).
#pragma once

#include "persist/store/store_error.hpp"

#include <expected>
#include <string>
#include <variant>

namespace morva::persist::engine::analytics {

struct AdmissionFailure {
  std::string message;  // "caller admission resolution failed: admission resolution failed: {}"
  // The directory could not be read (its Backend error): no refusal of the caller, so it is
  // raised as the backend failure it is.
  bool backend = false;
  friend bool operator==(const AdmissionFailure&, const AdmissionFailure&) = default;
};

using ReadFailure = std::variant<AdmissionFailure, store::QueryError>;

template <class T>
using ReadResult = std::expected<T, ReadFailure>;

[[nodiscard]] inline ReadFailure query_failure(store::QueryError error) {
  return ReadFailure(std::move(error));
}

}  // namespace morva::persist::engine::analytics
