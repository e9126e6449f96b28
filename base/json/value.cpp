// Object member order and lookup, and the numeric accessors of json::Value.
#include "base/json/value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/json/json.hpp"

namespace morva::json {

Object::Object(std::initializer_list<Member> members)
    : Object(from_members(std::vector<Member>(members))) {}

Object Object::from_members(std::vector<Member> members) {
  Object o;
  const auto by_name = [](const Member& a, const Member& b) { return a.name < b.name; };
  bool sorted_unique = true;
  for (std::size_t i = 1; i < members.size() && sorted_unique; ++i) {
    sorted_unique = members[i - 1].name < members[i].name;
  }
  if (!sorted_unique) {
    std::stable_sort(members.begin(), members.end(), by_name);
    // Keep the last of each run of equal names.
    std::size_t out = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && members[i + 1].name == members[i].name) continue;
      if (out != i) members[out] = std::move(members[i]);
      ++out;
    }
    members.resize(out);
  }
  o.members_ = std::move(members);
  return o;
}

std::vector<Member>::const_iterator Object::lower_bound(std::string_view name) const {
  return std::lower_bound(members_.begin(), members_.end(), name,
                          [](const Member& m, std::string_view n) { return m.name < n; });
}

const Value* Object::find(std::string_view name) const {
  const auto it = lower_bound(name);
  if (it == members_.end() || it->name != name) return nullptr;
  return &it->value;
}

Value* Object::find(std::string_view name) {
  return const_cast<Value*>(std::as_const(*this).find(name));
}

Value& Object::insert_or_assign(std::string name, Value value) {
  const auto pos = members_.begin() + (lower_bound(name) - members_.cbegin());
  if (pos != members_.end() && pos->name == name) {
    pos->value = std::move(value);
    return pos->value;
  }
  return members_.insert(pos, Member{std::move(name), std::move(value)})->value;
}

bool Object::erase(std::string_view name) {
  const auto it = lower_bound(name);
  if (it == members_.end() || it->name != name) return false;
  members_.erase(it);
  return true;
}

bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

Value Value::from_f64(double d) {
  if (!std::isfinite(d)) return Value();
  return number_text(float_text(d));
}

std::optional<std::int64_t> Value::as_i64() const {
  if (!is_number()) return std::nullopt;
  const std::string_view t = number();
  std::int64_t v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> Value::as_u64() const {
  if (!is_number()) return std::nullopt;
  const std::string_view t = number();
  std::uint64_t v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<double> Value::as_f64() const {
  if (!is_number()) return std::nullopt;
  return decimal_to_f64(number());
}

const Value* Value::find(std::string_view name) const {
  if (!is_object()) return nullptr;
  return as_object().find(name);
}

}  // namespace morva::json
