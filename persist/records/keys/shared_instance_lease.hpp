// The shared-instance lease (one row of shared_instance_leases): which process owns a named
// shared instance, since when, its last heartbeat and the version that rises at every takeover.
//
// Invariants: all six members are required and always written, in declaration order; owner_pid
// and lease_version are signed (negative values read). An optional lease reads null as none.
// No row hash.
// Not here: acquiring, heartbeating, releasing and looking up (the directory's atomic updates
// and their three-way match on instance_name, lease_version and owner_pid).
#pragma once

#include "base/json/json.hpp"
#include "base/time.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace morva::persist::records {

struct SharedInstanceLease {
  std::string instance_name;
  std::int32_t owner_pid = 0;
  std::string owner_hostname;
  Timestamp acquired_at;
  Timestamp last_heartbeat_at;     // equals acquired_at right after acquisition
  std::int64_t lease_version = 0;  // 1 for a new lease, +1 per takeover
  friend bool operator==(const SharedInstanceLease&, const SharedInstanceLease&) = default;
};

}  // namespace morva::persist::records

extern template struct morva::json::Codecs<morva::persist::records::SharedInstanceLease>;
extern template struct morva::json::Codecs<std::optional<morva::persist::records::SharedInstanceLease>>;
