// Typed reads of an object's members for checks that walk a parsed document by hand.
#pragma once

#include "base/json/value.hpp"

#include <string>
#include <string_view>

namespace morva::json {

// The member of that name when the value is an object that has it as a string.
inline const std::string* string_member(const Value& v, std::string_view name) {
  const Value* member = v.find(name);
  return member != nullptr && member->is_string() ? &member->as_string() : nullptr;
}

}  // namespace morva::json
