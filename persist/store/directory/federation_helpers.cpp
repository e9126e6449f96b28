// The directory rule helpers: the small text, JSON and copy helpers the admission rules share.
//
// Invariants: every helper makes one pass over its input and keeps input order in its output.
// Not here: reading records, the default methods' own decisions.
#include "persist/store/directory/federation_helpers.hpp"

#include "base/text_forms.hpp"
#include "persist/records/attestations/attestation_body.hpp"

#include <fmt/format.h>

#include <utility>

namespace morva::persist::store {
namespace {

// Splits, filters, copies and quotes small texts and JSON values for the directory's rules. Both
// public splitters share one loop here and differ in what they keep: the comma form trims and
// drops empty segments, the dotted form returns them all. Functions that return string views
// borrow from their input, which must outlive the result; those that return strings or records own
// their copies.
std::vector<std::string_view> split_on(std::string_view text, char separator) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(separator, start);
    // The rest after the last separator is always a segment, so "a." gives "a" and "", and an
    // empty text gives one empty segment.
    if (end == std::string_view::npos) {
      segments.push_back(text.substr(start));
      return segments;
    }
    segments.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

std::vector<std::string_view> split_trim_nonempty(std::string_view text) {
  std::vector<std::string_view> out;
  // For example " a, ,b" gives "a" and "b".
  for (std::string_view segment : split_on(text, ',')) {
    std::string_view trimmed = text::trim_unicode_white_space(segment);
    if (!trimmed.empty()) out.push_back(trimmed);
  }
  return out;
}

// Set elements are const in place; extracting the node lets each text be moved out instead of
// copied.
std::vector<std::string> collect_map_keys(std::unordered_set<std::string> keys) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  while (!keys.empty()) out.push_back(std::move(keys.extract(keys.begin()).value()));
  return out;
}

std::vector<std::string> json_strings_of_array(std::span<const json::Value> values) {
  std::vector<std::string> out;
  for (const auto& v : values)
    if (v.is_string()) out.emplace_back(v.as_string());
  return out;
}

std::vector<std::string_view> json_str_refs_of_array(std::span<const json::Value> values) {
  std::vector<std::string_view> out;
  for (const auto& v : values)
    if (v.is_string()) out.emplace_back(v.as_string());
  return out;
}

// Despite the name, each entry owns copies of both signatures and the envelope.
std::vector<SignedMembershipView> org_membership_signed_views(
    std::span<const records::OrgMembership> memberships) {
  std::vector<SignedMembershipView> out;
  out.reserve(memberships.size());
  for (const auto& m : memberships)
    out.push_back({m.ed25519_signature_base64, m.mldsa65_signature_base64, m.signed_envelope});
  return out;
}

std::vector<std::string_view> object_member_names(const json::Object& object) {
  std::vector<std::string_view> out;
  out.reserve(object.size());
  for (const auto& member : object) out.push_back(member.name);
  return out;
}

std::vector<std::string> sql_quote_each(std::span<const std::string> texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    std::string quoted = "'";
    // Only the single quote is doubled, so it's becomes 'it''s'; other characters, backslashes
    // included, pass unchanged. An empty text becomes ''.
    for (char c : t) {
      if (c == '\'') quoted += '\'';
      quoted += c;
    }
    quoted += '\'';
    out.push_back(std::move(quoted));
  }
  return out;
}

std::vector<std::string_view> split_dotted(std::string_view text) { return split_on(text, '.'); }

std::vector<records::ScopeBudgetWire> clone_slice_to_vec(std::span<const records::ScopeBudgetWire> scopes) {
  return {scopes.begin(), scopes.end()};
}

}  // namespace morva::persist::store
