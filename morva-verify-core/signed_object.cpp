// JSON declarations of the signed-object envelope. The record machinery gives both forms
// (object and array) and the reading messages; the names here are the wire names.
#include "morva-verify-core/signed_object.hpp"

#include "base/json/record.hpp"

using morva::verify::SignedVuqObject;
using morva::verify::VuqSignatures;

template <>
struct morva::json::Record<VuqSignatures> {
  static constexpr std::string_view name = "VuqSignatures";
  static constexpr auto fields = std::tuple{
      required("ed25519", &VuqSignatures::ed25519),
      required("ml_dsa_65", &VuqSignatures::ml_dsa_65),
  };
};

template <>
struct morva::json::Record<SignedVuqObject> {
  static constexpr std::string_view name = "SignedVuqObject";
  static constexpr auto fields = std::tuple{
      required("schema", &SignedVuqObject::schema), required("kind", &SignedVuqObject::kind),
      required("key_id", &SignedVuqObject::key_id), required("created_at", &SignedVuqObject::created_at),
      required("body", &SignedVuqObject::body),     optional("signatures", &SignedVuqObject::signatures),
  };
};

template struct morva::json::Codecs<VuqSignatures>;
template struct morva::json::Codecs<SignedVuqObject>;

namespace morva::verify {

std::expected<SignedVuqObject, json::ReadError> read_signed_object(std::string_view text) {
  return json::read_text<SignedVuqObject>(text);
}

std::expected<SignedVuqObject, json::ReadError> signed_object_from_value(const json::Value& value) {
  return json::read_text<SignedVuqObject>(json::write_compact(value));
}

}  // namespace morva::verify
