#include "persist/store/traces/trace_component_digests.hpp"

#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "morva-crypto/primitives.hpp"

namespace morva::persist::store {

std::expected<std::vector<std::string>, IngestError> trace_component_digests(
    std::span<const records::CompleteTrace> traces) {
  std::vector<std::string> out;
  std::string canonical;
  for (const records::CompleteTrace& trace : traces) {
    for (const records::TraceComponent& component : trace.components) {
      canonical.clear();
      canonical.reserve(256);
      json::write_canonical_json(canonical,
                                 component.data.is_object() ? component.data : json::Value(json::Object{}));
      auto digest =
          crypto::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size()));
      out.push_back("sha256:" + hex_encode(digest));
    }
  }
  return out;
}

}  // namespace morva::persist::store
