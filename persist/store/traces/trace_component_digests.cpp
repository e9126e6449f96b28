// A component whose data is not an object is fingerprinted as the empty object.
#include "persist/store/traces/trace_component_digests.hpp"

#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "morva-crypto/primitives.hpp"

namespace morva::persist::store {

// Null, a string or an array all give "{}", so their fingerprints are equal. The reserved 256 is
// only a starting capacity; longer texts grow past it.
std::string component_canonical_data(const json::Value& data) {
  std::string canonical;
  canonical.reserve(256);
  json::write_canonical_json(canonical, data.is_object() ? data : json::Value(json::Object{}));
  return canonical;
}

// Hashes the bytes as given, so the caller must pass canonical text. The prefix's 7 characters and
// 64 hex digits make 71.
std::string component_digest(std::string_view canonical_data) {
  auto digest = crypto::sha256(
      ByteView(reinterpret_cast<const std::uint8_t*>(canonical_data.data()), canonical_data.size()));
  return "sha256:" + hex_encode(digest);
}

std::expected<std::vector<std::string>, IngestError> trace_component_digests(
    std::span<const records::CompleteTrace> traces) {
  // The list is flat: with traces of 2 and 3 components, the third text belongs to the second
  // trace's first component. A trace without components adds nothing.
  std::vector<std::string> out;
  for (const records::CompleteTrace& trace : traces) {
    for (const records::TraceComponent& component : trace.components)
      out.push_back(component_digest(component_canonical_data(component.data)));
  }
  return out;
}

}  // namespace morva::persist::store
