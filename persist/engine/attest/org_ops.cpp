// The admissions and listings over the directory, one call each, listings as compact JSON.
#include "persist/engine/attest/org_ops.hpp"

#include "base/json/json.hpp"
#include "base/try.hpp"

#include <utility>

namespace morva::persist::engine::attest {
namespace {

// Takes any row list that write_compact accepts, so each listing below keeps its own row type and
// still ends in the same JSON form.
template <class Rows>
std::string write_rows(const Rows& rows) {
  return json::write_compact(rows);
}

}  // namespace

Result<void> put_organization(const BackendDispatch& backend, records::SignedOrganization record,
                              const std::vector<verify::ThresholdMember>& key_directory,
                              const std::vector<std::string>& root_stewards) {
  // The record is handed over by move, while the key directory and stewards are only lent for the
  // call. A refusal comes back to the caller as the admission's own error.
  return federation::admit_organization(directory_of(backend), std::move(record), key_directory,
                                        root_stewards);
}

Result<void> put_org_membership(const BackendDispatch& backend, records::SignedOrgMembership record,
                                const std::vector<verify::ThresholdMember>& key_directory,
                                const std::vector<std::string>& root_stewards) {
  return federation::admit_org_membership(directory_of(backend), std::move(record), key_directory,
                                          root_stewards);
}

Result<void> put_partner_record(const BackendDispatch& backend, records::SignedPartnerRecord record,
                                const std::vector<verify::ThresholdMember>& steward_roster) {
  // Partner records are checked against a single steward roster, where the two admissions above
  // take a key directory and root stewards.
  return federation::admit_partner_record(directory_of(backend), std::move(record), steward_roster);
}

Result<std::string> list_org_rows_for_json(const BackendDispatch& backend, std::string_view subject_id,
                                           OperationalRowKind kind) {
  const auto& directory = directory_of(backend);
  // PartnerRecord breaks out to the code after the switch, which gives the function a return on
  // every path. A new enumerator without its own case would also end up there and list partner
  // records, so add its case together with the enumerator.
  switch (kind) {
    case OperationalRowKind::Organization: {
      // `rows` is dereferenced only after MORVA_TRY has returned any error, so a failed listing
      // reaches the caller as an error and not as an empty array.
      auto rows = directory.list_organizations_for(subject_id);
      MORVA_TRY(rows);
      return write_rows(*rows);
    }
    case OperationalRowKind::OrgMembership: {
      auto rows = directory.list_org_memberships_for(subject_id);
      MORVA_TRY(rows);
      return write_rows(*rows);
    }
    case OperationalRowKind::PartnerRecord:
      break;
  }
  auto rows = directory.list_partner_records_for(subject_id);
  MORVA_TRY(rows);
  return write_rows(*rows);
}

Result<std::string> list_org_rows_since_json(const BackendDispatch& backend,
                                             std::optional<federation::ListingCursor> after,
                                             std::uint32_t limit, OperationalRowKind kind) {
  const auto& directory = directory_of(backend);
  // Same shape as list_org_rows_for_json, with partner records handled after the switch. `after`
  // is moved in three places, but a call runs just one of them, so the cursor is never used after
  // a move. The limit goes to the directory unchanged.
  switch (kind) {
    case OperationalRowKind::Organization: {
      auto rows = directory.list_organizations_since(std::move(after), limit);
      MORVA_TRY(rows);
      return write_rows(*rows);
    }
    case OperationalRowKind::OrgMembership: {
      auto rows = directory.list_org_memberships_since(std::move(after), limit);
      MORVA_TRY(rows);
      return write_rows(*rows);
    }
    case OperationalRowKind::PartnerRecord:
      break;
  }
  auto rows = directory.list_partner_records_since(std::move(after), limit);
  MORVA_TRY(rows);
  return write_rows(*rows);
}

Result<std::string> list_signed_partner_records_since(const BackendDispatch& backend,
                                                      std::optional<federation::ListingCursor> after,
                                                      std::uint32_t limit) {
  // Takes no kind, because it pages through the directory's separate listing of signed partner
  // records; the partner branch of list_org_rows_since_json calls list_partner_records_since
  // instead.
  auto rows = directory_of(backend).list_signed_partner_records_since(std::move(after), limit);
  MORVA_TRY(rows);
  return write_rows(*rows);
}

}  // namespace morva::persist::engine::attest
