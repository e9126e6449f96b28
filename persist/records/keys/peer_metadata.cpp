// Declaration of the peer metadata row.
#include "persist/records/keys/peer_metadata.hpp"

#include "base/json/record.hpp"

namespace rec = morva::persist::records;
using morva::json::defaulted;
using morva::json::required;

template <>
struct morva::json::Record<rec::PeerMetadataRow> {
  using T = rec::PeerMetadataRow;
  // Reading errors quote this text, as in "expected struct PeerMetadataRow with 10 elements".
  static constexpr std::string_view name = "PeerMetadataRow";
  // An entry added in the middle shifts the array position of those after it. trust is required
  // although the struct starts it at untrusted, so a row without it is refused, not read as
  // untrusted.
  static constexpr auto fields = std::tuple{
      required("key_id", &T::key_id),
      defaulted("alias", &T::alias),
      required("trust", &T::trust),
      defaulted("notes", &T::notes),
      defaulted("policy_blob", &T::policy_blob),
      defaulted("transport_identity", &T::transport_identity),
      defaulted("removed_at", &T::removed_at),
      required("inserted_at", &T::inserted_at),
      required("updated_at", &T::updated_at),
      required("persist_row_hash", &T::persist_row_hash),
  };
};

// Matches the extern template lines of the header; without it, users of that header would fail to
// link.
template struct morva::json::Codecs<rec::PeerMetadataRow>;
template struct morva::json::Codecs<std::optional<rec::PeerMetadataRow>>;
