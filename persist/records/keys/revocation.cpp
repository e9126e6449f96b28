// Declarations of the revocation record, its wrapper, the revoke request, cursor and page.
#include "persist/records/keys/revocation.hpp"

#include "base/json/record.hpp"
#include "persist/records/listing_page.hpp"

namespace rec = morva::persist::records;
using morva::json::defaulted;
using morva::json::null_when_none;
using morva::json::omit_when_default;
using morva::json::optional;
using morva::json::required;

template <>
struct morva::json::Record<rec::Revocation> {
  using T = rec::Revocation;
  static constexpr std::string_view name = "Revocation";
  // revocation_envelope must be present but may be null, whereas reason may be either absent or
  // null. observed_region is a plain string: absent gives the default, but null is refused.
  // Because the required persist_row_hash comes after it, the array form cannot stop early and
  // needs all fifteen elements. Changing the default or dropping omit_when_default would change
  // the written text of "us" entries, and with it their row hash.
  static constexpr auto fields = std::tuple{
      required("revocation_id", &T::revocation_id),
      required("revoked_key_id", &T::revoked_key_id),
      required("revoking_key_id", &T::revoking_key_id),
      defaulted("reason", &T::reason),
      required("revoked_at", &T::revoked_at),
      required("effective_at", &T::effective_at),
      required("revocation_envelope", &T::revocation_envelope),
      required("original_content_hash", &T::original_content_hash),
      required("scrub_signature_classical", &T::scrub_signature_classical),
      defaulted("scrub_signature_pqc", &T::scrub_signature_pqc),
      required("scrub_key_id", &T::scrub_key_id),
      required("scrub_timestamp", &T::scrub_timestamp),
      defaulted("pqc_completed_at", &T::pqc_completed_at),
      defaulted("observed_region", &T::observed_region, rec::DEFAULT_OBSERVED_REGION, omit_when_default),
      required("persist_row_hash", &T::persist_row_hash),
  };
};

// Has no signature member of its own; both scrub signatures travel inside the wrapped revocation.
template <>
struct morva::json::Record<rec::SignedRevocation> {
  static constexpr std::string_view name = "SignedRevocation";
  static constexpr auto fields = std::tuple{required("revocation", &rec::SignedRevocation::revocation)};
};

template <>
struct morva::json::Record<rec::RevokeSpec> {
  using T = rec::RevokeSpec;
  static constexpr std::string_view name = "RevokeSpec";
  // A host's argument: a member it does not name is refused, never dropped.
  static constexpr auto unknown_members = morva::json::UnknownMembers::refused;
  // With effective_at first and the others defaulted, a one-element array is a complete request:
  // no reason and an empty witness set. A null witness_set is refused, since the member is a
  // vector and not an optional.
  static constexpr auto fields = std::tuple{
      required("effective_at", &T::effective_at),
      defaulted("reason", &T::reason),
      defaulted("witness_set", &T::witness_set),
  };
};

template <>
struct morva::json::Record<rec::RevocationCursor> {
  using T = rec::RevocationCursor;
  static constexpr std::string_view name = "RevocationCursor";
  // A host's argument: a member it does not name is refused, never dropped.
  static constexpr auto unknown_members = morva::json::UnknownMembers::refused;
  // A position needs both the time and the id, so neither has a default. The version is read as
  // plain text, which lets an unsupported one reach the listing and be named in its message.
  static constexpr auto fields = std::tuple{
      required("version", &T::version),
      required("last_revoked_at", &T::last_revoked_at),
      required("last_revocation_id", &T::last_revocation_id),
  };
};

template <>
struct morva::json::Record<rec::RevocationListPage> {
  using T = rec::RevocationListPage;
  static constexpr std::string_view name = "RevocationListPage";
  static constexpr auto fields = std::tuple{
      required("items", &T::items),
      optional("next_cursor", &T::next_cursor, null_when_none),
  };
};

// These definitions must follow the Record specialisations above, which the codecs are built from,
// and must match the extern template list in the header. A type listed there but not here would
// fail at link time.
template struct morva::json::Codecs<rec::Revocation>;
template struct morva::json::Codecs<std::vector<rec::Revocation>>;
template struct morva::json::Codecs<rec::SignedRevocation>;
template struct morva::json::Codecs<rec::RevokeSpec>;
template struct morva::json::Codecs<rec::RevocationCursor>;
template struct morva::json::Codecs<rec::RevocationListPage>;

namespace morva::persist::records {

std::string RevocationCursor::unsupported_version_message(StoreBackend backend) const {
  // Any backend other than sqlite gets the Postgres wording.
  const std::string_view tail =
      backend == StoreBackend::sqlite ? " unsupported; v1 only" : " unsupported; v0.5.5 ships v1";
  // The version is inserted exactly as it was read. The tail is turned into a std::string first
  // because a string and a string_view do not join with +.
  return "RevocationCursor version " + version + std::string(tail);
}

RevocationListPage RevocationListPage::from_rows(std::vector<Revocation> rows, std::size_t limit) {
  // The two member pointers supply the cursor's last_revoked_at and last_revocation_id, so rows
  // must arrive in listing order. Two rows with limit 2 give a cursor naming the second; one row
  // with limit 5 gives none. A full page gets a cursor even if nothing follows it, since only the
  // row count and the limit are known here.
  return make_list_page<RevocationListPage>(std::move(rows), limit, &Revocation::revoked_at,
                                            &Revocation::revocation_id);
}

}  // namespace morva::persist::records
