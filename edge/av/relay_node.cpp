// Subscription bookkeeping and forwarding: every transit key a subscriber ever used is remembered
// by its hash, so a reused key is refused, and a link's key is wiped as soon as its state goes.
#include "edge/av/relay_node.hpp"

#include <openssl/crypto.h>

namespace morva::edge::av {

void RelayNode::Link::wipe() { OPENSSL_cleanse(transit_key.data(), transit_key.size()); }

RelayNode::~RelayNode() {
  for (auto& [key, link] : links_) link.wipe();
}

std::expected<void, RelayError> RelayNode::subscribe(const StreamId& stream, const std::string& subscriber,
                                                     const AvKey& transit_key, Layer policy) {
  // A counter starts at 0 for every link and the outer layer binds only the subscriber and the
  // counter, so under a key this subscriber used before, on any stream, the old link's chunks
  // would open as the new one's.
  auto& used = used_keys_[subscriber];
  if (!used.insert(crypto::sha256(transit_key)).second) {
    return std::unexpected(RelayError(RelayError::Kind::TransitKeyReused,
                                      "transit key for subscriber " + subscriber + " on stream " +
                                          stream_id_debug(stream) + " was used before"));
  }
  rosters_[stream].insert(subscriber);
  Link& link = links_[{subscriber, stream}];
  link.wipe();
  link.link_id.assign(subscriber.begin(), subscriber.end());
  link.transit_key = transit_key;
  link.link_seq = 0;
  link.policy = policy;
  return {};
}

std::expected<void, RelayError> RelayNode::unsubscribe(const StreamId& stream,
                                                       const std::string& subscriber) {
  auto roster = rosters_.find(stream);
  if (roster == rosters_.end() || roster->second.erase(subscriber) == 0) {
    return std::unexpected(
        RelayError(RelayError::Kind::NotSubscribed,
                   "subscriber " + subscriber + " not subscribed to stream " + stream_id_debug(stream)));
  }
  if (auto link = links_.find({subscriber, stream}); link != links_.end()) {
    link->second.wipe();
    links_.erase(link);
  }
  if (roster->second.empty()) rosters_.erase(roster);
  return {};
}

std::expected<void, RelayError> RelayNode::set_policy(const StreamId& stream, const std::string& subscriber,
                                                      Layer policy) {
  auto link = links_.find({subscriber, stream});
  if (link == links_.end()) {
    return std::unexpected(
        RelayError(RelayError::Kind::NotSubscribed,
                   "subscriber " + subscriber + " not subscribed to stream " + stream_id_debug(stream)));
  }
  link->second.policy = policy;
  return {};
}

std::expected<std::vector<std::pair<std::string, SealedAvChunk>>, RelayError> RelayNode::forward(
    const StreamId& stream, const InnerSealed& inner) {
  auto roster = rosters_.find(stream);
  if (roster == rosters_.end()) {
    return std::unexpected(RelayError(RelayError::Kind::NoRoster,
                                      "stream " + stream_id_debug(stream) + " has no subscriber roster"));
  }
  const std::vector<std::string> subscribers(roster->second.begin(), roster->second.end());
  const Layer layer = inner.header.layer;
  std::vector<std::pair<std::string, SealedAvChunk>> out;
  out.reserve(subscribers.size());
  for (const std::string& subscriber : subscribers) {
    auto found = links_.find({subscriber, stream});
    if (found == links_.end()) {
      return std::unexpected(RelayError(
          RelayError::Kind::NoTransitKey,
          "no transit key for subscriber " + subscriber + " on stream " + stream_id_debug(stream)));
    }
    Link& link = found->second;
    if (!layer_admitted(link.policy, layer)) continue;
    auto sealed = seal_av_outer(inner, link.transit_key, link.link_id, link.link_seq);
    if (!sealed) {
      return std::unexpected(
          RelayError(RelayError::Kind::OuterSeal, "outer seal failed: " + sealed.error().message()));
    }
    ++link.link_seq;
    out.emplace_back(subscriber, std::move(*sealed));
  }
  return out;
}

}  // namespace morva::edge::av
