// SQLite family, membership-revocation and hard-case rows, and the group insert-error rule.
//
// Invariants: columns are read by name in each record's read order; JSON failures carry the
// column's fixed select-list position and the JSON reader's message.
// Not here: statements, the community and occurrence decoders.
#include "persist/store/sqlite/sqlite_group_rows.hpp"

#include "base/json/record.hpp"
#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "persist/store/revocation_fields.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"
#include "persist/store/sqlite/sqlite_stored_time.hpp"
#include "persist/store/store_error.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

namespace morva::persist::store {
namespace {

namespace rec = records;
using records::federation::Error;

// Zero-based places in two different select lists: members in the family list, witness_set in the
// revocation lists. They go into conversion errors only, since the reads themselves go by name.
constexpr int FAMILY_MEMBERS_POSITION = 2;
constexpr int WITNESS_SET_POSITION = 5;

// The shared shape of the three revocation tables.
struct SqliteRevocationColumns {
  // Table name, used only to word a time that does not read; no statement is built from it.
  std::string_view table;
  // Column holding the key id of the identity, family or community that the revocation applies to.
  std::string_view group;
  std::string_view member;
  // This time column is revoked_at for identity occurrences and removed_at for the two membership
  // tables.
  std::string_view first_time;
};

// Reads one revocation row into the neutral RevocationFields, which the three public decoders then
// turn into their own record types. A change to the order of reads here changes which column is
// reported for a row with several damaged ones, in all three tables.
std::expected<RevocationFields, SqliteError> sqlite_read_revocation_fields(const SqliteStatement& row,
                                                                           SqliteRevocationColumns columns) {
  RevocationFields out;
  // The 2 and the 3 below are places in the revocation select list: group 0, member 1, first time
  // 2, effective_at 3.
  auto first_time = sqlite_read_stored_time(row, {columns.table, columns.first_time, 2});
  MORVA_TRY(first_time);
  out.first_time = *first_time;
  auto effective_at = sqlite_read_stored_time(row, {columns.table, "effective_at", 3});
  MORVA_TRY(effective_at);
  out.effective_at = *effective_at;
  // Only the text is fetched here; it is parsed after group, member and reason. A witness_set that
  // cannot be read as text is thus reported before a bad group column, but one that is merely
  // malformed JSON is reported after it.
  auto witness_text = sqlite_read<std::string>(row, "witness_set");
  MORVA_TRY(witness_text);
  auto group = sqlite_read<std::string>(row, columns.group);
  MORVA_TRY(group);
  out.group = std::move(*group);
  auto member = sqlite_read<std::string>(row, columns.member);
  MORVA_TRY(member);
  out.member = std::move(*member);
  // A NULL reason is valid and stays absent, while the other columns of the row must hold a value.
  auto reason = sqlite_read<std::optional<std::string>>(row, "reason");
  MORVA_TRY(reason);
  out.reason = std::move(*reason);
  auto witnesses = parse_witness_set(*witness_text);
  MORVA_TRY(witnesses);
  out.witness_set = std::move(*witnesses);
  auto hash = sqlite_read<std::string>(row, "persist_row_hash");
  MORVA_TRY(hash);
  out.persist_row_hash = std::move(*hash);
  return out;
}

}  // namespace

Error sqlite_insert_error_message(const SqliteError& error, std::string_view label) {
  return insert_refusal(label, error.message, error.is_foreign_key_violation());
}

// An empty array is accepted and gives an empty list, so a caller that needs at least one witness
// has to check for that itself. For example, ["k1","k2"] gives two ids, while {"k1":1} is refused.
std::expected<std::vector<std::string>, SqliteError> parse_witness_set(std::string_view text) {
  auto list = json::read_text<std::vector<std::string>>(text);
  if (!list) return std::unexpected(sqlite_conversion_error(WITNESS_SET_POSITION, list.error().text()));
  return std::move(*list);
}

// Decodes in the order members, founded_at, the entrenched flag, then the four texts; the first
// failure returns at once and the partly filled family is discarded.
std::expected<rec::Family, SqliteError> sqlite_row_to_family(const SqliteStatement& row) {
  rec::Family family;
  auto members_text = sqlite_read<std::string>(row, "members");
  MORVA_TRY(members_text);
  auto members = json::read_text<std::vector<rec::FamilyMember>>(*members_text);
  if (!members)
    return std::unexpected(sqlite_conversion_error(FAMILY_MEMBERS_POSITION, members.error().text()));
  family.members = std::move(*members);
  auto founded_at = sqlite_read_stored_time(row, {"federation_families", "founded_at", 3});
  MORVA_TRY(founded_at);
  family.founded_at = *founded_at;
  auto entrenched = sqlite_read<std::int64_t>(row, "consensus_protocol_entrenched");
  MORVA_TRY(entrenched);
  // The flag is stored as an integer: 0 is false and any other value, such as 1 or -1, is true.
  family.consensus_protocol_entrenched = *entrenched != 0;
  // This array and the next are paired by index, so they must keep the same order and length. With
  // i = 2, for instance, consensus_protocol is read into family.consensus_protocol. The loop
  // counts by the names, so a name added without its pointer would index past the end of this
  // array.
  std::string* texts[] = {&family.family_key_id, &family.family_name, &family.consensus_protocol,
                          &family.persist_row_hash};
  const std::string_view columns[] = {"family_key_id", "family_name", "consensus_protocol",
                                      "persist_row_hash"};
  for (std::size_t i = 0; i < std::size(columns); ++i) {
    auto text = sqlite_read<std::string>(row, columns[i]);
    MORVA_TRY(text);
    *texts[i] = std::move(*text);
  }
  return family;
}

std::expected<rec::IdentityOccurrenceRevocation, SqliteError> sqlite_row_to_identity_occurrence_revocation(
    const SqliteStatement& row) {
  // The four names are positional: table, group, member, first time. All are string views, so
  // swapping two of them still compiles and would put the member's id in the group field.
  auto f = sqlite_read_revocation_fields(row, {"federation_identity_occurrence_revocations",
                                               "identity_key_id", "occurrence_key_id", "revoked_at"});
  MORVA_TRY(f);
  return revocation_from<rec::IdentityOccurrenceRevocation>(std::move(*f));
}

std::expected<rec::FamilyMembershipRevocation, SqliteError> sqlite_row_to_family_membership_revocation(
    const SqliteStatement& row) {
  auto f = sqlite_read_revocation_fields(row, {"federation_family_membership_revocations", "family_key_id",
                                               "removed_identity_key_id", "removed_at"});
  MORVA_TRY(f);
  return revocation_from<rec::FamilyMembershipRevocation>(std::move(*f));
}

std::expected<rec::CommunityMembershipRevocation, SqliteError> sqlite_row_to_community_membership_revocation(
    const SqliteStatement& row) {
  // The member column has the same name as in the family table; only the table and the group
  // column differ.
  auto f = sqlite_read_revocation_fields(row, {"federation_community_membership_revocations",
                                               "community_key_id", "removed_identity_key_id", "removed_at"});
  MORVA_TRY(f);
  return revocation_from<rec::CommunityMembershipRevocation>(std::move(*f));
}

std::expected<rec::HardCaseEvent, SqliteError> sqlite_row_to_hard_case_event(const SqliteStatement& row) {
  // A damaged detail or time is reported, never read as {} or as the current time.
  SqliteRowReader r(row, "hard_case_events");
  rec::HardCaseEvent event;
  event.detail = r.json("detail");
  event.emitted_at = r.time("emitted_at");
  event.event_id = r.text("event_id");
  event.kind = r.text("kind");
  event.target_key_id = r.optional_text("target_key_id");
  event.subject_key_id = r.optional_text("subject_key_id");
  // The reads above have no checks between them because the reader keeps the failure; finish
  // returns either that or the complete event.
  return r.finish(std::move(event));
}

}  // namespace morva::persist::store
