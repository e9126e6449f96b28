// One replication relationship (peer, record kind, role) and the decision, message by message,
// of what to say to the peer: a round opens with the local summary; a peer summary is answered
// with the hashes missing here (a side that has not sent its own summary in this session, as a
// Responder or an Initiator whose peer opened the exchange, sends it first);
// a diff or fetch is answered with the envelopes asked for; a deliver is applied through the
// sink and ends the round, or asks for what it left.
//
// Every message fits one frame (`frame_limit`): a summary past it is sent in turns, each round's
// taking the refs after the last round's (from the first again past the end), so a peer learns
// every ref over a few rounds; a diff or fetch names as many hashes as fit, a deliver carries the
// envelopes asked for in order until the next would not fit (one past the frame goes alone, one
// past what the transports carry is passed over). A deliver that brought some of what this side
// asked for but not all is answered with a fetch of the rest, so a want list larger than a frame
// arrives in several delivers of one exchange; the exchange ends with a deliver that brings nothing
// more (or everything), its counts those of all its delivers. A fetch names about twice what the
// last deliver brought, so the hashes asked again stay a small part of what travels. A peer that
// answers a fetch as a diff and sends every deliver whole needs nothing else of this.
//
// Invariants: a message of another kind changes nothing (Refused); only the envelope hash
// decides what is missing; a deliver that ends the exchange resets the session whatever it held.
// Thread safety: steps of one coordinator are serialised by its mutex.
#pragma once

#include "edge/replication/bridge.hpp"

#include <cstdint>
#include <limits>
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
              std::shared_ptr<EnvelopeSource> source, std::shared_ptr<EnvelopeSink> sink,
              std::size_t frame_limit = wire::REPLICATION_FRAME_MAX_BYTES);

  [[nodiscard]] StepResult step(RoundStart);
  [[nodiscard]] StepResult step(const wire::ReplicationMessage& message);

  [[nodiscard]] const std::string& peer_key_id() const { return peer_key_id_; }
  [[nodiscard]] wire::EnvelopeKind kind() const { return kind_; }
  [[nodiscard]] CoordinatorRole role() const { return role_; }
  [[nodiscard]] PeerKey peer_key() const { return {peer_key_id_, kind_}; }

 private:
  struct Session {
    std::optional<std::uint64_t> awaiting;    // hashes asked for; none while idle
    std::vector<wire::Digest32> outstanding;  // of those, what no deliver brought yet
    std::size_t asked = 0;                    // the first of them the last diff or fetch named
    std::uint64_t accepted = 0;               // over the exchange's delivers so far
    std::uint64_t refused = 0;
    std::optional<std::vector<wire::EnvelopeRef>> our_summary;
    std::optional<std::vector<wire::EnvelopeRef>> peer_summary;
  };

  // The refs of `refs` this round's summary carries: all when they fit a frame.
  [[nodiscard]] wire::SummaryMessage summarizing(std::vector<wire::EnvelopeRef> refs);
  // The first hashes of `want` (at most `most`) that fit one frame of `Message`.
  template <class Message>
  [[nodiscard]] Message asking(const std::vector<wire::Digest32>& want,
                               std::size_t most = std::numeric_limits<std::size_t>::max()) const;
  [[nodiscard]] wire::DeliverMessage answer(const std::vector<wire::Digest32>& want);

  std::string peer_key_id_;
  wire::EnvelopeKind kind_;
  CoordinatorRole role_;
  std::shared_ptr<EnvelopeSource> source_;
  std::shared_ptr<EnvelopeSink> sink_;
  std::size_t frame_limit_;
  std::mutex session_mutex_;  // serialises steps
  Session session_;
  std::size_t summary_from_ = 0;  // where the next summary starts when all do not fit a frame
};

}  // namespace morva::edge::replication
