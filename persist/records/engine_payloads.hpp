// Small JSON records the engine takes from its host and its edge: the community key epoch of a
// sealed scope-blob symbol, the members of a peer record to add and the filter of the
// outbound-queue listing. The base64 form of the hybrid key-exchange message they also take is
// declared with the other signing records (signing/signature_records.hpp), included here.
//
// Invariants: readers check JSON types only; an optional member absent or null is none, and the
// array form needs every member, except that AddPeerRecordPayload may end after identity_type.
// Writers give optional members as null. No reader decodes base64 or checks a length.
// Not here: the key exchange, the queue listing and the peer-record write themselves.
#pragma once

#include "base/json/json.hpp"
#include "base/time.hpp"
#include "persist/records/enums.hpp"
#include "persist/records/signing/signature_records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morva::persist::records {

// Names the community data-encryption key epoch a caller sealed under; never the key itself.
struct GroupDekRef {
  std::string community_key_id;
  std::uint64_t epoch = 0;
  friend bool operator==(const GroupDekRef&, const GroupDekRef&) = default;
};

// The members of the AddPeerRecord directory operation.
struct AddPeerRecordPayload {
  std::string key_id;
  std::string pubkey_ed25519_base64;
  std::string identity_type;
  std::optional<std::string> transport_identity;
  friend bool operator==(const AddPeerRecordPayload&, const AddPeerRecordPayload&) = default;
};

// The texts of the Engine methods whose argument does not read; the reader's message follows.
inline constexpr std::string_view ADD_PEER_RECORD_DECODE_PREFIX = "add_peer_record_json decode: ";
inline constexpr std::string_view GROUP_DEK_REF_DECODE_PREFIX =
    R"(group_dek_ref must be JSON {"community_key_id": str, "epoch": int}: )";
inline constexpr std::string_view HANDSHAKE_MSG_DECODE_PREFIX = "handshake_msg_json parse failed: ";

// The filter of ListOutbound; every member optional (none: no condition). Array form: status,
// destination_key_id, sender_key_id, message_type, enqueued_after. The Python path builds it with
// outbound_filter_from_arguments (outbound_filter.hpp).
struct OutboundFilter {
  std::optional<OutboundStatus> status;
  std::optional<std::string> destination_key_id;
  std::optional<std::string> sender_key_id;
  std::optional<std::string> message_type;
  std::optional<Timestamp> enqueued_after;  // inclusive
  friend bool operator==(const OutboundFilter&, const OutboundFilter&) = default;
};

}  // namespace morva::persist::records

extern template struct morva::json::Codecs<morva::persist::records::GroupDekRef>;
extern template struct morva::json::Codecs<morva::persist::records::AddPeerRecordPayload>;
extern template struct morva::json::Codecs<morva::persist::records::OutboundFilter>;
