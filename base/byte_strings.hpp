// Small operations on byte strings that many layers' encoders share.
#pragma once

#include "base/bytes.hpp"

#include <cstdint>
#include <string_view>

namespace morva {

// A text's own bytes, borrowed, for hashing, signing and framing it.
inline ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A text's bytes, owned, for a payload or row value that outlives the text.
inline Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline void append(Bytes& out, ByteView part) { out.insert(out.end(), part.begin(), part.end()); }

}  // namespace morva
