// The signed-object envelope in which signed documents travel (the pinned genesis document is
// one): a schema tag, a kind, the signer's key id, a creation time, a free JSON body and an
// optional pair of envelope signatures.
//
// Reading keeps every text as given: `created_at` is not parsed and no signature text is decoded
// or checked. Not here: what the envelope signatures cover (nothing in the system checks them).
#pragma once

#include "base/json/json.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace morva::verify {

struct VuqSignatures {
  std::string ed25519;
  std::string ml_dsa_65;
  bool operator==(const VuqSignatures&) const = default;
};

struct SignedVuqObject {
  std::string schema;      // "morva.vuq.signed-object.v1" for the system's own documents
  std::string kind;        // e.g. "accord_family_genesis"
  std::string key_id;      // the signing party (for an accord family, the family's key id)
  std::string created_at;  // text as given
  json::Value body;
  std::optional<VuqSignatures> signatures;  // absent or null: none; omitted when written
  bool operator==(const SignedVuqObject&) const = default;
};

// Reads a signed object from JSON text: object form (members in any order, unknown members
// skipped, "duplicate field `{}`", "missing field `{}`") or the six-element array form.
[[nodiscard]] std::expected<SignedVuqObject, json::ReadError> read_signed_object(std::string_view text);
// The same from an in-memory value, read as its compact text (positions refer to that text).
[[nodiscard]] std::expected<SignedVuqObject, json::ReadError> signed_object_from_value(
    const json::Value& value);

}  // namespace morva::verify

extern template struct morva::json::Codecs<morva::verify::VuqSignatures>;
extern template struct morva::json::Codecs<morva::verify::SignedVuqObject>;
