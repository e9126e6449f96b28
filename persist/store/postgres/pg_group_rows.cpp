// Postgres family, membership-revocation and hard-case rows, and the group insert-error rule.
//
// Invariants: members are read and decoded before any other family column, witness_set before
// any other revocation column; the JSON reader's message follows the fixed prefixes.
// Not here: statements, the community and occurrence decoders.
#include "persist/store/postgres/pg_group_rows.hpp"

#include "base/json/record.hpp"
#include "base/try.hpp"
#include "persist/store/revocation_fields.hpp"
#include "persist/store/store_error.hpp"

#include <fmt/format.h>

namespace morva::persist::store {
namespace {

namespace rec = records;
using records::federation::Error;

struct PgRevocationColumns {
  std::string_view group;
  std::string_view member;
  std::string_view first_time;
};

std::expected<RevocationFields, Error> pg_read_revocation_fields(PgRow row, PgRevocationColumns columns) {
  RevocationFields out;
  auto witnesses = pg_witness_set_decode(row);
  MORVA_TRY(witnesses);
  out.witness_set = std::move(*witnesses);
  auto group = pg_dir_get<std::string>(row, columns.group);
  MORVA_TRY(group);
  out.group = std::move(*group);
  auto member = pg_dir_get<std::string>(row, columns.member);
  MORVA_TRY(member);
  out.member = std::move(*member);
  auto first_time = pg_dir_get<Timestamp>(row, columns.first_time);
  MORVA_TRY(first_time);
  out.first_time = *first_time;
  auto effective_at = pg_dir_get<Timestamp>(row, "effective_at");
  MORVA_TRY(effective_at);
  out.effective_at = *effective_at;
  auto reason = pg_dir_get<std::optional<std::string>>(row, "reason");
  MORVA_TRY(reason);
  out.reason = std::move(*reason);
  auto hash = pg_dir_get<std::string>(row, "persist_row_hash");
  MORVA_TRY(hash);
  out.persist_row_hash = std::move(*hash);
  return out;
}

}  // namespace

Error pg_insert_error_message(const PgError& error, std::string_view label) {
  return insert_refusal(label, error.message, error.is_foreign_key_violation());
}

std::expected<std::vector<std::string>, Error> pg_witness_set_decode(PgRow row) {
  auto value = pg_dir_get<json::Value>(row, "witness_set");
  MORVA_TRY(value);
  auto list = json::read_value<std::vector<std::string>>(*value);
  if (!list)
    return std::unexpected(
        rec::federation::backend(fmt::format("witness_set deserialize: {}", list.error().text())));
  return std::move(*list);
}

std::expected<rec::Family, Error> pg_row_to_family(PgRow row) {
  rec::Family family;
  auto members_value = pg_dir_get<json::Value>(row, "members");
  MORVA_TRY(members_value);
  auto members = json::read_value<std::vector<rec::FamilyMember>>(*members_value);
  if (!members)
    return std::unexpected(
        rec::federation::backend(fmt::format("members deserialize: {}", members.error().text())));
  family.members = std::move(*members);
  auto key = pg_dir_get<std::string>(row, "family_key_id");
  MORVA_TRY(key);
  family.family_key_id = std::move(*key);
  auto name = pg_dir_get<std::string>(row, "family_name");
  MORVA_TRY(name);
  family.family_name = std::move(*name);
  auto founded_at = pg_dir_get<Timestamp>(row, "founded_at");
  MORVA_TRY(founded_at);
  family.founded_at = *founded_at;
  auto protocol = pg_dir_get<std::string>(row, "consensus_protocol");
  MORVA_TRY(protocol);
  family.consensus_protocol = std::move(*protocol);
  auto entrenched = pg_dir_get<bool>(row, "consensus_protocol_entrenched");
  MORVA_TRY(entrenched);
  family.consensus_protocol_entrenched = *entrenched;
  auto hash = pg_dir_get<std::string>(row, "persist_row_hash");
  MORVA_TRY(hash);
  family.persist_row_hash = std::move(*hash);
  return family;
}

std::expected<rec::IdentityOccurrenceRevocation, Error> pg_row_to_identity_occurrence_revocation(PgRow row) {
  auto f = pg_read_revocation_fields(row, {"identity_key_id", "occurrence_key_id", "revoked_at"});
  MORVA_TRY(f);
  return revocation_from<rec::IdentityOccurrenceRevocation>(std::move(*f));
}

std::expected<rec::FamilyMembershipRevocation, Error> pg_row_to_family_membership_revocation(PgRow row) {
  auto f = pg_read_revocation_fields(row, {"family_key_id", "removed_identity_key_id", "removed_at"});
  MORVA_TRY(f);
  return revocation_from<rec::FamilyMembershipRevocation>(std::move(*f));
}

std::expected<rec::CommunityMembershipRevocation, Error> pg_row_to_community_membership_revocation(
    PgRow row) {
  auto f = pg_read_revocation_fields(row, {"community_key_id", "removed_identity_key_id", "removed_at"});
  MORVA_TRY(f);
  return revocation_from<rec::CommunityMembershipRevocation>(std::move(*f));
}

std::expected<rec::HardCaseEvent, Error> pg_row_to_hard_case_event(PgRow row) {
  rec::HardCaseEvent event;
  auto event_id = pg_dir_get<std::string>(row, "event_id");
  MORVA_TRY(event_id);
  event.event_id = std::move(*event_id);
  auto kind = pg_dir_get<std::string>(row, "kind");
  MORVA_TRY(kind);
  event.kind = std::move(*kind);
  auto target = pg_dir_get<std::optional<std::string>>(row, "target_key_id");
  MORVA_TRY(target);
  event.target_key_id = std::move(*target);
  auto subject = pg_dir_get<std::optional<std::string>>(row, "subject_key_id");
  MORVA_TRY(subject);
  event.subject_key_id = std::move(*subject);
  auto detail = pg_dir_get<json::Value>(row, "detail");
  MORVA_TRY(detail);
  event.detail = std::move(*detail);
  auto emitted_at = pg_dir_get<Timestamp>(row, "emitted_at");
  MORVA_TRY(emitted_at);
  event.emitted_at = *emitted_at;
  return event;
}

}  // namespace morva::persist::store
