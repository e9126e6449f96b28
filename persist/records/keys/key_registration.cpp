// The provenance chain forms and the per-link registration check.
#include "persist/records/keys/key_registration.hpp"

#include "base/encoding.hpp"
#include "base/json/record.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-verify-core/canonical_json.hpp"
#include "persist/records/signing/verify_hybrid.hpp"

#include <unordered_map>

namespace rec = morva::persist::records;
using morva::json::optional;
using morva::json::required;

// Binds each JSON name to its struct member, in the declaration order of ProvenanceLink. The two
// post-quantum members are the optional ones, matching their std::optional types; a link with only
// the classical signature lacks them.
template <>
struct morva::json::Record<rec::ProvenanceLink> {
  using T = rec::ProvenanceLink;
  static constexpr std::string_view name = "ProvenanceLink";
  static constexpr auto fields = std::tuple{
      required("key_id", &T::key_id),
      required("pubkey_ed25519_base64", &T::pubkey_ed25519_base64),
      optional("pubkey_ml_dsa_65_base64", &T::pubkey_ml_dsa_65_base64),
      required("identity_type", &T::identity_type),
      required("identity_ref", &T::identity_ref),
      required("original_content_hash", &T::original_content_hash),
      required("registration_envelope", &T::registration_envelope),
      required("scrub_signature_classical", &T::scrub_signature_classical),
      optional("scrub_signature_pqc", &T::scrub_signature_pqc),
      required("scrub_key_id", &T::scrub_key_id),
      required("scrub_timestamp", &T::scrub_timestamp),
      required("is_self_signed", &T::is_self_signed),
  };
};

template <>
struct morva::json::Record<rec::ProvenanceChain> {
  using T = rec::ProvenanceChain;
  static constexpr std::string_view name = "ProvenanceChain";
  static constexpr auto fields = std::tuple{
      required("key_id", &T::key_id),
      required("chain", &T::chain),
      required("terminates_at_steward_bootstrap", &T::terminates_at_steward_bootstrap),
  };
};

// The header declares these instantiations extern, so other translation units link against the
// ones made here. They must come after the Record specialisations above, which the codecs need to
// see.
template struct morva::json::Codecs<rec::ProvenanceLink>;
template struct morva::json::Codecs<rec::ProvenanceChain>;

namespace morva::persist::records {

// The views refer to string literals and so stay valid after the rejection is gone. The switch has
// no default, which lets a compiler warn when a new Kind has no token.
std::string_view RootingRejection::kind() const {
  switch (code) {
    case Kind::UnknownKeyId:
      return "rooting_unknown_key_id";
    case Kind::PubkeyMismatch:
      return "rooting_pubkey_mismatch";
    case Kind::BrokenProvenanceLink:
      return "rooting_broken_provenance_link";
    case Kind::UnsignedProvenanceLink:
      return "rooting_unsigned_provenance_link";
    case Kind::NotRootedAtSteward:
      return "rooting_not_rooted_at_steward";
    case Kind::TerminusNotInAnchor:
      return "rooting_terminus_not_in_anchor";
    case Kind::CycleDetected:
      return "rooting_cycle_detected";
    case Kind::OverDepth:
      return "rooting_over_depth";
    case Kind::DirectoryError:
      return "rooting_directory_error";
  }
  // Reached only when code holds a value outside the enumeration; the empty token then passes
  // through reason() unchanged.
  return {};
}

// Derives the reason from kind() so the two cannot drift apart: "rooting_over_depth" loses its
// first 8 characters and gives "over_depth".
std::string_view RootingRejection::reason() const {
  constexpr std::string_view prefix = "rooting_";
  const std::string_view token = kind();
  // The prefix test also guards substr, which would throw on the empty token because position 8
  // lies beyond its end.
  return token.starts_with(prefix) ? token.substr(prefix.size()) : token;
}

// Sets only the fields of this kind and leaves the rest at their defaults, so two rejections built
// from the same arguments compare equal.
RootingRejection RootingRejection::broken_provenance_link(std::string key_id,
                                                          std::string missing_parent_key_id) {
  RootingRejection r;
  r.code = Kind::BrokenProvenanceLink;
  r.key_id = std::move(key_id);
  r.missing_parent_key_id = std::move(missing_parent_key_id);
  return r;
}

RootingRejection RootingRejection::unsigned_provenance_link(std::string key_id, std::string signed_by_key_id,
                                                            std::string detail) {
  RootingRejection r;
  r.code = Kind::UnsignedProvenanceLink;
  r.key_id = std::move(key_id);
  r.signed_by_key_id = std::move(signed_by_key_id);
  r.detail = std::move(detail);
  return r;
}

RootingRejection RootingRejection::over_depth(std::uint64_t max_depth) {
  RootingRejection r;
  r.code = Kind::OverDepth;
  r.max_depth = max_depth;
  return r;
}

namespace {

// Adds the fields of the kind to an object the caller has already opened and will close. The order
// of the calls is the order of the members in the text.
void write_rejection_fields(json::TextWriter& out, const RootingRejection& r) {
  using K = RootingRejection::Kind;
  const auto text = [&](std::string_view name, const std::string& value) {
    out.key(name);
    out.string(value);
  };
  // OverDepth and DirectoryError carry no key_id, so both return before it is written.
  if (r.code == K::OverDepth) {
    out.key("max_depth");
    out.u64(r.max_depth);
    return;
  }
  if (r.code == K::DirectoryError) return text("detail", r.detail);
  text("key_id", r.key_id);
  switch (r.code) {
    case K::PubkeyMismatch:
      text("claimed_pubkey_ed25519_base64", r.claimed_pubkey_ed25519_base64);
      text("directory_pubkey_ed25519_base64", r.directory_pubkey_ed25519_base64);
      break;
    case K::BrokenProvenanceLink:
      text("missing_parent_key_id", r.missing_parent_key_id);
      break;
    case K::UnsignedProvenanceLink:
      text("signed_by_key_id", r.signed_by_key_id);
      text("detail", r.detail);
      break;
    case K::NotRootedAtSteward:
      text("identity_type", r.identity_type);
      break;
    case K::TerminusNotInAnchor:
      text("terminus_pubkey_ed25519_base64", r.terminus_pubkey_ed25519_base64);
      break;
    // UnknownKeyId and CycleDetected have nothing beyond key_id. A new Kind with more fields would
    // also land here and be written without them until it gets its own case.
    default:
      break;
  }
}

}  // namespace

// A broken link from a to the absent parent b gives
// {"verdict":"rejected","reason":"broken_provenance_link","key_id":"a","missing_parent_key_id":"b"}.
// A confirmed verdict nests the whole ProvenanceChain under "chain", and that object has a "chain"
// array of its own.
std::string write_rooting_verdict(const RootingVerdict& verdict) {
  std::string text;
  json::TextWriter out(text);
  out.begin_object();
  out.key("verdict");
  if (const auto* chain = std::get_if<ProvenanceChain>(&verdict)) {
    out.string("confirmed");
    out.key("chain");
    json::Codecs<ProvenanceChain>::write(out, *chain);
  } else {
    const auto& rejection = std::get<RootingRejection>(verdict);
    out.string("rejected");
    out.key("reason");
    out.string(rejection.reason());
    write_rejection_fields(out, rejection);
  }
  out.end_object();
  return text;
}

// Indexes all links first, then checks each one against its signer, so a parent may stand before
// or after its child. The first failure returns at once.
std::expected<void, RootingRejection> verify_key_registration(const ProvenanceChain& chain) {
  std::unordered_map<std::string_view, const ProvenanceLink*> by_key_id;
  by_key_id.reserve(chain.chain.size());
  // The map borrows its keys and pointers from chain, which stays unchanged for the whole call. If
  // a key_id occurs twice, the later link supplies the signer's keys.
  for (const ProvenanceLink& link : chain.chain) by_key_id.insert_or_assign(link.key_id, &link);

  for (const ProvenanceLink& link : chain.chain) {
    // A self-signed link has its own key_id as scrub_key_id, so the lookup finds the link itself
    // and its signature is checked with its own keys.
    const auto signer_it = by_key_id.find(link.scrub_key_id);
    if (signer_it == by_key_id.end()) {
      return std::unexpected(RootingRejection::broken_provenance_link(link.key_id, link.scrub_key_id));
    }
    const ProvenanceLink& signer = *signer_it->second;

    // JCS puts object members in a fixed order, so {"b":1,"a":2} and {"a":2,"b":1} give the same
    // bytes. The hash and the signature below are both checked over these bytes.
    const auto canonical = verify::jcs_canonical_bytes(link.registration_envelope);
    if (!canonical) {
      return std::unexpected(RootingRejection::unsigned_provenance_link(
          link.key_id, link.scrub_key_id,
          "registration_envelope canonicalize: canonicalization byte-equivalence violated: jcs (rfc 8785): " +
              canonical.error().message()));
    }

    // The comparison is textual, so the declared hash must be spelt just as hex_encode writes it.
    // Checking it before the signature lets the detail tell a differing envelope from a signature
    // that fails.
    const std::string computed = hex_encode(crypto::sha256(*canonical));
    if (computed != link.original_content_hash) {
      return std::unexpected(RootingRejection::unsigned_provenance_link(
          link.key_id, link.scrub_key_id,
          "original_content_hash mismatch: envelope canonicalizes to " + computed + ", row declares " +
              link.original_content_hash));
    }

    // Keeps none as none and otherwise borrows the string held in chain, so nothing is copied for
    // the call below.
    const auto opt_view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
      if (!s) return std::nullopt;
      return std::string_view(*s);
    };
    // The parent's ML-DSA-65 key joins only a link that carries a post-quantum signature: a link
    // signed with Ed25519 alone is judged by the policy, not refused as a mismatched pair.
    const auto signer_pqc_key =
        link.scrub_signature_pqc ? opt_view(signer.pubkey_ml_dsa_65_base64) : std::nullopt;
    // The signatures come from the link and the public keys from its signer; exchanging them would
    // break every link that is not self-signed. The last argument is the row age, which is not
    // given here.
    const auto verified = verify_hybrid(
        *canonical, link.scrub_signature_classical, opt_view(link.scrub_signature_pqc),
        signer.pubkey_ed25519_base64, signer_pqc_key, HybridPolicy(policy::Ed25519Fallback{}), std::nullopt);
    if (!verified) {
      return std::unexpected(RootingRejection::unsigned_provenance_link(
          link.key_id, link.scrub_key_id, std::string(verified.error().kind_token())));
    }
  }
  // Reached when each link has passed, or when the chain has no links and neither loop ran.
  return {};
}

}  // namespace morva::persist::records
