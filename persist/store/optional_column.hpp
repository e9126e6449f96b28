// What a typed column read of T produces, for the SQLite and Postgres row readers alike: the
// value type, and whether a NULL reads as none (std::optional<T>) or is a conversion failure.
#pragma once

#include <optional>

namespace morva::persist::store {

template <class T>
struct OptionalColumn {
  using type = T;
  static constexpr bool optional = false;
};
template <class T>
struct OptionalColumn<std::optional<T>> {
  using type = T;
  static constexpr bool optional = true;
};

}  // namespace morva::persist::store
