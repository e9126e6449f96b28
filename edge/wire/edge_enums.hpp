// The closed vocabularies of the edge's wire: the enumerations inside message bodies (miss and
// withdrawal reasons, announcement priority, kind and authority, transport medium, refusal
// reasons). The envelope's own schema version and message types are the trust layer's.
//
// Invariants: declaration order is the in-memory order and the order in which an unknown-name
// error lists the names; wire names are case-sensitive. The unit enumerations read as a string
// or as a one-member object holding null; `AnnouncementKind::Custom` only as {"custom": "text"}.
// `RefusalReason` and `DelegationRefusalSubReason` are objects tagged inside by "kind" and are
// only written (their compact text keeps "kind" first; their value form sorts the members).
#pragma once

#include "base/json/json.hpp"
#include "morva-verify-core/envelope_vocabulary.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace morva::edge::wire {

using ::morva::verify::MESSAGE_TYPE_COUNT;
using ::morva::verify::message_type_from_name;
using ::morva::verify::MessageType;
using ::morva::verify::SchemaVersion;
using ::morva::verify::wire_name;

enum class MissReason : std::uint8_t { NotHeld, Withdrawn, Revoked, PolicyDenied, DiskPressure };
enum class AnnouncementPriority : std::uint8_t { Informational, Advisory, Urgent, AccordCarrier };
enum class AuthorityClass : std::uint8_t { BootstrapSeed, RootWa, WaQuorum, HumanityAccord };
enum class TransportMedium : std::uint8_t { Mesh, TcpTls, HttpOverTls, Other };
enum class WithdrawalReason : std::uint8_t { ContentMiss, IntegrityFailure, Timeout };

namespace announcement_kind {
struct Deprecation {
  friend bool operator==(const Deprecation&, const Deprecation&) = default;
};
struct PolicyUpdate {
  friend bool operator==(const PolicyUpdate&, const PolicyUpdate&) = default;
};
struct MissionUpdate {
  friend bool operator==(const MissionUpdate&, const MissionUpdate&) = default;
};
struct ThreatAdvisory {
  friend bool operator==(const ThreatAdvisory&, const ThreatAdvisory&) = default;
};
struct KeyRotation {
  friend bool operator==(const KeyRotation&, const KeyRotation&) = default;
};
struct PilotPhaseChange {
  friend bool operator==(const PilotPhaseChange&, const PilotPhaseChange&) = default;
};
struct AccordCarrier {
  friend bool operator==(const AccordCarrier&, const AccordCarrier&) = default;
};
struct Custom {
  std::string text;
  friend bool operator==(const Custom&, const Custom&) = default;
};
}  // namespace announcement_kind

struct AnnouncementKind : std::variant<announcement_kind::Deprecation, announcement_kind::PolicyUpdate,
                                       announcement_kind::MissionUpdate, announcement_kind::ThreatAdvisory,
                                       announcement_kind::KeyRotation, announcement_kind::PilotPhaseChange,
                                       announcement_kind::AccordCarrier, announcement_kind::Custom> {
  using variant::variant;
};

enum class DelegationRefusalSubReason : std::uint8_t {
  NoTrustRoots,
  SignerUnreached,
  RetractedAtRoot,
  MissingScope,
  SubstrateUnavailable,
};

namespace refusal_reason {
struct InsufficientAccordSignatures {
  std::uint32_t found = 0;
  std::uint32_t required = 0;
  friend bool operator==(const InsufficientAccordSignatures&, const InsufficientAccordSignatures&) = default;
};
struct InvalidAccordSignature {
  friend bool operator==(const InvalidAccordSignature&, const InvalidAccordSignature&) = default;
};
struct NoAccordHoldersConfigured {
  friend bool operator==(const NoAccordHoldersConfigured&, const NoAccordHoldersConfigured&) = default;
};
struct DelegationNotAuthorized {
  std::string required_scope;
  DelegationRefusalSubReason sub_reason = DelegationRefusalSubReason::NoTrustRoots;
  friend bool operator==(const DelegationNotAuthorized&, const DelegationNotAuthorized&) = default;
};
}  // namespace refusal_reason

struct RefusalReason
    : std::variant<refusal_reason::InsufficientAccordSignatures, refusal_reason::InvalidAccordSignature,
                   refusal_reason::NoAccordHoldersConfigured, refusal_reason::DelegationNotAuthorized> {
  using variant::variant;
};

// Wire names (the tables the signing-bytes builders also feed in raw).
[[nodiscard]] std::string_view wire_name(MissReason v);
[[nodiscard]] std::string_view wire_name(AnnouncementPriority v);
[[nodiscard]] std::string_view wire_name(AuthorityClass v);
[[nodiscard]] std::string_view wire_name(TransportMedium v);
[[nodiscard]] std::string_view wire_name(WithdrawalReason v);
[[nodiscard]] std::string_view wire_name(DelegationRefusalSubReason v);
[[nodiscard]] std::string_view wire_name(const RefusalReason& v);

// A wire name to its variant; an unknown name is the unknown-variant text listing the names in
// declaration order. "custom" selects `AnnouncementKind::Custom` with an empty text.
template <class E>
[[nodiscard]] std::expected<E, json::ReadError> from_name(std::string_view name);

// The medium an edge transport identifier maps to: the mesh identifiers ("mesh", "quillmesh")
// are Mesh, "http" is HttpOverTls, every other identifier Other. TcpTls is only ever read.
[[nodiscard]] TransportMedium medium_of_transport(std::string_view transport_id);

}  // namespace morva::edge::wire

extern template struct morva::json::Codecs<morva::edge::wire::MissReason>;
extern template struct morva::json::Codecs<morva::edge::wire::AnnouncementPriority>;
extern template struct morva::json::Codecs<morva::edge::wire::AnnouncementKind>;
extern template struct morva::json::Codecs<morva::edge::wire::AuthorityClass>;
extern template struct morva::json::Codecs<morva::edge::wire::TransportMedium>;
extern template struct morva::json::Codecs<morva::edge::wire::WithdrawalReason>;
extern template struct morva::json::Codecs<morva::edge::wire::DelegationRefusalSubReason>;
extern template struct morva::json::Codecs<morva::edge::wire::RefusalReason>;
