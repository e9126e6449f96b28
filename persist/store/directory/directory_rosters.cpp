// Community roster growth (slot 50) and the roster changes add_member and swap_member (slots 55
// and 57) on both backends, each change in one transaction.
//
// Invariants: add_community_member writes the roster only while the row still carries the hash it
// was read with (a change in between is the lost-update failure, never overwritten); no lock or
// transaction spans its read and write. add_member runs its append and its hard case, swap_member
// its removal (revocation, hard case, key epoch) and then the add, in one transaction on one
// connection: a failure leaves none of the change. A swap whose incoming key is already on the
// roster commits the removal and answers false. The `self` refusals come before any connection.
// Not here: the interface's default bodies of the same changes (federation/cohort_roster_defaults.cpp),
// the steps' statements (directory_families.cpp, directory_membership_revocations.cpp,
// directory_hard_cases.cpp).
#include "base/try.hpp"
#include "persist/federation/cohort_roster_changes.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/records/groups/cohort_group.hpp"
#include "persist/records/groups/community.hpp"
#include "persist/records/keys/family.hpp"
#include "persist/store/directory/directory_rosters_steps.hpp"
#include "persist/store/directory/directory_selects.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <fmt/format.h>

#include <functional>
#include <string>

namespace morva::persist::store {
namespace {

using federation::Result;
using records::CohortKind;
using records::Community;
using records::CommunityMember;
using records::FamilyMember;
using records::RosterMember;
using records::federation::Error;

// The old hash in the WHERE clause makes this a compare-and-set: if the roster changed since it
// was read, no row matches and nothing is written. Members and hash are set in one statement, so
// they cannot drift apart.
constexpr std::string_view PG_COMMUNITY_ROSTER_UPDATE_SQL =
    "UPDATE morvalens.federation_communities SET members = $2, persist_row_hash = $3 WHERE community_key_id "
    "= $1 "
    "AND persist_row_hash = $4";
// The placeholders are numbered as in the Postgres statement (key, members, new hash, old hash),
// and both parameter arrays below follow that order.
constexpr std::string_view SQLITE_COMMUNITY_ROSTER_UPDATE_SQL =
    "UPDATE federation_communities SET members = ?2, persist_row_hash = ?3 WHERE community_key_id = ?1 AND "
    "persist_row_hash = ?4";

// What the UPDATE needs besides the key. `expected_hash` is the hash the row was read with,
// `new_hash` the one that belongs to `members_json`; swapping them would make the update match no
// row.
struct CommunityChange {
  std::string members_json;
  std::string new_hash;
  std::string expected_hash;
};

// The roster grown by `member` and its new hash, or none when the key is already on it.
Result<std::optional<CommunityChange>> grow_community_roster(std::optional<Community> current,
                                                             std::string_view community_key_id,
                                                             CommunityMember member) {
  // An unknown community is the caller's error, kept apart from the "already a member" answer,
  // which is a success holding no change.
  if (!current) {
    return std::unexpected(records::federation::InvalidArgument{
        fmt::format("add_community_member names unknown community_key_id {}", community_key_id)});
  }
  // Only the key is compared. Adding a present key with another role or join time therefore
  // changes nothing and does not update the entry.
  for (const auto& m : current->members)
    if (m.key_id == member.key_id) return std::optional<CommunityChange>();
  CommunityChange change;
  // Taken from the row as read, before the roster grows, because the UPDATE has to find this value
  // still in place.
  change.expected_hash = std::move(current->persist_row_hash);
  // Appended at the end, so the existing members keep their order. The hash and the JSON must both
  // be made after this line, or the row would carry a hash for a different roster.
  current->members.push_back(std::move(member));
  auto hash = records::compute_row_hash(*current);
  MORVA_TRY(hash);
  change.new_hash = std::move(*hash);
  change.members_json = json::write_compact(current->members);
  return std::optional<CommunityChange>(std::move(change));
}

// Nothing here retries. The caller has to start again with a fresh read, since repeating the write
// with the old hash would miss the row again.
Error community_lost_update(std::string_view community_key_id) {
  return records::federation::backend(fmt::format(
      "add_community_member on {} lost a concurrent update (roster changed under the read); retry",
      community_key_id));
}

// The steps of one roster change on one connection, the same for both backends.
template <class Db>
struct RosterSteps;

// Gives the SQLite functions common names, so that `add_steps` and `swap_steps` are written once.
// The overloads of `append` and `remove` are picked by the family or community type passed in.
template <>
struct RosterSteps<SqliteDb> {
  // A reference to the caller's connection. Copying the struct copies only the reference, so steps
  // handed on by value stay on the same connection and in the same transaction.
  SqliteDb& db;
  auto lookup_family(std::string_view k) { return sqlite_lookup_family_on(db, k); }
  auto lookup_community(std::string_view k) { return sqlite_lookup_community_on(db, k); }
  auto append(std::optional<records::Family> f, std::string_view k, FamilyMember m) {
    return sqlite_append_family_member(db, std::move(f), k, std::move(m));
  }
  auto append(std::optional<Community> c, std::string_view k, CommunityMember m) {
    return sqlite_append_community_member(db, std::move(c), k, std::move(m));
  }
  auto remove(records::FamilyMembershipRevocation r) { return sqlite_write_family_removal(db, std::move(r)); }
  auto remove(records::CommunityMembershipRevocation r) {
    return sqlite_write_community_removal(db, std::move(r));
  }
  Result<void> record(const records::HardCaseEvent& event) {
    // The label names this step, so a failure inside `add_member` or `swap_member` still tells
    // which part went wrong.
    if (auto done = sqlite_insert_hard_case(db, event); !done)
      return std::unexpected(labelled("record_hard_case", done.error().message));
    return {};
  }
};

// The Postgres counterpart needs the same member names and result types as the SQLite one, because
// the step templates below are compiled against both.
template <>
struct RosterSteps<PgConn> {
  // Borrowed from the caller, who keeps the pooled connection until the transaction has ended.
  PgConn& db;
  auto lookup_family(std::string_view k) { return pg_lookup_family_on(db, k); }
  auto lookup_community(std::string_view k) { return pg_lookup_community_on(db, k); }
  auto append(std::optional<records::Family> f, std::string_view k, FamilyMember m) {
    return pg_append_family_member(db, std::move(f), k, std::move(m));
  }
  auto append(std::optional<Community> c, std::string_view k, CommunityMember m) {
    return pg_append_community_member(db, std::move(c), k, std::move(m));
  }
  auto remove(records::FamilyMembershipRevocation r) { return pg_write_family_removal(db, std::move(r)); }
  auto remove(records::CommunityMembershipRevocation r) {
    return pg_write_community_removal(db, std::move(r));
  }
  Result<void> record(const records::HardCaseEvent& event) {
    if (auto done = pg_insert_hard_case(db, event); !done)
      return std::unexpected(labelled("record_hard_case", done.error().message));
    return {};
  }
};

// add_member's steps for a family, community or affiliations group: read, append, hard case.
template <class Db>
Result<bool> add_steps(RosterSteps<Db> steps, CohortKind cohort, std::string_view group_key_id,
                       RosterMember member) {
  // Copied now because both branches move the key out of `member`, and the hard case below still
  // needs it.
  const std::string key_id = member.key_id;
  Result<bool> added = false;
  // Kinds other than family take the community path, affiliations included. `self` must not get
  // here, as it would be looked up as a community; the public entries refuse it first.
  if (cohort == CohortKind::family) {
    auto current = steps.lookup_family(group_key_id);
    MORVA_TRY(current);
    added = steps.append(std::move(*current), group_key_id,
                         FamilyMember{std::move(member.key_id), member.joined_at, std::move(member.role)});
  } else {
    auto current = steps.lookup_community(group_key_id);
    MORVA_TRY(current);
    added = steps.append(std::move(*current), group_key_id,
                         CommunityMember{std::move(member.key_id), member.joined_at, std::move(member.role)});
  }
  // Passes on a failure and a plain false alike. A key already on the roster added nothing, so no
  // hard case is recorded for it.
  if (!added || !*added) return added;
  // Returning this error makes the transaction wrapper roll back the append too, so a member is
  // not added without its event.
  if (auto recorded =
          steps.record(federation::member_added_event(cohort, group_key_id, key_id, Timestamp::now()));
      !recorded)
    return std::unexpected(std::move(recorded.error()));
  return true;
}

// swap_member's steps: the removal (whose write records its own hard case), then the add.
template <class Db>
Result<bool> swap_steps(RosterSteps<Db> steps, CohortKind cohort, std::string_view group_key_id,
                        std::string_view out_key_id, RosterMember in_member,
                        const records::RevokeSpec& spec) {
  // Read once and handed to the removal; the add reads its own time later, when its event is made.
  const Timestamp now = Timestamp::now();
  // Both overloads of `remove` return the same result type, which is what lets one conditional
  // choose between them.
  auto removed = cohort == CohortKind::family
                     ? steps.remove(federation::family_removal(group_key_id, out_key_id, spec, now))
                     : steps.remove(federation::community_removal(group_key_id, out_key_id, spec, now));
  // A failed removal stops here, before the incoming member is looked at.
  MORVA_TRY(removed);
  // The group is read only now, after the removal's writes, so the hash compared by the append is
  // that of the row as the removal left it.
  return add_steps(steps, cohort, group_key_id, std::move(in_member));
}

// The returned function keeps only a view of `operation`, so the text has to outlive it. The
// callers pass string literals, which do.
std::function<Error(const SqliteError&)> control_failed(std::string_view operation) {
  return [operation](const SqliteError& e) { return labelled(operation, e.message); };
}

Error self_refusal(std::string_view text) { return records::federation::InvalidArgument{std::string(text)}; }

}  // namespace

// ---- steps on a connection ----------------------------------------------------------------------

auto sqlite_append_community_member(SqliteDb& db, std::optional<Community> current,
                                    std::string_view community_key_id, CommunityMember member)
    -> federation::Result<bool> {
  auto change = grow_community_roster(std::move(current), community_key_id, std::move(member));
  MORVA_TRY(change);
  // An inner empty optional means the key was already there: no statement runs and the answer is
  // false.
  if (!*change) return false;
  // The order follows ?1 to ?4. The strings are moved out of `change`, which is not used after
  // this.
  const SqliteValue params[] = {std::string(community_key_id), std::move((*change)->members_json),
                                std::move((*change)->new_hash), std::move((*change)->expected_hash)};
  auto stmt = db.cached(SQLITE_COMMUNITY_ROSTER_UPDATE_SQL);
  if (!stmt) return std::unexpected(labelled("add_community_member", stmt.error().message));
  if (auto bound = bind_values(*stmt, params); !bound)
    return std::unexpected(labelled("add_community_member", bound.error().message));
  if (auto done = stmt->step(); !done)
    return std::unexpected(labelled("add_community_member", done.error().message));
  // SQLite counts the rows of the latest completed write on the connection, so this has to be read
  // before another one runs. The row existed when it was read; zero means that it was changed or
  // removed since.
  if (db.changes() == 0) return std::unexpected(community_lost_update(community_key_id));
  return true;
}

auto pg_append_community_member(PgConn& db, std::optional<Community> current,
                                std::string_view community_key_id, CommunityMember member)
    -> federation::Result<bool> {
  auto change = grow_community_roster(std::move(current), community_key_id, std::move(member));
  MORVA_TRY(change);
  if (!*change) return false;
  // The parameters are made from strings held by `change`, which stays alive until the statement
  // has run.
  const PgParam params[] = {PgParam::text(community_key_id), PgParam::text((*change)->members_json),
                            PgParam::text((*change)->new_hash), PgParam::text((*change)->expected_hash)};
  auto result = db.execute(PG_COMMUNITY_ROSTER_UPDATE_SQL, params);
  if (!result) return std::unexpected(labelled("add_community_member", result.error().message));
  // Postgres reports the count with the result itself, so no later statement can disturb it. Zero
  // has the same meaning as on SQLite.
  if (result->affected_rows() == 0) return std::unexpected(community_lost_update(community_key_id));
  return true;
}

// ---- SQLite -------------------------------------------------------------------------------------

auto SqliteBackend::add_community_member(std::string_view community_key_id, CommunityMember member) const
    -> federation::Result<bool> {
  // The read ends before the lock below is taken, so another writer may come in between. If two
  // callers both read hash H and the first writes H1, the second still looks for H, matches no row
  // and gets the lost-update error instead of erasing the first member.
  auto current = lookup_community(community_key_id);
  MORVA_TRY(current);
  // Held until the return, so the update and the reading of its row count happen under one lock.
  auto conn = lock();
  return sqlite_append_community_member(*conn, std::move(*current), community_key_id, std::move(member));
}

auto SqliteBackend::add_member(CohortKind cohort, std::string_view group_key_id, RosterMember member) const
    -> federation::Result<bool> {
  if (cohort == CohortKind::self) return std::unexpected(self_refusal(federation::ADD_MEMBER_SELF_REFUSAL));
  // Declared before the transaction starts, so the lock is released only after the commit or
  // rollback.
  auto conn = lock();
  return sqlite_in_transaction(*conn, control_failed("add_member"), [&] {
    // Moving `member` out is sound because the wrapper calls this body once; a wrapper that
    // repeated it would pass an emptied member the second time.
    return add_steps(RosterSteps<SqliteDb>{*conn}, cohort, group_key_id, std::move(member));
  });
}

auto SqliteBackend::swap_member(CohortKind cohort, std::string_view group_key_id, std::string_view out_key_id,
                                RosterMember in_member, RevokeSpec removal) const
    -> federation::Result<bool> {
  if (cohort == CohortKind::self) return std::unexpected(self_refusal(federation::SWAP_MEMBER_SELF_REFUSAL));
  auto conn = lock();
  return sqlite_in_transaction(*conn, control_failed("swap_member"), [&] {
    // The removal and the add run in one body, so a failure in the add also takes back the
    // revocation written just before it.
    return swap_steps(RosterSteps<SqliteDb>{*conn}, cohort, group_key_id, out_key_id, std::move(in_member),
                      removal);
  });
}

// ---- Postgres -----------------------------------------------------------------------------------

auto PostgresBackend::add_community_member(std::string_view community_key_id, CommunityMember member) const
    -> federation::Result<bool> {
  auto current = lookup_community(community_key_id);
  MORVA_TRY(current);
  auto conn = pool_get();
  // A pool that yields no connection is reported as a backend error in the pool's own words,
  // before a statement has run.
  if (!conn) return std::unexpected(records::federation::backend(conn.error().message()));
  // A single UPDATE outside an explicit transaction commits by itself in Postgres, so no wrapper
  // is needed here.
  return pg_append_community_member(**conn, std::move(*current), community_key_id, std::move(member));
}

auto PostgresBackend::add_member(CohortKind cohort, std::string_view group_key_id, RosterMember member) const
    -> federation::Result<bool> {
  if (cohort == CohortKind::self) return std::unexpected(self_refusal(federation::ADD_MEMBER_SELF_REFUSAL));
  auto conn = pool_get();
  if (!conn) return std::unexpected(records::federation::backend(conn.error().message()));
  // The transaction does not replace the hash check. At Postgres's default isolation level a plain
  // read does not block writers; a competing UPDATE waits for the row, tests the hash against the
  // newly committed version and then matches nothing, which ends this change as a lost update.
  return pg_in_transaction(**conn, [&] {
    return add_steps(RosterSteps<PgConn>{**conn}, cohort, group_key_id, std::move(member));
  });
}

auto PostgresBackend::swap_member(CohortKind cohort, std::string_view group_key_id,
                                  std::string_view out_key_id, RosterMember in_member,
                                  RevokeSpec removal) const -> federation::Result<bool> {
  if (cohort == CohortKind::self) return std::unexpected(self_refusal(federation::SWAP_MEMBER_SELF_REFUSAL));
  // The one connection serves the removal and the add; taking a second from the pool for the add
  // would put it outside the transaction.
  auto conn = pool_get();
  if (!conn) return std::unexpected(records::federation::backend(conn.error().message()));
  return pg_in_transaction(**conn, [&] {
    return swap_steps(RosterSteps<PgConn>{**conn}, cohort, group_key_id, out_key_id, std::move(in_member),
                      removal);
  });
}

}  // namespace morva::persist::store
