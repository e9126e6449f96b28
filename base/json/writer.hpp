// The two sinks every typed JSON writer writes into, with one set of calls:
//   TextWriter    appends compact JSON text (no white space; raw UTF-8; \" \\ \b \f \n \r \t and
//                 \u00XX for other control characters)
//   ValueBuilder  builds the equivalent json::Value (object members end up in byte order)
// Callers emit a well-nested sequence: begin_object, then key + one value per member, end_object;
// begin_array, values, end_array. Separators are the sink's business.
// Floats are written as float_text (base/json/json.hpp); NaN and infinities as null.
#pragma once

#include "base/json/value.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morva::json {

class TextWriter {
 public:
  explicit TextWriter(std::string& out) : out_(out) {}

  void null() { scalar("null"); }
  void boolean(bool b) { scalar(b ? "true" : "false"); }
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);
  void f32(float v);
  // Precondition: JSON number grammar.
  void number_text(std::string_view text) { scalar(text); }
  void string(std::string_view s);
  void value(const Value& v);
  // Precondition: one complete JSON value; copied byte for byte.
  void raw_value(std::string_view text) { scalar(text); }

  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void begin_object() { open('{'); }
  void key(std::string_view name);
  void end_object() { close('}'); }

 private:
  void separate() {
    if (comma_) out_.push_back(',');
  }
  void scalar(std::string_view text) {
    separate();
    out_.append(text);
    comma_ = true;
  }
  void open(char bracket) {
    separate();
    out_.push_back(bracket);
    comma_ = false;
  }
  void close(char bracket) {
    out_.push_back(bracket);
    comma_ = true;
  }

  std::string& out_;
  bool comma_ = false;
};

// A record's compact text (json::write_compact of a record or a list of them) reserves a little
// over the size of the thread's last one: a page of records grown by doubling was copied and
// faulted in again at every step (some 11 MB of fresh pages for a text of 5 MB).
[[nodiscard]] std::size_t record_text_room();
// Takes the size of the thread's record text just written; a text much smaller than the room it
// was given does not keep it.
void record_text_written(std::string& text);

class ValueBuilder {
 public:
  void null() { put(Value()); }
  void boolean(bool b) { put(Value(b)); }
  void u64(std::uint64_t v) { put(Value(v)); }
  void i64(std::int64_t v) { put(Value(v)); }
  void f64(double v) { put(Value::from_f64(v)); }
  void f32(float v);
  void number_text(std::string_view text) { put(Value::number_text(std::string(text))); }
  void string(std::string_view s) { put(Value(s)); }
  void value(const Value& v) { put(v); }

  void begin_array() { stack_.push_back(Frame{false, {}, {}, {}}); }
  void end_array();
  void begin_object() { stack_.push_back(Frame{true, {}, {}, {}}); }
  void key(std::string_view name) { stack_.back().key.assign(name); }
  void end_object();

  // The finished value (null when nothing was written).
  [[nodiscard]] Value take() { return std::move(root_); }

 private:
  struct Frame {
    bool is_object;
    Array items;
    Members members;
    std::string key;
  };
  void put(Value v);

  std::vector<Frame> stack_;
  Value root_;
};

}  // namespace morva::json
