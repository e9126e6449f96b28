// The choice of exchange by mode: a peer that offers ML-KEM without X25519 is refused whatever the
// mode, HybridRequired refuses a classical peer, and Hybrid falls back only when the peer has no
// ML-KEM key. Low-order X25519 keys are refused by the primitives.
#include "edge/wire/federation_session.hpp"

#include "base/overloaded.hpp"
#include "base/text_forms.hpp"

#include <algorithm>

namespace morva::edge::wire {

// Each accessor is read only under the kind it belongs to. The switch has no default, so a
// compiler that warns about unhandled enumerators points at a newly added kind; the empty string
// after it covers values outside the enumeration.
std::string debug_form(const crypto::HybridKexError& error) {
  switch (error.kind()) {
    case crypto::HybridKexError::Kind::Crypto:
      return "Crypto(" + text::debug_str(error.crypto_error().message()) + ")";
    case crypto::HybridKexError::Kind::AlgorithmMismatch:
      return "AlgorithmMismatch { observed: " + text::debug_str(error.observed()) +
             ", expected: " + text::debug_str(error.expected()) + " }";
    case crypto::HybridKexError::Kind::MlKemOnlyRejected:
      return "MlKemOnlyRejected";
  }
  return {};
}

// Only the `Crypto` kind uses the stored cause. An error built with `of(Kind::Crypto)` has none,
// and its text then ends after the colon. A primitive's own ML-KEM-only refusal reads "KEX
// primitive failed: MlKemOnlyRejected", distinct from the refusal `initiate` makes itself.
std::string KexError::message() const {
  switch (kind_) {
    case Kind::Crypto:
      return "KEX primitive failed: " + (cause_ ? debug_form(*cause_) : std::string());
    case Kind::MlKemOnlyRejected:
      return "ML-KEM-only mode rejected \u2014 both peers MUST support X25519";
    case Kind::MissingMlKemPrivateKey:
      return "hybrid responder missing ML-KEM-768 private key";
    case Kind::HybridRequiredRejectsClassical:
      return "HybridRequired mode rejects classical-fallback peer (HNDL discipline)";
  }
  return {};
}

std::expected<KexInitiation, KexError> FederationSession::initiate(const PeerKexKeys& peer, KexMode mode) {
  // An all-zero array stands for an absent X25519 key. This test comes before the mode is looked
  // at, so even `Classical` refuses a peer that has ML-KEM but no X25519. With both keys absent it
  // does not apply, and the mode decides what follows.
  const bool no_x25519 = std::all_of(peer.peer_x25519_pub.begin(), peer.peer_x25519_pub.end(),
                                     [](std::uint8_t b) { return b == 0; });
  if (peer.peer_mlkem768_pub && no_x25519)
    return std::unexpected(KexError::of(KexError::Kind::MlKemOnlyRejected));
  bool hybrid = false;
  switch (mode) {
    case KexMode::HybridRequired:
      if (!peer.peer_mlkem768_pub)
        return std::unexpected(KexError::of(KexError::Kind::HybridRequiredRejectsClassical));
      hybrid = true;
      break;
    case KexMode::Classical:
      break;
    case KexMode::Hybrid:
      // Presence alone decides: an optional holding an empty key still selects the hybrid
      // exchange.
      hybrid = peer.peer_mlkem768_pub.has_value();
      break;
  }
  // The primitives refuse an all-zero or other low-order X25519 key, which would give a shared
  // secret anyone can compute.
  if (hybrid) {
    // Dereferencing is valid because `hybrid` becomes true only after the ML-KEM key was found
    // present.
    auto done = crypto::hybrid_kex_initiate(peer.peer_x25519_pub, *peer.peer_mlkem768_pub);
    if (!done) return std::unexpected(KexError::crypto(std::move(done.error())));
    return KexInitiation{std::move(*done)};
  }
  auto done = crypto::classical_kex_initiate(peer.peer_x25519_pub);
  if (!done) return std::unexpected(KexError::crypto(std::move(done.error())));
  // The variant's alternative tells the caller which exchange ran, so a fallback under `Hybrid`
  // shows up as a `ClassicalKexInitiation`.
  return KexInitiation{std::move(*done)};
}

// No mode is taken here: the alternative held by the message picks the exchange.
std::expected<crypto::SessionKey, KexError> FederationSession::respond(const OwnKexKeys& own,
                                                                       const HandshakeMessage& message) {
  // `std::visit` needs one return type from every handler, so both lambdas spell it out; otherwise
  // their error and key returns would not deduce to the same type.
  auto answered = std::visit(
      Overloaded{
          [&](const crypto::ClassicalHandshakeMsg& m) -> std::expected<crypto::SessionKey, KexError> {
            auto key = crypto::classical_kex_respond(own.own_x25519_priv, m);
            if (!key) return std::unexpected(KexError::crypto(std::move(key.error())));
            return std::move(*key);
          },
          [&](const crypto::HybridHandshakeMsg& m) -> std::expected<crypto::SessionKey, KexError> {
            // The hybrid primitive takes both ML-KEM halves, so a missing public key is reported
            // with the same kind as a missing private one. The check must precede the dereferences
            // below.
            if (!own.own_mlkem768_priv || !own.own_mlkem768_pub) {
              return std::unexpected(KexError::of(KexError::Kind::MissingMlKemPrivateKey));
            }
            auto key = crypto::hybrid_kex_respond(own.own_x25519_priv, *own.own_mlkem768_priv,
                                                  *own.own_mlkem768_pub, m);
            if (!key) return std::unexpected(KexError::crypto(std::move(key.error())));
            return std::move(*key);
          },
      },
      message);
  return answered;
}

}  // namespace morva::edge::wire
