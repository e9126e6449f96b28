// The coordinator's step. A side that has not sent its summary yet sends it before its diff, so
// two edges that both initiate still complete each other's rounds.
#include "edge/replication/coordinator.hpp"

#include <set>

namespace morva::edge::replication {

namespace {

// "MRPL" and the version byte before the message's JSON.
constexpr std::size_t FRAME_HEADER_BYTES = 5;

template <class Message>
std::size_t empty_frame_size(wire::EnvelopeKind kind) {
  return FRAME_HEADER_BYTES + wire::ReplicationMessage(Message{kind, {}}).to_writer().size();
}

}  // namespace

Coordinator::Coordinator(std::string peer_key_id, wire::EnvelopeKind kind, CoordinatorRole role,
                         std::shared_ptr<EnvelopeSource> source, std::shared_ptr<EnvelopeSink> sink,
                         std::size_t frame_limit)
    : peer_key_id_(std::move(peer_key_id)),
      kind_(kind),
      role_(role),
      source_(std::move(source)),
      sink_(std::move(sink)),
      frame_limit_(frame_limit) {}

template <class Message>
Message Coordinator::asking(const std::vector<wire::Digest32>& want) const {
  Message message{kind_, {}};
  std::size_t size = empty_frame_size<Message>(kind_);
  for (const wire::Digest32& hash : want) {
    const std::size_t item = wire::text_size(hash) + (message.want.empty() ? 0 : 1);
    if (size + item > frame_limit_) break;
    size += item;
    message.want.push_back(hash);
  }
  return message;
}

wire::DeliverMessage Coordinator::answer(const std::vector<wire::Digest32>& want) {
  wire::DeliverMessage deliver{kind_, {}};
  const std::size_t empty = empty_frame_size<wire::DeliverMessage>(kind_);
  std::size_t size = empty;
  for (const wire::Digest32& hash : want) {
    auto bytes = source_->lookup(kind_, hash);
    if (!bytes) continue;
    const std::size_t item = wire::text_size(*bytes);
    if (empty + item > frame_limit_) continue;  // fits no frame: never deliverable
    const std::size_t added = item + (deliver.envelopes.empty() ? 0 : 1);
    if (size + added > frame_limit_) break;  // the rest is the peer's next fetch
    size += added;
    deliver.envelopes.push_back(std::move(*bytes));
  }
  return deliver;
}

StepResult Coordinator::step(RoundStart) {
  std::scoped_lock lock(session_mutex_);
  std::vector<wire::EnvelopeRef> refs = source_->summary(kind_);
  session_.our_summary = refs;
  return StepReply{{wire::SummaryMessage{kind_, std::move(refs)}}};
}

StepResult Coordinator::step(const wire::ReplicationMessage& message) {
  if (message.kind() != kind_) return StepRefused{};
  std::scoped_lock lock(session_mutex_);
  if (const auto* summary = std::get_if<wire::SummaryMessage>(&message)) {
    session_.peer_summary = summary->refs;
    std::vector<wire::Digest32> want = source_->missing(kind_, summary->refs);
    StepReply reply;
    // The peer opened this exchange (no round of ours is open): it learns our side only from
    // our summary, whatever our role, so two edges that both initiate complete each other's
    // rounds.
    if (!session_.our_summary) {
      session_.our_summary = source_->summary(kind_);
      reply.messages.emplace_back(wire::SummaryMessage{kind_, *session_.our_summary});
    }
    session_.awaiting = want.size();
    session_.accepted = session_.refused = 0;
    reply.messages.emplace_back(asking<wire::DiffMessage>(want));
    session_.outstanding = std::move(want);
    return reply;
  }
  if (const auto* diff = std::get_if<wire::DiffMessage>(&message)) return StepReply{{answer(diff->want)}};
  if (const auto* fetch = std::get_if<wire::FetchMessage>(&message)) return StepReply{{answer(fetch->want)}};
  const auto& deliver = std::get<wire::DeliverMessage>(message);
  std::set<wire::Digest32> brought;  // a hash asked for twice comes once or twice
  for (const Bytes& envelope : deliver.envelopes) {
    if (sink_->apply(kind_, envelope, peer_key_id_))
      ++session_.accepted;
    else
      ++session_.refused;
    if (session_.awaiting)
      if (auto hash = source_->envelope_hash(kind_, envelope)) brought.insert(*hash);
  }
  if (session_.awaiting && !brought.empty()) {
    const std::size_t before = session_.outstanding.size();
    std::erase_if(session_.outstanding, [&](const wire::Digest32& hash) { return brought.contains(hash); });
    // Some of what was asked came and some did not: a peer that stops at its frame's size
    // sends the rest on a fetch (one that had no more answers it with an empty deliver).
    if (session_.outstanding.size() < before && !session_.outstanding.empty())
      return StepReply{{asking<wire::FetchMessage>(session_.outstanding)}};
  }
  StepRoundDone done{RoundOutcome::Unsolicited, session_.accepted, session_.refused};
  if (session_.awaiting)
    done.outcome = done.accepted < *session_.awaiting ? RoundOutcome::Partial : RoundOutcome::Complete;
  session_ = Session{};
  return done;
}

}  // namespace morva::edge::replication
