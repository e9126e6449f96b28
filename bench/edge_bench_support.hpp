// What the edge benchmarks share: a software hybrid identity with its directory row, and a free
// loopback port. Benchmark code only.
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "base/encoding.hpp"
#include "edge/identity.hpp"
#include "morva-keyring/software_signers.hpp"
#include "persist/records/keys/key_record.hpp"

namespace morva::bench {

// Ed25519 and ML-DSA-65 signers from a seed of one repeated byte, and the edge identity over them.
struct EdgeBenchIdentity {
  std::string key_id;
  std::shared_ptr<keyring::Ed25519SoftwareSigner> classical;
  std::shared_ptr<keyring::MlDsa65SoftwareSigner> pqc;
  std::shared_ptr<const edge::EdgeIdentity> identity;

  EdgeBenchIdentity(std::string id, std::uint8_t seed) : key_id(std::move(id)) {
    classical = std::make_shared<keyring::Ed25519SoftwareSigner>(key_id);
    (void)classical->import_key(Bytes(32, seed));
    pqc = std::shared_ptr<keyring::MlDsa65SoftwareSigner>(
        std::move(*keyring::MlDsa65SoftwareSigner::from_seed(key_id, Bytes(32, seed))));
    identity = std::make_shared<edge::EdgeIdentity>(key_id, classical, pqc);
  }

  // The directory row that registers this identity.
  [[nodiscard]] persist::records::KeyRecord row() const {
    persist::records::KeyRecord key;
    key.key_id = key_id;
    key.identity_type = "agent";
    key.pubkey_ed25519_base64 = base64_encode(*classical->public_key());
    key.pubkey_ml_dsa_65_base64 = base64_encode(*pqc->public_key());
    key.valid_from = Timestamp::from_unix_seconds(1'000'000'000);
    return key;
  }
};

// A loopback TCP port nothing listens on at the moment.
inline std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace morva::bench
