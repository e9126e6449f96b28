// Federation key ids: a readable slug of a label, a dash, and ten base32 characters of the
// SHA-256 of the public key, so that the id changes whenever the key does.
#pragma once

#include "base/bytes.hpp"

#include <string>
#include <string_view>

namespace morva::verify {

// "{slug}-{suffix}", or "id-{suffix}" when the label has no ASCII letter or digit. Pure; cannot fail.
[[nodiscard]] std::string derive_key_id(std::string_view label, ByteView public_key);

}  // namespace morva::verify
