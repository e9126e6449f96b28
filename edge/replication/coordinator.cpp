// The coordinator's step. A side that has not sent its summary yet sends it before its request,
// so two edges that both initiate still complete each other's rounds.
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
                         std::size_t frame_limit, std::chrono::milliseconds answer_wait)
    : peer_key_id_(std::move(peer_key_id)),
      kind_(kind),
      role_(role),
      source_(std::move(source)),
      sink_(std::move(sink)),
      frame_limit_(frame_limit),
      answer_wait_(answer_wait) {}

CoordinatorProgress Coordinator::progress() const {
  std::scoped_lock lock(progress_mutex_);
  return progress_;
}

bool Coordinator::summary_continues() {
  std::scoped_lock lock(session_mutex_);
  return summary_from_ != 0;
}

void Coordinator::count_heard() {
  std::scoped_lock lock(progress_mutex_);
  progress_.last_heard = Timestamp::now();
}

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

wire::DeliverMessage Coordinator::answer(const std::vector<wire::Digest32>& want, std::size_t limit,
                                         bool& cut) {
  wire::DeliverMessage deliver{kind_, {}};
  const std::size_t empty = empty_frame_size<wire::DeliverMessage>(kind_);
  std::size_t size = empty;
  cut = false;
  for (const wire::Digest32& hash : want) {
    auto bytes = source_->lookup(kind_, hash);
    if (!bytes) continue;
    const std::size_t item = wire::text_size(*bytes);
    if (empty + item > std::max(limit, wire::REPLICATION_FRAME_MAX_BYTES))
      continue;  // no transport carries it
    if (empty + item > limit) {
      // Past the frame but within what the transports carry: alone in its deliver.
      if (deliver.envelopes.empty()) deliver.envelopes.push_back(std::move(*bytes));
      cut = &hash != &want.back();
      break;
    }
    const std::size_t added = item + (deliver.envelopes.empty() ? 0 : 1);
    if (size + added > limit) {  // the rest is the peer's next fetch
      cut = true;
      break;
    }
    size += added;
    deliver.envelopes.push_back(std::move(*bytes));
  }
  {
    std::scoped_lock lock(progress_mutex_);
    progress_.records_sent += deliver.envelopes.size();
  }
  return deliver;
}

void Coordinator::ask(StepReply& reply, std::size_t most) {
  if (!session_.open.empty()) return;
  auto fetch = asking<wire::FetchMessage>(session_.outstanding, most);
  session_.outstanding.erase(session_.outstanding.begin(),
                             session_.outstanding.begin() + static_cast<std::ptrdiff_t>(fetch.want.size()));
  session_.open.push_back({fetch.want, Clock::now()});
  reply.messages.emplace_back(std::move(fetch));
}

StepResult Coordinator::step(RoundStart) {
  std::scoped_lock lock(session_mutex_);
  wire::SummaryMessage summary = summarizing(source_->summary(kind_));
  session_.our_summary = summary.refs;
  return StepReply{{std::move(summary)}, std::nullopt};
}

StepResult Coordinator::step(const wire::ReplicationMessage& message) {
  if (message.kind() != kind_) return StepRefused{};
  count_heard();
  std::scoped_lock lock(session_mutex_);
  StepResult result = step_locked(message);
  std::scoped_lock progress(progress_mutex_);
  progress_.still_to_come = session_.outstanding.size();
  for (const Request& r : session_.open) progress_.still_to_come += r.want.size();
  return result;
}

StepResult Coordinator::step_locked(const wire::ReplicationMessage& message) {
  const auto now = Clock::now();
  if (const auto* summary = std::get_if<wire::SummaryMessage>(&message)) {
    // The peer opened a round (every summary a Responder receives does), or this exchange while
    // no round of ours is open: it learns our side only from our summary, so two edges that both
    // initiate complete each other's rounds. An Initiator's own round has sent its summary.
    const bool opened = role_ == CoordinatorRole::Responder || !session_.our_summary;
    session_.peer_summary = summary->refs;
    StepReply reply;
    if (opened) {
      wire::SummaryMessage ours = summarizing(source_->summary(kind_));
      session_.our_summary = ours.refs;
      reply.messages.emplace_back(std::move(ours));
    }
    // A request unanswered this long is lost (a frame dropped, the peer restarted): asked again.
    if (!session_.open.empty() && now - std::max(session_.heard, session_.open.front().sent) > answer_wait_) {
      for (auto r = session_.open.rbegin(); r != session_.open.rend(); ++r)
        session_.outstanding.insert(session_.outstanding.begin(), r->want.begin(), r->want.end());
      session_.open.clear();
    }
    std::set<wire::Digest32> known;  // asked for already in this exchange
    for (const Request& r : session_.open) known.insert(r.want.begin(), r.want.end());
    known.insert(session_.outstanding.begin(), session_.outstanding.end());
    if (!session_.awaiting) {
      session_.awaiting = 0;
      session_.accepted = session_.refused = 0;
    }
    for (const wire::Digest32& hash : source_->missing(kind_, summary->refs)) {
      if (known.contains(hash)) continue;
      session_.outstanding.push_back(hash);
      ++*session_.awaiting;
    }
    ask(reply, std::numeric_limits<std::size_t>::max());
    return reply;
  }
  if (const auto* diff = std::get_if<wire::DiffMessage>(&message)) {
    // A receiver that asks with a diff takes one deliver a round: all of it that travels.
    bool cut = false;
    return StepReply{{answer(diff->want, std::max(frame_limit_, wire::REPLICATION_FRAME_MAX_BYTES), cut)},
                     std::nullopt};
  }
  if (const auto* fetch = std::get_if<wire::FetchMessage>(&message)) {
    bool cut = false;
    StepReply reply{{answer(fetch->want, frame_limit_, cut)}, cut};
    return reply;
  }
  const auto& deliver = std::get<wire::DeliverMessage>(message);
  std::set<wire::Digest32> brought;  // a hash asked for twice comes once or twice
  std::uint64_t accepted = 0;
  std::uint64_t refused = 0;
  std::size_t again = 0;
  for (const Bytes& envelope : deliver.envelopes) {
    std::optional<wire::Digest32> hash;
    if (session_.awaiting) hash = source_->envelope_hash(kind_, envelope);
    // Brought before in this exchange: the answer to a request taken as lost and asked again
    // (a receiver stopped past the wait, the answer late), taken already.
    if (hash && session_.brought.contains(*hash)) {
      ++again;
      continue;
    }
    if (sink_->apply(kind_, envelope, peer_key_id_))
      ++accepted;
    else
      ++refused;
    if (hash) brought.insert(*hash);
  }
  if (session_.awaiting && again > 0 && again == deliver.envelopes.size()) {
    session_.heard = now;  // answers no open request: they stay open
    return StepReply{};
  }
  session_.brought.insert(brought.begin(), brought.end());
  {
    std::scoped_lock lock(progress_mutex_);
    progress_.records_received += accepted;
    progress_.records_refused += refused;
  }
  session_.accepted += accepted;
  session_.refused += refused;
  if (session_.awaiting) {
    session_.heard = now;
    Request answered;
    if (!session_.open.empty()) {
      answered = std::move(session_.open.front());
      session_.open.pop_front();
    }
    const auto came = [&](const wire::Digest32& hash) { return session_.brought.contains(hash); };
    std::erase_if(session_.outstanding, came);
    std::vector<wire::Digest32> left;
    for (const wire::Digest32& hash : answered.want)
      if (!came(hash)) left.push_back(hash);
    if (left.size() < answered.want.size()) {
      // Some came: the rest was cut at the peer's frame and stays first in line.
      session_.outstanding.insert(session_.outstanding.begin(), left.begin(), left.end());
    } else if (!deliver.envelopes.empty()) {
      session_.outstanding.clear();  // not what was asked: the peer does not follow
    }
    // (Nothing came of a request: the peer holds none of it; the rest is asked for still.)
    StepReply reply;
    if (session_.open.empty() && !session_.outstanding.empty())
      ask(reply, std::max<std::size_t>(2 * (answered.want.size() - left.size()), FETCH_LEAST));
    // Another request is still open, or this one was sent: its deliver carries the exchange on.
    if (!session_.open.empty()) return reply;
  }
  StepRoundDone done{RoundOutcome::Unsolicited, session_.accepted, session_.refused};
  if (session_.awaiting)
    done.outcome = done.accepted < *session_.awaiting ? RoundOutcome::Partial : RoundOutcome::Complete;
  session_ = Session{};
  return done;
}

}  // namespace morva::edge::replication
