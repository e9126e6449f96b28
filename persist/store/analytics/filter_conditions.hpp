// The condition list the analytics filter builders of both backends fill: each condition holds
// one "{}" for its value's placeholder number, numbered from the values already bound, so the
// clause and its bound values always agree. `Values` says how a backend binds texts and times.
#pragma once

#include "persist/records/analytics/analytics_filters.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::store {

template <class Value, class Values>
class FilterConditions {
 public:
  explicit FilterConditions(std::vector<Value>& values) : values_(values) {}

  void add(std::string_view condition, Value value) {
    values_.push_back(std::move(value));
    parts_.push_back(fmt::format(fmt::runtime(condition), values_.size()));
  }
  void add_text(std::string_view condition, const std::optional<std::string>& value) {
    if (value) add(condition, Values::text(*value));
  }
  void add_window(std::string_view since, std::string_view until,
                  const std::optional<records::TimeWindow>& window) {
    if (!window) return;
    add(since, Values::time(window->since));
    add(until, Values::time(window->until));
  }
  // "WHERE a AND b", or nothing without conditions.
  [[nodiscard]] std::string where() const {
    if (parts_.empty()) return {};
    return fmt::format("WHERE {}", fmt::join(parts_, " AND "));
  }

 private:
  std::vector<Value>& values_;
  std::vector<std::string> parts_;
};

}  // namespace morva::persist::store
