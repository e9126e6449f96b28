// The signed form, the strict hybrid check through the directory, and the check that carried bytes
// re-canonicalise to exactly the record's own signed form.
#include "persist/engine/detection/signed_record_check.hpp"

#include "base/encoding.hpp"
#include "persist/engine/keys/hybrid_verification.hpp"
#include "persist/federation/register.hpp"
#include "persist/records/signing/hybrid_policy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <variant>

namespace morva::persist::engine::detection {

// Links a record's members to the bytes its signature covers, and those bytes to a registered key.
// A record is reduced to canonical JSON without the members its caller names; the result can go to
// the strict signature check, or serve as the expected value when bytes supplied with a record are
// compared. Errors keep two cases apart: a failure of the store or of encoding, and a signature
// that was examined and refused.
DerivedResult<Bytes> signed_form(const json::Value& record, std::initializer_list<std::string_view> left_out,
                                 std::string_view what) {
  json::Value members = record;
  if (members.is_object())
    for (std::string_view name : left_out) members.as_object().erase(name);
  auto bytes = federation::canonicalize_jcs(members);
  if (!bytes)
    return std::unexpected(store::DerivedError(
        store::DerivedError::Backend{fmt::format("{} canonical form: {}", what, bytes.error().message())}));
  return std::move(*bytes);
}

SignedPutResult<void> verify_strict(const federation::FederationDirectory& directory,
                                    ByteView canonical_bytes, std::string_view key_id, ByteView ed25519_sig,
                                    ByteView ml_dsa_65_sig, Timestamp now) {
  const std::string ed_b64 = base64_encode(ed25519_sig);
  const std::string pq_b64 = base64_encode(ml_dsa_65_sig);
  auto outcome =
      keys::verify_hybrid_via_directory(directory, canonical_bytes, key_id, ed_b64, pq_b64,
                                        records::HybridPolicy{records::policy::Strict{}}, std::nullopt, now);
  if (!outcome) {
    // A filled `lookup` means the directory could not answer, which says nothing about the
    // signature. It becomes a Backend error, so callers do not record it as a refusal.
    if (const std::optional<federation::Error>& lookup = outcome.error().lookup)
      return std::unexpected(store::DerivedError(store::DerivedError::Backend{
          fmt::format("signing key lookup for key_id={}: {}", key_id, lookup->message())}));
    return std::unexpected(
        VerifyRefusal{std::string(outcome.error().token()), outcome.error().error.message()});
  }
  // Success alone is not enough: any outcome other than a verified hybrid pair is refused here as
  // well.
  if (!std::holds_alternative<records::outcome::HybridVerified>(*outcome))
    return std::unexpected(VerifyRefusal{"hybrid_verify_strict_required", "hybrid_verify_strict_required"});
  return {};
}

// The comparison ignores layout: {"b":1,"a":2} passes against an expected {"a":2,"b":1}, since
// canonical JSON sorts the keys. A changed, added or missing member gives different bytes and is
// refused, as is input that does not parse.
DerivedResult<void> check_bound(ByteView canonical_bytes, ByteView expected, std::string_view what) {
  auto refused = [what] {
    return std::unexpected(store::DerivedError(store::DerivedError::InvalidArgument{
        fmt::format("{} canonical_bytes do not match its members", what)}));
  };
  auto parsed = json::parse_bytes(canonical_bytes);
  if (!parsed) return refused();
  auto canonical = federation::canonicalize_jcs(*parsed);
  if (!canonical || !std::ranges::equal(*canonical, expected)) return refused();
  return {};
}

}  // namespace morva::persist::engine::detection
