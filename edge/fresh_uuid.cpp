// The fallback packs the clock's seconds, its nanoseconds and the process id into the random bits.
#include "edge/fresh_uuid.hpp"

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "morva-crypto/primitives.hpp"

#include <array>
#include <cstdint>
#include <unistd.h>

namespace morva::edge {

std::string fresh_uuid_v4_text() {
  if (auto id = crypto::random_uuid_v4()) return id->to_string();
  const Timestamp now = Timestamp::now();
  const auto secs = static_cast<std::uint64_t>(now.unix_seconds());
  const std::uint64_t rest =
      (static_cast<std::uint64_t>(now.subsec_nanos()) << 32) | static_cast<std::uint32_t>(::getpid());
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < 8; ++i) {
    bytes[i] = static_cast<std::uint8_t>(secs >> (8 * i));
    bytes[8 + i] = static_cast<std::uint8_t>(rest >> (8 * i));
  }
  return Uuid::v4_from_random(bytes).to_string();
}

}  // namespace morva::edge
