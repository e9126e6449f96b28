// Declarations of the cohort kind, group reference and group version.
#include "persist/records/groups/cohort_group.hpp"

#include "base/json/record.hpp"
#include "base/text_forms.hpp"

namespace rec = morva::persist::records;
using morva::json::optional;
using morva::json::required;
using morva::json::unit;

template <>
struct morva::json::Enum<rec::CohortKind> {
  static constexpr std::string_view name = "CohortKind";
  static constexpr auto variants = std::tuple{
      unit("self", rec::CohortKind::self),
      unit("family", rec::CohortKind::family),
      unit("community", rec::CohortKind::community),
      unit("affiliations", rec::CohortKind::affiliations),
  };
};

template <>
struct morva::json::Record<rec::GroupRef> {
  using T = rec::GroupRef;
  static constexpr std::string_view name = "GroupRef";
  static constexpr auto fields = std::tuple{
      required("cohort", &T::cohort),
      required("group_key_id", &T::group_key_id),
      optional("name", &T::name),
      optional("consensus_protocol", &T::consensus_protocol),
      optional("founded_at", &T::founded_at),
  };
};

template <>
struct morva::json::Record<rec::GroupVersion> {
  using T = rec::GroupVersion;
  static constexpr std::string_view name = "GroupVersion";
  static constexpr auto fields = std::tuple{
      required("cohort", &T::cohort),
      required("group_key_id", &T::group_key_id),
      required("version", &T::version),
      required("snapshot", &T::snapshot),
      optional("authorization", &T::authorization),
      optional("superseded_at", &T::superseded_at),
      required("is_current", &T::is_current),
  };
};

template struct morva::json::Codecs<rec::CohortKind>;
template struct morva::json::Codecs<rec::GroupRef>;
template struct morva::json::Codecs<std::vector<rec::GroupRef>>;
template struct morva::json::Codecs<rec::GroupVersion>;
template struct morva::json::Codecs<std::vector<rec::GroupVersion>>;

namespace morva::persist::records {

std::string_view cohort_kind_text(CohortKind kind) {
  switch (kind) {
    case CohortKind::self:
      return "self";
    case CohortKind::family:
      return "family";
    case CohortKind::community:
      return "community";
    case CohortKind::affiliations:
      return "affiliations";
  }
  return {};
}

std::expected<CohortKind, federation::Error> cohort_kind_from_text(std::string_view text) {
  for (CohortKind k :
       {CohortKind::self, CohortKind::family, CohortKind::community, CohortKind::affiliations}) {
    if (cohort_kind_text(k) == text) return k;
  }
  return std::unexpected(
      federation::malformed("unknown cohort " + text::debug_str(text) +
                            " (expected one of: self | family | community | affiliations)"));
}

}  // namespace morva::persist::records
