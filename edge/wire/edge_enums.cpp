// The enumerations' name tables and JSON codecs, the tagged refusal objects, the name lookups and
// the medium a transport id stands for.
#include "edge/wire/edge_enums.hpp"

#include "base/json/record.hpp"

#include <array>

namespace wire = morva::edge::wire;
namespace kind = morva::edge::wire::announcement_kind;
namespace refusal = morva::edge::wire::refusal_reason;

namespace morva::json {

// The quoted names are the wire form, so renaming an enumerator is free while changing a string
// breaks peers. The pairing is explicit here, and the order of entries need not follow the
// enumerators' values.
template <>
struct Enum<wire::MissReason> {
  using E = wire::MissReason;
  static constexpr std::string_view name = "MissReason";
  static constexpr auto variants =
      std::tuple{unit("not_held", E::NotHeld), unit("withdrawn", E::Withdrawn), unit("revoked", E::Revoked),
                 unit("policy_denied", E::PolicyDenied), unit("disk_pressure", E::DiskPressure)};
};

template <>
struct Enum<wire::AnnouncementPriority> {
  using E = wire::AnnouncementPriority;
  static constexpr std::string_view name = "AnnouncementPriority";
  static constexpr auto variants =
      std::tuple{unit("informational", E::Informational), unit("advisory", E::Advisory),
                 unit("urgent", E::Urgent), unit("accord_carrier", E::AccordCarrier)};
};

template <>
struct Enum<wire::AnnouncementKind> {
  static constexpr std::string_view name = "AnnouncementKind";
  // The order must be that of the alternatives in `AnnouncementKind`, because `from_name` uses an
  // entry's position as the alternative's index. Most kinds are bare strings; the last carries
  // text and is written as `{"custom":"..."}`.
  static constexpr auto variants = std::tuple{
      unit<kind::Deprecation>("deprecation"),      unit<kind::PolicyUpdate>("policy_update"),
      unit<kind::MissionUpdate>("mission_update"), unit<kind::ThreatAdvisory>("threat_advisory"),
      unit<kind::KeyRotation>("key_rotation"),     unit<kind::PilotPhaseChange>("pilot_phase_change"),
      unit<kind::AccordCarrier>("accord_carrier"), newtype_variant("custom", &kind::Custom::text),
  };
};

template <>
struct Enum<wire::AuthorityClass> {
  using E = wire::AuthorityClass;
  static constexpr std::string_view name = "AuthorityClass";
  static constexpr auto variants =
      std::tuple{unit("bootstrap_seed", E::BootstrapSeed), unit("root_wa", E::RootWa),
                 unit("wa_quorum", E::WaQuorum), unit("humanity_accord", E::HumanityAccord)};
};

template <>
struct Enum<wire::TransportMedium> {
  using E = wire::TransportMedium;
  static constexpr std::string_view name = "TransportMedium";
  static constexpr auto variants = std::tuple{unit("mesh", E::Mesh), unit("tcp_tls", E::TcpTls),
                                              unit("http_over_tls", E::HttpOverTls), unit("other", E::Other)};
};

template <>
struct Enum<wire::WithdrawalReason> {
  using E = wire::WithdrawalReason;
  static constexpr std::string_view name = "WithdrawalReason";
  static constexpr auto variants =
      std::tuple{unit("content_miss", E::ContentMiss), unit("integrity_failure", E::IntegrityFailure),
                 unit("timeout", E::Timeout)};
};

// The sub-reason has no bare-name form on the wire: only the tagged object below.
constexpr std::array<std::string_view, 5> SUB_REASON_NAMES{
    "no_trust_roots", "signer_unreached", "retracted_at_root", "missing_scope", "substrate_unavailable"};

// The sub-reason travels as {"kind": "<name>"}; other members are skipped on reading.
struct SubReasonObject {
  // Reads the whole object even after `kind` was found, so a second `kind` is noticed. For
  // `{"x":1,"kind":"missing_scope"}` it skips `x`, finds the name at index 3 and casts 3 to the
  // enumeration. `out` may already be set when a later member fails, so only a true result makes
  // it valid.
  [[nodiscard]] static bool read(Reader& in, wire::DelegationRefusalSubReason& out) {
    const Label self{"internally tagged enum ", "DelegationRefusalSubReason", ""};
    if (in.peek() != '{') return in.invalid_type(self.text());
    if (!in.enter()) return false;
    const auto& names = SUB_REASON_NAMES;
    bool seen = false;
    Reader::Map map;
    std::string_view key;
    for (;;) {
      const Reader::Step step = in.next_key(map, key);
      if (step == Reader::Step::failed) return false;
      if (step == Reader::Step::done) break;
      if (key != "kind") {
        // The key is consumed but its colon and value are not; both must be passed over before the
        // next key can be read.
        if (!in.colon() || !in.skip_value()) return false;
        continue;
      }
      // A repeated `kind` is refused even when both values agree.
      if (seen) return in.duplicate_field("kind");
      seen = true;
      std::string_view name;
      if (!in.colon()) return false;
      if (in.peek() != '"') return in.invalid_type("variant identifier");
      if (!in.string(name)) return false;
      std::size_t i = 0;
      while (i < names.size() && names[i] != name) ++i;
      // The search stopped at the end without a match. This must come before the cast, which would
      // otherwise produce a value outside the enumeration.
      if (i == names.size()) return in.unknown_variant(name, std::span<const std::string_view>(names));
      out = static_cast<wire::DelegationRefusalSubReason>(i);
    }
    // An empty object, or one with only other members, ends up here.
    if (!seen) return in.missing_field("kind");
    // Closes the `enter` above. The failing paths return without it, because the read is over by
    // then.
    in.leave();
    return true;
  }
  template <class Sink>
  static void write(Sink& s, wire::DelegationRefusalSubReason v) {
    s.begin_object();
    s.key("kind");
    s.string(wire::wire_name(v));
    s.end_object();
  }
};

template <>
struct Record<refusal::InsufficientAccordSignatures> {
  static constexpr auto fields =
      std::tuple{required("found", &refusal::InsufficientAccordSignatures::found),
                 required("required", &refusal::InsufficientAccordSignatures::required)};
};

template <>
struct Record<refusal::DelegationNotAuthorized> {
  // `SubReasonObject` is named explicitly so that the sub-reason is nested as an object of its
  // own, `"sub_reason":{"kind":"..."}`.
  static constexpr auto fields =
      std::tuple{required("required_scope", &refusal::DelegationNotAuthorized::required_scope),
                 required<SubReasonObject>("sub_reason", &refusal::DelegationNotAuthorized::sub_reason)};
};

template <>
struct TaggedEnum<wire::RefusalReason> {
  static constexpr std::string_view name = "RefusalReason";
  static constexpr std::string_view tag = "kind";
  // `wire_name` uses the variant's index to pick a name from this list, so the entries must follow
  // the order of the alternatives. `struct_variant` entries put their members beside the tag, as
  // in `{"kind":"insufficient_accord_signatures","found":1,"required":3}`.
  static constexpr auto variants = std::tuple{
      struct_variant<refusal::InsufficientAccordSignatures>("insufficient_accord_signatures"),
      unit<refusal::InvalidAccordSignature>("invalid_accord_signature"),
      unit<refusal::NoAccordHoldersConfigured>("no_accord_holders_configured"),
      struct_variant<refusal::DelegationNotAuthorized>("delegation_not_authorized"),
  };
};

// The object form is the one the wire knows; a bare name is the enumeration's other reading.
template <>
struct Codec<wire::DelegationRefusalSubReason> : SubReasonObject {};

}  // namespace morva::json

template struct morva::json::Codecs<wire::MissReason>;
template struct morva::json::Codecs<wire::AnnouncementPriority>;
template struct morva::json::Codecs<wire::AnnouncementKind>;
template struct morva::json::Codecs<wire::AuthorityClass>;
template struct morva::json::Codecs<wire::TransportMedium>;
template struct morva::json::Codecs<wire::WithdrawalReason>;
// This must come after the `Codec` specialisation above: a specialisation has to be declared
// before anything instantiates the template for that type.
template struct morva::json::Codecs<wire::DelegationRefusalSubReason>;
template struct morva::json::Codecs<wire::RefusalReason>;

namespace morva::edge::wire {

namespace {

// The second parameter says which declaration holds the table. `RefusalReason` is declared as a
// `TaggedEnum` and must pass that, while the other enumerations use the default.
template <class E, template <class> class Decl = json::Enum>
const auto& names_of() {
  return json::VariantTable<E, Decl>::tables.names;
}

}  // namespace

std::string_view wire_name(MissReason v) { return json::variant_name_of(v); }
std::string_view wire_name(AnnouncementPriority v) { return json::variant_name_of(v); }
std::string_view wire_name(AuthorityClass v) { return json::variant_name_of(v); }
std::string_view wire_name(TransportMedium v) { return json::variant_name_of(v); }
std::string_view wire_name(WithdrawalReason v) { return json::variant_name_of(v); }
// A value outside the enumeration gives an empty view instead of reading past the array, so a
// caller can test for it.
std::string_view wire_name(DelegationRefusalSubReason v) {
  const auto i = static_cast<std::size_t>(v);
  return i < json::SUB_REASON_NAMES.size() ? json::SUB_REASON_NAMES[i] : std::string_view{};
}
std::string_view wire_name(const RefusalReason& v) {
  return names_of<RefusalReason, json::TaggedEnum>()[v.index()];
}

// Turns a bare name into a value. Plain enumerations use the name lookup, while the variant-like
// `AnnouncementKind` searches the table itself. When neither finds the name, both paths reach the
// error at the end, which is built from the full list of valid names.
template <class E>
std::expected<E, json::ReadError> from_name(std::string_view name) {
  if constexpr (std::is_enum_v<E>) {
    if (auto value = json::variant_of_name<E>(name)) return *value;
  } else {
    const auto& names = names_of<E>();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] != name) continue;
      // Every alternative of AnnouncementKind is default-constructible; index i is its own.
      E out;
      // `emplace` needs its index at compile time while `i` is known only at run time, so the fold
      // tries each `I` and acts on the equal one. For `key_rotation`, `i` is 4 and only
      // `emplace<4>` runs. The name `custom` gives that alternative with its default text.
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((I == i ? (out.template emplace<I>(), 0) : 0), ...);
      }(std::make_index_sequence<std::variant_size_v<typename E::variant>>{});
      return out;
    }
  }
  return std::unexpected(json::ReadError{json::unknown_variant_message(name, names_of<E>())});
}

// The template is defined in this source file, so other units can link only to the types listed
// here. A further enumeration needs its own line.
template std::expected<MissReason, json::ReadError> from_name<MissReason>(std::string_view);
template std::expected<AnnouncementPriority, json::ReadError> from_name<AnnouncementPriority>(
    std::string_view);
template std::expected<AnnouncementKind, json::ReadError> from_name<AnnouncementKind>(std::string_view);
template std::expected<AuthorityClass, json::ReadError> from_name<AuthorityClass>(std::string_view);
template std::expected<TransportMedium, json::ReadError> from_name<TransportMedium>(std::string_view);

// Transport ids are a separate vocabulary from the medium's wire names. The comparison is exact,
// so an empty id, `HTTP` or even `http_over_tls` gives `Other`; unknown ids are never an error.
TransportMedium medium_of_transport(std::string_view transport_id) {
  if (transport_id == "mesh" || transport_id == "quillmesh") return TransportMedium::Mesh;
  if (transport_id == "http") return TransportMedium::HttpOverTls;
  return TransportMedium::Other;
}

}  // namespace morva::edge::wire
