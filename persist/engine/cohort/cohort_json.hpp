// The JSON texts the cohort operations hand back: one record, a list of records or a set of key
// ids, compact, each record in its own member order.
//
// Invariants: pure; a list keeps its order, a key-id set comes sorted by bytes with no repeats.
#pragma once

#include "base/json/json.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace morva::persist::engine::cohort {

// "[...]" of the records' compact forms in list order; "[]" when empty.
template <class Record>
[[nodiscard]] std::string json_array_text(const std::vector<Record>& records) {
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i != 0) out += ',';
    out += json::write_compact(records[i]);
  }
  out += ']';
  return out;
}

// A JSON array of texts in the given order.
[[nodiscard]] inline std::string json_text_list(const std::vector<std::string>& texts) {
  json::Array array;
  array.reserve(texts.size());
  for (const std::string& text : texts) array.emplace_back(text);
  return json::write_compact(json::Value(std::move(array)));
}

// A set of key ids: sorted ascending by bytes, each once.
template <class Range>
[[nodiscard]] std::string json_key_id_set(const Range& ids) {
  std::vector<std::string> sorted(ids.begin(), ids.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  return json_text_list(sorted);
}

}  // namespace morva::persist::engine::cohort
