// The fountain holding registry: the latest claim each peer made for a content id.
#include "edge/detector/inbound_components.hpp"

namespace morva::edge {

void FountainHoldingRegistry::record_claim(wire::FountainHoldingClaim claim) {
  // Taken before the lock, so time spent waiting for the mutex does not count towards received_at.
  const auto now = std::chrono::steady_clock::now();
  // Both keys are copied out first because storing the claim moves it into Held; a key read from
  // it at that point could already be empty.
  std::string content_id = claim.content_id;
  std::string peer_id = claim.peer_id;
  std::lock_guard guard(mutex_);
  claims_[std::move(content_id)].insert_or_assign(std::move(peer_id), Held{std::move(claim), now});
}

std::optional<FountainHoldingRegistry::Held> FountainHoldingRegistry::find(std::string_view content_id,
                                                                           std::string_view peer_id) const {
  std::lock_guard guard(mutex_);
  auto c = claims_.find(content_id);
  if (c == claims_.end()) return std::nullopt;
  auto p = c->second.find(peer_id);
  if (p == c->second.end()) return std::nullopt;
  // Copied while the lock is held, so the caller's result stays valid when a later claim replaces
  // the entry.
  return p->second;
}

std::size_t FountainHoldingRegistry::holders_of(std::string_view content_id) const {
  std::lock_guard guard(mutex_);
  auto c = claims_.find(content_id);
  // Counts distinct peers: a peer that claims the same content twice still counts once.
  return c == claims_.end() ? 0 : c->second.size();
}

}  // namespace morva::edge
