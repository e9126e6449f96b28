// Display texts of VerifyError.
#include "morva-verify-core/verify_error.hpp"

#include "base/overloaded.hpp"

#include <fmt/format.h>

namespace morva::verify {

// Turns whichever error kind is held into one display line, with std::visit choosing the lambda by
// type. Kinds with a detail put a fixed prefix before it, nested crypto and keyring errors supply
// their own message, and a rollback names its key and both epochs. A new kind needs a lambda here
// to compile.
std::string VerifyError::message() const {
  return std::visit(
      Overloaded{
          [](const Signature& e) { return "Signature verification failed: " + e.detail; },
          [](const HardwareAttestation& e) { return "Hardware attestation failed: " + e.detail; },
          [](const TransportEpochRollback& e) {
            return fmt::format(
                "Transport-epoch rollback for key_id {}: envelope epoch {} is below highest seen {}",
                e.key_id, e.envelope_epoch, e.highest_seen);
          },
          [](const Configuration& e) { return "Configuration error: " + e.detail; },
          [](const Integrity& e) { return "Integrity check error: " + e.detail; },
          [](const Crypto& e) { return "Crypto error: " + e.message(); },
          [](const Keyring& e) { return "Keyring error: " + e.message(); },
      },
      payload_);
}

}  // namespace morva::verify
