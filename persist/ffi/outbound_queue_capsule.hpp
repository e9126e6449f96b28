// The durable outbound queue behind the capsule "morva_persist::outbound_queue_ops_v1": another
// module drives the engine's queue (either backend) by sending one `OutboundQueueOp` as JSON
// text and receiving one `OutboundQueueOpResult`.
//
// Who reports matters to the queue: a transport report counts only from the claim that holds the
// row, an acknowledgement or an "already delivered" answer only from the row's destination. The
// ops that report therefore declare that identity as their last member: `claimed_by`
// (MarkTransportDelivered, MarkTransportFailed), `ack_sender_key_id` (MatchAckToOutbound,
// MarkAckReceived) and `responder_key_id` (MarkReplayResolved). Without it the op does not read
// ("missing field `{}`"); the array form takes it as its last element.
//
// Thread safety: `build_op` may run on any thread at once with others; it reads the op and takes
// one more reference to the queue. The queue's operations run on the runtime's workers.
// Not here: the queue's rules (persist/store/queue), the Python capsule (capsule_objects.hpp).
#pragma once

#include "persist/ffi/op_capsule.hpp"
#include "persist/store/queue/outbound_queue.hpp"

#include <memory>

namespace morva::persist::ffi {

// A handle {one reference to `queue`, static table}; freed by release_capsule_handle.
[[nodiscard]] OpCapsuleHandle* new_outbound_queue_ops_handle(
    std::shared_ptr<store::OutboundQueue> queue) noexcept;

// The static table {OUTBOUND_QUEUE_ABI_VERSION, build_op, drop}.
[[nodiscard]] const OpCapsuleTable& outbound_queue_ops_table();

}  // namespace morva::persist::ffi
