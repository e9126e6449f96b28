// Serving a blob to a federation peer: the body JSON of get_blob_json, behind two gates. A peer is
// served only what this node itself knows it may hand out: content it keeps for another owner
// (whose claim came with the bytes in a put here) or content it holds a key grant of to that
// peer; content kept only for itself or its family is not, and no holder claim that reached the
// node without the bytes changes that, whoever signed it. While the disk is at the stop tier or
// tighter, content held only on behalf of others is refused as well.
//
// Invariants: the requesting key id must be given and is named in a refusal; local means the
// engine's own key id byte for byte, family the disk-pressure configuration's exemption test; the
// gates read the holders before the blob, and a refused request bumps no access counter.
// Not here: the holder listing itself (holder_listings), the monitor's polling.
#pragma once

#include "persist/engine/blobreads/blob_reads.hpp"
#include "persist/engine/disk_pressure_monitor.hpp"

#include <string>
#include <string_view>

namespace morva::persist::engine::blobreads {

// InvalidArgument "requesting_peer_key_id is empty"; DiskPressureProxyRefused ("serve", tier);
// NotHeld without a row; NotGranted (the requester, the digest) for content kept for no other
// owner and granted to no requester.
// `monitor` may be null (no monitor: the pressure gate never refuses).
[[nodiscard]] BlobResult<std::string> serve_blob_to_peer_json(const EngineHandles& handles,
                                                              const DiskPressureMonitor* monitor,
                                                              const BlobAddress& sha256,
                                                              std::string_view requesting_peer_key_id);

// The engine's own key, or one its monitor's exemption admits.
[[nodiscard]] bool is_local_or_family_holder(const EngineHandles& handles, const DiskPressureMonitor* monitor,
                                             std::string_view key_id);

}  // namespace morva::persist::engine::blobreads
