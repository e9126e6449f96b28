// The coordinator's step. A side that has not sent its summary yet sends it before its diff, so
// two edges that both initiate still complete each other's rounds.
#include "edge/replication/coordinator.hpp"

#include <set>

namespace morva::edge::replication {

namespace {

// The fewest hashes a fetch names, whatever the last deliver brought.
constexpr std::size_t FETCH_LEAST = 16;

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

wire::SummaryMessage Coordinator::summarizing(std::vector<wire::EnvelopeRef> refs) {
  const std::size_t empty = empty_frame_size<wire::SummaryMessage>(kind_);
  std::size_t size = empty;
  for (const wire::EnvelopeRef& ref : refs) size += wire::text_size(ref) + 1;
  if (size - (refs.empty() ? 0 : 1) <= frame_limit_) {
    summary_from_ = 0;
    return {kind_, std::move(refs)};
  }
  const std::size_t from = summary_from_ < refs.size() ? summary_from_ : 0;
  std::size_t end = from;
  size = empty;
  for (; end < refs.size(); ++end) {
    const std::size_t item = wire::text_size(refs[end]) + (end == from ? 0 : 1);
    if (size + item > frame_limit_) break;
    size += item;
  }
  summary_from_ = end < refs.size() ? end : 0;
  return {kind_, std::vector<wire::EnvelopeRef>(refs.begin() + static_cast<std::ptrdiff_t>(from),
                                                refs.begin() + static_cast<std::ptrdiff_t>(end))};
}

template <class Message>
Message Coordinator::asking(const std::vector<wire::Digest32>& want, std::size_t most) const {
  Message message{kind_, {}};
  std::size_t size = empty_frame_size<Message>(kind_);
  for (const wire::Digest32& hash : want) {
    if (message.want.size() == most) break;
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
    if (empty + item > std::max(frame_limit_, wire::REPLICATION_FRAME_MAX_BYTES))
      continue;  // no transport carries it
    if (empty + item > frame_limit_) {
      // Past the frame but within what the transports carry: alone in its deliver.
      if (deliver.envelopes.empty()) deliver.envelopes.push_back(std::move(*bytes));
      break;
    }
    const std::size_t added = item + (deliver.envelopes.empty() ? 0 : 1);
    if (size + added > frame_limit_) break;  // the rest is the peer's next fetch
    size += added;
    deliver.envelopes.push_back(std::move(*bytes));
  }
  return deliver;
}

StepResult Coordinator::step(RoundStart) {
  std::scoped_lock lock(session_mutex_);
  wire::SummaryMessage summary = summarizing(source_->summary(kind_));
  session_.our_summary = summary.refs;
  return StepReply{{std::move(summary)}};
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
      wire::SummaryMessage ours = summarizing(source_->summary(kind_));
      session_.our_summary = ours.refs;
      reply.messages.emplace_back(std::move(ours));
    }
    session_.awaiting = want.size();
    session_.accepted = session_.refused = 0;
    auto diff = asking<wire::DiffMessage>(want);
    session_.asked = diff.want.size();
    reply.messages.emplace_back(std::move(diff));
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
  if (session_.awaiting) {
    const std::size_t before = session_.outstanding.size();
    std::erase_if(session_.outstanding, [&](const wire::Digest32& hash) { return brought.contains(hash); });
    // Nothing of what was asked came: the peer holds none of it; the rest is asked for still.
    // (Some came: what did not stays first in line, and the next answer brings or drops it.)
    const bool none = session_.outstanding.size() == before;
    if (none && !deliver.envelopes.empty()) session_.outstanding.clear();  // not what was asked
    if (none)
      session_.outstanding.erase(
          session_.outstanding.begin(),
          session_.outstanding.begin() +
              static_cast<std::ptrdiff_t>(std::min(session_.asked, session_.outstanding.size())));
    // A peer that stops at its frame's size sends the rest on a fetch; one that had no more
    // answers it with an empty deliver.
    if (!session_.outstanding.empty()) {
      auto fetch = asking<wire::FetchMessage>(session_.outstanding,
                                              std::max<std::size_t>(2 * brought.size(), FETCH_LEAST));
      session_.asked = fetch.want.size();
      return StepReply{{std::move(fetch)}};
    }
  }
  StepRoundDone done{RoundOutcome::Unsolicited, session_.accepted, session_.refused};
  if (session_.awaiting)
    done.outcome = done.accepted < *session_.awaiting ? RoundOutcome::Partial : RoundOutcome::Complete;
  session_ = Session{};
  return done;
}

}  // namespace morva::edge::replication
