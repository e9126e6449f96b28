// Sequential reads of one result row into a record: each read is skipped once an earlier one
// failed, so the first failing column (or the first rule a decoder breaks) decides the error.
//
// Invariants: values are taken exactly as the typed column read gives them (see pg_row.hpp);
// `Wrap` turns the read's "decode column {}: {}" text into the caller's backend error.
// Not here: the rules of any particular row.
#pragma once

#include "persist/store/postgres/pg_row.hpp"

#include <optional>
#include <string>
#include <utility>

namespace morva::persist::store {

template <class Error>
class PgRowReader {
 public:
  using Wrap = Error (*)(std::string);
  PgRowReader(PgRow row, Wrap wrap) : row_(row), wrap_(wrap) {}

  // Reads `column` as T into `out`; does nothing after a failure.
  template <class T>
  bool read(PgColumn column, T& out) {
    if (error_) return false;
    auto v = pg_read<T>(row_, column);
    if (!v) {
      error_ = wrap_(std::move(v.error().message));
      return false;
    }
    out = std::move(*v);
    return true;
  }
  // Records a rule failure unless an earlier one is already held.
  void fail(std::string message) {
    if (!error_) error_ = wrap_(std::move(message));
  }
  [[nodiscard]] bool failed() const { return error_.has_value(); }
  [[nodiscard]] Error take_error() { return std::move(*error_); }

 private:
  PgRow row_;
  Wrap wrap_;
  std::optional<Error> error_;
};

}  // namespace morva::persist::store
