// The clock and argument rules of the shared-instance lease election, the same on every backend:
// the stale interval a caller asks for, the instant before which a heartbeat counts as stale, the
// precision of every time the election writes or compares, and the process id it may store.
//
// Invariants: every instant returned here is a whole number of microseconds (what both stores
// keep), so a heartbeat compares against a cutoff alike on each backend; a cutoff never lies
// before LEASE_EARLIEST_CUTOFF, where no written heartbeat can lie, so an interval too long to
// subtract takes nothing over and never fails.
// Not here: the SQL of the election (each backend's conditional upsert).
#pragma once

#include "base/time.hpp"
#include "persist/federation/federation_directory.hpp"

#include <cstdint>
#include <optional>

namespace morva::persist::federation {

// The stale interval when the caller names none, or one no cutoff can be computed from.
inline constexpr Duration DEFAULT_LEASE_STALE_AFTER = Duration::from_secs(30);
// The longest interval taken as asked: 2^63 - 1 milliseconds.
inline constexpr Duration LEASE_LONGEST_STALE_AFTER = Duration::from_millis(INT64_MAX);
// 0001-01-01T00:00:00Z: both stores hold it, and no heartbeat the election writes precedes it.
inline constexpr Timestamp LEASE_EARLIEST_CUTOFF = Timestamp::from_unix_seconds(-62'135'596'800);

// `stale_after`, or DEFAULT_LEASE_STALE_AFTER when absent or longer than LEASE_LONGEST_STALE_AFTER.
[[nodiscard]] Duration lease_stale_interval(std::optional<Duration> stale_after);

// `t` truncated to whole microseconds.
[[nodiscard]] Timestamp lease_time(Timestamp t);

// lease_time(now) minus `interval`, truncated to microseconds, and LEASE_EARLIEST_CUTOFF where
// that falls earlier. A heartbeat strictly earlier than the cutoff is stale.
[[nodiscard]] Timestamp lease_cutoff(Timestamp now, Duration interval);

// The process id as the stored signed 32-bit column holds it; InvalidArgument for one above
// INT32_MAX, which the column would otherwise store as a different (negative) id.
[[nodiscard]] Result<std::int32_t> lease_owner_pid(std::uint32_t owner_pid);

}  // namespace morva::persist::federation
