// VerifyError: the error of the signed-object layer. Within this layer only `Integrity` is
// raised; the other kinds carry refusals of the layers that build on it.
#pragma once

#include "morva-crypto/primitives.hpp"
#include "morva-keyring/keyring_error.hpp"

#include <cstdint>
#include <string>
#include <variant>

namespace morva::verify {

class VerifyError {
 public:
  struct Signature {
    std::string detail;
  };
  struct HardwareAttestation {
    std::string detail;
  };
  struct TransportEpochRollback {
    std::string key_id;
    std::uint64_t envelope_epoch;
    std::uint64_t highest_seen;
  };
  struct Configuration {
    std::string detail;
  };
  struct Integrity {
    std::string detail;
  };
  using Crypto = crypto::CryptoError;
  using Keyring = keyring::KeyringError;
  using Payload = std::variant<Signature, HardwareAttestation, TransportEpochRollback, Configuration,
                               Integrity, Crypto, Keyring>;

  VerifyError(Payload payload) : payload_(std::move(payload)) {}
  static VerifyError integrity(std::string detail) { return VerifyError(Integrity{std::move(detail)}); }

  const Payload& payload() const { return payload_; }
  bool is_integrity() const { return std::holds_alternative<Integrity>(payload_); }
  std::string message() const;

 private:
  Payload payload_;
};

}  // namespace morva::verify
