// The closed vocabularies an edge envelope carries in its own members: the schema version, the
// message types, and the two scope tags, `CohortScope` (the audience of a message) and
// `KeyBoundaryScope` (the key boundary it belongs to). They sit in the trust layer with the
// envelope itself, so that the engine checks envelopes without reaching into the edge.
//
// Invariants: declaration order is the in-memory order and the order in which an unknown-name
// error lists the names; wire names are case-sensitive. The unit enumerations read as a string
// or as a one-member object holding null. Each scope travels as one object tagged inside by
// "kind" (lower-case wire tags only), followed by the variant's own member if it has one; the
// array form is the tag and then that member.
// Not here: the enumerations inside message bodies (edge/wire/edge_enums.hpp).
#pragma once

#include "base/json/json.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace morva::verify {

enum class SchemaVersion : std::uint8_t { V2_0_0 };

enum class MessageType : std::uint8_t {
  OpaqueRequest,
  OpaqueResponse,
  OpaqueEvent,
  BuildManifestPublication,
  DSARRequest,
  DSARResponse,
  AttestationGossip,
  PublicKeyRegistration,
  ContributionSubmit,
  VoteCast,
  ExpertiseAttestationPublish,
  ModerationEventPublish,
  SlashingAttestationPublish,
  ReconsiderationRequest,
  DeferralRequest,
  DeferralResponse,
  FederationAnnouncement,
  DeliveryAttestation,
  DeliveryRefusalAttestation,
  ContentFetch,
  ContentBody,
  ContentMiss,
  BlobChunkFetch,
  BlobChunkBody,
  BlobChunkMiss,
  StewardDirective,
  GoalDeclaration,
  GoalRetirement,
  Withdraws,
  FountainHoldingClaim,
};
inline constexpr std::size_t MESSAGE_TYPE_COUNT = 30;

// The message type's wire name (the table the signing-bytes builders also feed in raw).
[[nodiscard]] std::string_view wire_name(MessageType v);
// A wire name to its message type; an unknown name is the unknown-variant text listing the names
// in declaration order (a read error without a position).
[[nodiscard]] std::expected<MessageType, json::ReadError> message_type_from_name(std::string_view name);

namespace cohort_scope {
struct Public {
  friend bool operator==(const Public&, const Public&) = default;
};
struct SelfOnly {
  friend bool operator==(const SelfOnly&, const SelfOnly&) = default;
};
struct Family {
  friend bool operator==(const Family&, const Family&) = default;
};
struct Cohort {
  std::string cohort_id;
  friend bool operator==(const Cohort&, const Cohort&) = default;
};
}  // namespace cohort_scope

struct CohortScope
    : std::variant<cohort_scope::Public, cohort_scope::SelfOnly, cohort_scope::Family, cohort_scope::Cohort> {
  using variant::variant;
};

namespace key_boundary_scope {
struct Process {
  friend bool operator==(const Process&, const Process&) = default;
};
struct Tenant {
  std::string tenant_id;
  friend bool operator==(const Tenant&, const Tenant&) = default;
};
struct Channel {
  std::string channel_id;
  friend bool operator==(const Channel&, const Channel&) = default;
};
struct Cohort {
  std::string cohort_id;
  friend bool operator==(const Cohort&, const Cohort&) = default;
};
struct DataClass {
  std::string data_class;  // the wire member is "class"
  friend bool operator==(const DataClass&, const DataClass&) = default;
};
}  // namespace key_boundary_scope

struct KeyBoundaryScope
    : std::variant<key_boundary_scope::Process, key_boundary_scope::Tenant, key_boundary_scope::Channel,
                   key_boundary_scope::Cohort, key_boundary_scope::DataClass> {
  using variant::variant;
};

// A cohort scope from an already parsed document (a peer's stored policy); null is a type error.
[[nodiscard]] std::expected<CohortScope, json::ReadError> cohort_scope_from_value(const json::Value& value);

}  // namespace morva::verify

extern template struct morva::json::Codecs<morva::verify::SchemaVersion>;
extern template struct morva::json::Codecs<morva::verify::MessageType>;
extern template struct morva::json::Codecs<morva::verify::CohortScope>;
extern template struct morva::json::Codecs<morva::verify::KeyBoundaryScope>;
