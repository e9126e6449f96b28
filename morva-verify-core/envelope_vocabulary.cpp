// The declarations behind the envelope's vocabularies, read and written by the record machinery.
#include "morva-verify-core/envelope_vocabulary.hpp"

#include "base/json/record.hpp"

namespace verify = morva::verify;
namespace cs = morva::verify::cohort_scope;
namespace kb = morva::verify::key_boundary_scope;

namespace morva::json {

// The specialisations in this namespace have to stand before the Codecs instantiations further
// down, which are built from them.
template <>
struct Enum<verify::SchemaVersion> {
  static constexpr std::string_view name = "SchemaVersion";
  static constexpr auto variants = std::tuple{unit("v2_0_0", verify::SchemaVersion::V2_0_0)};
};

template <>
struct Enum<verify::MessageType> {
  using E = verify::MessageType;
  static constexpr std::string_view name = "MessageType";
  // Rows follow the enum's declaration order, which is also the order an unknown-name error lists
  // them in. A new message type needs its enumerator and its row at the same place, and
  // MESSAGE_TYPE_COUNT raised with them. The text is what travels, so changing it makes peers'
  // envelopes unreadable even though the enumerator stays.
  static constexpr auto variants = std::tuple{
      unit("OpaqueRequest", E::OpaqueRequest),
      unit("OpaqueResponse", E::OpaqueResponse),
      unit("OpaqueEvent", E::OpaqueEvent),
      unit("BuildManifestPublication", E::BuildManifestPublication),
      unit("DSARRequest", E::DSARRequest),
      unit("DSARResponse", E::DSARResponse),
      unit("AttestationGossip", E::AttestationGossip),
      unit("PublicKeyRegistration", E::PublicKeyRegistration),
      unit("ContributionSubmit", E::ContributionSubmit),
      unit("VoteCast", E::VoteCast),
      unit("ExpertiseAttestationPublish", E::ExpertiseAttestationPublish),
      unit("ModerationEventPublish", E::ModerationEventPublish),
      unit("SlashingAttestationPublish", E::SlashingAttestationPublish),
      unit("ReconsiderationRequest", E::ReconsiderationRequest),
      unit("DeferralRequest", E::DeferralRequest),
      unit("DeferralResponse", E::DeferralResponse),
      unit("FederationAnnouncement", E::FederationAnnouncement),
      unit("DeliveryAttestation", E::DeliveryAttestation),
      unit("DeliveryRefusalAttestation", E::DeliveryRefusalAttestation),
      unit("ContentFetch", E::ContentFetch),
      unit("ContentBody", E::ContentBody),
      unit("ContentMiss", E::ContentMiss),
      unit("BlobChunkFetch", E::BlobChunkFetch),
      unit("BlobChunkBody", E::BlobChunkBody),
      unit("BlobChunkMiss", E::BlobChunkMiss),
      unit("StewardDirective", E::StewardDirective),
      unit("GoalDeclaration", E::GoalDeclaration),
      unit("GoalRetirement", E::GoalRetirement),
      unit("Withdraws", E::Withdraws),
      unit("FountainHoldingClaim", E::FountainHoldingClaim),
  };
};

template <>
struct Record<cs::Cohort> {
  // Describes only the variant's own member; the "kind" tag is added by the TaggedEnum below.
  static constexpr auto fields = std::tuple{required("cohort_id", &cs::Cohort::cohort_id)};
};

template <>
struct TaggedEnum<verify::CohortScope> {
  static constexpr std::string_view name = "CohortScope";
  static constexpr std::string_view tag = "kind";
  // Listed in the order of the std::variant's alternatives. {"kind":"self"} reads as SelfOnly,
  // whose tag is shorter than its type name, and {"kind":"cohort","cohort_id":"alpha"} as Cohort
  // holding "alpha".
  static constexpr auto variants =
      std::tuple{unit<cs::Public>("public"), unit<cs::SelfOnly>("self"), unit<cs::Family>("family"),
                 struct_variant<cs::Cohort>("cohort")};
};

template <>
struct Record<kb::Tenant> {
  static constexpr auto fields = std::tuple{required("tenant_id", &kb::Tenant::tenant_id)};
};
template <>
struct Record<kb::Channel> {
  static constexpr auto fields = std::tuple{required("channel_id", &kb::Channel::channel_id)};
};
template <>
struct Record<kb::Cohort> {
  // A separate type from the cohort scope's Cohort, though the member has the same name, so it
  // needs its own record.
  static constexpr auto fields = std::tuple{required("cohort_id", &kb::Cohort::cohort_id)};
};
template <>
struct Record<kb::DataClass> {
  // The wire name is a C++ keyword and cannot name the field, so the two differ here.
  static constexpr auto fields = std::tuple{required("class", &kb::DataClass::data_class)};
};

template <>
struct TaggedEnum<verify::KeyBoundaryScope> {
  static constexpr std::string_view name = "KeyBoundaryScope";
  static constexpr std::string_view tag = "kind";
  // For the last variant the tag is "data_class" while its member is "class":
  // {"kind":"data_class","class":"x"}.
  static constexpr auto variants =
      std::tuple{unit<kb::Process>("process"), struct_variant<kb::Tenant>("tenant"),
                 struct_variant<kb::Channel>("channel"), struct_variant<kb::Cohort>("cohort"),
                 struct_variant<kb::DataClass>("data_class")};
};

}  // namespace morva::json

// The header declares these four as extern templates, so other sources that use them link to the
// code generated here; taking one out would leave them with undefined symbols.
template struct morva::json::Codecs<verify::SchemaVersion>;
template struct morva::json::Codecs<verify::MessageType>;
template struct morva::json::Codecs<verify::CohortScope>;
template struct morva::json::Codecs<verify::KeyBoundaryScope>;

namespace morva::verify {

std::string_view wire_name(MessageType v) { return json::variant_name_of(v); }

// The match is case-sensitive: "opaqueRequest" is unknown. The names in the error come from the
// same Enum rows as the lookup, so a new row shows up in the text without a change here.
std::expected<MessageType, json::ReadError> message_type_from_name(std::string_view name) {
  if (auto type = json::variant_of_name<MessageType>(name)) return *type;
  return std::unexpected(
      json::ReadError{.message = json::unknown_variant_message(
                          name, json::VariantTable<MessageType, json::Enum>::tables.names)});
}

// Goes through the same TaggedEnum declaration as a scope inside an envelope, so a stored policy
// follows the same tags and required members.
std::expected<CohortScope, json::ReadError> cohort_scope_from_value(const json::Value& value) {
  return json::read_value<CohortScope>(value);
}

}  // namespace morva::verify
