// Shared-instance leases, transport destinations and active halts (slots 96-102, 122-124): the backend
// overrides of this group, expanded by MORVA_BUILT_DIRECTORY_OPERATIONS.
#pragma once

// Declares three sets of operations that share no types: leases keyed by instance name,
// destinations keyed by occurrence, and halts keyed by family. Heartbeat and release receive the
// whole lease instead of the instance name, so an implementation can compare the caller's lease
// with the stored one; clear_active_halt likewise gets the halt id beside the family. A disengaged
// `stale_after` is a different argument from a zero duration, and both backends have to read it
// alike. The three arguments of remove_transport_destination have one type, so a call with two of
// them swapped still compiles.
#define MORVA_BUILT_LEASE_OPERATIONS                                                                       \
  Result<std::optional<SharedInstanceLease>> try_acquire_shared_instance(                                  \
      std::string_view instance_name, std::uint32_t owner_pid, std::string_view owner_hostname,            \
      std::optional<Duration> stale_after) const override;                                                 \
  Result<std::optional<SharedInstanceLease>> heartbeat_shared_instance(const SharedInstanceLease& lease)   \
      const override;                                                                                      \
  Result<std::optional<SharedInstanceLease>> lookup_shared_instance_lease(std::string_view instance_name)  \
      const override;                                                                                      \
  Result<void> release_shared_instance_lease(const SharedInstanceLease& lease) const override;             \
  Result<void> put_transport_destination(const TransportDestination& destination) const override;          \
  Result<std::vector<TransportDestination>> list_transport_destinations_for(                               \
      std::string_view occurrence_key_id) const override;                                                  \
  Result<bool> remove_transport_destination(std::string_view occurrence_key_id,                            \
                                            std::string_view transport_kind, std::string_view destination) \
      const override;                                                                                      \
  Result<void> set_active_halt(std::string_view family_key_id, std::string_view active_halt_id)            \
      const override;                                                                                      \
  Result<std::optional<federation::ActiveHalt>> get_active_halt(std::string_view family_key_id)            \
      const override;                                                                                      \
  Result<void> clear_active_halt(std::string_view family_key_id, std::string_view active_halt_id)          \
      const override;
