// The signature checks of the derived detection records, made through the one verification lookup
// (keys::verify_hybrid_via_directory: the signer's key must be in force).
//
// Invariants: a record's signature counts only over the record's own members: the signed bytes are
// the RFC 8785 form of the record's JSON without its signature members, so the stored members are
// the signed ones. A detection event or calibration bundle carries those bytes itself
// (`canonical_bytes`); they must read as JSON equal to the record's members. An edge detection
// event's `signature` is the text "{Ed25519 base64}.{ML-DSA-65 base64}" over those bytes. Read-only.
// Not here: the inserts (detection_events.cpp, edge_detection_events.cpp, calibration_bundles.cpp).
#pragma once

#include "base/bytes.hpp"
#include "base/json/json.hpp"
#include "base/time.hpp"
#include "persist/federation/federation_directory.hpp"
#include "persist/store/store_error.hpp"

#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace morva::persist::engine::detection {

template <class T>
using DerivedResult = std::expected<T, store::DerivedError>;

// The RFC 8785 bytes of `record` (a JSON object) without the named members; Backend
// "{what} canonical form: {}" when it cannot be formed.
[[nodiscard]] DerivedResult<Bytes> signed_form(const json::Value& record,
                                               std::initializer_list<std::string_view> left_out,
                                               std::string_view what);

// A strict hybrid check of `canonical_bytes` by `key_id`, refused as the caller sees it: the
// refusal's token ("verify_unknown_key" for a key not in force) in `token`, its text in `text`.
struct VerifyRefusal {
  std::string token;
  std::string text;
};
// A signed put's failure: the verification refusal (raised as its token) or a store error.
using SignedPutError = std::variant<VerifyRefusal, store::DerivedError>;
template <class T>
using SignedPutResult = std::expected<T, SignedPutError>;

// A key that could not be looked up is no verdict on the signature: Backend "signing key lookup
// for key_id={}: {}" around the directory's error, never a refusal.
[[nodiscard]] SignedPutResult<void> verify_strict(const federation::FederationDirectory& directory,
                                                  ByteView canonical_bytes, std::string_view key_id,
                                                  ByteView ed25519_sig, ByteView ml_dsa_65_sig,
                                                  Timestamp now);

// `canonical_bytes` read as JSON equal, in RFC 8785 form, to `expected` (signed_form of the
// record). InvalidArgument "{what} canonical_bytes do not match its members" otherwise.
[[nodiscard]] DerivedResult<void> check_bound(ByteView canonical_bytes, ByteView expected,
                                              std::string_view what);

}  // namespace morva::persist::engine::detection
