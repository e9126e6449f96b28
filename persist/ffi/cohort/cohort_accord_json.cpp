// The records' declarations; an absent authority or steward signature is left out of the text,
// not written as null.
#include "persist/ffi/cohort/cohort_accord_json.hpp"

#include "base/json/record.hpp"

namespace fed = morva::persist::federation;

// Maps the row to its JSON members. The specialization has to stand before the Codecs
// instantiations at the end of the file, which depend on it.
template <>
struct morva::json::Record<fed::StoredAccordProposal> {
  static constexpr std::string_view name = "StoredAccordProposal";
  // The signature is the one optional member: a proposal without it gives an object of three
  // members, proposal, persist_row_hash and created_at.
  static constexpr auto fields = std::tuple{
      required("proposal", &fed::StoredAccordProposal::proposal),
      optional("authority_signature", &fed::StoredAccordProposal::authority_signature),
      required("persist_row_hash", &fed::StoredAccordProposal::persist_row_hash),
      required("created_at", &fed::StoredAccordProposal::created_at),
  };
};

template <>
struct morva::json::Record<fed::StoredAccordParticipation> {
  static constexpr std::string_view name = "StoredAccordParticipation";
  // All four members are required, so the object has the same shape for each stored participation.
  static constexpr auto fields = std::tuple{
      required("participation", &fed::StoredAccordParticipation::participation),
      required("pinned_pubkey", &fed::StoredAccordParticipation::pinned_pubkey),
      required("server_arrival_at", &fed::StoredAccordParticipation::server_arrival_at),
      required("persist_row_hash", &fed::StoredAccordParticipation::persist_row_hash),
  };
};

template <>
struct morva::json::Record<fed::StoredAccordDecision> {
  static constexpr std::string_view name = "StoredAccordDecision";
  // The time column is decided_at here, where a proposal has created_at; steward_signatures is the
  // member that may be missing.
  static constexpr auto fields = std::tuple{
      required("decision", &fed::StoredAccordDecision::decision),
      optional("steward_signatures", &fed::StoredAccordDecision::steward_signatures),
      required("persist_row_hash", &fed::StoredAccordDecision::persist_row_hash),
      required("decided_at", &fed::StoredAccordDecision::decided_at),
  };
};

template <>
struct morva::json::Record<fed::ActiveHalt> {
  static constexpr std::string_view name = "ActiveHalt";
  static constexpr auto fields = std::tuple{
      required("family_key_id", &fed::ActiveHalt::family_key_id),
      required("active_halt_id", &fed::ActiveHalt::active_halt_id),
      required("set_at", &fed::ActiveHalt::set_at),
  };
};

// Pairs with the extern template declarations in the header, which keep the including files from
// instantiating these codecs themselves. Without a line here their uses would be unresolved at
// link time, so a new row type needs a line in both places.
template struct morva::json::Codecs<fed::StoredAccordProposal>;
template struct morva::json::Codecs<fed::StoredAccordParticipation>;
template struct morva::json::Codecs<fed::StoredAccordDecision>;
template struct morva::json::Codecs<fed::ActiveHalt>;
