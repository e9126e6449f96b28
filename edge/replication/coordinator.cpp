// The coordinator's step. A side that has not sent its summary yet sends it before its diff, so
// two edges that both initiate still complete each other's rounds.
#include "edge/replication/coordinator.hpp"

namespace morva::edge::replication {

Coordinator::Coordinator(std::string peer_key_id, wire::EnvelopeKind kind, CoordinatorRole role,
                         std::shared_ptr<EnvelopeSource> source, std::shared_ptr<EnvelopeSink> sink)
    : peer_key_id_(std::move(peer_key_id)),
      kind_(kind),
      role_(role),
      source_(std::move(source)),
      sink_(std::move(sink)) {}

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
    reply.messages.emplace_back(wire::DiffMessage{kind_, std::move(want)});
    return reply;
  }
  const auto answer = [&](const std::vector<wire::Digest32>& want) {
    wire::DeliverMessage deliver{kind_, {}};
    for (const wire::Digest32& hash : want) {
      if (auto bytes = source_->lookup(kind_, hash)) deliver.envelopes.push_back(std::move(*bytes));
    }
    return StepReply{{std::move(deliver)}};
  };
  if (const auto* diff = std::get_if<wire::DiffMessage>(&message)) return answer(diff->want);
  if (const auto* fetch = std::get_if<wire::FetchMessage>(&message)) return answer(fetch->want);
  const auto& deliver = std::get<wire::DeliverMessage>(message);
  StepRoundDone done;
  for (const Bytes& envelope : deliver.envelopes) {
    if (sink_->apply(kind_, envelope, peer_key_id_))
      ++done.accepted;
    else
      ++done.refused;
  }
  if (!session_.awaiting)
    done.outcome = RoundOutcome::Unsolicited;
  else
    done.outcome = done.accepted < *session_.awaiting ? RoundOutcome::Partial : RoundOutcome::Complete;
  session_ = Session{};
  return done;
}

}  // namespace morva::edge::replication
