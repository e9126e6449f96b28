// Slot 11: the content-rating scores that trusted publishers issued about one content hash,
// gathered from slot 3 (the publishers, by key id) and slot 10 (each publisher's attestations).
//
// Invariants: an argument that is not 64 hex digits answers empty without any read; matches are
// byte-exact (no case folding); the result is grouped by publisher in key order, newest first
// within one; any read failure is returned unchanged.
// Not here: expiry or validity filters (none apply).
#include "base/json/json.hpp"
#include "base/try.hpp"
#include "persist/federation/federation_directory.hpp"
#include "persist/records/attestations/attestation.hpp"
#include "persist/records/keys/key_record.hpp"

#include <algorithm>

namespace morva::persist::federation {
namespace {

constexpr std::string_view CONTENT_RATING_PREFIX = "content_rating:";

bool is_hex_content_hash_any_case(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool rates_content(const records::Attestation& a, std::string_view content_hash) {
  if (a.attestation_type != "scores" || !a.attestation_envelope.is_object()) return false;
  const json::Value* dimension = a.attestation_envelope.find("dimension");
  if (dimension == nullptr || !dimension->is_string() ||
      !dimension->as_string().starts_with(CONTENT_RATING_PREFIX))
    return false;
  const json::Value* refs = a.attestation_envelope.find("evidence_refs");
  if (refs == nullptr || !refs->is_array()) return false;
  return std::any_of(refs->as_array().begin(), refs->as_array().end(),
                     [&](const json::Value& r) { return r.is_string() && r.as_string() == content_hash; });
}

}  // namespace

Result<std::vector<FederationDirectory::Attestation>>
FederationDirectory::list_trusted_publisher_attestations(std::string_view content_hash) const {
  std::vector<Attestation> out;
  if (!is_hex_content_hash_any_case(content_hash)) return out;
  auto publishers = list_keys_by_identity_type("trusted_publisher");
  MORVA_TRY(publishers);
  for (const auto& publisher : *publishers) {
    auto issued = list_attestations_by(publisher.key_id);
    MORVA_TRY(issued);
    for (auto& a : *issued)
      if (rates_content(a, content_hash)) out.push_back(std::move(a));
  }
  return out;
}

}  // namespace morva::persist::federation
