// ReplicationError's factories and texts, written out from replication_error_kinds.def, where
// each text is spelled once.
#include "edge/replication/replication_error.hpp"

#include <fmt/format.h>

namespace morva::edge::replication {

#define MORVA_REPLICATION_ERROR_FIELDS_none
// The suffix matches a row's payload column and is pasted on by ## in the factory macro below; the
// strings come in by value so that the fill step can move them.
#define MORVA_REPLICATION_ERROR_FIELDS_text std::string text
#define MORVA_REPLICATION_ERROR_FIELDS_pair std::string first, std::string second
#define MORVA_REPLICATION_ERROR_FILL_none
#define MORVA_REPLICATION_ERROR_FILL_text e.first_ = std::move(text);
#define MORVA_REPLICATION_ERROR_FILL_pair \
  e.first_ = std::move(first);            \
  e.second_ = std::move(second);
#define MORVA_REPLICATION_ERROR_SHOW_none
// The comma belongs to the argument, so a row without payload expands to fmt::format(display) with
// nothing trailing.
#define MORVA_REPLICATION_ERROR_SHOW_text , first_
#define MORVA_REPLICATION_ERROR_SHOW_pair , first_, second_

// The fill macros carry their own semicolons, which is why none stands before return. A pair row
// fills first_ and second_, a text row first_ alone, and a none row leaves both empty.
#define MORVA_REPLICATION_ERROR(kind, factory, payload, display)                         \
  ReplicationError ReplicationError::factory(MORVA_REPLICATION_ERROR_FIELDS_##payload) { \
    ReplicationError e(Kind::kind);                                                      \
    MORVA_REPLICATION_ERROR_FILL_##payload return e;                                     \
  }
#include "edge/replication/replication_error_kinds.def"
#undef MORVA_REPLICATION_ERROR

std::string ReplicationError::message() const {
  switch (kind_) {
#define MORVA_REPLICATION_ERROR(kind, factory, payload, display) \
  case Kind::kind:                                               \
    return fmt::format(display MORVA_REPLICATION_ERROR_SHOW_##payload);
#include "edge/replication/replication_error_kinds.def"
#undef MORVA_REPLICATION_ERROR
  }
  // Reached only if kind_ holds a value that no row defines, since each case above returns.
  return first_;
}

}  // namespace morva::edge::replication

#undef MORVA_REPLICATION_ERROR_FIELDS_none
#undef MORVA_REPLICATION_ERROR_FIELDS_text
#undef MORVA_REPLICATION_ERROR_FIELDS_pair
#undef MORVA_REPLICATION_ERROR_FILL_none
#undef MORVA_REPLICATION_ERROR_FILL_text
#undef MORVA_REPLICATION_ERROR_FILL_pair
#undef MORVA_REPLICATION_ERROR_SHOW_none
#undef MORVA_REPLICATION_ERROR_SHOW_text
#undef MORVA_REPLICATION_ERROR_SHOW_pair
