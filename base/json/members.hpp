// Typed reads of an object's members for checks that walk a parsed document by hand.
#pragma once

#include "base/json/value.hpp"

#include <optional>
#include <string_view>

namespace morva::json {

// The member of that name when the value is an object that has it as a string.
inline std::optional<std::string_view> string_member(const Value& v, std::string_view name) {
  const Value* member = v.find(name);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->as_string();
}

}  // namespace morva::json
