// Interface access codes: key derivation, apply and verify; see ifac.hpp.
#include "mesh-core/ifac.hpp"

#include "mesh-core/constants.hpp"

#include <algorithm>

namespace morva::mesh {

namespace {

std::optional<crypto::SecretBytes> mask_for(const IfacConfig& config, ByteView code, std::size_t length) {
  auto mask = crypto::hkdf_sha256(code, config.key, {}, length);
  if (!mask) return std::nullopt;
  return std::move(*mask);
}

std::optional<Signature> sign_packet(const IfacConfig& config, ByteView packet) {
  auto signature = config.identity.sign(packet);
  if (!signature) return std::nullopt;
  return *signature;
}

}  // namespace

std::string IfacError::message() const {
  switch (kind_) {
#define MORVA_IFAC_ERROR(kind) \
  case Kind::kind:             \
    return #kind;
#include "mesh-core/ifac_error_kinds.def"
#undef MORVA_IFAC_ERROR
  }
  return "IfacError";
}

std::expected<std::optional<IfacConfig>, IfacError> IfacConfig::create(std::optional<ByteView> network_name,
                                                                       std::optional<ByteView> passphrase,
                                                                       std::uint64_t size) {
  if (size == 0) return std::optional<IfacConfig>();
  if (size > IFAC_MAX_SIZE) return std::unexpected(IfacError::Kind::SizeTooSmall);
  Bytes origin;
  if (network_name) {
    const auto digest = crypto::sha256(*network_name);
    origin.insert(origin.end(), digest.begin(), digest.end());
  }
  if (passphrase) {
    const auto digest = crypto::sha256(*passphrase);
    origin.insert(origin.end(), digest.begin(), digest.end());
  }
  const auto origin_hash = crypto::sha256(origin);
  auto key = crypto::hkdf_sha256(origin_hash, IFAC_SALT, {}, 64);
  if (!key) return std::unexpected(IfacError::Kind::IdentityError);
  auto identity = MeshIdentity::from_private_key_bytes(*key);
  if (!identity) return std::unexpected(IfacError::Kind::IdentityError);
  return std::optional<IfacConfig>(IfacConfig{std::move(*identity), size, key->first<64>()});
}

std::expected<Bytes, IfacError> ifac_apply(const IfacConfig& config, ByteView packet) {
  if (packet.size() < 2) return std::unexpected(IfacError::Kind::PacketTooShort);
  auto signature = sign_packet(config, packet);
  if (!signature) return std::unexpected(IfacError::Kind::IdentityError);
  const std::size_t size = static_cast<std::size_t>(config.size);
  const ByteView code = ByteView(*signature).last(size);
  auto mask = mask_for(config, code, packet.size() + size);
  if (!mask) return std::unexpected(IfacError::Kind::IdentityError);

  Bytes out;
  out.reserve(packet.size() + size);
  out.push_back(packet[0] | 0x80);
  out.push_back(packet[1]);
  out.insert(out.end(), code.begin(), code.end());
  out.insert(out.end(), packet.begin() + 2, packet.end());
  const ByteView m = mask->view();
  out[0] = static_cast<std::uint8_t>((out[0] ^ m[0]) | 0x80);
  out[1] ^= m[1];
  for (std::size_t i = 2 + size; i < out.size(); ++i) out[i] ^= m[i];
  return out;
}

std::expected<Bytes, IfacError> ifac_verify(const IfacConfig& config, ByteView received) {
  const std::size_t size = static_cast<std::size_t>(config.size);
  if (received.size() < size + 2) return std::unexpected(IfacError::Kind::PacketTooShort);
  if ((received[0] & 0x80) == 0) return std::unexpected(IfacError::Kind::MissingIfacFlag);
  const ByteView code = received.subspan(2, size);
  auto mask = mask_for(config, code, received.size());
  if (!mask) return std::unexpected(IfacError::Kind::IdentityError);
  const ByteView m = mask->view();

  Bytes packet;
  packet.reserve(received.size() - size);
  packet.push_back(static_cast<std::uint8_t>((received[0] ^ m[0]) & 0x7F));
  packet.push_back(received[1] ^ m[1]);
  for (std::size_t i = 2 + size; i < received.size(); ++i) packet.push_back(received[i] ^ m[i]);

  auto signature = sign_packet(config, packet);
  if (!signature) return std::unexpected(IfacError::Kind::IdentityError);
  if (!crypto::constant_time_equal(ByteView(*signature).last(size), code)) {
    return std::unexpected(IfacError::Kind::VerificationFailed);
  }
  return packet;
}

}  // namespace morva::mesh
