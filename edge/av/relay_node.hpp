// `RelayNode`: a forwarding hop for realtime AV streams. Per stream it keeps the subscriber
// roster; per (subscriber, stream) the transit key, the outer-layer counter and a layer policy;
// `forward` turns one inner-sealed chunk into one outer-sealed chunk per admitted subscriber.
// It never holds an epoch key, so it reads headers but never content, and sends nothing itself.
//
// Invariants: roster and link table change together; a subscriber never subscribes twice with
// one transit key, on one stream or another (the outer layer binds the subscriber and a counter
// that starts at 0 for every link, so the chunks of the old link would open as the new one's); a
// transit key is wiped
// whenever its link state goes (re-subscription, unsubscription, the relay dropped); a counter advances only
// after a successful seal. Callers serialise access (every operation changes the relay).
#pragma once

#include "edge/av/av_frame.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace morva::mesh {
class MeshNode;
}

namespace morva::edge::av {

class RelayError {
 public:
  enum class Kind : std::uint8_t { NoRoster, NotSubscribed, NoTransitKey, OuterSeal, TransitKeyReused };
  RelayError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& message() const { return message_; }

 private:
  Kind kind_;
  std::string message_;
};

class RelayNode {
 public:
  RelayNode(std::shared_ptr<mesh::MeshNode> node, std::array<std::uint8_t, 16> destination_hash)
      : node_(std::move(node)), destination_hash_(destination_hash) {}
  RelayNode(const RelayNode&) = delete;
  RelayNode& operator=(const RelayNode&) = delete;
  ~RelayNode();

  [[nodiscard]] const std::array<std::uint8_t, 16>& destination_hash() const { return destination_hash_; }

  // Refused (TransitKeyReused) when this subscriber used the key before, on any stream.
  [[nodiscard]] std::expected<void, RelayError> subscribe(const StreamId& stream,
                                                          const std::string& subscriber,
                                                          const AvKey& transit_key, Layer policy);
  [[nodiscard]] std::expected<void, RelayError> unsubscribe(const StreamId& stream,
                                                            const std::string& subscriber);
  [[nodiscard]] std::expected<void, RelayError> set_policy(const StreamId& stream,
                                                           const std::string& subscriber, Layer policy);
  [[nodiscard]] std::expected<std::vector<std::pair<std::string, SealedAvChunk>>, RelayError> forward(
      const StreamId& stream, const InnerSealed& inner);

 private:
  struct Link {
    Bytes link_id;
    AvKey transit_key{};
    std::uint64_t link_seq = 0;
    Layer policy;
    void wipe();
  };
  std::shared_ptr<mesh::MeshNode> node_;  // held only
  std::array<std::uint8_t, 16> destination_hash_;
  std::map<StreamId, std::set<std::string>> rosters_;
  std::map<std::pair<std::string, StreamId>, Link> links_;
  // Digests of every transit key each subscriber has subscribed with.
  std::map<std::string, std::set<std::array<std::uint8_t, 32>>> used_keys_;
};

}  // namespace morva::edge::av
