// The embedded meta-schemas, parsed once and indexed by their identifiers.
#include "base/json/meta_schemas.hpp"

#include "base/json/json.hpp"

#include <cassert>
#include <map>
#include <string>

namespace morva::json {
namespace {

// Parses the embedded texts into one map on the first lookup and answers from that map afterwards.
// Stored identifiers and queried ones are cut at the first '#' alike, so both meet on the same
// key.
std::string without_fragment(std::string_view uri) { return std::string(uri.substr(0, uri.find('#'))); }

std::map<std::string, Value, std::less<>> parse_all() {
  std::map<std::string, Value, std::less<>> out;
  for (std::string_view text : embedded_meta_schema_texts()) {
    auto parsed = parse_text(text);
    assert(parsed.has_value() && parsed->is_object());
    if (!parsed || !parsed->is_object()) continue;
    const Value* id = parsed->find("$id");
    // Draft 4 spells the keyword "id", later drafts "$id".
    if (id == nullptr) id = parsed->find("id");
    if (id == nullptr || !id->is_string()) continue;
    // Copied out before the move below, since id points into *parsed.
    std::string key = without_fragment(id->as_string());
    // On a repeated key emplace keeps the earlier document.
    out.emplace(std::move(key), std::move(*parsed));
  }
  return out;
}

const std::map<std::string, Value, std::less<>>& documents() {
  // Not modified once initialised, so returned pointers stay valid and concurrent lookups need no
  // lock.
  static const std::map<std::string, Value, std::less<>> by_id = parse_all();
  return by_id;
}

}  // namespace

const Value* meta_schema(std::string_view uri) {
  const auto& all = documents();
  // A non-empty fragment is dropped too: "x#/a" finds the whole document "x".
  const auto found = all.find(without_fragment(uri));
  return found == all.end() ? nullptr : &found->second;
}

}  // namespace morva::json
