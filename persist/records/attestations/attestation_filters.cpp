// Declarations of the attestation filter, cursor and page and of the revocation filter, the
// cursor's version texts and the literal LIKE prefix pattern.
#include "persist/records/attestations/attestation_filters.hpp"

#include "base/json/record.hpp"
#include "persist/records/listing_page.hpp"

namespace rec = morva::persist::records;
using morva::json::defaulted;
using morva::json::null_when_none;
using morva::json::optional;
using morva::json::required;

template <>
struct morva::json::Record<rec::AttestationFilter> {
  using T = rec::AttestationFilter;
  static constexpr std::string_view name = "AttestationFilter";
  // A host's argument: a member it does not name is refused, never dropped.
  static constexpr auto unknown_members = morva::json::UnknownMembers::refused;
  static constexpr auto fields = std::tuple{
      optional("attesting_key_id", &T::attesting_key_id),
      optional("attested_key_id", &T::attested_key_id),
      optional("attestation_type", &T::attestation_type),
      optional("pqc_completed", &T::pqc_completed),
      defaulted("dimension_prefixes", &T::dimension_prefixes),
      defaulted("valid_at", &T::valid_at),
      defaulted("confidence_floor", &T::confidence_floor),
      defaulted("subject_key_id", &T::subject_key_id),
  };
};

template <>
struct morva::json::Record<rec::AttestationCursor> {
  using T = rec::AttestationCursor;
  static constexpr std::string_view name = "AttestationCursor";
  // A host's argument: a member it does not name is refused, never dropped.
  static constexpr auto unknown_members = morva::json::UnknownMembers::refused;
  static constexpr auto fields = std::tuple{
      required("version", &T::version),
      required("last_asserted_at", &T::last_asserted_at),
      required("last_attestation_id", &T::last_attestation_id),
  };
};

template <>
struct morva::json::Record<rec::AttestationListPage> {
  using T = rec::AttestationListPage;
  static constexpr std::string_view name = "AttestationListPage";
  static constexpr auto fields = std::tuple{
      required("items", &T::items),
      optional("next_cursor", &T::next_cursor, null_when_none),
  };
};

template <>
struct morva::json::Record<rec::RevocationFilter> {
  using T = rec::RevocationFilter;
  static constexpr std::string_view name = "RevocationFilter";
  // A host's argument: a member it does not name is refused, never dropped.
  static constexpr auto unknown_members = morva::json::UnknownMembers::refused;
  static constexpr auto fields = std::tuple{
      optional("revoked_key_id", &T::revoked_key_id),
      optional("revoking_key_id", &T::revoking_key_id),
      optional("pqc_completed", &T::pqc_completed),
  };
};

template struct morva::json::Codecs<rec::AttestationFilter>;
template struct morva::json::Codecs<rec::AttestationCursor>;
template struct morva::json::Codecs<rec::AttestationListPage>;
template struct morva::json::Codecs<rec::RevocationFilter>;

namespace morva::persist::records {

std::string AttestationCursor::unsupported_version_message(StoreBackend backend) const {
  const std::string_view tail =
      backend == StoreBackend::sqlite ? " unsupported; v1 only" : " unsupported; v0.5.5 ships v1";
  return "AttestationCursor version " + version + std::string(tail);
}

AttestationListPage AttestationListPage::from_rows(std::vector<Attestation> rows, std::size_t limit) {
  return make_list_page<AttestationListPage>(std::move(rows), limit, &Attestation::asserted_at,
                                             &Attestation::attestation_id);
}

std::string like_prefix_pattern(std::string_view prefix) {
  std::string out;
  out.reserve(prefix.size() + 1);
  // One pass gives the same text as the three successive replacements: each special character
  // is preceded by a backslash (a backslash by a second one).
  for (const char c : prefix) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

}  // namespace morva::persist::records
