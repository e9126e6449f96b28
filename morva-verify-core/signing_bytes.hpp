// The primitives of the edge's binary signed byte strings (announce attestations, announcement
// accords, delivery attestations and refusals): a raw ASCII domain tag, then fields with 8-byte
// big-endian length prefixes, flag bytes for optional fields, millisecond instants and counts.
// The domain tags are fixed here once: signer and verifier must agree byte for byte, and the
// engine's signer capsule recognises a frame by them.
#pragma once

#include "base/bytes.hpp"
#include "base/time.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace morva::verify {

inline constexpr std::string_view ANNOUNCE_ATTESTATION_TAG = "morva-edge/announce-attestation/v1";  // 34
inline constexpr std::string_view DELIVERY_ATTESTATION_TAG = "morva-edge/delivery-attestation/v1";  // 34
inline constexpr std::string_view ANNOUNCEMENT_ACCORD_TAG =
    "morva-edge/federation-announcement-accord/v1";                                                     // 44
inline constexpr std::string_view DELIVERY_REFUSAL_TAG = "morva-edge/delivery-refusal-attestation/v1";  // 42
static_assert(ANNOUNCE_ATTESTATION_TAG.size() == 34 && DELIVERY_ATTESTATION_TAG.size() == 34);
static_assert(ANNOUNCEMENT_ACCORD_TAG.size() == 44 && DELIVERY_REFUSAL_TAG.size() == 42);

// Appends to one output buffer, big-endian throughout.
class SignedBytesWriter {
 public:
  explicit SignedBytesWriter(Bytes& out) : out_(out) {}

  void tag(std::string_view ascii) { raw(ascii); }
  void u64(std::uint64_t v);
  void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
  void length_prefixed(ByteView bytes);
  void length_prefixed(std::string_view text);
  // 0x00 when absent; 0x01 then the length-prefixed value when present.
  void optional(const std::optional<std::string_view>& text);
  // Milliseconds since the epoch, the part of a millisecond dropped (floor, also before 1970).
  void instant(Timestamp t) { i64(t.unix_millis()); }
  void raw(ByteView bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  void raw(std::string_view text);

 private:
  Bytes& out_;
};

}  // namespace morva::verify
