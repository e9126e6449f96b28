// The lease election's clock and argument rules (see the header).
#include "persist/federation/shared_instance.hpp"

#include <fmt/format.h>

namespace morva::persist::federation {

Duration lease_stale_interval(std::optional<Duration> stale_after) {
  if (!stale_after || *stale_after > LEASE_LONGEST_STALE_AFTER) return DEFAULT_LEASE_STALE_AFTER;
  return *stale_after;
}

Timestamp lease_time(Timestamp t) {
  // Same second, fewer nanoseconds: always a valid instant, a leap second stays one.
  return *Timestamp::from_unix(t.unix_seconds(), t.subsec_nanos() / 1000 * 1000);
}

Timestamp lease_cutoff(Timestamp now, Duration interval) {
  const auto cutoff = lease_time(now).checked_sub(interval);
  if (!cutoff || *cutoff < LEASE_EARLIEST_CUTOFF) return LEASE_EARLIEST_CUTOFF;
  return lease_time(*cutoff);
}

Result<std::int32_t> lease_owner_pid(std::uint32_t owner_pid) {
  if (owner_pid > static_cast<std::uint32_t>(INT32_MAX)) {
    return std::unexpected(records::federation::InvalidArgument{fmt::format(
        "owner_pid {} is larger than the largest process id the lease stores ({}).", owner_pid, INT32_MAX)});
  }
  return static_cast<std::int32_t>(owner_pid);
}

}  // namespace morva::persist::federation
