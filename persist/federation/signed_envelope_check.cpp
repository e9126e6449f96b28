// The content-hash and hybrid-signature check of a scrub-signed directory row.
#include "persist/federation/signed_envelope_check.hpp"

#include "base/encoding.hpp"
#include "base/text_forms.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-verify-core/canonical_json.hpp"
#include "persist/federation/key_in_force.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/records/signing/verify_hybrid.hpp"

#include <fmt/format.h>

#include <vector>

namespace morva::persist::federation {

namespace {

std::unexpected<EnvelopeRefusal> refused(std::string reason) {
  return std::unexpected(EnvelopeRefusal{std::move(reason), std::nullopt});
}

// `pqc_key`: the ML-DSA-65 key to check the post-quantum half against; none takes the signer's
// registered one.
std::expected<void, EnvelopeRefusal> check_signed(const FederationDirectory& directory,
                                                  const SignedRowView& row, const SignedRowNames& names,
                                                  std::optional<std::string_view> pqc_key, Timestamp now) {
  auto canonical = verify::jcs_canonical_bytes(row.envelope);
  if (!canonical) {
    return refused(fmt::format("{} canonicalize: jcs (rfc 8785): {}", names.envelope_field,
                               canonical.error().message()));
  }
  const std::string computed = hex_encode(crypto::sha256(*canonical));
  if (computed != row.original_content_hash) {
    return refused(
        fmt::format("original_content_hash mismatch: envelope canonicalizes to {}, row declares {}", computed,
                    row.original_content_hash));
  }
  auto key = signing_key_in_force(directory, row.signer_key_id, now);
  if (!key) {
    return std::unexpected(EnvelopeRefusal{fmt::format("{} lookup_public_key: {} ({})", names.signer_role,
                                                       key.error().message(), key.error().kind_token()),
                                           std::move(key.error())});
  }
  if (key->standing == SigningKey::Standing::unknown) {
    return refused(fmt::format("{} {} is not registered — no pubkeys to verify the {} signature against",
                               names.signer_field, row.signer_key_id, names.signature_kind));
  }
  if (key->standing == SigningKey::Standing::not_in_force) {
    return refused(
        fmt::format("{} {} is not in force (outside its validity window or revoked) — it cannot "
                    "carry the {} signature",
                    names.signer_field, row.signer_key_id, names.signature_kind));
  }
  const records::KeyRecord& record = *key->key;
  if (!pqc_key && record.pubkey_ml_dsa_65_base64) pqc_key = *record.pubkey_ml_dsa_65_base64;
  auto verified =
      records::verify_hybrid(*canonical, row.signature_classical, row.signature_pqc,
                             record.pubkey_ed25519_base64, pqc_key, records::policy::Strict{}, std::nullopt);
  if (!verified) {
    return refused(
        fmt::format("hybrid-verify: {} ({})", verified.error().message(), verified.error().kind_token()));
  }
  return {};
}

}  // namespace

std::expected<void, EnvelopeRefusal> check_signed_envelope(const FederationDirectory& directory,
                                                           const SignedRowView& row,
                                                           const SignedRowNames& names, Timestamp now) {
  return check_signed(directory, row, names, std::nullopt, now);
}

std::expected<void, EnvelopeRefusal> check_signed_envelope_with_pqc_key(const FederationDirectory& directory,
                                                                        const SignedRowView& row,
                                                                        const SignedRowNames& names,
                                                                        std::string_view pqc_public_key,
                                                                        Timestamp now) {
  return check_signed(directory, row, names, pqc_public_key, now);
}

namespace {

std::string shown(const BoundValue& value) {
  if (const auto* text = std::get_if<std::string_view>(&value)) return text::debug_str(*text);
  if (const auto* time = std::get_if<Timestamp>(&value)) return to_rfc3339(*time);
  if (const auto* number = std::get_if<std::uint64_t>(&value)) return std::to_string(*number);
  if (const auto* flag = std::get_if<bool>(&value)) return *flag ? "true" : "false";
  return "none";
}

// The JSON type a member bound to `value` must have.
std::string_view member_kind(const BoundValue& value) {
  if (std::holds_alternative<std::uint64_t>(value)) return "number";
  if (std::holds_alternative<bool>(value)) return "boolean";
  return "string";
}

}  // namespace

std::expected<void, EnvelopeRefusal> check_envelope_binding(const json::Value& envelope,
                                                            std::string_view envelope_field,
                                                            std::span<const BoundColumn> columns) {
  const auto refuse = [](std::string reason) {
    return std::unexpected(EnvelopeRefusal{std::move(reason), std::nullopt});
  };
  for (const BoundColumn& column : columns) {
    const json::Value* member = envelope.is_object() ? envelope.find(column.name) : nullptr;
    if (member != nullptr && member->is_null()) member = nullptr;
    if (member == nullptr) {
      if (column.binding == Binding::required) {
        if (!envelope.is_object()) return refuse(fmt::format("{} is not a JSON object", envelope_field));
        return refuse(fmt::format("{} does not carry `{}`", envelope_field, column.name));
      }
      if (column.binding == Binding::exact && !std::holds_alternative<std::monostate>(column.value)) {
        return refuse(fmt::format("{} does not carry `{}` but the row's {} is {}", envelope_field,
                                  column.name, column.name, shown(column.value)));
      }
      continue;
    }
    const std::string_view kind = member_kind(column.value);
    const bool right_kind = kind == "number"    ? member->is_number()
                            : kind == "boolean" ? member->is_bool()
                                                : member->is_string();
    if (!right_kind) {
      return refuse(fmt::format("{} member `{}` is not a {}", envelope_field, column.name, kind));
    }
    if (kind != "string") {
      const bool same = kind == "number"
                            ? member->as_u64() == std::optional(std::get<std::uint64_t>(column.value))
                            : member->as_bool() == std::get<bool>(column.value);
      if (!same) {
        return refuse(fmt::format("{} member `{}` is {} but the row's {} is {}", envelope_field, column.name,
                                  json::write_compact(*member), column.name, shown(column.value)));
      }
      continue;
    }
    const std::string_view text = member->as_string();
    bool same = false;
    if (const auto* expected = std::get_if<std::string_view>(&column.value)) {
      same = text == *expected;
    } else if (const auto* expected_time = std::get_if<Timestamp>(&column.value)) {
      auto time = parse_rfc3339(text);
      if (!time) {
        return refuse(fmt::format("{} member `{}` {} does not read as RFC 3339: {}", envelope_field,
                                  column.name, text::debug_str(text), time.error().message()));
      }
      same = *time == *expected_time;
    }
    if (!same) {
      return refuse(fmt::format("{} member `{}` is {} but the row's {} is {}", envelope_field, column.name,
                                text::debug_str(text), column.name, shown(column.value)));
    }
  }
  return {};
}

Result<void> check_registration_binding(const records::KeyRecord& record) {
  std::vector<BoundColumn> columns{
      {"key_id", std::string_view(record.key_id), Binding::if_present},
      {"pubkey_ed25519_base64", std::string_view(record.pubkey_ed25519_base64), Binding::if_present},
      {"algorithm", std::string_view(record.algorithm), Binding::if_present},
      {"identity_type", std::string_view(record.identity_type), Binding::if_present},
      {"identity_ref", std::string_view(record.identity_ref), Binding::if_present},
      {"valid_from", record.valid_from, Binding::if_present},
  };
  // A post-quantum signature proves only that its own key signed: the ML-DSA-65 key answers for
  // this key only when the envelope its signer's Ed25519 half signed names it, or anyone could
  // bind a key of theirs to another's row and have that key's genuine Ed25519-only signatures
  // refused as stripped halves.
  if (record.pubkey_ml_dsa_65_base64) {
    columns.push_back(
        {"pubkey_ml_dsa_65_base64", std::string_view(*record.pubkey_ml_dsa_65_base64), Binding::required});
  }
  BoundValue valid_until;
  if (record.valid_until) valid_until = *record.valid_until;
  columns.push_back({"valid_until", valid_until, Binding::if_present});
  auto bound = check_envelope_binding(record.registration_envelope, "registration_envelope", columns);
  if (!bound) return std::unexpected(records::federation::SignatureInvalid{std::move(bound.error().reason)});
  return {};
}

}  // namespace morva::persist::federation
