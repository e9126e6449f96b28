// The edge's outbound operations: the recipient cohort-scope check, the ephemeral send that hands
// one signed envelope to the first transport, the requests that wait for their answer (opaque
// request, content fetch, blob chunk), the durable send into the outbound queue, and the
// directory reads of the Python surface (destinations, key-exchange keys), with the wait for a
// queued envelope's delivery.
//
// Invariants: every envelope is signed with the edge identity and checked against
// `max_body_bytes` before anything is registered or sent; a request registers its waiter under
// (question, peer asked) before the envelope leaves, and only an answer from that peer can end
// the wait; the requester removes its own entry only after a failed send or its time-out. A send
// the transport accepted is reported as success; a rejection or a store-and-forward hand-off on
// a path that needs the answer now is an error.
// Thread safety: every operation may run on any thread at once; shared state is touched only
// through the edge's own short-lock operations, never across a wait.
#pragma once

#include "base/bytes.hpp"
#include "base/json/json.hpp"
#include "edge/edge.hpp"
#include "edge/wire/scope.hpp"
#include "persist/records/keys/identity_occurrence.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morva::edge {

// --- recipient cohort-scope check ---------------------------------------------------------------

// Nothing, or CohortScopeRecipientRefused under Strict. A locality scope goes only to a recipient
// whose recorded scope (its peer row's policy_blob "cohort_scope") matches; every doubt counts
// the recipient as public. WarnOnly logs the bypass and admits; no enforcement admits silently.
[[nodiscard]] std::expected<void, EdgeError> check_recipient_cohort_scope(
    const Edge& edge, std::string_view recipient_key_id, const std::optional<wire::CohortScope>& scope);

// --- envelopes ----------------------------------------------------------------------------------

// A signed envelope ready to leave: its compact bytes and the hash of its body text as those
// bytes carry it (what an answer's `in_reply_to` and a queue row's `body_sha256` hold).
struct SealedEnvelope {
  wire::MessageType message_type = wire::MessageType::OpaqueRequest;
  Bytes bytes;
  wire::Digest32 body_sha256{};
};

// The size rule of a sealed envelope: at most `limit` bytes (inclusive); Config "envelope {} bytes
// exceeds max_body_bytes {}" otherwise.
[[nodiscard]] std::expected<void, EdgeError> check_envelope_size(std::size_t size, std::uint64_t limit);

// Builds, signs with the edge identity, writes, checks the size ("envelope {} bytes exceeds
// max_body_bytes {}") and reads its own bytes back ("re-parse own envelope: {}").
[[nodiscard]] std::expected<SealedEnvelope, EdgeError> seal_envelope(
    const Edge& edge, wire::MessageType type, std::string_view destination_key_id, const json::Value& body,
    const std::optional<wire::CohortScope>& scope = std::nullopt,
    const std::optional<wire::Digest32>& in_reply_to = std::nullopt);

// --- ephemeral send -----------------------------------------------------------------------------

// What a send the transport accepted reports.
struct SendReceipt {
  std::string transport_id;
  std::size_t bytes = 0;
  wire::Digest32 body_sha256{};
};

// The store-and-forward hand-off, refused on a path that waits for its answer.
inline constexpr std::string_view QUEUED_ON_EPHEMERAL_PATH =
    "store-and-forward queued send is not valid on the ephemeral request-response path (use send_durable)";

// Recipient check, seal, first transport, its send ended by `deadline` (none by default). Delivered: the
// receipt. Queued: Config with the store-and-forward text. Rejected: Unreachable, its rejection_text(). A
// transport error: Transport. Only the last two count as send failures (metrics and reachability).
Awaitable<std::expected<SendReceipt, EdgeError>> send_ephemeral(
    std::shared_ptr<Edge> edge, std::string destination_key_id, wire::MessageType type, json::Value body,
    std::optional<wire::CohortScope> scope = std::nullopt,
    SteadyClock::time_point deadline = SteadyClock::time_point::max());

// --- requests that wait for their answer --------------------------------------------------------

// An OpaqueRequest to `recipient_key_id`, answered by its OpaqueResponse (status and payload).
// Unreachable "opaque request timed out awaiting response"; Config "opaque request correlation
// channel dropped" when a later identical request to the same recipient displaced this one. A
// refusal the receiver's state made (`refusal_may_pass_later`) sends the request again, spaced
// out, while the time-out lasts: the receiver took nothing.
Awaitable<std::expected<OpaqueAnswer, EdgeError>> send_opaque_request(std::shared_ptr<Edge> edge,
                                                                      std::string recipient_key_id,
                                                                      std::uint32_t kind, Bytes payload,
                                                                      std::chrono::milliseconds timeout);
// The same within a `deadline` the caller took as its call began (`timeout` is what the texts name).
Awaitable<std::expected<OpaqueAnswer, EdgeError>> send_opaque_request(std::shared_ptr<Edge> edge,
                                                                      std::string recipient_key_id,
                                                                      std::uint32_t kind, Bytes payload,
                                                                      std::chrono::milliseconds timeout,
                                                                      SteadyClock::time_point deadline);

// The content named by `sha256`, asked of `peer_key_id`: its bytes (checked against the digest
// by the pipeline), a miss, or an external reference. Config "fetch_content timeout after {}" or
// "fetch_content waiter closed before response arrived".
Awaitable<std::expected<ContentFetchAnswer, EdgeError>> fetch_content(std::shared_ptr<Edge> edge,
                                                                      std::string peer_key_id,
                                                                      wire::Digest32 sha256,
                                                                      std::chrono::milliseconds timeout);

// One chunk of a blob, asked of `holder_key_id`. Config "fetch_blob_chunk timeout after {}" or
// "fetch_blob_chunk channel closed before response".
Awaitable<std::expected<BlobChunkAnswer, EdgeError>> fetch_blob_chunk(std::shared_ptr<Edge> edge,
                                                                      std::string holder_key_id,
                                                                      wire::Digest32 blob_sha256,
                                                                      wire::Digest32 chunk_sha256,
                                                                      std::chrono::milliseconds timeout);

// --- durable send -------------------------------------------------------------------------------

struct DurableReceipt {
  std::string queue_id;
  wire::Digest32 body_sha256{};  // the acknowledgement match key
};

// How one durable row is delivered. An acknowledgement, when asked for, keeps the row awaiting
// until the destination answers with an envelope whose `in_reply_to` is the row's body digest.
struct DurableSendOptions {
  bool requires_ack = false;
  std::optional<std::int64_t> ack_timeout_seconds;  // required (at least 1) with requires_ack
  std::optional<wire::CohortScope> scope;
  std::optional<wire::Digest32> in_reply_to;  // this envelope acknowledges or answers another
};

// Recipient check, seal, one queue row (10 attempts, 86400 s, the acknowledgement as asked);
// Persist "enqueue_outbound: {}" when the queue fails. Then "envelopes_sent_total" and the
// durable depth gauge, published as a resource event.
[[nodiscard]] std::expected<DurableReceipt, EdgeError> send_durable(const Edge& edge,
                                                                    std::string_view recipient_key_id,
                                                                    wire::MessageType type,
                                                                    const json::Value& body,
                                                                    const DurableSendOptions& options = {});

[[nodiscard]] std::expected<DurableReceipt, EdgeError> send_opaque_event(const Edge& edge,
                                                                         std::string_view recipient_key_id,
                                                                         std::uint32_t kind, Bytes payload);

// What one queue row says of its envelope.
namespace durable_outcome {
struct Pending {
  Timestamp next_attempt_after;
  std::uint32_t attempts = 0;
};
struct Sending {};
struct AwaitingAck {
  Timestamp transport_delivered_at;
};
struct Delivered {
  Timestamp delivered_at;
};
struct Abandoned {
  std::optional<std::string> last_error_class;
  Timestamp abandoned_at;
  std::optional<persist::records::AbandonReason> reason;
};
}  // namespace durable_outcome
using DurableOutcome =
    std::variant<durable_outcome::Pending, durable_outcome::Sending, durable_outcome::AwaitingAck,
                 durable_outcome::Delivered, durable_outcome::Abandoned>;
[[nodiscard]] DurableOutcome durable_outcome_of(const persist::records::OutboundQueueRow& row, Timestamp now);

inline constexpr std::chrono::milliseconds AWAIT_ACK_POLL_INTERVAL{50};

// Reads the row at once and every 50 ms on the calling thread until it is delivered (true) or
// the time-out passed (false); a read error ends the wait with "outbound_status: {}" (`Persist`).
[[nodiscard]] std::expected<bool, EdgeError> await_ack(EdgeOutboundQueue& queue, std::string_view queue_id,
                                                       std::uint64_t timeout_ms);

// --- directory reads ----------------------------------------------------------------------------

// Persist "list_transport_destinations_for: {}" on a directory failure.
[[nodiscard]] std::expected<std::vector<persist::records::TransportDestination>, EdgeError>
list_transport_destinations_for(const Edge& edge, std::string_view occurrence_key_id);

struct KexPublicKeys {
  std::array<std::uint8_t, 32> x25519{};
  Bytes ml_kem_768;
  friend bool operator==(const KexPublicKeys&, const KexPublicKeys&) = default;
};

// None for an unknown, expired or keyless occurrence. Persist "resolve_encryption_keys: {}",
// "resolve_peer_kex_pubkeys({}): x25519 base64 decode: {}", "... x25519 wrong length ({};
// expected 32)", "... ml-kem-768 base64 decode: {}".
[[nodiscard]] std::expected<std::optional<KexPublicKeys>, EdgeError> resolve_peer_kex_pubkeys(
    const Edge& edge, std::string_view occurrence_key_id);

}  // namespace morva::edge
