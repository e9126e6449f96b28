// The registry, the tick and the receive path with their counters. A round still open at the next
// tick counts as unanswered; a send that fails closes the round, and the next tick tries again.
#include "edge/replication/replication_node.hpp"

#include "edge/replication/message_codec.hpp"
#include "edge/transport/https_replication_frame.hpp"

#include <fmt/format.h>

namespace morva::edge::replication {

ReplicationNode::ReplicationNode(std::shared_ptr<EnvelopeSource> source, std::shared_ptr<EnvelopeSink> sink,
                                 FrameSender send, StepObserver observer, std::size_t frame_bytes,
                                 std::chrono::milliseconds answer_wait)
    : source_(std::move(source)),
      sink_(std::move(sink)),
      send_(std::move(send)),
      observer_(std::move(observer)),
      frame_bytes_(frame_bytes),
      answer_wait_(answer_wait) {}

bool ReplicationNode::add_peer(std::string peer_key_id, wire::EnvelopeKind kind, CoordinatorRole role) {
  // The key copies the id here, before peer_key_id is moved into the coordinator below.
  PeerKey key{peer_key_id, kind};
  std::scoped_lock lock(mutex_);
  // The check and the insert share one lock, so two concurrent calls for the same new key cannot
  // both return true.
  if (coordinators_.contains(key)) return false;
  coordinators_.emplace(std::move(key),
                        std::make_shared<Coordinator>(std::move(peer_key_id), kind, role, source_, sink_,
                                                      frame_bytes_, answer_wait_));
  return true;
}

std::shared_ptr<Coordinator> ReplicationNode::put_peer(std::string peer_key_id, wire::EnvelopeKind kind,
                                                       CoordinatorRole role) {
  PeerKey key{peer_key_id, kind};
  auto c = std::make_shared<Coordinator>(std::move(peer_key_id), kind, role, source_, sink_, frame_bytes_,
                                         answer_wait_);
  // Locals are destroyed in reverse order, so declaring this above the lock lets a last reference
  // to the old coordinator run its destructor with the mutex free.
  std::shared_ptr<Coordinator> previous;  // released after the lock
  std::scoped_lock lock(mutex_);
  // The old coordinator's open round is dropped without being counted as complete or unanswered;
  // this has to come before key is moved from.
  open_rounds_.erase(key);
  auto& slot = coordinators_[std::move(key)];
  previous = std::exchange(slot, c);
  return c;
}

std::size_t ReplicationNode::size() const {
  std::scoped_lock lock(mutex_);
  return coordinators_.size();
}

bool ReplicationNode::remove_peer(const PeerKey& key) {
  std::scoped_lock lock(mutex_);
  open_rounds_.erase(key);
  return coordinators_.erase(key) > 0;
}

// The caller shares ownership, so the coordinator stays alive even if remove_peer or put_peer
// drops it meanwhile.
std::shared_ptr<Coordinator> ReplicationNode::find(const PeerKey& key) const {
  std::scoped_lock lock(mutex_);
  auto it = coordinators_.find(key);
  return it == coordinators_.end() ? nullptr : it->second;
}

// Sends in order and stops at the first failure: earlier messages have been handed over, later
// ones are not tried. An empty reply succeeds.
std::expected<void, ReplicationError> ReplicationNode::send_all(const Coordinator& c,
                                                                const StepReply& reply) {
  for (const wire::ReplicationMessage& message : reply.messages) {
    if (auto sent = send_(c.peer_key_id(), encode_replication_frame(message)); !sent) {
      std::scoped_lock lock(mutex_);
      ++counters_.send_failures;
      // With the round closed here, the next tick does not count it a second time as unanswered.
      open_rounds_.erase(c.peer_key());
      return std::unexpected(ReplicationError::transport(sent.error().message()));
    }
  }
  return {};
}

void ReplicationNode::tick() {
  std::vector<std::shared_ptr<Coordinator>> initiators;
  {
    std::scoped_lock lock(mutex_);
    for (auto& [key, c] : coordinators_) {
      if (c->role() != CoordinatorRole::Initiator) continue;
      // Tested before the insert, or each round would count as unanswered at once. A peer silent
      // over three ticks gives rounds_started 3 and rounds_unanswered 2.
      if (open_rounds_.contains(key)) ++counters_.rounds_unanswered;
      // Marked open before anything is sent, so an answer that arrives on another thread finds its
      // round.
      open_rounds_.insert(key);
      ++counters_.rounds_started;
      initiators.push_back(c);
    }
  }
  for (const auto& c : initiators) {
    // std::get throws if step answers a RoundStart with anything but a StepReply.
    auto reply = std::get<StepReply>(c->step(RoundStart{}));
    (void)send_all(*c, reply);  // a failed send is counted; the next tick tries again
  }
}

std::expected<void, ReplicationError> ReplicationNode::receive(const std::string& sender, ByteView frame) {
  // Takes the mutex itself, so it must be called with mutex_ not held.
  const auto refuse = [&](ReplicationError error) -> std::expected<void, ReplicationError> {
    std::scoped_lock lock(mutex_);
    ++counters_.frames_refused;
    return std::unexpected(std::move(error));
  };
  auto message = decode_replication_frame(frame);
  if (!message) return refuse(ReplicationError::protocol_decode(message.error().message()));
  const PeerKey key{sender, message->kind()};
  std::shared_ptr<Coordinator> c = find(key);
  if (c == nullptr)
    return refuse(ReplicationError::no_relationship(sender, std::string(wire::wire_name(key.kind))));
  StepResult result = c->step(*message);
  if (auto* reply = std::get_if<StepReply>(&result)) {
    auto sent = send_all(*c, *reply);
    // The observer runs even when the send failed; it gets the step's result, while the send error
    // goes to the caller.
    if (observer_) observer_(*c, result);
    return sent;
  }
  if (observer_) observer_(*c, result);
  if (auto* done = std::get_if<StepRoundDone>(&result)) {
    std::scoped_lock lock(mutex_);
    counters_.envelopes_accepted += done->accepted;
    // The erase doubles as the test, so a round is counted once: a Partial result with accepted 3
    // adds 3 to envelopes_accepted and 1 to rounds_partial, and a repeat with no round open adds
    // only its envelopes.
    if (c->role() == CoordinatorRole::Initiator && open_rounds_.erase(key) > 0) {
      if (done->outcome == RoundOutcome::Partial)
        ++counters_.rounds_partial;
      else
        ++counters_.rounds_complete;
    }
  }
  return {};
}

ReplicationCounters ReplicationNode::counters() const {
  std::scoped_lock lock(mutex_);
  return counters_;
}

// Copies the pointers under the lock, so a caller can walk and step them while the registry
// changes.
std::vector<std::shared_ptr<Coordinator>> ReplicationNode::all() const {
  std::scoped_lock lock(mutex_);
  std::vector<std::shared_ptr<Coordinator>> out;
  out.reserve(coordinators_.size());
  for (const auto& [key, c] : coordinators_) out.push_back(c);
  return out;
}

}  // namespace morva::edge::replication
