// Communities (slots 23-25) on both backends, their admission rules and the cell and tier helpers.
//
// Invariants: put_community runs every check before its one insert; the checks read through the
// directory interface, each read taking its own connection hold, and no lock or transaction spans
// them. The caller's persist_row_hash is always replaced. Rosters are stored as given (no sorting,
// no de-duplication); lookups return the full stored roster with no revocation filter.
// Not here: adding members (slot 50), removals (membership revocations), the active rosters.
#include "persist/store/directory/directory_communities.hpp"

#include "base/try.hpp"
#include "persist/federation/admission/admission_checks.hpp"
#include "persist/records/attestations/attestation_body.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/records/groups/community.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/records/keys/location_proof.hpp"
#include "persist/store/directory/directory_rosters_steps.hpp"
#include "persist/store/directory/directory_selects.hpp"
#include "persist/store/directory/federation_helpers.hpp"
#include "persist/store/directory/h3_cell.hpp"
#include "persist/store/postgres/pg_community_rows.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_community_rows.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"
#include "persist/store/store_error.hpp"

#include <fmt/format.h>

#include <charconv>
#include <string>
#include <vector>

namespace morva::persist::store {
namespace {

using records::Community;
namespace fed = records::federation;

// There is no conflict clause, so this statement adds a row and never overwrites one. Roster and
// policy go in as JSON text, in the parameter order that put_community builds.
constexpr std::string_view SQLITE_COMMUNITY_INSERT_SQL =
    "INSERT INTO federation_communities (community_key_id, community_name, members, founded_at, "
    "consensus_protocol, "
    "policy_blob, persist_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr std::string_view PG_COMMUNITY_INSERT_SQL =
    "INSERT INTO morvalens.federation_communities (community_key_id, community_name, members, founded_at, "
    "consensus_protocol, policy_blob, persist_row_hash) VALUES ($1, $2, $3, $4, $5, $6, $7)";

// The column list is the same as in the by-member query, because sqlite_row_to_community reads the
// rows of both.
constexpr std::string_view SQLITE_COMMUNITY_LOOKUP_SQL =
    "SELECT community_key_id, community_name, members, founded_at, consensus_protocol, policy_blob, "
    "persist_row_hash "
    "FROM federation_communities WHERE community_key_id = ?1";
constexpr std::string_view PG_COMMUNITY_LOOKUP_SQL =
    "SELECT community_key_id, community_name, members, founded_at, consensus_protocol, policy_blob, "
    "persist_row_hash "
    "FROM morvalens.federation_communities WHERE community_key_id = $1";

// json_each unfolds the roster into one row per member. EXISTS keeps a community to a single
// result row even when its stored roster names the same key twice.
constexpr std::string_view SQLITE_COMMUNITIES_FOR_MEMBER_SQL =
    "SELECT community_key_id, community_name, members, founded_at, consensus_protocol, policy_blob, "
    "persist_row_hash "
    "FROM federation_communities WHERE EXISTS ( SELECT 1 FROM json_each(federation_communities.members) "
    "WHERE "
    "json_extract(value, '$.key_id') = ?1 ) ORDER BY community_key_id ASC";
// The @> operator asks whether the roster array contains the probe array. An element with the
// right key_id matches whatever other fields it has.
constexpr std::string_view PG_COMMUNITIES_FOR_MEMBER_SQL =
    "SELECT community_key_id, community_name, members, founded_at, consensus_protocol, policy_blob, "
    "persist_row_hash "
    "FROM morvalens.federation_communities WHERE members @> $1 ORDER BY community_key_id ASC";

constexpr std::string_view INFRASTRUCTURE = "infrastructure";

// A withdrawal counts as soon as it is set, whatever its time. The end is exclusive: a proof with
// valid_until equal to now is no longer in force, and one without an end stays in force until
// withdrawn.
bool is_in_force(const records::LocationProof& proof, Timestamp now) {
  if (proof.withdrawn_at) return false;
  return !proof.valid_until || *proof.valid_until > now;
}

// "node" wins over "agent"; empty when the key has neither role.
std::string_view steward_role_of(std::string_view identity_type) {
  // An "agent" segment is only remembered while the scan goes on, since a later "node" must still
  // win. The result is therefore the same for either order of the two.
  bool agent = false;
  for (std::string_view segment : split_trim_nonempty(identity_type)) {
    if (segment == "node") return "node";
    if (segment == "agent") agent = true;
  }
  return agent ? "agent" : "";
}

// Compares whole segments, so a role that merely begins with the wanted name does not count.
bool has_exact_role(std::string_view identity_type, std::string_view role) {
  for (std::string_view segment : split_trim_nonempty(identity_type))
    if (segment == role) return true;
  return false;
}

// A missing policy, one that is not an object and a cohort_subkind that is not a string all read
// as no subkind. The returned view borrows from policy_blob and must not outlive it.
std::optional<std::string_view> policy_subkind(const std::optional<json::Value>& policy_blob) {
  if (!policy_blob || !policy_blob->is_object()) return std::nullopt;
  const json::Value* subkind = policy_blob->find("cohort_subkind");
  if (subkind == nullptr || !subkind->is_string()) return std::nullopt;
  return std::string_view(subkind->as_string());
}

// The exemption needs both the subkind in the policy and the substrate_persist role on the
// community's own key; the policy's word alone is not enough. The policy is tested first, which
// spares other communities the key lookup.
federation::Result<bool> is_infrastructure_exempt(const federation::FederationDirectory& directory,
                                                  const Community& community) {
  if (policy_subkind(community.policy_blob) != INFRASTRUCTURE) return false;
  auto key = directory.lookup_public_key(community.community_key_id);
  MORVA_TRY(key);
  // An unknown community key gives false, so the stewardship rule then applies in full.
  return *key && has_exact_role((*key)->identity_type, "substrate_persist");
}

// Row hash, roster text and policy text of a community about to be inserted.
struct PreparedCommunity {
  std::string members;
  // Empty is bound as SQL NULL, which keeps a community without a policy distinct from one whose
  // policy is JSON null.
  std::optional<std::string> policy_blob;
};

// Changes its argument: the computed hash is written into community. It must therefore run before
// the parameter list is built, or the caller's hash would be stored.
federation::Result<PreparedCommunity> prepare_community(Community& community) {
  auto hash = records::compute_row_hash(community);
  MORVA_TRY(hash);
  community.persist_row_hash = std::move(*hash);
  PreparedCommunity row{json::write_compact(community.members), std::nullopt};
  if (community.policy_blob) row.policy_blob = json::write_compact(*community.policy_blob);
  return row;
}

// A foreign-key refusal (told by SQLSTATE or SQLite's extended code) is the caller's mistake.
template <class DbError>
fed::Error insert_failure(const DbError& e) {
  return insert_refusal("community", e);
}

fed::Error pool_failure(const StoreError& error) { return fed::backend(error.message()); }

}  // namespace

std::string_view crypto_tier_name(CryptoTier tier) {
  switch (tier) {
    case CryptoTier::InvisibleEncrypted:
      return "invisible_encrypted";
    case CryptoTier::CommunityDek:
      return "community_dek";
    case CryptoTier::Plaintext:
      return "plaintext";
  }
  // Reached only by a value outside the three enumerators. The switch has no default, so a
  // compiler can warn when a new tier is not handled.
  return "plaintext";
}

// The subkind matters only for "community" and "affiliations": there "infrastructure" gives
// Plaintext, and any other or no subkind gives CommunityDek. A "family" scope stays
// InvisibleEncrypted even with "infrastructure". Scopes not named here are Plaintext.
CryptoTier crypto_tier(std::string_view cohort_scope, std::optional<std::string_view> cohort_subkind) {
  if (cohort_scope == "self" || cohort_scope == "family") return CryptoTier::InvisibleEncrypted;
  if (cohort_scope == "community" || cohort_scope == "affiliations")
    return cohort_subkind == INFRASTRUCTURE ? CryptoTier::Plaintext : CryptoTier::CommunityDek;
  return CryptoTier::Plaintext;
}

std::optional<std::string> geographic_constraint_cell(const std::optional<json::Value>& policy_blob) {
  if (policy_subkind(policy_blob) != "geographic") return std::nullopt;
  // policy_blob can be dereferenced here because policy_subkind has a value only for a present
  // policy that is an object.
  const json::Value* constraint = policy_blob->find("geographic_constraint");
  if (constraint == nullptr || !constraint->is_object()) return std::nullopt;
  const json::Value* cell = constraint->find("cell_id");
  if (cell == nullptr || !cell->is_string()) return std::nullopt;
  // Returned as a copy, so the cell can be kept after the policy is gone.
  return std::string(cell->as_string());
}

// Turns the text into the cell number in stages: letter case, hex digits, H3 validity, then
// agreement with the stated resolution. The first failing stage decides the message, so the order
// of the checks is visible to callers.
federation::Result<std::uint64_t> validate_location_cell(std::string_view cell_id,
                                                         std::uint8_t cell_resolution) {
  // from_chars accepts upper-case hex digits too, so capitals have to be refused separately.
  const bool has_upper = cell_id.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string_view::npos;
  if (cell_id.empty() || has_upper)
    return std::unexpected(
        fed::InvalidArgument{fmt::format("location_proof cell_id must be lowercase hex (got {})", cell_id)});
  std::string_view digits = cell_id;
  // from_chars does not take a leading plus, so one is removed first. A lone "+" leaves no digits
  // and is refused below.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t cell = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), cell, 16);
  // from_chars stops at the first character that is no hex digit and still reports success, so the
  // end must be compared as well: "0x85" reads as 0 and stops at the x. A number too large for 64
  // bits sets error.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
    return std::unexpected(
        fed::InvalidArgument{fmt::format("location_proof cell_id is not hex: {}", cell_id)});
  // The number is written out again before the H3 check, so a leading plus or leading zeros do not
  // reach the parser.
  if (!parse_h3_cell(fmt::format("{:x}", cell)))
    return std::unexpected(
        fed::InvalidArgument{fmt::format("location_proof cell_id is not a valid H3 cell: {}", cell_id)});
  // The resolution is part of the cell number itself. A cell that encodes 5 but comes with
  // cell_resolution 7 is refused, so the two cannot contradict each other later.
  const int encoded = h3_resolution(cell);
  if (encoded != cell_resolution) {
    return std::unexpected(fed::InvalidArgument{
        fmt::format("location_proof cell_resolution {} disagrees with cell_id's encoded resolution {}",
                    cell_resolution, encoded)});
  }
  return cell;
}

// Each member needs at least one proof that is both in force and inside the constraint cell; the
// first member without one ends the check. A policy that yields no constraint cell, or an empty
// roster, passes.
federation::Result<void> check_geographic_rule(const federation::FederationDirectory& directory,
                                               const Community& community, Timestamp now) {
  auto constraint = geographic_constraint_cell(community.policy_blob);
  if (!constraint) return {};
  for (const records::CommunityMember& member : community.members) {
    auto proofs = directory.list_location_proofs_for(member.key_id);
    MORVA_TRY(proofs);
    bool located = false;
    for (const records::LocationProof& proof : *proofs) {
      // Both conditions must hold for the same proof: an expired proof inside the cell and a valid
      // one elsewhere do not add up.
      if (is_in_force(proof, now) && cell_contained_in(proof.cell_id, *constraint)) {
        located = true;
        break;
      }
    }
    if (!located) {
      return std::unexpected(fed::InvalidArgument{fmt::format(
          "geographic community member {} has no in-force location_proof contained in the constraint cell {} "
          "(VUQ §8.1.13.2)",
          member.key_id, *constraint)});
    }
  }
  return {};
}

// Only members whose key has the node or agent role need a steward. The first such member that is
// not bound at now is named in the error, together with the role.
federation::Result<void> check_stewardship_rule(const federation::FederationDirectory& directory,
                                                const Community& community, Timestamp now) {
  auto exempt = is_infrastructure_exempt(directory, community);
  MORVA_TRY(exempt);
  if (*exempt) return {};
  for (const records::CommunityMember& member : community.members) {
    auto key = directory.lookup_public_key(member.key_id);
    MORVA_TRY(key);
    // A member whose key the directory does not know is passed over, as is one with neither role;
    // only a failed lookup stops the check.
    if (!*key) continue;
    const std::string_view role = steward_role_of((*key)->identity_type);
    if (role.empty()) continue;
    auto bound = federation::is_steward_bound(directory, member.key_id, now);
    MORVA_TRY(bound);
    if (!*bound)
      return std::unexpected(
          fed::UnstewardedCommunityMember{community.community_key_id, member.key_id, role});
  }
  return {};
}

// The protocol text is checked first because that needs no read. Both rules then get the same now,
// so a long run of lookups does not judge members by different times.
federation::Result<void> check_community_admission(const federation::FederationDirectory& directory,
                                                   const Community& community) {
  if (!records::consensus_protocol_is_canonical(community.consensus_protocol))
    return std::unexpected(fed::ConsensusProtocolMalformed{community.consensus_protocol});
  const Timestamp now = Timestamp::now();
  if (auto geographic = check_geographic_rule(directory, community, now); !geographic) return geographic;
  return check_stewardship_rule(directory, community, now);
}

// ---- community reads on a connection ----

auto sqlite_lookup_community_on(SqliteDb& db, std::string_view community_key_id)
    -> federation::Result<std::optional<Community>> {
  // Works on a connection the caller already holds, and takes no lock itself. No matching row is a
  // success with an empty optional; errors are kept for a failed read.
  auto rows = sqlite_select_rows_on(db, SQLITE_COMMUNITY_LOOKUP_SQL, community_key_id, "lookup_community",
                                    sqlite_row_to_community);
  MORVA_TRY(rows);
  if (rows->empty()) return std::optional<Community>();
  return std::optional<Community>(std::move(rows->front()));
}

// Takes the connection from its caller, so the lookup can also run inside that caller's open
// transaction.
auto pg_lookup_community_on(PgConn& db, std::string_view community_key_id)
    -> federation::Result<std::optional<Community>> {
  auto rows = pg_select_rows_on(db, PG_COMMUNITY_LOOKUP_SQL, PgParam::text(community_key_id),
                                "lookup_community", pg_row_to_community);
  MORVA_TRY(rows);
  if (rows->empty()) return std::optional<Community>();
  return std::optional<Community>(std::move(rows->front()));
}

// ---- SQLite ----

auto SqliteBackend::put_community(Community community) const -> federation::Result<void> {
  // Comes before lock() because the checks read through *this, and those reads take the connection
  // themselves.
  if (auto admitted = check_community_admission(*this, community); !admitted) return admitted;
  auto row = prepare_community(community);
  MORVA_TRY(row);
  // Built after prepare_community so that it picks up the new hash. The roster and policy texts
  // are moved out of row, which must not be read afterwards.
  const SqliteValue params[] = {
      community.community_key_id,
      community.community_name,
      std::move(row->members),
      sqlite_time_text(community.founded_at),
      community.consensus_protocol,
      row->policy_blob ? SqliteValue(std::move(*row->policy_blob)) : SqliteValue(std::monostate{}),
      community.persist_row_hash,
  };
  auto conn = lock();
  auto stmt = conn->prepare(SQLITE_COMMUNITY_INSERT_SQL);
  if (!stmt) return std::unexpected(insert_failure(stmt.error()));
  if (auto bound = bind_values(*stmt, params); !bound) return std::unexpected(insert_failure(bound.error()));
  // Insert failures go through insert_failure, which sorts a foreign-key refusal from a backend
  // fault; preparing and binding use the same path.
  if (auto done = stmt->step(); !done) return std::unexpected(insert_failure(done.error()));
  return {};
}

auto SqliteBackend::lookup_community(std::string_view community_key_id) const
    -> federation::Result<std::optional<Community>> {
  // The lookup below works on a reference to this connection, so conn must stay alive until the
  // result is built.
  auto conn = lock();
  return sqlite_lookup_community_on(*conn, community_key_id);
}

auto SqliteBackend::list_communities_for_member(std::string_view member_key_id) const
    -> federation::Result<std::vector<Community>> {
  return sqlite_select_rows(*this, SQLITE_COMMUNITIES_FOR_MEMBER_SQL, member_key_id,
                            "list_communities_for_member", sqlite_row_to_community);
}

// ---- Postgres ----

auto PostgresBackend::put_community(Community community) const -> federation::Result<void> {
  if (auto admitted = check_community_admission(*this, community); !admitted) return admitted;
  auto row = prepare_community(community);
  MORVA_TRY(row);
  const PgParam params[] = {
      PgParam::text(community.community_key_id),
      PgParam::text(community.community_name),
      PgParam::text(row->members),
      PgParam::text(pg_timestamp_text(community.founded_at)),
      PgParam::text(community.consensus_protocol),
      row->policy_blob ? PgParam::text(*row->policy_blob) : PgParam::null(),
      PgParam::text(community.persist_row_hash),
  };
  // A connection is fetched only once the checks are over, so put_community does not hold one
  // while the checks fetch theirs from the same pool.
  auto conn = pool_get();
  if (!conn) return std::unexpected(pool_failure(conn.error()));
  auto result = (*conn)->execute(PG_COMMUNITY_INSERT_SQL, params);
  if (!result) return std::unexpected(insert_failure(result.error()));
  return {};
}

auto PostgresBackend::lookup_community(std::string_view community_key_id) const
    -> federation::Result<std::optional<Community>> {
  auto conn = pool_get();
  if (!conn) return std::unexpected(pool_failure(conn.error()));
  return pg_lookup_community_on(**conn, community_key_id);
}

auto PostgresBackend::list_communities_for_member(std::string_view member_key_id) const
    -> federation::Result<std::vector<Community>> {
  // For the key "k1" this is [{"key_id":"k1"}], the shape the containment test expects. Going
  // through the JSON writer also escapes quotes in the key, which pasted text would not.
  const json::Value probe(
      json::Array{json::Value(json::Object{{"key_id", json::Value(std::string(member_key_id))}})});
  return pg_select_rows(*this, PG_COMMUNITIES_FOR_MEMBER_SQL, PgParam::text(json::write_compact(probe)),
                        "list_communities_for_member", pg_row_to_community);
}

}  // namespace morva::persist::store
