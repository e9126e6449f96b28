// JSON declarations of the storage-budget records; the record machinery derives readers and
// writers. The wire form repeats the payload's five fields by name: they are its first members.
#include "persist/records/blobs/storage_budget.hpp"

#include "base/json/record.hpp"

using morva::persist::records::ScopeBudgetWire;
using morva::persist::records::StorageBudgetPayload;
using morva::persist::records::StorageBudgetWire;

// Gives the generic JSON codec the member names and order of a scope entry, the unsigned budget
// and its signed form. Scope entries are read as elements of the other two records' scopes list.
// Only presence and JSON kind are settled here, so the budget's own rules must be applied after
// reading.
template <>
struct morva::json::Record<ScopeBudgetWire> {
  static constexpr std::string_view name = "ScopeBudgetWire";
  static constexpr auto fields = std::tuple{
      required("cohort_scope", &ScopeBudgetWire::cohort_scope),
      required("budget_bytes", &ScopeBudgetWire::budget_bytes),
      required("pin_reserve_bytes", &ScopeBudgetWire::pin_reserve_bytes),
  };
};

template <>
struct morva::json::Record<StorageBudgetPayload> {
  using T = StorageBudgetPayload;
  static constexpr std::string_view name = "StorageBudgetPayload";
  static constexpr auto fields = std::tuple{
      required("node_id", &T::node_id),           required("epoch_id", &T::epoch_id),
      required("revision", &T::revision),         required("scopes", &T::scopes),
      required("pinned_class", &T::pinned_class),
  };
};

template <>
struct morva::json::Record<StorageBudgetWire> {
  using T = StorageBudgetWire;
  static constexpr std::string_view name = "StorageBudgetWire";
  // The codec sees only this tuple, not the base struct's declaration. A field added to the
  // payload must be added here too, ahead of the signatures, or the wire form would lose it.
  static constexpr auto fields = std::tuple{
      required("node_id", &T::node_id),
      required("epoch_id", &T::epoch_id),
      required("revision", &T::revision),
      required("scopes", &T::scopes),
      required("pinned_class", &T::pinned_class),
      required("signature_ed25519_base64", &T::signature_ed25519_base64),
      required("signature_ml_dsa_65_base64", &T::signature_ml_dsa_65_base64),
  };
};

// Defines the codecs that the header declares as extern templates; each declaration there needs
// its line here to link.
template struct morva::json::Codecs<ScopeBudgetWire>;
template struct morva::json::Codecs<StorageBudgetPayload>;
template struct morva::json::Codecs<StorageBudgetWire>;
