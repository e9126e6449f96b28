// Names for the rows of a table of test cases run as a parameterised suite, so that a failing row
// is named in the log and can be run alone (--gtest_filter). Test binaries only.
#pragma once

#include "base/ascii.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace morva::test {

// A row's description in the characters a test name may hold: each run of anything but ASCII
// letters and digits becomes one underscore, none at either end ("row" when nothing is left).
inline std::string row_name(std::string_view description) {
  std::string name;
  bool gap = false;
  for (char c : description) {
    const bool keep = is_ascii_alnum(c);
    if (!keep) {
      gap = !name.empty();
      continue;
    }
    if (gap) name += '_';
    gap = false;
    name += c;
  }
  return name.empty() ? std::string("row") : name;
}

// The name generator for INSTANTIATE_TEST_SUITE_P over `rows` (a table of static storage
// duration): each row named by `describe(row)` (a member pointer or a callable), a name already
// taken by an earlier row followed by the row's index so that every name stays unique.
template <class Rows, class Describe>
auto row_names(const Rows& rows, Describe describe) {
  return [&rows, describe = std::move(describe)](const auto& info) {
    std::string name = row_name(std::invoke(describe, info.param));
    for (std::size_t i = 0; i < info.index; ++i)
      if (row_name(std::invoke(describe, rows[i])) == name) return name + "_" + std::to_string(info.index);
    return name;
  };
}

}  // namespace morva::test
