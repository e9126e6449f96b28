// One replication relationship (peer, record kind, role) and the decision, message by message,
// of what to say to the peer: a round opens with the local summary; a peer summary is answered
// with the hashes missing here (a side that has not sent its own summary in this session, as a
// Responder or an Initiator whose peer opened the exchange, sends it first);
// a diff or fetch is answered with the envelopes asked for; a deliver is applied through the
// sink and ends the round.
//
// Invariants: a message of another kind changes nothing (Refused); only the envelope hash
// decides what is missing; a deliver resets the session whatever it held.
// Thread safety: steps of one coordinator are serialised by its mutex.
#pragma once

#include "edge/replication/bridge.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace morva::edge::replication {

enum class CoordinatorRole : std::uint8_t { Initiator = 0, Responder = 1 };

struct PeerKey {
  std::string peer_key_id;
  wire::EnvelopeKind kind = wire::EnvelopeKind::Key;
  auto operator<=>(const PeerKey&) const = default;
};

enum class RoundOutcome : std::uint8_t { Complete = 0, Partial = 1, Unsolicited = 2 };

struct StepReply {
  std::vector<wire::ReplicationMessage> messages;
};
struct StepRoundDone {
  RoundOutcome outcome = RoundOutcome::Complete;
  std::uint64_t accepted = 0;
  std::uint64_t refused = 0;
};
struct StepRefused {};
using StepResult = std::variant<StepReply, StepRoundDone, StepRefused>;

struct RoundStart {};

class Coordinator {
 public:
  Coordinator(std::string peer_key_id, wire::EnvelopeKind kind, CoordinatorRole role,
              std::shared_ptr<EnvelopeSource> source, std::shared_ptr<EnvelopeSink> sink);

  [[nodiscard]] StepResult step(RoundStart);
  [[nodiscard]] StepResult step(const wire::ReplicationMessage& message);

  [[nodiscard]] const std::string& peer_key_id() const { return peer_key_id_; }
  [[nodiscard]] wire::EnvelopeKind kind() const { return kind_; }
  [[nodiscard]] CoordinatorRole role() const { return role_; }
  [[nodiscard]] PeerKey peer_key() const { return {peer_key_id_, kind_}; }

 private:
  struct Session {
    std::optional<std::uint64_t> awaiting;  // hashes asked for; none while idle
    std::optional<std::vector<wire::EnvelopeRef>> our_summary;
    std::optional<std::vector<wire::EnvelopeRef>> peer_summary;
  };

  std::string peer_key_id_;
  wire::EnvelopeKind kind_;
  CoordinatorRole role_;
  std::shared_ptr<EnvelopeSource> source_;
  std::shared_ptr<EnvelopeSink> sink_;
  std::mutex session_mutex_;  // serialises steps
  Session session_;
};

}  // namespace morva::edge::replication
