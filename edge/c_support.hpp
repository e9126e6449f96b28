// Plain values for the edge's C interface: the identity hash, announce-rate and blackhole rules
// with wall-clock times, and the two map-shaped results written into the interface's byte
// buffers (signed 32-bit big-endian counts and lengths, 8-byte big-endian counts).
#pragma once

#include "base/bytes.hpp"
#include "base/time.hpp"
#include "edge/identity.hpp"
#include "persist/records/analytics/operational_records.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace morva::edge {

// SHA-256(classical key ‖ post-quantum key), or of the classical key alone.
[[nodiscard]] std::expected<std::array<std::uint8_t, 32>, EdgeError> identity_hash(
    const EdgeIdentity& identity);

// An announce-rate entry as the mesh node reports it; times in the node's own milliseconds.
struct AnnounceRateEntry {
  std::array<std::uint8_t, 16> destination_hash{};
  std::uint64_t last_announce_ms = 0;
  std::uint64_t blocked_until_ms = 0;  // 0: not blocked
  std::uint8_t violations = 0;
};

struct RoutingRecord {
  Bytes destination_hash;                    // 16 bytes
  std::optional<std::string> blocked_until;  // RFC 3339 with "+00:00"
  std::uint64_t reserved = 0;                // always 0
  std::uint32_t violations = 0;
  friend bool operator==(const RoutingRecord&, const RoutingRecord&) = default;
};

struct BlackholeInterfaceRecord {
  std::array<std::uint8_t, 16> identity_hash{};
  std::string added_at;
  std::optional<std::string> until;
  std::optional<std::string> reason;
  std::uint64_t hits = 0;  // a negative stored count reads as 0
  friend bool operator==(const BlackholeInterfaceRecord&, const BlackholeInterfaceRecord&) = default;
};

// `node_now_ms`: the mesh node's clock when the entries were read; `utc_now`: the wall clock then.
[[nodiscard]] std::vector<RoutingRecord> collect_routing_records(std::vector<AnnounceRateEntry> entries,
                                                                 std::uint64_t node_now_ms,
                                                                 Timestamp utc_now);
[[nodiscard]] std::vector<BlackholeInterfaceRecord> collect_blackhole_records(
    std::vector<persist::records::BlackholeRecord> rules);

// A count, then each key as a text and its count as 8 bytes. A map, key or value beyond the
// interface's signed 32-bit lengths is refused rather than written wrapped (`Config`: "{map,
// key, value} too large for the interface buffer").
[[nodiscard]] std::expected<void, EdgeError> lower_queue_depth(
    const std::map<std::string, std::uint64_t>& depths, Bytes& out);
[[nodiscard]] std::expected<void, EdgeError> lower_public_key_map(const std::map<std::string, Bytes>& keys,
                                                                  Bytes& out);

}  // namespace morva::edge
