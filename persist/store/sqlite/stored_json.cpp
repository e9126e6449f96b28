// read_written_json: one forward pass over the text, each value built as it is met. Anything the
// written form does not produce ends the pass with no value, and the caller's general reader then
// takes the whole text again, so the two never disagree on what a text holds.
#include "persist/store/sqlite/stored_json.hpp"

#include "base/json/plain_run.hpp"

#include <cstddef>
#include <utility>

namespace morva::persist::store {
namespace {

constexpr int MAX_DEPTH = 32;           // well inside the general reader's allowance
constexpr std::size_t MAX_DIGITS = 18;  // fits a signed 64-bit integer, so held as written

class WrittenForm {
 public:
  explicit WrittenForm(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  [[nodiscard]] bool value(json::Value& out, int depth) {
    if (at_ == end_) return false;
    switch (*at_) {
      case '"': {
        std::string_view s;
        if (!string(s)) return false;
        out = json::Value(json::Text(s));
        return true;
      }
      case '{':
        return object(out, depth);
      case '[':
        return array(out, depth);
      case 't':
        return literal("true", json::Value(true), out);
      case 'f':
        return literal("false", json::Value(false), out);
      case 'n':
        return literal("null", json::Value(), out);
      default:
        return number(out);
    }
  }
  [[nodiscard]] bool done() const { return at_ == end_; }

 private:
  [[nodiscard]] bool next_is(char c) const { return at_ != end_ && *at_ == c; }

  // At the opening quote: the bytes up to the closing one, none of them escaped or a control.
  [[nodiscard]] bool string(std::string_view& out) {
    const char* from = at_ + 1;
    const auto left = static_cast<std::size_t>(end_ - from);
    const std::size_t run = json::plain_run(from, left);
    if (run == left || from[run] != '"') return false;
    out = {from, run};
    at_ = from + run + 1;
    return true;
  }

  [[nodiscard]] bool literal(std::string_view word, json::Value value, json::Value& out) {
    if (std::string_view(at_, static_cast<std::size_t>(end_ - at_)).substr(0, word.size()) != word)
      return false;
    at_ += word.size();
    out = std::move(value);
    return true;
  }

  // An integer as the reader holds it: no leading zero, no "-0", short enough to fit.
  [[nodiscard]] bool number(json::Value& out) {
    const char* from = at_;
    const char* p = from;
    if (p != end_ && *p == '-') ++p;
    const char* digits = p;
    while (p != end_ && static_cast<unsigned>(*p - '0') < 10) ++p;
    const auto count = static_cast<std::size_t>(p - digits);
    if (count == 0 || count > MAX_DIGITS || (*digits == '0' && (count > 1 || digits != from))) return false;
    at_ = p;
    out = json::Value::number_text(json::Text(std::string_view(from, static_cast<std::size_t>(p - from))));
    return true;
  }

  [[nodiscard]] bool array(json::Value& out, int depth) {
    if (depth == MAX_DEPTH) return false;
    ++at_;
    json::Array items;
    if (next_is(']')) {
      ++at_;
      out = json::Value(std::move(items));
      return true;
    }
    for (;;) {
      if (!value(items.emplace_back(), depth + 1)) return false;
      if (next_is(']')) break;
      if (!next_is(',')) return false;
      ++at_;
    }
    ++at_;
    out = json::Value(std::move(items));
    return true;
  }

  [[nodiscard]] bool object(json::Value& out, int depth) {
    if (depth == MAX_DEPTH) return false;
    ++at_;
    json::Members members;
    if (next_is('}')) {
      ++at_;
      out = json::Value(json::Object());
      return true;
    }
    members.reserve(8);
    std::string_view last;
    for (;;) {
      std::string_view name;
      if (!next_is('"') || !string(name)) return false;
      // The written form's order; a repeated or unsorted name is the general reader's to settle.
      if (!members.empty() && !(last < name)) return false;
      last = name;
      if (!next_is(':')) return false;
      ++at_;
      json::Member& m = members.emplace_back(json::Member{json::Text(name), json::Value()});
      if (!value(m.value, depth + 1)) return false;
      if (next_is('}')) break;
      if (!next_is(',')) return false;
      ++at_;
    }
    ++at_;
    out = json::Value(json::Object::from_members(std::move(members)));
    return true;
  }

  const char* at_;
  const char* end_;
};

}  // namespace

std::optional<json::Value> read_written_json(std::string_view text) {
  WrittenForm in(text);
  json::Value v;
  if (!in.value(v, 0) || !in.done()) return std::nullopt;
  return v;
}

std::expected<json::Value, json::ReadError> parse_stored_json(std::string_view text) {
  if (auto written = read_written_json(text)) return std::move(*written);
  return json::parse_text(text);
}

std::string json_text_list(std::span<const std::string> values) {
  json::Array array;
  array.reserve(values.size());
  for (const std::string& v : values) array.emplace_back(v);
  return json::write_compact(json::Value(std::move(array)));
}

}  // namespace morva::persist::store
