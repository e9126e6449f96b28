// Versioned families and communities (slots 58-59) on both backends: superseding the live row by
// new content as the next version, and reading a group's whole version chain.
//
// Invariants: a supersede appends exactly one history row (the ended version, its stored hash and
// the authorization that ended it) and rewrites the live row as version n + 1 in one
// transaction, or writes nothing. The live UPDATE repeats the version it read, and the history
// key (cohort, group, version) is unique, so of two supersedes that read the same version one
// commits and the other fails and is rolled back. An entrenched family stays entrenched. A
// quorum's authorization is applied only while the live row is still the roster and protocol its
// envelope supersedes. Affiliations groups share the communities' live table, so the history of
// a community-table group is read under both cohort names and its chain stays whole whichever
// cohort superseded it. A chain is read in one read transaction, so it never shows a live version
// whose predecessor is not yet listed.
// Stored values that do not read fail the call with the table and column named.
// Not here: the protocol check and typed entry points (group_version_defaults.cpp), the history
// row decoders (pg_/sqlite_group_version_rows).

#include "base/json/json.hpp"
#include "base/time.hpp"
#include "base/try.hpp"
#include "persist/federation/group_version_rules.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/records/groups/cohort_group.hpp"
#include "persist/records/groups/community.hpp"
#include "persist/records/keys/family.hpp"
#include "persist/store/directory/directory_selects.hpp"
#include "persist/store/directory/optional_params.hpp"
#include "persist/store/postgres/pg_community_rows.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/pg_group_rows.hpp"
#include "persist/store/postgres/pg_group_version_rows.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_community_rows.hpp"
#include "persist/store/sqlite/sqlite_group_rows.hpp"
#include "persist/store/sqlite/sqlite_group_version_rows.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"
#include "persist/store/store_error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace morva::persist::store {
namespace {

using records::CohortKind;
using records::Community;
using records::Family;
using records::GroupVersion;
using records::federation::Error;
namespace fed = records::federation;

// Each backend has its own wording for the refusal of `self`, so the two supersede texts are
// separate constants. The listing's text below is shared by both.
constexpr std::string_view SQLITE_SELF_TEXT =
    "supersede: the `self` cohort is not versioned (manage occurrences via put_identity_occurrence / "
    "put_identity_occurrence_revocation)";
constexpr std::string_view PG_SELF_TEXT = "supersede: the `self` cohort is not versioned";
constexpr std::string_view LIST_SELF_TEXT = "list_group_versions: the `self` cohort is not versioned";

// ---- statements ----

constexpr std::string_view SQLITE_LIVE_FAMILY_SQL =
    "SELECT version, family_key_id, family_name, members, founded_at, consensus_protocol, "
    "consensus_protocol_entrenched, persist_row_hash FROM federation_families WHERE family_key_id = ?1";
// Lists the columns the row decoder needs and puts the version in front. Affiliations groups are
// read by this statement too, since the choice is only between family and everything else.
constexpr std::string_view SQLITE_LIVE_COMMUNITY_SQL =
    "SELECT version, community_key_id, community_name, members, founded_at, consensus_protocol, policy_blob, "
    "persist_row_hash FROM federation_communities WHERE community_key_id = ?1";
// The cohort is the first column but binds as ?7, so the parameter array built for this statement
// has the cohort name last and the group key first.
constexpr std::string_view SQLITE_INSERT_VERSION_SQL =
    "INSERT INTO federation_group_versions (cohort, group_key_id, version, snapshot, change_authorization, "
    "superseded_at, persist_row_hash) VALUES (?7, ?1, ?2, ?3, ?4, ?5, ?6)";
// ?8 is the new version and ?9 the version that was read. With version 3 live, the row is set to 4
// only where it still says 3; if another supersede has already moved it to 4, no row matches and
// the statement succeeds having changed nothing. The caller therefore has to check the number of
// changed rows.
constexpr std::string_view SQLITE_UPDATE_FAMILY_SQL =
    "UPDATE federation_families SET family_name = ?2, members = ?3, founded_at = ?4, consensus_protocol = "
    "?5, "
    "consensus_protocol_entrenched = ?6, persist_row_hash = ?7, version = ?8 WHERE family_key_id = ?1 AND "
    "version = ?9";
// Numbered to match the family statement: ?6 holds the policy here and the entrenchment flag
// there, and the other eight parameters mean the same. One parameter array can then serve both, so
// a renumbering in one statement must be made in the other.
constexpr std::string_view SQLITE_UPDATE_COMMUNITY_SQL =
    "UPDATE federation_communities SET community_name = ?2, members = ?3, founded_at = ?4, "
    "consensus_protocol = ?5, "
    "policy_blob = ?6, persist_row_hash = ?7, version = ?8 WHERE community_key_id = ?1 AND version = ?9";
constexpr std::string_view SQLITE_FAMILY_HISTORY_SQL =
    "SELECT version, snapshot, change_authorization, superseded_at FROM federation_group_versions WHERE "
    "cohort = "
    "'family' AND group_key_id = ?1 ORDER BY version ASC";
// Selects no cohort column, so a row does not tell which of the two names it was stored under.
constexpr std::string_view SQLITE_COMMUNITY_HISTORY_SQL =
    "SELECT version, snapshot, change_authorization, superseded_at FROM federation_group_versions WHERE "
    "cohort IN "
    "('community', 'affiliations') AND group_key_id = ?1 ORDER BY version ASC";

constexpr std::string_view PG_LIVE_FAMILY_SQL =
    "SELECT version, family_key_id, family_name, members, founded_at, consensus_protocol, "
    "consensus_protocol_entrenched, persist_row_hash FROM morvalens.federation_families WHERE family_key_id "
    "= $1";
constexpr std::string_view PG_LIVE_COMMUNITY_SQL =
    "SELECT version, community_key_id, community_name, members, founded_at, consensus_protocol, policy_blob, "
    "persist_row_hash FROM morvalens.federation_communities WHERE community_key_id = $1";
// Parameters run in the same order as in the SQLite insert, with the cohort last as $7.
constexpr std::string_view PG_INSERT_VERSION_SQL =
    "INSERT INTO morvalens.federation_group_versions (cohort, group_key_id, version, snapshot, "
    "change_authorization, "
    "superseded_at, persist_row_hash) VALUES ($7, $1, $2, $3, $4, $5, $6)";
constexpr std::string_view PG_UPDATE_FAMILY_SQL =
    "UPDATE morvalens.federation_families SET family_name = $2, members = $3, founded_at = $4, "
    "consensus_protocol = "
    "$5, consensus_protocol_entrenched = $6, persist_row_hash = $7, version = $8 WHERE family_key_id = $1 "
    "AND "
    "version = $9";
// As on SQLite, $6 is the only parameter whose meaning differs from the family update, and the $9
// comparison turns a lost race into zero affected rows, not into a database error.
constexpr std::string_view PG_UPDATE_COMMUNITY_SQL =
    "UPDATE morvalens.federation_communities SET community_name = $2, members = $3, founded_at = $4, "
    "consensus_protocol = $5, policy_blob = $6, persist_row_hash = $7, version = $8 WHERE community_key_id = "
    "$1 AND "
    "version = $9";
constexpr std::string_view PG_FAMILY_HISTORY_SQL =
    "SELECT version, snapshot, change_authorization, superseded_at FROM morvalens.federation_group_versions "
    "WHERE "
    "cohort = 'family' AND group_key_id = $1 ORDER BY version ASC";
constexpr std::string_view PG_COMMUNITY_HISTORY_SQL =
    "SELECT version, snapshot, change_authorization, superseded_at FROM morvalens.federation_group_versions "
    "WHERE "
    "cohort IN ('community', 'affiliations') AND group_key_id = $1 ORDER BY version ASC";

// A two-way split: any cohort that is not family is handled through the communities table. `self`
// would land there as well, which is why the public entry points refuse it before calling the
// helpers.
bool is_family(CohortKind cohort) { return cohort == CohortKind::family; }

// The bare table name, for messages only. Both backends use it, so Postgres texts leave out the
// schema that its statements carry.
std::string_view live_table(CohortKind cohort) {
  return is_family(cohort) ? "federation_families" : "federation_communities";
}

// ---- the new content, decoded and hashed before any database work ----

struct NewGroup {
  // Comes from the submitted content itself, not from a separate argument, so the content decides
  // which live row is superseded.
  std::string key;
  std::string name;
  std::string members_json;
  Timestamp founded_at;
  std::string consensus_protocol;
  // Stays false for a community, which has no such flag in its live row either.
  bool entrenched = false;                 // families
  // None for a family, and also for a community that was submitted without a policy.
  std::optional<std::string> policy_blob;  // communities: compact JSON text
  // Computed from the decoded record; a hash inside the submitted JSON is not what gets stored.
  std::string row_hash;
};

// `refused` turns the decoder's text into the error to return, because family and community
// refusals are built by different functions. The decoding itself is the same for both.
template <class Record, class Refusal>
federation::Result<Record> decode_new(const json::Value& value, Refusal refused) {
  auto record = json::read_value<Record>(value);
  if (!record) return std::unexpected(refused(record.error().text()));
  return std::move(*record);
}

fed::Error community_snapshot_refused(std::string_view cause) {
  return fed::InvalidArgument{fmt::format("supersede community snapshot decode: {}", cause)};
}

// Touches no database, so content that does not decode or hash is refused before a transaction is
// opened.
federation::Result<NewGroup> prepare_new_group(CohortKind cohort, const json::Value& value) {
  NewGroup out;
  if (is_family(cohort)) {
    auto family = decode_new<Family>(value, err_supersede_snapshot_decode);
    MORVA_TRY(family);
    // The hash has to be taken while the record is whole: the NewGroup built next moves the key,
    // name and protocol strings out of it.
    auto hash = records::compute_row_hash(*family);
    MORVA_TRY(hash);
    out = NewGroup{std::move(family->family_key_id),
                   std::move(family->family_name),
                   json::write_compact(family->members),
                   family->founded_at,
                   std::move(family->consensus_protocol),
                   family->consensus_protocol_entrenched,
                   std::nullopt,
                   std::move(*hash)};
    return out;
  }
  auto community = decode_new<Community>(value, community_snapshot_refused);
  MORVA_TRY(community);
  auto hash = records::compute_row_hash(*community);
  MORVA_TRY(hash);
  std::optional<std::string> policy;
  // The same compact writer serves the policy, the members, the snapshot and the authorization, so
  // all JSON text stored by a supersede has one form.
  if (community->policy_blob) policy = json::write_compact(*community->policy_blob);
  out = NewGroup{std::move(community->community_key_id),
                 std::move(community->community_name),
                 json::write_compact(community->members),
                 community->founded_at,
                 std::move(community->consensus_protocol),
                 false,
                 std::move(policy),
                 std::move(*hash)};
  return out;
}

// ---- the live row ----

struct LiveGroup {
  std::uint32_t version = 0;
  json::Value snapshot;  // the record's JSON form, its stored hash included
  // The hash as it was stored with the live row. It goes into the history row unchanged and is not
  // recomputed from the snapshot.
  std::string persist_row_hash;
  // The live roster; together with the protocol below it is what an authorization's envelope is
  // compared with before it may be applied.
  std::vector<std::string> member_key_ids;
  std::string consensus_protocol;
  bool entrenched = false;  // families
};

// Serves both record types. The caller passes the version separately because it has been
// range-checked on its own, outside the record decoders.
template <class Record>
LiveGroup live_of(std::uint32_t version, const Record& record) {
  LiveGroup live;
  live.version = version;
  live.snapshot = json::to_value(record);
  live.persist_row_hash = record.persist_row_hash;
  for (const auto& member : record.members) live.member_key_ids.push_back(member.key_id);
  live.consensus_protocol = record.consensus_protocol;
  // Resolved at compile time: a record type without the flag skips the assignment and leaves
  // `entrenched` false, so one template covers families and communities.
  if constexpr (requires { record.consensus_protocol_entrenched; })
    live.entrenched = record.consensus_protocol_entrenched;
  return live;
}

// Takes the live row by value so that the snapshot can be moved out of it. No authorization or end
// time is filled in, because nothing has superseded this version yet.
GroupVersion current_element(CohortKind cohort, std::string_view key, LiveGroup live) {
  GroupVersion element;
  element.cohort = cohort;
  element.group_key_id = std::string(key);
  element.version = live.version;
  element.snapshot = std::move(live.snapshot);
  element.is_current = true;
  return element;
}

// The history is read in version order and the live row appended last, so history 1, 2 and live 3
// are already in place. The sort keeps the result ascending whatever the rows hold, and being
// stable it leaves equal versions in the order they were read, a history row ahead of the live
// one.
void sort_chain(std::vector<GroupVersion>& chain) {
  std::stable_sort(chain.begin(), chain.end(),
                   [](const GroupVersion& a, const GroupVersion& b) { return a.version < b.version; });
}

// The version after `live`, or none when the column cannot hold it.
std::optional<std::uint32_t> next_version(std::uint32_t live) {
  // Compared before adding, so the result never exceeds the maximum: a live version one below it
  // yields the maximum, and the maximum itself yields none.
  if (live >= federation::GROUP_VERSION_MAX) return std::nullopt;
  return live + 1;
}

std::string last_version_text(std::string_view table, std::uint32_t version) {
  return fmt::format("{}.version {} is the last version the column holds", table, version);
}

// ---- SQLite ----

// The live row of a stepped S1/S2 statement. The decoders read founded_at leniently and turn a
// damaged text into the current time; a version snapshot must not carry such a stand-in, so the
// stored text is read strictly first.
std::expected<LiveGroup, SqliteError> sqlite_live_row(const SqliteStatement& row, CohortKind cohort) {
  const std::string_view table = live_table(cohort);
  // Read at full 64-bit width and only then narrowed by group_version_number, so a stored value
  // too large for a version is reported with its real number and not cut down to a plausible one.
  auto stored_version = sqlite_read<std::int64_t>(row, "version");
  if (!stored_version) return std::unexpected(std::move(stored_version.error()));
  auto version = federation::group_version_number(*stored_version);
  // The two zeros fill the error's code fields, as no SQLite call has failed here. Callers use
  // only the message.
  if (!version)
    return std::unexpected(
        SqliteError{0, 0, fmt::format("{}.version holds {}, not a version", table, *stored_version)});
  // This parse is a check and its value is dropped; the decoder below reads the column again for
  // the record.
  auto founded_text = sqlite_read<std::string>(row, "founded_at");
  if (!founded_text) return std::unexpected(std::move(founded_text.error()));
  if (auto founded = parse_rfc3339(*founded_text, Rfc3339Reading::strict); !founded)
    return std::unexpected(SqliteError{
        0, 0, fmt::format("{}.founded_at is not RFC 3339: {}", table, founded.error().message())});
  if (is_family(cohort)) {
    auto family = sqlite_row_to_family(row);
    if (!family) return std::unexpected(std::move(family.error()));
    return live_of(*version, *family);
  }
  auto community = sqlite_row_to_community(row);
  if (!community) return std::unexpected(std::move(community.error()));
  return live_of(*version, *community);
}

// S1/S2 on a locked connection: the live row, none when the group has no row.
std::expected<std::optional<LiveGroup>, SqliteError> sqlite_read_live(SqliteDb& db, CohortKind cohort,
                                                                      std::string_view key) {
  auto stmt = db.cached(is_family(cohort) ? SQLITE_LIVE_FAMILY_SQL : SQLITE_LIVE_COMMUNITY_SQL);
  MORVA_TRY(stmt);
  MORVA_TRY(stmt->bind_text(1, key));
  auto row = stmt->step();
  MORVA_TRY(row);
  // An absent row is a success with an empty optional, because the callers treat it differently: a
  // supersede refuses the group as unknown, a listing returns whatever history there is.
  if (!*row) return std::optional<LiveGroup>();
  // Must happen while the statement still stands on its row, since the decoders read the columns
  // straight from it.
  auto live = sqlite_live_row(*stmt, cohort);
  MORVA_TRY(live);
  return std::optional<LiveGroup>(std::move(*live));
}

// For statements that return no rows: a single step runs them to the end. An UPDATE that matches
// nothing also counts as success here, so a caller that needs a row changed has to ask the
// connection afterwards.
std::expected<void, SqliteError> sqlite_run_cached(SqliteDb& db, std::string_view sql,
                                                   std::span<const SqliteValue> params) {
  auto stmt = db.cached(sql);
  MORVA_TRY(stmt);
  MORVA_TRY(bind_values(*stmt, params));
  auto done = stmt->step();
  MORVA_TRY(done);
  return {};
}

// Steps 8-12 inside the open transaction. The cohort's name labels database errors.
federation::Result<std::uint32_t> sqlite_supersede_steps(SqliteDb& db, CohortKind cohort, NewGroup& group,
                                                         const std::optional<json::Value>& authorization,
                                                         const std::optional<std::string>& authorization_text,
                                                         const std::string& superseded_at) {
  const std::string_view cohort_name = records::cohort_kind_text(cohort);
  // For database and stored-data failures. An unknown group is an InvalidArgument, and the errors
  // of the two federation checks pass through as they are, without this label.
  const auto failed = [&](std::string_view message) {
    return std::unexpected(fed::backend(fmt::format("supersede {}: {}", cohort_name, message)));
  };
  auto live = sqlite_read_live(db, cohort, group.key);
  if (!live) return failed(live.error().message);
  if (!*live) {
    return std::unexpected(
        fed::InvalidArgument{fmt::format("supersede: unknown {} group (nothing to supersede)", cohort_name)});
  }
  // Both checks run against the row read inside this transaction and before the first write, so a
  // refusal leaves nothing to undo.
  MORVA_TRY(federation::check_entrenchment_kept(group.key, (*live)->entrenched, group.entrenched));
  MORVA_TRY(federation::check_authorization_supersedes_live(authorization, (*live)->member_key_ids,
                                                            (*live)->consensus_protocol));
  // Worked out before the history insert, so a group at its last version is refused without a
  // write.
  auto next = next_version((*live)->version);
  if (!next) return failed(last_version_text(live_table(cohort), (*live)->version));

  // Describes the version being ended, not the new content: with version 3 live, the history gets
  // number 3 with the old snapshot and old hash, and the update below makes the live row 4.
  const SqliteValue history[] = {
      group.key,
      std::int64_t{(*live)->version},
      json::write_compact((*live)->snapshot),
      sqlite_optional_text(authorization_text),
      superseded_at,
      (*live)->persist_row_hash,
      std::string(cohort_name),
  };
  // A second supersede from the same version under the same cohort name collides with the unique
  // history key here. One that went in as `community` and another as `affiliations` have different
  // keys and do not collide; for those the version clause of the update is the guard.
  if (auto inserted = sqlite_run_cached(db, SQLITE_INSERT_VERSION_SQL, history); !inserted)
    return failed(inserted.error().message);

  // The one parameter that depends on the cohort: the flag as 1 or 0 for a family, the policy text
  // for a community.
  const SqliteValue sixth = is_family(cohort) ? SqliteValue(std::int64_t{group.entrenched ? 1 : 0})
                                              : sqlite_optional_text(group.policy_blob);
  // The members text is moved out, which is why the group is taken by non-const reference; it must
  // not be used for a second attempt. The key is copied because the lost-update message still
  // needs it.
  const SqliteValue update[] = {
      group.key,
      group.name,
      std::move(group.members_json),
      sqlite_time_text(group.founded_at),
      group.consensus_protocol,
      sixth,
      group.row_hash,
      std::int64_t{*next},
      std::int64_t{(*live)->version},
  };
  if (auto updated = sqlite_run_cached(
          db, is_family(cohort) ? SQLITE_UPDATE_FAMILY_SQL : SQLITE_UPDATE_COMMUNITY_SQL, update);
      !updated)
    return failed(updated.error().message);
  // Has to follow the update directly, since another write on this connection would replace the
  // count. Zero means the live row no longer had the version read above; returning the error
  // before the commit also discards the history row already inserted.
  if (db.changes() != 1)
    return failed(
        fmt::format("{} {} changed under the supersede (lost update)", live_table(cohort), group.key));
  return *next;
}

// ---- Postgres ----

std::expected<LiveGroup, Error> pg_live_row(PgRow row, CohortKind cohort) {
  // Errors from here on are already Backend errors, so both callers return them without adding a
  // label of their own.
  auto stored_version = pg_dir_get<std::int32_t>(row, "version");
  MORVA_TRY(stored_version);
  auto version = federation::group_version_number(*stored_version);
  if (!version) {
    return std::unexpected(
        fed::backend(fmt::format("{}.version holds {}, not a version", live_table(cohort), *stored_version)));
  }
  if (is_family(cohort)) {
    auto family = pg_row_to_family(row);
    MORVA_TRY(family);
    return live_of(*version, *family);
  }
  auto community = pg_row_to_community(row);
  MORVA_TRY(community);
  return live_of(*version, *community);
}

// Steps 8-12 inside the open transaction.
federation::Result<std::uint32_t> pg_supersede_steps(PgConn& db, CohortKind cohort, const NewGroup& group,
                                                     const std::optional<json::Value>& authorization,
                                                     const std::optional<std::string>& authorization_text,
                                                     Timestamp superseded_at) {
  // Used for messages and says "community" for an affiliations group too. The history row does not
  // use it: its cohort is the real name, taken from cohort_kind_text.
  const std::string_view kind = is_family(cohort) ? "family" : "community";
  const PgParam key[] = {PgParam::text(group.key)};
  auto read = db.execute(is_family(cohort) ? PG_LIVE_FAMILY_SQL : PG_LIVE_COMMUNITY_SQL, key);
  if (!read)
    return std::unexpected(labelled(fmt::format("supersede read prior {}", kind), read.error().message));
  if (read->rows() == 0) {
    return std::unexpected(fed::InvalidArgument{
        fmt::format("supersede: unknown {} group {} (nothing to supersede)", kind, group.key)});
  }
  // The PgRow points into the result, so `read` has to outlive the decoding.
  auto live = pg_live_row(PgRow{&*read, 0}, cohort);
  MORVA_TRY(live);
  MORVA_TRY(federation::check_entrenchment_kept(group.key, live->entrenched, group.entrenched));
  MORVA_TRY(federation::check_authorization_supersedes_live(authorization, live->member_key_ids,
                                                            live->consensus_protocol));
  // As on SQLite, an exhausted version column is found before either write.
  auto next = next_version(live->version);
  if (!next) return std::unexpected(fed::backend(last_version_text(live_table(cohort), live->version)));

  // Every value travels as text, so version 3 is sent as "3" and Postgres converts it to the
  // column's type. The order must match $1 to $7 of the insert, where the cohort is last.
  const PgParam history[] = {
      PgParam::text(group.key),
      PgParam::text(std::to_string(live->version)),
      PgParam::text(json::write_compact(live->snapshot)),
      pg_optional_text(authorization_text),
      PgParam::text(pg_timestamp_text(superseded_at)),
      PgParam::text(live->persist_row_hash),
      PgParam::text(records::cohort_kind_text(cohort)),
  };
  if (auto inserted = db.execute(PG_INSERT_VERSION_SQL, history); !inserted)
    return std::unexpected(labelled("insert group version", inserted.error().message));

  // One array for both updates, with $6 as the entrenchment flag spelled "true" or "false" or as
  // the policy text. $8 is the version to write and $9 the one that must still be there.
  const PgParam update[] = {
      PgParam::text(group.key),
      PgParam::text(group.name),
      PgParam::text(group.members_json),
      PgParam::text(pg_timestamp_text(group.founded_at)),
      PgParam::text(group.consensus_protocol),
      is_family(cohort) ? PgParam::text(group.entrenched ? "true" : "false")
                        : pg_optional_text(group.policy_blob),
      PgParam::text(group.row_hash),
      PgParam::text(std::to_string(*next)),
      PgParam::text(std::to_string(live->version)),
  };
  const std::string update_label = fmt::format("update {}", kind);
  auto updated = db.execute(is_family(cohort) ? PG_UPDATE_FAMILY_SQL : PG_UPDATE_COMMUNITY_SQL, update);
  if (!updated) return std::unexpected(labelled(update_label, updated.error().message));
  // The UPDATE reports no error when its version clause matches nothing, so the count is what
  // reveals that another supersede came first. The error makes the caller leave without
  // committing, and the history insert goes with it.
  if (updated->affected_rows() != 1) {
    return std::unexpected(labelled(
        update_label,
        fmt::format("{} {} changed under the supersede (lost update)", live_table(cohort), group.key)));
  }
  return *next;
}

}  // namespace

// ---- SQLite -------------------------------------------------------------------------------------

auto SqliteBackend::supersede_group_row(CohortKind cohort, json::Value new_group,
                                        std::optional<json::Value> authorization) const
    -> federation::Result<std::uint32_t> {
  // Taken before waiting for the connection lock, so the stored end time is when the call began
  // and not when it committed.
  const std::string superseded_at = sqlite_time_text(Timestamp::now());
  std::optional<std::string> authorization_text;
  if (authorization) authorization_text = json::write_compact(*authorization);
  if (cohort == CohortKind::self) return std::unexpected(fed::InvalidArgument{std::string(SQLITE_SELF_TEXT)});
  // Done ahead of the lock, so decoding and hashing a large roster does not hold up other users of
  // the connection.
  auto group = prepare_new_group(cohort, new_group);
  MORVA_TRY(group);

  auto conn = lock();
  SqliteDb& db = *conn;
  const auto failed = [cohort](const SqliteError& error) {
    return std::unexpected(
        fed::backend(fmt::format("supersede {}: {}", records::cohort_kind_text(cohort), error.message)));
  };
  // Declared after the lock guard and therefore destroyed before it: on an early return the
  // transaction ends while the connection is still held by this call.
  SqliteTransaction tx(db);
  if (auto begun = tx.begin(); !begun) return failed(begun.error());
  auto version = sqlite_supersede_steps(db, cohort, *group, authorization, authorization_text, superseded_at);
  // The steps have labelled their own errors. Returning here skips the commit, which is what rolls
  // the writes back.
  if (!version) return version;
  if (auto committed = tx.commit(); !committed) return failed(committed.error());
  return version;
}

auto SqliteBackend::list_group_versions(CohortKind cohort, std::string_view group_key_id) const
    -> federation::Result<std::vector<GroupVersion>> {
  if (cohort == CohortKind::self) return std::unexpected(fed::InvalidArgument{std::string(LIST_SELF_TEXT)});
  const auto failed = [](std::string_view message) {
    return std::unexpected(labelled("list_group_versions", message));
  };
  auto conn = lock();
  SqliteDb& db = *conn;
  // One read transaction, never committed: another process's supersede cannot land between the
  // two reads.
  SqliteTransaction tx(db);
  // A deferred transaction takes its view of the database at the first read, here the history
  // query, and the live read then sees that same state.
  if (auto begun = tx.begin("BEGIN DEFERRED"); !begun) return failed(begun.error().message);
  std::vector<GroupVersion> chain;
  {
    // The inner block ends the use of the history statement before the live row is read through
    // another one.
    auto stmt = db.cached(is_family(cohort) ? SQLITE_FAMILY_HISTORY_SQL : SQLITE_COMMUNITY_HISTORY_SQL);
    if (!stmt) return failed(stmt.error().message);
    if (auto bound = stmt->bind_text(1, group_key_id); !bound) return failed(bound.error().message);
    for (;;) {
      auto row = stmt->step();
      if (!row) return failed(row.error().message);
      if (!*row) break;
      // The row carries neither cohort nor key, so both are passed in from the call. Rows stored
      // under `community` and `affiliations` are thus decoded with the cohort the caller asked
      // for.
      auto element = sqlite_row_to_group_version(*stmt, cohort, group_key_id);
      if (!element) return failed(element.error().message);
      chain.push_back(std::move(*element));
    }
  }
  auto live = sqlite_read_live(db, cohort, group_key_id);
  if (!live) return failed(live.error().message);
  // Without a live row the chain is the history alone, and for an unknown group it is empty;
  // neither is an error.
  if (*live) chain.push_back(current_element(cohort, group_key_id, std::move(**live)));
  sort_chain(chain);
  return chain;
}

// ---- Postgres -----------------------------------------------------------------------------------

auto PostgresBackend::supersede_group_row(CohortKind cohort, json::Value new_group,
                                          std::optional<json::Value> authorization) const
    -> federation::Result<std::uint32_t> {
  if (cohort == CohortKind::self) return std::unexpected(fed::InvalidArgument{std::string(PG_SELF_TEXT)});
  const Timestamp superseded_at = Timestamp::now();
  auto conn = pool_get();
  // The connection is obtained before the content is decoded, so when both would fail the pool's
  // error is the one returned. SQLite decodes first.
  if (!conn) return std::unexpected(fed::backend(conn.error().message()));
  auto group = prepare_new_group(cohort, new_group);
  MORVA_TRY(group);
  std::optional<std::string> authorization_text;
  if (authorization) authorization_text = json::write_compact(*authorization);

  PgConn& db = **conn;
  // Declared after the pooled connection so that it is destroyed first, and the connection is not
  // given up with this transaction still open.
  PgTransaction tx(db);
  if (auto begun = tx.begin(); !begun) return std::unexpected(labelled("begin tx", begun.error().message));
  auto version = pg_supersede_steps(db, cohort, *group, authorization, authorization_text, superseded_at);
  if (!version) return version;
  if (auto committed = tx.commit(); !committed)
    return std::unexpected(labelled("commit", committed.error().message));
  return version;
}

auto PostgresBackend::list_group_versions(CohortKind cohort, std::string_view group_key_id) const
    -> federation::Result<std::vector<GroupVersion>> {
  // Refused before a connection is taken from the pool.
  if (cohort == CohortKind::self) return std::unexpected(fed::InvalidArgument{std::string(LIST_SELF_TEXT)});
  auto conn = pool_get();
  if (!conn) return std::unexpected(fed::backend(conn.error().message()));
  PgConn& db = **conn;
  // One snapshot for both reads, never committed: a supersede committing between them cannot tear
  // the chain.
  PgTransaction tx(db);
  // Repeatable read gives both queries the snapshot of the first. With a snapshot per statement,
  // history 1, 2 could be read while 3 is live, a supersede could commit, and the live read would
  // return 4: the chain would be 1, 2, 4 with 3 missing.
  if (auto begun = tx.begin("START TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY"); !begun)
    return std::unexpected(labelled("list_group_versions", begun.error().message));
  const PgParam key[] = {PgParam::text(group_key_id)};
  auto history = db.execute(is_family(cohort) ? PG_FAMILY_HISTORY_SQL : PG_COMMUNITY_HISTORY_SQL, key);
  if (!history) return std::unexpected(labelled("list_group_versions", history.error().message));
  std::vector<GroupVersion> chain;
  // One place more than the history needs, for the live element appended at the end.
  chain.reserve(static_cast<std::size_t>(history->rows()) + 1);
  for (int r = 0; r < history->rows(); ++r) {
    auto element = pg_row_to_group_version(PgRow{&*history, r}, cohort, group_key_id);
    if (!element) return std::unexpected(labelled("list_group_versions", element.error().message));
    chain.push_back(std::move(*element));
  }
  auto live = db.execute(is_family(cohort) ? PG_LIVE_FAMILY_SQL : PG_LIVE_COMMUNITY_SQL, key);
  if (!live) {
    return std::unexpected(
        labelled(is_family(cohort) ? "list_group_versions live family" : "list_group_versions live community",
                 live.error().message));
  }
  // No live row leaves the chain as history only, or empty for an unknown group, matching SQLite.
  if (live->rows() > 0) {
    auto row = pg_live_row(PgRow{&*live, 0}, cohort);
    MORVA_TRY(row);
    chain.push_back(current_element(cohort, group_key_id, std::move(*row)));
  }
  sort_chain(chain);
  return chain;
}

}  // namespace morva::persist::store
