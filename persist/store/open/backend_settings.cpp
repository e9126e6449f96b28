// The settings' accessors, each under its own lock; the defaults are the hardware policy's
// default and a resolver that knows no schemas.
#include "persist/store/open/backend_settings.hpp"

#include <mutex>
#include <utility>

namespace morva::persist::store {

// Holds four independent settings that can be read and replaced while other threads use them.
// Getters copy the value out under a shared lock; setters move the new one in under the exclusive
// lock. No lock spans two settings, so a caller reading two of them may see one from before a
// concurrent change and the other from after it. The gate starts out null, while the policy and
// the resolver start with usable values.
BackendSettings::BackendSettings()
    : hardware_policy_(federation::HardwareAttestationPolicy::default_policy()),
      schema_resolver_(std::make_shared<federation::NoSchemaResolver>()) {}

std::uint64_t BackendSettings::inline_cap_bytes() const {
  std::shared_lock lock(inline_cap_mutex_);
  return inline_cap_bytes_;
}

void BackendSettings::set_inline_cap_bytes(std::uint64_t bytes) {
  std::unique_lock lock(inline_cap_mutex_);
  inline_cap_bytes_ = bytes;
}

std::shared_ptr<const AdmissionGate> BackendSettings::admission_gate() const {
  std::shared_lock lock(gate_mutex_);
  return admission_gate_;
}

void BackendSettings::set_admission_gate(std::shared_ptr<const AdmissionGate> gate) {
  std::unique_lock lock(gate_mutex_);
  // Null takes the gate away again. If no reader still holds the old gate, its destructor runs
  // here, under the exclusive lock.
  admission_gate_ = std::move(gate);
}

federation::HardwareAttestationPolicy BackendSettings::hardware_attestation_policy() const {
  std::shared_lock lock(policy_mutex_);
  return hardware_policy_;
}

void BackendSettings::set_hardware_attestation_policy(federation::HardwareAttestationPolicy policy) {
  std::unique_lock lock(policy_mutex_);
  hardware_policy_ = std::move(policy);
}

std::shared_ptr<const federation::SchemaResolver> BackendSettings::schema_resolver() const {
  std::shared_lock lock(resolver_mutex_);
  return schema_resolver_;
}

void BackendSettings::set_schema_resolver(std::shared_ptr<const federation::SchemaResolver> resolver) {
  std::unique_lock lock(resolver_mutex_);
  schema_resolver_ = std::move(resolver);
}

}  // namespace morva::persist::store
