// Byte-string vocabulary shared by every layer: owned bytes are a vector, borrowed bytes a span.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace morva {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

}  // namespace morva
