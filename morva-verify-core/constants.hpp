// The domain tags and deployment texts of the signed documents of the trust layer.
//
// Every party that signs or checks one of these documents must hold the same bytes: changing a
// value breaks every document signed with the old one. The lengths and forms are fixed by the
// formats and checked below; the values marked "chosen here" are morva's own choice, shared by
// every morva peer.
#pragma once

#include <string_view>

namespace morva::verify {

// ---- Signed objects and the accord family ---------------------------------------------------

// Schema tag of signed-object envelopes; fixed by the envelope format.
inline constexpr std::string_view SIGNED_OBJECT_SCHEMA = "morva.vuq.signed-object.v1";
// Kind of the pinned genesis object; fixed by the genesis format.
inline constexpr std::string_view ACCORD_GENESIS_KIND = "accord_family_genesis";
// Key id of the genesis family and default family key id of membership changes; chosen here and
// equal to the `family_key_id` of the embedded genesis document (checked by its test).
inline constexpr std::string_view GENESIS_FAMILY_KEY_ID = "morva-accord-genesis";
// Protocol that a membership change supersedes when its group names none; fixed by the format.
inline constexpr std::string_view DEFAULT_PRIOR_CONSENSUS_PROTOCOL = "quorum:2/3";

// ---- Accord proposals and participations (line preimages) -----------------------------------

// Opens the proposal preimage; chosen here (25 bytes: dotted lower-case name, version, LF).
inline constexpr std::string_view ACCORD_PROPOSAL_TAG = "morva.accord.proposal.v1\n";
// Opens the participation preimage; chosen here (30 bytes: dotted lower-case name, version, LF).
inline constexpr std::string_view ACCORD_PARTICIPATION_TAG = "morva.accord.participation.v1\n";

// ---- Locale manifests and skill imports (line preimages) ------------------------------------

// Follows the 0x00 leaf byte of a locale leaf hash; chosen here (25 bytes: 24 printable, LF).
inline constexpr std::string_view LOCALE_MANIFEST_TAG = "morva.locale.manifest.v1\n";
// Opens the signed text of a skill-import manifest; chosen here (22 bytes: 21 printable, LF).
inline constexpr std::string_view SKILL_IMPORT_TAG = "morva.skill.import.v1\n";

// ---- Storage documents (binary preimages) ---------------------------------------------------

// Opens the corpus-want signing bytes; chosen here (15 upper-case letters and hyphens, NUL).
inline constexpr std::string_view WANT_HAVE_TAG = std::string_view("MORVA-WANT-HAVE\0", 16);
// Opens the storage-budget signing bytes; chosen here (16 upper-case letters and hyphens).
inline constexpr std::string_view STORAGE_BUDGET_TAG = "MORVA-STORBUDGET";

// ---- Wholeness witnesses and aggregation metadata (binary preimages) -------------------------

// Opens a wholeness-witness preimage; chosen here (14 printable characters, two NULs).
inline constexpr std::string_view WHOLENESS_WITNESS_TAG = std::string_view("MORVA-WHOLE-V1\0\0", 16);
// The root of an empty witness leaf set is SHA-256 of exactly these bytes; chosen here (11 printable).
inline constexpr std::string_view EMPTY_WITNESS_SET_TAG = "WW-EMPTY-V1";
// Opens an aggregation-metadata preimage; chosen here (11 printable characters, five NULs).
inline constexpr std::string_view AGGREGATION_META_TAG = std::string_view("AGG-META-V1\0\0\0\0\0", 16);

namespace detail {
constexpr bool is_printable_ascii(std::string_view s) {
  for (char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}
constexpr bool is_upper_or_hyphen(std::string_view s) {
  for (char c : s) {
    if (!((c >= 'A' && c <= 'Z') || c == '-')) return false;
  }
  return true;
}
constexpr bool is_zero_bytes(std::string_view s) {
  for (char c : s) {
    if (c != '\0') return false;
  }
  return true;
}
}  // namespace detail

static_assert(ACCORD_PROPOSAL_TAG.size() == 25 && ACCORD_PROPOSAL_TAG.back() == '\n');
static_assert(ACCORD_PARTICIPATION_TAG.size() == 30 && ACCORD_PARTICIPATION_TAG.back() == '\n');
static_assert(LOCALE_MANIFEST_TAG.size() == 25 && LOCALE_MANIFEST_TAG.back() == '\n' &&
              detail::is_printable_ascii(LOCALE_MANIFEST_TAG.substr(0, 24)));
static_assert(SKILL_IMPORT_TAG.size() == 22 && SKILL_IMPORT_TAG.back() == '\n' &&
              detail::is_printable_ascii(SKILL_IMPORT_TAG.substr(0, 21)));
static_assert(WANT_HAVE_TAG.size() == 16 && detail::is_upper_or_hyphen(WANT_HAVE_TAG.substr(0, 15)) &&
              WANT_HAVE_TAG[15] == '\0');
static_assert(STORAGE_BUDGET_TAG.size() == 16 && detail::is_upper_or_hyphen(STORAGE_BUDGET_TAG));
static_assert(WHOLENESS_WITNESS_TAG.size() == 16 &&
              detail::is_printable_ascii(WHOLENESS_WITNESS_TAG.substr(0, 14)) &&
              detail::is_zero_bytes(WHOLENESS_WITNESS_TAG.substr(14)));
static_assert(EMPTY_WITNESS_SET_TAG.size() == 11 && detail::is_printable_ascii(EMPTY_WITNESS_SET_TAG));
static_assert(AGGREGATION_META_TAG.size() == 16 &&
              detail::is_printable_ascii(AGGREGATION_META_TAG.substr(0, 11)) &&
              detail::is_zero_bytes(AGGREGATION_META_TAG.substr(11)));

}  // namespace morva::verify
