// Test helpers for the record codecs: one text per read, so tables can pin exact outcomes.
#pragma once

#include "base/bytes.hpp"
#include "base/json/json.hpp"
#include "base/time.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace morva::persist::records::testing {

// "ok " and the compact rewrite of what was read, or the reader's full error text.
template <class T>
std::string read_outcome(std::string_view input) {
  const auto r = json::read_text<T>(input);
  if (!r) return r.error().text();
  return "ok " + json::write_compact(*r);
}

// The same through the byte reader.
template <class T>
std::string read_bytes_outcome(std::string_view input) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(input.data());
  const auto r = json::read_bytes<T>(ByteView(p, input.size()));
  if (!r) return r.error().text();
  return "ok " + json::write_compact(*r);
}

// The reader's full error text, or "<read>" when the text reads.
template <class T>
std::string error_of(std::string_view input) {
  const auto r = json::read_text<T>(input);
  return r ? std::string("<read>") : r.error().text();
}

// The instant `secs` seconds and `nanos` nanoseconds after the Unix epoch.
inline Timestamp at(std::int64_t secs, std::uint32_t nanos) { return *Timestamp::from_unix(secs, nanos); }

// A row of an (input -> exact text) table.
struct OutcomeCase {
  const char* name;
  std::string (*read)(std::string_view);
  std::string input;
  std::string expected;
};

// Writes `value`, reads the text back and checks it is the same value.
template <class T>
bool round_trips(const T& value) {
  const auto back = json::read_text<T>(json::write_compact(value));
  return back.has_value() && *back == value;
}

}  // namespace morva::persist::records::testing
