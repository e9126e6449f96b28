// `FederationSession`: the initiator's choice between the hybrid (X25519 + ML-KEM-768) and the
// classical (X25519) key exchange under a `KexMode`, and the responder for whichever handshake
// arrived. Stateless; every failure is a `KexError` value.
#pragma once

#include "base/bytes.hpp"
#include "morva-crypto/hybrid_kex.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

namespace morva::edge::wire {

enum class KexMode : std::uint8_t { Hybrid, HybridRequired, Classical };

class KexError {
 public:
  enum class Kind : std::uint8_t {
    Crypto,
    MlKemOnlyRejected,
    MissingMlKemPrivateKey,
    HybridRequiredRejectsClassical
  };

  static KexError crypto(crypto::HybridKexError error) { return KexError(Kind::Crypto, std::move(error)); }
  static KexError of(Kind kind) { return KexError(kind, std::nullopt); }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::optional<crypto::HybridKexError>& cause() const { return cause_; }
  // "KEX primitive failed: {debug form of the cause}", "ML-KEM-only mode rejected — both peers
  // MUST support X25519", "hybrid responder missing ML-KEM-768 private key", "HybridRequired mode
  // rejects classical-fallback peer (HNDL discipline)".
  [[nodiscard]] std::string message() const;

 private:
  KexError(Kind kind, std::optional<crypto::HybridKexError> cause) : kind_(kind), cause_(std::move(cause)) {}
  Kind kind_;
  std::optional<crypto::HybridKexError> cause_;
};

// The debug form of a primitive's key-exchange error: `Crypto("…")` with the crypto error's
// text, `AlgorithmMismatch { observed: "…", expected: "…" }`, or `MlKemOnlyRejected`.
[[nodiscard]] std::string debug_form(const crypto::HybridKexError& error);

struct PeerKexKeys {
  std::array<std::uint8_t, 32> peer_x25519_pub{};  // all zero: the peer has no X25519 key
  std::optional<Bytes> peer_mlkem768_pub;
};

struct OwnKexKeys {
  std::array<std::uint8_t, 32> own_x25519_priv{};
  std::optional<Bytes> own_mlkem768_priv;
  std::optional<Bytes> own_mlkem768_pub;
};

using KexInitiation = std::variant<crypto::HybridKexInitiation, crypto::ClassicalKexInitiation>;
using HandshakeMessage = std::variant<crypto::HybridHandshakeMsg, crypto::ClassicalHandshakeMsg>;

struct FederationSession {
  [[nodiscard]] static std::expected<KexInitiation, KexError> initiate(const PeerKexKeys& peer, KexMode mode);
  [[nodiscard]] static std::expected<crypto::SessionKey, KexError> respond(const OwnKexKeys& own,
                                                                           const HandshakeMessage& message);
};

}  // namespace morva::edge::wire
