// Building, signing and queueing the answers the inbound pipeline sends back, the bounded memory
// of notices still waiting in the queue, and the per-sender refusal rate limiter.
#include "edge/detector/attestations.hpp"

#include "base/encoding.hpp"
#include "base/try.hpp"
#include "edge/envelope_signing.hpp"
#include "edge/wire/attestation.hpp"
#include "edge/wire/bodies.hpp"
#include "morva-crypto/primitives.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace morva::edge {

namespace {

// Turns a body digest, a peer's key id and the particulars of an answer into one row of the
// outbound queue. The emit functions fill a wire body, the two attestations signing its canonical
// bytes through sign_hybrid, and pass it to queue_signed_envelope, which wraps it in a signed
// envelope and enqueues that. Delivery attestations and withdraws go through
// PendingNotices::queue_once, which builds nothing while an equal notice still waits; refusals
// skip that check, so their caller asks RefusalRateLimiter::allow first. Both classes guard their
// state with a mutex of their own.
ByteView as_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// The classical signature of `bytes` and, with a post-quantum signer, the ML-DSA-65 one over
// `bytes` followed by the raw classical signature; both in standard base64.
struct HybridSignature {
  std::string classical;
  // Empty when the identity has no post-quantum signer; the attestation then carries the classical
  // signature alone.
  std::optional<std::string> pqc;
};
std::expected<HybridSignature, EdgeError> sign_hybrid(const EdgeIdentity& identity, ByteView bytes,
                                                      std::string_view what) {
  auto classical = identity.classical_signer().sign(bytes);
  if (!classical)
    return std::unexpected(
        EdgeError::persist(fmt::format("{} classical sign: {}", what, classical.error().message())));
  HybridSignature out{base64_encode(*classical), std::nullopt};
  if (const keyring::PqcSigner* pqc = identity.pqc_signer()) {
    // The classical signature must be made first, because the second one covers it: 200 bytes of
    // input and a 64-byte signature make 264 covered bytes. A verifier has to join the same two
    // parts in the same order, using the raw signature and not its base64 text.
    Bytes covered(bytes.begin(), bytes.end());
    covered.insert(covered.end(), classical->begin(), classical->end());
    auto signature = pqc->sign(covered);
    if (!signature)
      return std::unexpected(
          EdgeError::persist(fmt::format("{} pqc sign: {}", what, signature.error().message())));
    out.pqc = base64_encode(*signature);
  }
  return out;
}

std::expected<std::string, EdgeError> local_pubkey_base64(const EdgeIdentity& identity) {
  auto key = identity.classical_signer().public_key();
  if (!key)
    return std::unexpected(EdgeError::persist(fmt::format("local pubkey: {}", key.error().message())));
  return base64_encode(*key);
}

constexpr EmissionTexts ATTESTATION_TEXTS{"attestation envelope serialize", "re-parse attestation envelope",
                                          "enqueue_outbound (attestation)"};
constexpr EmissionTexts REFUSAL_TEXTS{"refusal envelope serialize", "re-parse refusal envelope",
                                      "enqueue_outbound (refusal)"};
constexpr EmissionTexts WITHDRAWS_TEXTS{"withdraws envelope serialize", "re-parse withdraws envelope",
                                        "enqueue_outbound (withdraws)"};

}  // namespace

std::expected<std::string, EdgeError> queue_signed_envelope(
    const EdgeIdentity& identity, EdgeOutboundQueue& queue, wire::MessageType type,
    std::string_view destination_key_id, const json::Value& body,
    const std::optional<wire::Digest32>& in_reply_to, QueueRowPolicy policy, const EmissionTexts& texts) {
  auto envelope = build_envelope(type, identity.key_id(), destination_key_id, body, in_reply_to);
  MORVA_TRY(envelope);
  MORVA_TRY(sign_envelope(identity, *envelope));
  std::string text;
  envelope->to_writer(text);
  // An envelope that does not read back from its own text stops here, before a row exists. The
  // digest below is taken from this second reading and not from the `body` argument, so it follows
  // the text that is really sent.
  auto reread = wire::EdgeEnvelope::from_slice(as_bytes(text));
  if (!reread)
    return std::unexpected(EdgeError::config(fmt::format("{}: {}", texts.reparse, reread.error().text())));

  persist::records::queue_op::EnqueueOutbound row;
  row.sender_key_id = identity.key_id();
  row.destination_key_id = std::string(destination_key_id);
  row.message_type = std::string(wire::wire_name(type));
  row.edge_schema_version = std::string(QUEUE_ROW_SCHEMA_VERSION);
  row.body_sha256 = crypto::sha256(as_bytes(reread->body));
  // The clamp comes before the narrowing cast, so a huge text cannot turn into a negative size:
  // 2,147,483,648 bytes would be stored as 2,147,483,647.
  row.body_size_bytes = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), 2'147'483'647));
  row.envelope_bytes.assign(text.begin(), text.end());
  row.requires_ack = false;
  row.max_attempts = policy.max_attempts;
  row.ttl_seconds = policy.ttl_seconds;
  row.initial_next_attempt_after = Timestamp::now();
  auto queued = queue.enqueue_outbound(row);
  if (!queued)
    return std::unexpected(EdgeError::persist(fmt::format("{}: {}", texts.enqueue, queued.error().text())));
  return *queued;
}

// `queue_row` runs with the mutex held, so it must not call queue_once on the same object; a
// std::mutex cannot be locked twice by one thread. If it fails, its error is returned and the
// tables stay as they were, so the next call tries again.
std::expected<bool, EdgeError> PendingNotices::queue_once(
    EdgeOutboundQueue& queue, const std::string& key,
    const std::function<std::expected<std::string, EdgeError>()>& queue_row) {
  std::lock_guard guard(mutex_);
  if (auto it = queue_ids_.find(key); it != queue_ids_.end()) {
    auto row = queue.outbound_status(it->second);
    // Skipping needs a successful read, a row that exists and a state that still waits. Anything
    // else falls through to a new row, so doubt costs a repeated notice and not a lost one.
    if (row && *row && waits_to_be_sent(**row)) return false;
  }
  auto queued = queue_row();
  MORVA_TRY(queued);
  // A known key only gets its new queue id and keeps its old place in `order_`; just a new key is
  // appended. That way `order_` holds each key of the map exactly once, which the eviction below
  // depends on.
  if (queue_ids_.insert_or_assign(key, std::move(*queued)).second) {
    order_.push_back(key);
    if (order_.size() > MAX_TRACKED) {
      // The 4097th distinct key pushes out the one first seen longest ago. The map entry goes
      // first, since its key is read from the front of `order_`, which the next line destroys.
      queue_ids_.erase(order_.front());
      order_.pop_front();
    }
  }
  return true;
}

namespace {

// The kind is part of the key, so a withdraws and a delivery attestation for the same peer and
// digest are tracked apart. The newlines keep neighbouring parts from running together, as "ab"
// with "c" and "a" with "bc" otherwise would.
std::string notice_key(wire::MessageType type, std::string_view destination_key_id,
                       std::string_view subject) {
  return fmt::format("{}\n{}\n{}", wire::wire_name(type), destination_key_id, subject);
}

}  // namespace

std::expected<void, EdgeError> emit_delivery_attestation(const EdgeIdentity& identity,
                                                         EdgeOutboundQueue& queue, PendingNotices& pending,
                                                         std::string_view destination_key_id,
                                                         const wire::Digest32& body_sha256,
                                                         std::string_view transport_id) {
  const std::string hash_base64 = base64_encode(body_sha256);
  auto queued = pending.queue_once(
      queue, notice_key(wire::MessageType::DeliveryAttestation, destination_key_id, hash_base64),
      [&]() -> std::expected<std::string, EdgeError> {
        // This body runs inside queue_once, before it returns, so capturing by reference is sound.
        // Reading the key and signing happen here so that a skipped notice costs neither.
        auto pubkey = local_pubkey_base64(identity);
        MORVA_TRY(pubkey);
        wire::DeliveryAttestation a;
        a.announcement_id = wire::announcement_id_from_hash(body_sha256);
        a.announcement_canonical_hash_base64 = hash_base64;
        a.peer_key_id = identity.key_id();
        a.peer_pubkey_ed25519_base64 = std::move(*pubkey);
        a.received_at = Timestamp::now();
        a.transport_id = wire::medium_of_transport(transport_id);
        // Every field the signatures should cover must be set before this call; one changed
        // afterwards would no longer match what was signed. The signature fields themselves are
        // filled in below.
        auto bytes = a.canonical_bytes();
        if (!bytes)
          return std::unexpected(EdgeError::config(
              fmt::format("delivery_attestation canonical_bytes: {}", bytes.error().text())));
        auto signature = sign_hybrid(identity, *bytes, "attestation");
        MORVA_TRY(signature);
        a.signature_classical_base64 = std::move(signature->classical);
        a.signature_pqc_base64 = std::move(signature->pqc);
        return queue_signed_envelope(identity, queue, wire::MessageType::DeliveryAttestation,
                                     destination_key_id, a.to_value(), std::nullopt, ATTESTATION_ROW,
                                     ATTESTATION_TEXTS);
      });
  MORVA_TRY(queued);
  return {};
}

std::expected<void, EdgeError> emit_refusal_attestation(
    const EdgeIdentity& identity, EdgeOutboundQueue& queue, const wire::RefusalReason& reason,
    std::string_view destination_key_id, const wire::Digest32& body_sha256, std::string_view transport_id) {
  // No PendingNotices here: each call that succeeds adds a row, even for the same digest and peer.
  auto pubkey = local_pubkey_base64(identity);
  MORVA_TRY(pubkey);
  wire::DeliveryRefusalAttestation r;
  r.announcement_id = wire::announcement_id_from_hash(body_sha256);
  r.announcement_canonical_hash_base64 = base64_encode(body_sha256);
  r.peer_key_id = identity.key_id();
  r.peer_pubkey_ed25519_base64 = std::move(*pubkey);
  r.refused_at = Timestamp::now();
  r.transport_id = wire::medium_of_transport(transport_id);
  r.refusal_reason = reason;
  auto bytes = r.canonical_bytes();
  if (!bytes)
    return std::unexpected(EdgeError::config(
        fmt::format("delivery_refusal_attestation canonical_bytes: {}", bytes.error().text())));
  auto signature = sign_hybrid(identity, *bytes, "refusal");
  MORVA_TRY(signature);
  r.signature_classical_base64 = std::move(signature->classical);
  r.signature_pqc_base64 = std::move(signature->pqc);
  auto queued =
      queue_signed_envelope(identity, queue, wire::MessageType::DeliveryRefusalAttestation,
                            destination_key_id, r.to_value(), std::nullopt, ATTESTATION_ROW, REFUSAL_TEXTS);
  MORVA_TRY(queued);
  return {};
}

std::expected<void, EdgeError> emit_withdraws(const EdgeIdentity& identity, EdgeOutboundQueue& queue,
                                              PendingNotices& pending, std::string_view holder_key_id,
                                              const wire::Digest32& sha256) {
  auto queued = pending.queue_once(
      queue, notice_key(wire::MessageType::Withdraws, holder_key_id, base64_encode(sha256)),
      [&]() -> std::expected<std::string, EdgeError> {
        wire::Withdraws w;
        // The holder is both the peer named in the body and the destination of the envelope.
        w.holder_key_id = std::string(holder_key_id);
        w.sha256 = sha256;
        w.withdrawal_reason = wire::WithdrawalReason::ContentMiss;
        w.observed_at = Timestamp::now();
        return queue_signed_envelope(identity, queue, wire::MessageType::Withdraws, holder_key_id,
                                     json::to_value(w), std::nullopt, ATTESTATION_ROW, WITHDRAWS_TEXTS);
      });
  MORVA_TRY(queued);
  return {};
}

bool RefusalRateLimiter::allow(std::string_view sender, Clock::time_point now) {
  const auto horizon = now - REFUSAL_WINDOW;
  std::lock_guard guard(mutex_);
  auto it = sent_.find(std::string(sender));
  if (it == sent_.end()) {
    if (sent_.size() >= MAX_TRACKED_SENDERS) {
      // Runs just when an unknown sender meets a full table, and drops senders whose newest
      // refusal has left the window. Looking at the back entry is enough because times are
      // appended in order.
      std::erase_if(
          sent_, [&](const auto& entry) { return entry.second.empty() || entry.second.back() <= horizon; });
      if (sent_.size() >= MAX_TRACKED_SENDERS) return false;
    }
    it = sent_.emplace(std::string(sender), std::deque<Clock::time_point>{}).first;
  }
  auto& times = it->second;
  while (!times.empty() && times.front() <= horizon) times.pop_front();
  // A denied call is not recorded, so asking again does not prolong the block. With ten refusals
  // at seconds 0 to 9, a call at second 30 is denied; at second 60 the entry of second 0 has
  // reached the horizon and is dropped, and the call is allowed.
  if (times.size() >= REFUSALS_PER_WINDOW) return false;
  times.push_back(now);
  return true;
}

}  // namespace morva::edge
