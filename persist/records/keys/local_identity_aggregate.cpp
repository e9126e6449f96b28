// The identity aggregate's hash preimage and JSON declaration.
#include "persist/records/keys/local_identity_aggregate.hpp"

#include "base/encoding.hpp"
#include "base/json/record.hpp"
#include "morva-crypto/primitives.hpp"

#include <utility>

namespace rec = morva::persist::records;
using morva::json::null_when_none;
using morva::json::optional;
using morva::json::required;

// The tuple fixes the member names and their written order. Each optional member has
// null_when_none, so a reader of the JSON finds the same set of members whichever keys the node
// has.
template <>
struct morva::json::Record<rec::LocalIdentityAggregate> {
  using T = rec::LocalIdentityAggregate;
  static constexpr std::string_view name = "LocalIdentityAggregate";
  static constexpr auto fields = std::tuple{
      required("aggregate_version", &T::aggregate_version),
      required("key_id", &T::key_id),
      optional("pqc_key_id", &T::pqc_key_id, null_when_none),
      required("ed25519_pubkey_b64", &T::ed25519_pubkey_b64),
      optional("ml_dsa_65_pubkey_b64", &T::ml_dsa_65_pubkey_b64, null_when_none),
      optional("mesh_x25519_pubkey_b64", &T::mesh_x25519_pubkey_b64, null_when_none),
      optional("mesh_ed25519_pubkey_b64", &T::mesh_ed25519_pubkey_b64, null_when_none),
      optional("content_x25519_pubkey_b64", &T::content_x25519_pubkey_b64, null_when_none),
      optional("content_ml_kem_768_pubkey_b64", &T::content_ml_kem_768_pubkey_b64, null_when_none),
      optional("did_key", &T::did_key, null_when_none),
      required("identity_hash", &T::identity_hash),
      required("evaluated_at_unix_ms", &T::evaluated_at_unix_ms),
  };
};

// Pairs with the extern template declaration in the header, which keeps other sources from
// instantiating the codec themselves. It has to stay after the Record specialisation it uses.
template struct morva::json::Codecs<rec::LocalIdentityAggregate>;

namespace morva::persist::records {
namespace {

// Opens the preimage, so its bytes are part of the hash: changing this text changes each
// identity_hash, even for unchanged keys.
constexpr std::string_view PREIMAGE_TAG = "LocalIdentityAggregate:v1.0";

// Writes the lowest byte first whatever the machine's byte order: value 1 with width 4 gives 01 00
// 00 00. The width may be at most 8, as a larger one would shift a 64-bit value by 64 bits or
// more.
void append_le(Bytes& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void append_plain_text(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// The marker byte keeps an absent key apart from an empty text: absent ends in 00, while empty is
// 01 followed by eight zero bytes. For "QQ==" the label and its zero byte are followed by 01, 04,
// seven zero bytes and the four characters.
void append_entry(Bytes& out, std::string_view label, const std::optional<std::string>& value) {
  append_plain_text(out, label);
  out.push_back(0x00);
  if (!value) {
    out.push_back(0x00);
    return;
  }
  out.push_back(0x01);
  // The length comes before the text so that the end of a value is known without a terminator, and
  // no text can be taken for the start of the next label.
  append_le(out, value->size(), 8);
  append_plain_text(out, *value);
}

}  // namespace

// Takes the texts as given, without decoding or checking them. aggregate_version and did_key are
// not parameters and keep their defaults.
LocalIdentityAggregate LocalIdentityAggregate::build(
    std::string key_id, std::optional<std::string> pqc_key_id, std::string ed25519_pubkey_b64,
    std::optional<std::string> ml_dsa_65_pubkey_b64, std::optional<std::string> mesh_x25519_pubkey_b64,
    std::optional<std::string> mesh_ed25519_pubkey_b64, std::optional<std::string> content_x25519_pubkey_b64,
    std::optional<std::string> content_ml_kem_768_pubkey_b64, std::int64_t evaluated_at_unix_ms) {
  LocalIdentityAggregate a;
  a.key_id = std::move(key_id);
  a.pqc_key_id = std::move(pqc_key_id);
  a.ed25519_pubkey_b64 = std::move(ed25519_pubkey_b64);
  a.ml_dsa_65_pubkey_b64 = std::move(ml_dsa_65_pubkey_b64);
  a.mesh_x25519_pubkey_b64 = std::move(mesh_x25519_pubkey_b64);
  a.mesh_ed25519_pubkey_b64 = std::move(mesh_ed25519_pubkey_b64);
  a.content_x25519_pubkey_b64 = std::move(content_x25519_pubkey_b64);
  a.content_ml_kem_768_pubkey_b64 = std::move(content_ml_kem_768_pubkey_b64);
  a.evaluated_at_unix_ms = evaluated_at_unix_ms;
  // Has to follow the key assignments, since the hash reads them from the aggregate. The records::
  // prefix is needed because inside this member function the plain name means the data member.
  a.identity_hash = records::identity_hash(a);
  return a;
}

Bytes identity_hash_preimage(const LocalIdentityAggregate& a) {
  Bytes out;
  append_plain_text(out, PREIMAGE_TAG);
  out.push_back(0x00);
  // Takes the version from the constant, not from the aggregate's own aggregate_version member.
  append_le(out, LOCAL_IDENTITY_AGGREGATE_VERSION, 4);
  // This member is a plain string and converts to an optional that holds a value, so its entry has
  // the 01 marker even when the text is empty. The order of these calls is part of the hash.
  append_entry(out, "sign.ed25519", a.ed25519_pubkey_b64);
  append_entry(out, "sign.ml_dsa_65", a.ml_dsa_65_pubkey_b64);
  append_entry(out, "mesh.x25519", a.mesh_x25519_pubkey_b64);
  append_entry(out, "mesh.ed25519", a.mesh_ed25519_pubkey_b64);
  append_entry(out, "kem.x25519", a.content_x25519_pubkey_b64);
  append_entry(out, "kem.ml_kem_768", a.content_ml_kem_768_pubkey_b64);
  return out;
}

// Computes the hash afresh from the keys and does not look at the stored identity_hash, so it can
// be compared with that member after a key has been changed.
std::string identity_hash(const LocalIdentityAggregate& a) {
  return hex_encode(crypto::sha256(identity_hash_preimage(a)));
}

}  // namespace morva::persist::records
