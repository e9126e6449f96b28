// The type, subject and time an attestation's owner signed, and the retractions that follow from them.
#include "persist/federation/signed_terms.hpp"

#include "persist/federation/admission_gate.hpp"
#include "persist/federation/signed_envelope_check.hpp"

#include <algorithm>

namespace morva::persist::federation {
namespace {

using records::Attestation;

constexpr std::string_view HOLDER_KIND = "holds_bytes";
constexpr std::string_view HOLDER_DIMENSION_PREFIX = "holds_bytes:sha256:";
constexpr std::size_t DIGEST_HEX = 64;
// A holder type carries only the first eight hex digits of its digest, so
// holds_bytes:sha256:0a1b2c3d stands for a digest that begins with those eight.
constexpr std::size_t DIMENSION_HEX = 8;

// A non-object envelope, an absent member and a member that is not a string all come back as
// nullopt. Callers compare the result with an optional that holds the column, so an absent member
// does not match even an empty column.
std::optional<std::string_view> string_of(const json::Value& envelope, std::string_view name) {
  const json::Value* member = envelope.is_object() ? envelope.find(name) : nullptr;
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->as_string();
}

// Hex of either case: a reader takes both.
bool is_digest_hex(std::string_view text) {
  return text.size() == DIGEST_HEX && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

char lower_hex(char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; }

// The holder form's type: the dimension of one of the digests it signs.
bool holder_dimension_of(const json::Value& envelope, std::string_view type) {
  // Call this only once is_holder_form has accepted the envelope: the references are found and
  // read as strings below without another check.
  if (!type.starts_with(HOLDER_DIMENSION_PREFIX)) return false;
  const std::string_view prefix = type.substr(HOLDER_DIMENSION_PREFIX.size());
  if (prefix.size() != DIMENSION_HEX) return false;
  const json::Array& refs = envelope.find("evidence_refs")->as_array();
  return std::any_of(refs.begin(), refs.end(), [&](const json::Value& ref) {
    const std::string_view digest = ref.as_string().substr(0, DIMENSION_HEX);
    // Only the digest's side is folded to lower case. A signed digest starting ABCDEF01 matches a
    // type ending in abcdef01, but a type ending in ABCDEF01 matches nothing.
    return std::equal(digest.begin(), digest.end(), prefix.begin(), prefix.end(),
                      [](char a, char b) { return lower_hex(a) == b; });
  });
}

}  // namespace

bool is_holder_form(const json::Value& envelope) {
  // With exactly two members and both names required below, an envelope that carries anything more
  // is not the holder form.
  if (!envelope.is_object() || envelope.as_object().size() != 2) return false;
  if (string_of(envelope, "kind") != std::optional(HOLDER_KIND)) return false;
  const json::Value* refs = envelope.find("evidence_refs");
  // The empty array has to be turned away here, because all_of is true over no elements.
  if (refs == nullptr || !refs->is_array() || refs->as_array().empty()) return false;
  const json::Array& items = refs->as_array();
  return std::all_of(items.begin(), items.end(), [](const json::Value& ref) {
    return ref.is_string() && is_digest_hex(ref.as_string());
  });
}

bool signs_type(const Attestation& row) {
  const json::Value& envelope = row.attestation_envelope;
  // Once the member is there it decides alone, even when it is not a string: a row whose `kind`
  // matches is still refused if `attestation_type` disagrees.
  if (const json::Value* named = envelope.is_object() ? envelope.find("attestation_type") : nullptr)
    return named->is_string() && named->as_string() == row.attestation_type;
  // This comes before the `kind` comparison, which would accept a column of plain "holds_bytes"
  // with no digest behind it.
  if (is_holder_form(envelope)) return holder_dimension_of(envelope, row.attestation_type);
  return string_of(envelope, "kind") == std::optional<std::string_view>(row.attestation_type);
}

bool signs_subject(const Attestation& row) {
  const json::Value& envelope = row.attestation_envelope;
  if (const json::Value* named = envelope.is_object() ? envelope.find("attested_key_id") : nullptr)
    return named->is_string() && named->as_string() == row.attested_key_id;
  if (is_holder_form(envelope)) return row.attested_key_id == row.attesting_key_id;
  // Older delegations name their delegate.
  return row.attestation_type == DELEGATES_TO && signs_type(row) &&
         string_of(envelope, "delegate_key_id") == std::optional<std::string_view>(row.attested_key_id);
}

namespace {

// Text that does not parse gives the same nullopt as an absent member, so callers see one case: no
// signed time.
std::optional<Timestamp> signed_time_of(const Attestation& row, std::string_view member) {
  const auto text = string_of(row.attestation_envelope, member);
  if (!text) return std::nullopt;
  auto time = parse_rfc3339(*text);
  if (!time) return std::nullopt;
  return *time;
}

}  // namespace

std::optional<Timestamp> signed_asserted_at(const Attestation& row) {
  return signed_time_of(row, "asserted_at");
}

Timestamp signed_order_time(const Attestation& row) { return signed_asserted_at(row).value_or(Timestamp()); }

void keep_signed_times(Attestation& row) {
  if (const auto at = signed_asserted_at(row); at && same_stored_time(*at, row.asserted_at))
    row.asserted_at = *at;
  // A signed expiry refines a column that is already set; it never fills in an empty one.
  if (const auto end = signed_time_of(row, "expires_at");
      end && row.expires_at && same_stored_time(*end, *row.expires_at))
    row.expires_at = *end;
}

bool signed_as(const Attestation& row, std::string_view type) {
  return row.attestation_type == type && signs_type(row) && signs_subject(row);
}

bool is_retraction_type(std::string_view type) { return type == WITHDRAWS || type == "recants"; }

// Grant ids are gathered in a first pass, because a retraction may be listed before the grant it
// names.
Retractions::Retractions(const std::vector<Attestation>& granter_rows) {
  std::set<std::string_view> grants;
  for (const Attestation& row : granter_rows)
    if (signed_as(row, DELEGATES_TO)) grants.insert(row.attestation_id);
  for (const Attestation& row : granter_rows) {
    if (!is_retraction_type(row.attestation_type) || !signs_type(row)) continue;
    const auto referenced = references_attestation_id_of(row.attestation_envelope);
    if (referenced && grants.contains(*referenced)) {
      // The first retraction listed for a grant is kept. Skipping the rest of the loop keeps it
      // out of latest_, where it would also end other grants to the same delegate.
      referenced_.try_emplace(std::string(*referenced), &row);
      continue;
    }
    // Naming none of the grants, it speaks of its delegate only when its owner signed which.
    if (!signs_subject(row)) continue;
    // The key is the delegate alone, so the rows must all come from one granter.
    Latest& latest = latest_[row.attested_key_id];
    if (latest.row == nullptr) latest.row = &row;
    // The comparison is strict, so of two retractions signed at the same time the first listed
    // stays.
    if (const auto at = signed_asserted_at(row); at && (!latest.signed_at || *latest.signed_at < *at)) {
      latest.signed_at = *at;
      latest.signed_row = &row;
    }
  }
}

// A retraction that names the grant wins whatever the times say; only then is the delegate's
// latest one weighed.
const Attestation* Retractions::retraction_of(const Attestation& grant) const {
  if (const auto named = referenced_.find(grant.attestation_id); named != referenced_.end())
    return named->second;
  const auto latest = latest_.find(grant.attested_key_id);
  if (latest == latest_.end()) return nullptr;
  const auto granted_at = signed_asserted_at(grant);
  if (!granted_at) return latest->second.row;
  // Equal times end the grant. With the latest retraction signed at 10:00, grants signed at 09:59
  // and 10:00 end and one signed at 10:01 stands.
  if (latest->second.signed_at && *granted_at <= *latest->second.signed_at) return latest->second.signed_row;
  return nullptr;
}

bool Retractions::retracts(const Attestation& grant) const { return retraction_of(grant) != nullptr; }

}  // namespace morva::persist::federation
