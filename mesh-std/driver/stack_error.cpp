// Display texts of `StackError`, written out from the kinds table (stack_error_kinds.def).
#include "mesh-std/driver/stack_error.hpp"

#include <fmt/format.h>

namespace morva::mesh {

// What each payload shows (with a leading comma, so that the payload-less kind shows nothing).
#define MORVA_STACK_ERROR_SHOW_none
#define MORVA_STACK_ERROR_SHOW_text , detail_

std::string StackError::message() const {
  switch (kind_) {
#define MORVA_STACK_ERROR(kind, factory, payload, display) \
  case Kind::kind:                                         \
    return fmt::format(display MORVA_STACK_ERROR_SHOW_##payload);
#include "mesh-std/driver/stack_error_kinds.def"
#undef MORVA_STACK_ERROR
  }
  return detail_;
}

#undef MORVA_STACK_ERROR_SHOW_none
#undef MORVA_STACK_ERROR_SHOW_text

}  // namespace morva::mesh
