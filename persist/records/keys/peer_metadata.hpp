// The operator's local view of one federation peer: one row of federation_peer_metadata.
//
// Invariants: declaration order is the written member order and the array-form order. alias,
// notes, policy_blob, transport_identity and removed_at are left out when none; trust is written
// as its text. A row whose removed_at is set is soft-removed.
#pragma once

#include "base/json/json.hpp"
#include "base/time.hpp"
#include "persist/records/enums.hpp"

#include <optional>
#include <string>

namespace morva::persist::records {

struct PeerMetadataRow {
  std::string key_id;
  std::optional<std::string> alias;
  TrustClass trust = TrustClass::untrusted;
  std::optional<std::string> notes;
  std::optional<json::Value> policy_blob;  // kept as given; its cohort_scope member is filtered on
  std::optional<std::string> transport_identity;
  std::optional<Timestamp> removed_at;
  Timestamp inserted_at;
  Timestamp updated_at;
  std::string persist_row_hash;

  [[nodiscard]] bool is_live() const { return !removed_at.has_value(); }
  friend bool operator==(const PeerMetadataRow&, const PeerMetadataRow&) = default;
};

}  // namespace morva::persist::records

extern template struct morva::json::Codecs<morva::persist::records::PeerMetadataRow>;
extern template struct morva::json::Codecs<std::optional<morva::persist::records::PeerMetadataRow>>;
