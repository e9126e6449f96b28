// The replication relationships of one edge and the path that feeds them: the registry of
// coordinators by (peer, kind), the tick that opens a round with every Initiator relationship,
// and the receive path that hands a peer's frame to the coordinator of (sender, kind) and sends
// whatever it answers.
//
// The sender is the key id the transport authenticated, never a name taken from the frame, so a
// peer can speak only in its own relationships. A frame from a peer with no relationship of the
// frame's kind, or one that does not decode, is refused and changes nothing.
//
// Invariants: one coordinator per (peer, kind); a round of an Initiator ends with its peer's
// deliver (Complete or Partial) or is counted as unanswered at the next tick.
// Thread safety: the registry's mutex is held only to find or change a coordinator, never while
// a coordinator steps or a frame is sent.
#pragma once

#include "edge/edge_error.hpp"
#include "edge/replication/coordinator.hpp"
#include "edge/replication/replication_error.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace morva::edge::replication {

// Sends one frame to a peer; the transport's error on failure.
using FrameSender =
    std::function<std::expected<void, TransportError>(const std::string& peer_key_id, Bytes frame)>;

struct ReplicationCounters {
  std::uint64_t rounds_started = 0;
  std::uint64_t rounds_complete = 0;
  std::uint64_t rounds_partial = 0;
  std::uint64_t rounds_unanswered = 0;  // still open at the next tick
  std::uint64_t send_failures = 0;
  std::uint64_t frames_refused = 0;
  std::uint64_t envelopes_accepted = 0;
};

// Told of every step the receive path ran, after its replies were handed to the sender.
using StepObserver = std::function<void(const Coordinator& coordinator, const StepResult& result)>;

class ReplicationNode {
 public:
  // `frame_bytes` and `answer_wait`: its coordinators' (see Coordinator).
  ReplicationNode(std::shared_ptr<EnvelopeSource> source, std::shared_ptr<EnvelopeSink> sink,
                  FrameSender send, StepObserver observer = nullptr,
                  std::size_t frame_bytes = wire::REPLICATION_FRAME_MAX_BYTES,
                  std::chrono::milliseconds answer_wait = DEFAULT_ANSWER_WAIT);

  // False when the relationship exists already (it is left as it is).
  bool add_peer(std::string peer_key_id, wire::EnvelopeKind kind, CoordinatorRole role);
  // A new coordinator for the relationship, replacing (and releasing) any earlier one.
  std::shared_ptr<Coordinator> put_peer(std::string peer_key_id, wire::EnvelopeKind kind,
                                        CoordinatorRole role);
  bool remove_peer(const PeerKey& key);
  [[nodiscard]] std::shared_ptr<Coordinator> find(const PeerKey& key) const;
  [[nodiscard]] std::size_t size() const;
  // Every relationship's coordinator, in key order.
  [[nodiscard]] std::vector<std::shared_ptr<Coordinator>> all() const;

  // One tick: a round opens with every Initiator relationship.
  void tick();

  // A frame from `sender` (as the transport authenticated it). Errors, nothing changed:
  // `ProtocolDecode`, `NoRelationship`, or the send failure (`Transport`) of a reply (the step
  // has happened).
  std::expected<void, ReplicationError> receive(const std::string& sender, ByteView frame);

  [[nodiscard]] ReplicationCounters counters() const;

 private:
  std::expected<void, ReplicationError> send_all(const Coordinator& c, const StepReply& reply);

  std::shared_ptr<EnvelopeSource> source_;
  std::shared_ptr<EnvelopeSink> sink_;
  FrameSender send_;
  StepObserver observer_;
  std::size_t frame_bytes_;
  std::chrono::milliseconds answer_wait_;
  mutable std::mutex mutex_;  // guards coordinators_, open_rounds_ and counters_
  std::map<PeerKey, std::shared_ptr<Coordinator>> coordinators_;
  std::set<PeerKey> open_rounds_;
  ReplicationCounters counters_;
};

}  // namespace morva::edge::replication
