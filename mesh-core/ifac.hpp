// Interface access codes: the per-interface configuration derived from a network name and/or
// passphrase, the outbound transformation (code inserted after the two header bytes, the rest
// masked) and the inbound check.
//
// Invariants: a configuration's size is 1..64; codes are compared in constant time; a verified
// packet always has bit 7 of its flags byte cleared.
// Not here: which interfaces carry codes and what happens to dropped packets (transport, driver).
#pragma once

#include "base/bytes.hpp"
#include "mesh-core/identity.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace morva::mesh {

class IfacError {
 public:
#define MORVA_IFAC_ERROR(kind) kind,
  enum class Kind : std::uint8_t {
#include "mesh-core/ifac_error_kinds.def"
  };
#undef MORVA_IFAC_ERROR

  constexpr IfacError(Kind kind) : kind_(kind) {}  // NOLINT: implicit from its kind
  [[nodiscard]] constexpr Kind kind() const { return kind_; }
  // The variant name ("VerificationFailed").
  [[nodiscard]] std::string message() const;
  friend bool operator==(const IfacError&, const IfacError&) = default;

 private:
  Kind kind_;
};

inline constexpr std::size_t IFAC_MAX_SIZE = 64;

struct IfacConfig {
  MeshIdentity identity;
  std::uint64_t size = 0;
  crypto::Secret<64> key;

  // `IfacConfig::new`: no configuration for size 0. SizeTooSmall (the size-range error) for a
  // size above 64, IdentityError when the derived key does not form an identity.
  [[nodiscard]] static std::expected<std::optional<IfacConfig>, IfacError> create(
      std::optional<ByteView> network_name, std::optional<ByteView> passphrase, std::uint64_t size);
};

// The packet with its access code inserted and the whole masked. PacketTooShort, IdentityError.
[[nodiscard]] std::expected<Bytes, IfacError> ifac_apply(const IfacConfig& config, ByteView packet);
// The packet without its code. PacketTooShort, MissingIfacFlag, VerificationFailed, IdentityError.
[[nodiscard]] std::expected<Bytes, IfacError> ifac_verify(const IfacConfig& config, ByteView received);

}  // namespace morva::mesh
