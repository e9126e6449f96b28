// Declarations of the key record, its wrapper, filter, cursor and page: one declaration each
// drives the readers (object and array form), the compact writer and the value form the row
// hash is computed over.
#include "persist/records/keys/key_record.hpp"

#include "base/json/record.hpp"
#include "persist/records/listing_page.hpp"

namespace rec = morva::persist::records;
using morva::json::defaulted;
using morva::json::null_when_none;
using morva::json::optional;
using morva::json::required;

template <>
struct morva::json::Record<rec::KeyRecord> {
  using T = rec::KeyRecord;
  static constexpr std::string_view name = "KeyRecord";
  // The order fixes both the written text and the array positions, so a new member can't be
  // slipped in between without changing the meaning of existing arrays. roles and
  // attestation_evidence are defaulted and follow the required row hash, so an array of 16
  // elements that ends with the hash still reads; one of 15 does not. The four defaulted members
  // further up can be omitted from an object, but an array must hold their places.
  static constexpr auto fields = std::tuple{
      required("key_id", &T::key_id),
      required("pubkey_ed25519_base64", &T::pubkey_ed25519_base64),
      defaulted("pubkey_ml_dsa_65_base64", &T::pubkey_ml_dsa_65_base64),
      required("algorithm", &T::algorithm),
      required("identity_type", &T::identity_type),
      required("identity_ref", &T::identity_ref),
      required("valid_from", &T::valid_from),
      defaulted("valid_until", &T::valid_until),
      required("registration_envelope", &T::registration_envelope),
      required("original_content_hash", &T::original_content_hash),
      required("scrub_signature_classical", &T::scrub_signature_classical),
      defaulted("scrub_signature_pqc", &T::scrub_signature_pqc),
      required("scrub_key_id", &T::scrub_key_id),
      required("scrub_timestamp", &T::scrub_timestamp),
      defaulted("pqc_completed_at", &T::pqc_completed_at),
      required("persist_row_hash", &T::persist_row_hash),
      defaulted("roles", &T::roles),
      defaulted("attestation_evidence", &T::attestation_evidence),
  };
};

template <>
struct morva::json::Record<rec::SignedKeyRecord> {
  static constexpr std::string_view name = "SignedKeyRecord";
  // The member is named "record", so an object holding a bare key record without that name is
  // refused.
  static constexpr auto fields = std::tuple{required("record", &rec::SignedKeyRecord::record)};
};

// Declares no rule for unknown members, so it follows the default that the family tests show: they
// are skipped.
template <>
struct morva::json::Record<rec::KeyRowHash> {
  static constexpr std::string_view name = "KeyRowHash";
  static constexpr auto fields = std::tuple{required("key_id", &rec::KeyRowHash::key_id),
                                            required("persist_row_hash", &rec::KeyRowHash::persist_row_hash)};
};

template <>
struct morva::json::Record<rec::FederationKeyFilter> {
  using T = rec::FederationKeyFilter;
  static constexpr std::string_view name = "FederationKeyFilter";
  // A host's argument: a member it does not name is refused, never dropped.
  static constexpr auto unknown_members = morva::json::UnknownMembers::refused;
  // No member is required, so a filter may name just the conditions it wants. cohort_scope is the
  // one declared as defaulted: when left out it keeps the value its struct starts with.
  static constexpr auto fields = std::tuple{
      optional("agent_id_hash", &T::agent_id_hash),
      optional("algorithm", &T::algorithm),
      optional("revoked", &T::revoked),
      optional("pqc_completed", &T::pqc_completed),
      defaulted("cohort_scope", &T::cohort_scope),
  };
};

template <>
struct morva::json::Record<rec::FederationKeyCursor> {
  using T = rec::FederationKeyCursor;
  static constexpr std::string_view name = "FederationKeyCursor";
  // A host's argument: a member it does not name is refused, never dropped.
  static constexpr auto unknown_members = morva::json::UnknownMembers::refused;
  // All three are required, so a cursor without a version already fails while being read. The
  // declaration does not compare the version with a supported one; that is left to the code that
  // uses the cursor.
  static constexpr auto fields = std::tuple{
      required("version", &T::version),
      required("last_valid_from", &T::last_valid_from),
      required("last_key_id", &T::last_key_id),
  };
};

template <>
struct morva::json::Record<rec::FederationKeyListPage> {
  using T = rec::FederationKeyListPage;
  static constexpr std::string_view name = "FederationKeyListPage";
  // items is required even for an empty page, which has to carry an empty list. next_cursor is the
  // only member here declared with null_when_none, unlike the filter's optional ones.
  static constexpr auto fields = std::tuple{
      required("items", &T::items),
      optional("next_cursor", &T::next_cursor, null_when_none),
  };
};

// Instantiated only after all the specialisations above, since a record that contains another
// needs both declarations. Lists of a record are separate types and need their own lines.
template struct morva::json::Codecs<rec::KeyRecord>;
template struct morva::json::Codecs<std::vector<rec::KeyRecord>>;
template struct morva::json::Codecs<rec::SignedKeyRecord>;
template struct morva::json::Codecs<std::vector<rec::SignedKeyRecord>>;
template struct morva::json::Codecs<rec::KeyRowHash>;
template struct morva::json::Codecs<std::vector<rec::KeyRowHash>>;
template struct morva::json::Codecs<rec::FederationKeyFilter>;
template struct morva::json::Codecs<rec::FederationKeyCursor>;
template struct morva::json::Codecs<rec::FederationKeyListPage>;

namespace morva::persist::records {

// Only words the refusal and checks nothing, so the caller decides when a version is unsupported.
// A version of "v2" gives "FederationKeyCursor version v2 unsupported; v1 only".
std::string FederationKeyCursor::unsupported_version_message() const {
  return "FederationKeyCursor version " + version + " unsupported; v1 only";
}

// Takes the rows by value and moves them on, so a caller that passes its vector with std::move
// avoids copying the records. The two member pointers name the same pair that the cursor holds as
// last_valid_from and last_key_id. Both are needed because keys can share a valid_from, and key_id
// then tells them apart. If the pair changes, the cursor's fields must change with it.
FederationKeyListPage FederationKeyListPage::from_rows(std::vector<KeyRecord> rows, std::size_t limit) {
  return make_list_page<FederationKeyListPage>(std::move(rows), limit, &KeyRecord::valid_from,
                                               &KeyRecord::key_id);
}

}  // namespace morva::persist::records
