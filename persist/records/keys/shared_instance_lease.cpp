// Declaration of the shared-instance lease.
#include "persist/records/keys/shared_instance_lease.hpp"

#include "base/json/record.hpp"

namespace rec = morva::persist::records;
using morva::json::required;

template <>
struct morva::json::Record<rec::SharedInstanceLease> {
  using T = rec::SharedInstanceLease;
  static constexpr std::string_view name = "SharedInstanceLease";
  // Entries run left to right, then down, and that is the array order: owner_pid is element 1 and
  // owner_hostname element 2. The zeros set in the struct never stand in for a missing owner_pid
  // or lease_version.
  static constexpr auto fields = std::tuple{
      required("instance_name", &T::instance_name),         required("owner_pid", &T::owner_pid),
      required("owner_hostname", &T::owner_hostname),       required("acquired_at", &T::acquired_at),
      required("last_heartbeat_at", &T::last_heartbeat_at), required("lease_version", &T::lease_version),
  };
};

template struct morva::json::Codecs<rec::SharedInstanceLease>;
// Needed on its own, as the plain lease codec does not read null.
template struct morva::json::Codecs<std::optional<rec::SharedInstanceLease>>;
