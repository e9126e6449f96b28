// Skill-import manifest checks and their exact refusal texts.
#include "morva-verify-core/skill_manifest.hpp"

#include "base/ascii.hpp"
#include "base/byte_strings.hpp"
#include "base/encoding.hpp"
#include "base/json/record.hpp"
#include "base/try.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-verify-core/canonical_json.hpp"
#include "morva-verify-core/constants.hpp"
#include "morva-verify-core/line_preimage.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace morva::verify {
namespace {

// Decides whether a skill-import manifest is accepted. The JSON is read through the Record tables
// at the end, the fields are checked for form, the signed text is rebuilt from those fields, both
// signatures are verified over it, and expiry is judged last. The checks return std::expected and
// the first refusal is passed on, so their order decides which text a caller sees. The text
// builder checks nothing itself and relies on the form and control-character checks having run
// before it. No state is kept between calls.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// The first n bytes of `text`; the whole text when it is not longer or when byte n falls inside a
// multi-byte character.
std::string_view head_bytes(std::string_view text, std::size_t n) {
  // The size test comes first, so text[n] is in range when it is read. A cut before a continuation
  // byte would leave half a character in a refusal text: with n = 2 and the bytes 'a', 0xc3, 0xa9,
  // byte 2 is a continuation byte and all three come back.
  if (text.size() <= n || is_continuation_byte(text[n])) return text;
  return text.substr(0, n);
}

}  // namespace

std::string_view source_kind_name(SkillSourceKind kind) {
  switch (kind) {
    case SkillSourceKind::Registry:
      return "Registry";
    case SkillSourceKind::Direct:
      return "Direct";
    case SkillSourceKind::Local:
      return "Local";
  }
  // Reached only when `kind` holds a value outside the three enumerators, for example after a
  // cast.
  return "";
}

std::expected<SkillSourceKind, VerifyError> skill_source_kind(const SkillImportManifest& manifest) {
  const std::string_view source = manifest.source;
  // The match is case-sensitive and nothing need follow the colon: "local:" passes, "Registry:x"
  // is refused.
  if (source.starts_with("registry:")) return SkillSourceKind::Registry;
  if (source.starts_with("direct:")) return SkillSourceKind::Direct;
  if (source.starts_with("local:")) return SkillSourceKind::Local;
  return refuse(fmt::format("SkillImportManifest source prefix not in {{registry:,direct:,local:}}: {}",
                            head_bytes(source, 32)));
}

std::expected<void, VerifyError> check_canonical_sha256_hex(std::string_view text, std::string_view label) {
  // Counts the whole text, prefix included: "0x" before 64 digits makes 66 characters and is
  // refused here for its length. The prefix branch below sees only texts of 64 in total, such as
  // "0x" and 62 digits.
  if (text.size() != 64) {
    return refuse(fmt::format("{}: §0.6 violation — expected 64 hex chars, got {} ({})", label, text.size(),
                              head_bytes(text, 16)));
  }
  if (text.starts_with("0x") || text.starts_with("0X")) {
    return refuse(fmt::format("{}: §0.6 violation — `0x` prefix not allowed in canonical hex", label));
  }
  if (!is_lower_hex_sha256(text)) {
    return refuse(
        fmt::format("{}: §0.6 violation — non-lowercase-hex char in {}", label, head_bytes(text, 16)));
  }
  return {};
}

std::expected<void, VerifyError> check_canonical_timestamp(std::string_view text, std::string_view label) {
  // Must stay first: the loops below index up to position 23 without a bounds check of their own.
  if (text.size() != 24) {
    return refuse(fmt::format("{}: §0.5 violation — expected 24-char canonical form, got {} ({})", label,
                              text.size(), head_bytes(text, 24)));
  }
  struct Separator {
    std::size_t position;
    char byte;
    std::string_view token;
  };
  constexpr Separator separators[] = {
      {4, '-', "`-`"},
      {7, '-', "`-`"},
      {10, 'T', "`T`"},
      {13, ':', "`:`"},
      {16, ':', "`:`"},
      {19, '.', "`.` (millisecond separator)"},
      {23, 'Z', "`Z` (UTC suffix)"},
  };
  // All separators are compared before any digit, so a text wrong in both respects is refused for
  // its separator.
  for (const Separator& s : separators) {
    if (text[s.position] != s.byte) {
      return refuse(fmt::format("{}: §0.5 violation — expected {} at position {}, got {}", label, s.token,
                                s.position, byte_as_character(static_cast<unsigned char>(text[s.position]))));
    }
  }
  // Both ends of a run are inclusive. The runs cover 17 positions and the separators the other 7,
  // which makes up all 24; a change to one table needs a matching change to the other. Month "13"
  // passes here, as only characters are looked at.
  constexpr std::pair<std::size_t, std::size_t> digit_runs[] = {{0, 3},   {5, 6},   {8, 9},  {11, 12},
                                                                {14, 15}, {17, 18}, {20, 22}};
  for (const auto& [first, last] : digit_runs) {
    for (std::size_t i = first; i <= last; ++i) {
      if (!is_ascii_digit(text[i])) {
        return refuse(fmt::format("{}: §0.5 violation — non-digit at position {} ({})", label, i,
                                  byte_as_character(static_cast<unsigned char>(text[i]))));
      }
    }
  }
  return {};
}

Bytes skill_import_signed_bytes(const SkillImportManifest& manifest) {
  // Sorts a copy, so the signed text does not depend on the order in the manifest, which keeps its
  // own. Duplicates stay: {"b", "a", "a"} is signed as ["a","a","b"].
  std::vector<std::string> capabilities = manifest.capability_declaration;
  std::sort(capabilities.begin(), capabilities.end());
  json::Array list;
  list.reserve(capabilities.size());
  for (std::string& c : capabilities) list.emplace_back(std::move(c));
  // A list of strings always canonicalises: only numbers can fail.
  const Bytes list_text = jcs_canonical_bytes(json::Value(std::move(list))).value_or(Bytes{});

  std::string text(SKILL_IMPORT_TAG);
  append_line(text, "source=", manifest.source);
  append_line(text, "skill_manifest_sha256=", manifest.skill_manifest_sha256);
  append_line(text, "signer_identity=", manifest.signer_identity);
  append_line(text, "import_timestamp=", manifest.import_timestamp);
  text += "capability_declaration=";
  text.append(list_text.begin(), list_text.end());
  text += '\n';
  // The key is written even without a value. Absent and empty would therefore sign alike, but the
  // 24-character form check refuses an empty string before verification gets here.
  text += "valid_until=";
  if (manifest.valid_until) text += *manifest.valid_until;
  return to_bytes(text);
}

std::expected<bool, VerifyError> verify_manifest_hybrid(ByteView message, const ManifestSignature& signature,
                                                        const StewardKeys& keys) {
  auto classical = base64_decode(signature.classical);
  if (!classical) return refuse("Invalid classical signature base64: " + classical.error().message());
  auto classical_ok = crypto::ed25519_verify(keys.ed25519_public_key, message, *classical);
  // An error means the primitive could not judge the signature; a plain false means it ran and the
  // signature did not match. The caller turns the two into different refusals.
  if (!classical_ok) return refuse("Ed25519 verification error: " + classical_ok.error().message());
  if (!*classical_ok) return false;

  auto pqc = base64_decode(signature.pqc);
  if (!pqc) return refuse("Invalid PQC signature base64: " + pqc.error().message());
  // The ML-DSA-65 half covers the message and the decoded Ed25519 signature, not its base64 text.
  // This ties the halves together: a PQC signature over the message alone does not verify.
  Bytes bound(message.begin(), message.end());
  bound.insert(bound.end(), classical->begin(), classical->end());
  auto pqc_ok = crypto::mldsa65_verify(keys.mldsa65_public_key, bound, *pqc);
  if (!pqc_ok) return refuse("ML-DSA-65 verification error: " + pqc_ok.error().message());
  return *pqc_ok;
}

std::expected<SkillImportManifest, VerifyError> verify_skill_import_manifest(ByteView manifest_json,
                                                                             const StewardKeys& keys,
                                                                             Timestamp now) {
  auto manifest = json::read_bytes<SkillImportManifest>(manifest_json);
  if (!manifest) return refuse("SkillImportManifest parse failed: " + manifest.error().text());
  // Only the refusal matters here; the kind itself is dropped and can be asked for again on the
  // returned manifest.
  MORVA_TRY(skill_source_kind(*manifest));
  // These are the signed lines that take free text. The hash and timestamps are held to fixed
  // characters below, and the capabilities enter as JSON, which escapes control characters.
  for (const auto& [name, value] :
       {std::pair{"source", &manifest->source}, std::pair{"signer_identity", &manifest->signer_identity}}) {
    if (auto c = first_control_character(*value)) {
      return refuse(control_character_refusal(fmt::format("SkillImportManifest `{}`", name), *c));
    }
  }
  MORVA_TRY(check_canonical_sha256_hex(manifest->skill_manifest_sha256, "skill_manifest_sha256"));
  MORVA_TRY(check_canonical_timestamp(manifest->import_timestamp, "import_timestamp"));
  if (manifest->valid_until) {
    MORVA_TRY(check_canonical_timestamp(*manifest->valid_until, "valid_until"));
  }
  // The signature is checked over text rebuilt from the parsed fields, so spacing and field order
  // in the JSON do not affect it.
  auto verified = verify_manifest_hybrid(skill_import_signed_bytes(*manifest), manifest->signature, keys);
  MORVA_TRY(verified);
  if (!*verified) return refuse("SkillImportManifest hybrid signature verification failed");

  // Stays after the signature check, so a date is judged only once the steward's signature over it
  // has verified.
  if (manifest->valid_until) {
    auto until = parse_rfc3339(*manifest->valid_until);
    if (!until)
      return refuse(
          fmt::format("SkillImportManifest valid_until {} is not a calendar time", *manifest->valid_until));
    // Strictly before: a manifest whose valid_until equals `now` is still accepted.
    if (*until < now) {
      return refuse(fmt::format("SkillImportManifest expired: valid_until {} is before now {}",
                                *manifest->valid_until, to_rfc3339(now, Rfc3339Form::utc_z_millis)));
    }
  }
  return std::move(*manifest);
}

}  // namespace morva::verify

using morva::verify::ManifestSignature;
using morva::verify::SkillImportManifest;

template <>
struct morva::json::Record<ManifestSignature> {
  static constexpr std::string_view name = "ManifestSignature";
  // All five are required, so a manifest without key_id or an algorithm name is refused at reading
  // although their values are not compared with anything.
  static constexpr auto fields = std::tuple{
      required("classical", &ManifestSignature::classical),
      required("classical_algorithm", &ManifestSignature::classical_algorithm),
      required("pqc", &ManifestSignature::pqc),
      required("pqc_algorithm", &ManifestSignature::pqc_algorithm),
      required("key_id", &ManifestSignature::key_id),
  };
};

template <>
struct morva::json::Record<SkillImportManifest> {
  static constexpr std::string_view name = "SkillImportManifest";
  // The order here is also the element order of the array form, where valid_until is the sixth of
  // seven and null when absent. Moving an entry changes which arrays can be read.
  static constexpr auto fields = std::tuple{
      required("source", &SkillImportManifest::source),
      required("skill_manifest_sha256", &SkillImportManifest::skill_manifest_sha256),
      required("signer_identity", &SkillImportManifest::signer_identity),
      required("import_timestamp", &SkillImportManifest::import_timestamp),
      required("capability_declaration", &SkillImportManifest::capability_declaration),
      optional("valid_until", &SkillImportManifest::valid_until),
      required("signature", &SkillImportManifest::signature),
  };
};

// Supplies the instantiations that the header declares as extern templates. They must come after
// the Record tables they are built from.
template struct morva::json::Codecs<ManifestSignature>;
template struct morva::json::Codecs<SkillImportManifest>;
