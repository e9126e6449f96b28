// Test support for the transports' end-to-end tests: the store's durable outbound queue behind the
// edge's queue view (acknowledgements included), and a rooting check that confirms a key exactly
// when the store holds the claimed Ed25519 key for it.
#pragma once

#include <memory>
#include <string>

#include "edge/detector/inbound_components.hpp"
#include "edge/outbound_queue.hpp"
#include "edge/transport/mesh_transport.hpp"
#include "persist/federation/federation_directory.hpp"
#include "persist/store/queue/outbound_queue.hpp"

namespace morva::edge::testing {

class StoreOutboundQueue final : public EdgeOutboundQueue, public AcknowledgementQueue {
 public:
  explicit StoreOutboundQueue(std::shared_ptr<persist::store::OutboundQueue> queue)
      : queue_(std::move(queue)) {}

  Result<std::string> enqueue_outbound(const persist::records::queue_op::EnqueueOutbound& row) override {
    return text(queue_->enqueue_outbound(row));
  }
  Result<std::optional<persist::records::OutboundQueueRow>> outbound_status(std::string_view id) override {
    return text(queue_->outbound_status(id));
  }
  Result<std::vector<persist::records::OutboundQueueRow>> claim_pending_outbound(
      std::int64_t batch, std::int64_t seconds, std::string_view by) override {
    return text(queue_->claim_pending_outbound(batch, seconds, by));
  }
  Result<void> mark_transport_delivered(std::string_view id, std::string_view by,
                                        std::string_view transport) override {
    return text(queue_->mark_transport_delivered(id, by, transport));
  }
  Result<persist::records::FailureOutcome> mark_transport_failed(std::string_view id, std::string_view by,
                                                                 std::string_view error_class,
                                                                 std::string_view detail,
                                                                 std::string_view transport,
                                                                 Timestamp next) override {
    return text(queue_->mark_transport_failed(id, by, error_class, detail, transport, next));
  }
  Result<void> mark_replay_resolved(std::string_view id, std::string_view responder) override {
    return text(queue_->mark_replay_resolved(id, responder));
  }
  Result<std::int64_t> sweep_ack_timeouts() override { return text(queue_->sweep_ack_timeouts()); }
  Result<std::int64_t> sweep_ttl_expired() override { return text(queue_->sweep_ttl_expired()); }
  Result<std::int64_t> sweep_expired_claims() override { return text(queue_->sweep_expired_claims()); }
  Result<std::vector<persist::records::OutboundQueueRow>> list_outbound(
      const persist::records::OutboundFilter& filter, std::int64_t limit) override {
    return text(queue_->list_outbound(filter, limit));
  }
  std::expected<std::optional<persist::records::OutboundQueueRow>, std::string> match_ack_to_outbound(
      const wire::Digest32& digest, std::string_view sender) override {
    return text(queue_->match_ack_to_outbound(digest, sender));
  }
  std::expected<void, std::string> mark_ack_received(std::string_view id, std::string_view sender,
                                                     ByteView bytes) override {
    return text(queue_->mark_ack_received(id, sender, bytes));
  }

 private:
  template <typename T>
  static std::expected<T, std::string> text(persist::store::QueueResult<T> result) {
    if (!result) return std::unexpected(result.error().message());
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  std::shared_ptr<persist::store::OutboundQueue> queue_;
};

// A one-link chain (post-quantum halves present) for a key whose stored Ed25519 key is the one
// claimed; unknown_key_id or pubkey_mismatch otherwise.
class StoreKeyRooting final : public RootingDirectory {
 public:
  explicit StoreKeyRooting(std::shared_ptr<const persist::federation::FederationDirectory> directory)
      : directory_(std::move(directory)) {}
  persist::records::RootingVerdict root_binding(std::string_view key_id,
                                                std::string_view claimed) const override {
    namespace rec = persist::records;
    rec::RootingRejection rejection;
    rejection.key_id = std::string(key_id);
    auto row = directory_->lookup_public_key(key_id);
    if (!row) {
      rejection.code = rec::RootingRejection::Kind::DirectoryError;
      rejection.detail = row.error().message();
      return rejection;
    }
    if (!*row) {
      rejection.code = rec::RootingRejection::Kind::UnknownKeyId;
      return rejection;
    }
    if ((*row)->pubkey_ed25519_base64 != claimed) {
      rejection.code = rec::RootingRejection::Kind::PubkeyMismatch;
      return rejection;
    }
    rec::ProvenanceLink leaf;
    leaf.key_id = std::string(key_id);
    leaf.pubkey_ed25519_base64 = (*row)->pubkey_ed25519_base64;
    leaf.pubkey_ml_dsa_65_base64 = (*row)->pubkey_ml_dsa_65_base64;
    leaf.scrub_signature_pqc = "test";
    return rec::ProvenanceChain{std::string(key_id), {leaf}, true};
  }

 private:
  std::shared_ptr<const persist::federation::FederationDirectory> directory_;
};

}  // namespace morva::edge::testing
