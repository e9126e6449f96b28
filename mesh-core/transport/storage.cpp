// Helpers of the storage interface shared by every implementation.
#include "mesh-core/transport/storage.hpp"

#include <algorithm>

namespace morva::mesh {

PathRequestTagKey path_request_tag_key(const DestinationHash& destination,
                                       std::span<const std::uint8_t, 16> tag) {
  PathRequestTagKey key{};
  std::copy(destination.bytes.begin(), destination.bytes.end(), key.begin());
  std::copy(tag.begin(), tag.end(), key.begin() + 16);
  return key;
}

}  // namespace morva::mesh
