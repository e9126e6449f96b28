// JSON declarations of the engine payload records. AddPeerRecordPayload is declared with the
// directory operations (capsule_ops.cpp), whose AddPeerRecord variant carries its members and a policy.
#include "persist/records/engine_payloads.hpp"

#include "base/json/record.hpp"

namespace rec = morva::persist::records;
using morva::json::null_when_none;
using morva::json::optional;
using morva::json::required;

template <>
struct morva::json::Record<rec::GroupDekRef> {
  using T = rec::GroupDekRef;
  static constexpr std::string_view name = "GroupDekRef";
  // A host's argument: a member it does not name is refused, never dropped.
  static constexpr auto unknown_members = morva::json::UnknownMembers::refused;
  static constexpr auto fields = std::tuple{
      required("community_key_id", &T::community_key_id),
      required("epoch", &T::epoch),
  };
};

template <>
struct morva::json::Record<rec::OutboundFilter> {
  using T = rec::OutboundFilter;
  static constexpr std::string_view name = "OutboundFilter";
  static constexpr auto fields = std::tuple{
      optional("status", &T::status, null_when_none),
      optional("destination_key_id", &T::destination_key_id, null_when_none),
      optional("sender_key_id", &T::sender_key_id, null_when_none),
      optional("message_type", &T::message_type, null_when_none),
      optional("enqueued_after", &T::enqueued_after, null_when_none),
  };
};

template struct morva::json::Codecs<rec::GroupDekRef>;
template struct morva::json::Codecs<rec::OutboundFilter>;
