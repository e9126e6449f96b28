// The settings both store backends hold from the moment they are opened: the inline blob cap, the
// optional trust gate, the accord-holder evidence policy and the schema resolver.
//
// Invariants: each setting has its own reader-writer lock, held only to copy the value in or out
// (never across database work or a scorer's answer); a reader works on its copy, so a setting
// replaced meanwhile does not change an operation already running.
#pragma once

#include "persist/federation/admission_gate.hpp"
#include "persist/federation/hardware_policy.hpp"
#include "persist/federation/schema_resolver.hpp"

#include <cstdint>
#include <memory>
#include <shared_mutex>

namespace morva::persist::store {

using federation::AdmissionGate;

class BackendSettings {
 public:
  // The deployment's cap on inline blob bodies unless changed.
  static constexpr std::uint64_t DEFAULT_INLINE_CAP_BYTES = 1'048'576;

  BackendSettings();

  [[nodiscard]] std::uint64_t inline_cap_bytes() const;
  void set_inline_cap_bytes(std::uint64_t bytes);

  // The installed gate, or null when none is (every write admitted).
  [[nodiscard]] std::shared_ptr<const AdmissionGate> admission_gate() const;
  void set_admission_gate(std::shared_ptr<const AdmissionGate> gate);

  [[nodiscard]] federation::HardwareAttestationPolicy hardware_attestation_policy() const;
  void set_hardware_attestation_policy(federation::HardwareAttestationPolicy policy);

  [[nodiscard]] std::shared_ptr<const federation::SchemaResolver> schema_resolver() const;
  void set_schema_resolver(std::shared_ptr<const federation::SchemaResolver> resolver);

 private:
  mutable std::shared_mutex inline_cap_mutex_;
  std::uint64_t inline_cap_bytes_ = DEFAULT_INLINE_CAP_BYTES;
  mutable std::shared_mutex gate_mutex_;
  std::shared_ptr<const AdmissionGate> admission_gate_;
  mutable std::shared_mutex policy_mutex_;
  federation::HardwareAttestationPolicy hardware_policy_;
  mutable std::shared_mutex resolver_mutex_;
  std::shared_ptr<const federation::SchemaResolver> schema_resolver_;
};

}  // namespace morva::persist::store
