// The pure rules of versioned groups and of membership changes, shared by the backends' versioned
// supersede and the default operations written against the interface: the range of version
// numbers, the point-in-time pick, the roster form of a group's consensus context, the check of a
// change envelope against the row about to replace the group, the entrenchment a replacement must
// keep, and the check that a quorum's authorization still describes the live row it is applied to.
//
// Invariants: no database work; every check returns InvalidArgument or Conflict with its text and
// never changes its inputs.
// Not here: the signature count (morva-verify-core membership_change), the SQL.
#pragma once

#include "base/json/json.hpp"
#include "persist/federation/federation_directory.hpp"
#include "persist/records/groups/cohort_group.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::federation {

// The largest version either backend stores: the Postgres column is a 32-bit signed integer.
inline constexpr std::int64_t GROUP_VERSION_MAX = 2147483647;

// The stored version when it lies in 1..GROUP_VERSION_MAX; none for anything else (damage).
[[nodiscard]] std::optional<std::uint32_t> group_version_number(std::int64_t stored);

// The first version whose number equals `version`.
[[nodiscard]] std::optional<records::GroupVersion> find_by_version(
    std::vector<records::GroupVersion> versions, std::uint32_t version);

struct RosterEntry {
  std::string key_id;
  std::optional<std::string> role;
};

// {"key_id": ..., "role": ...}; an absent role is "member", an empty one stays empty.
[[nodiscard]] json::Value roster_entry_to_json(RosterEntry entry);
[[nodiscard]] json::Array collect_roster_in_place(std::vector<RosterEntry> entries);

// The roster of a group's row, each member with its role.
template <class Record>
[[nodiscard]] std::vector<RosterEntry> roster_entries(const Record& record) {
  std::vector<RosterEntry> entries;
  entries.reserve(record.members.size());
  for (const auto& member : record.members) entries.push_back({member.key_id, member.role});
  return entries;
}

// The change envelope of a quorum-gated supersede must name the group, the new row's protocol and
// exactly the new roster, each member with the role the row gives it: the signers consented to
// who holds which role, not only to who is on the roster. Errors: InvalidArgument with the
// check's message.
[[nodiscard]] Result<void> check_supersede_envelope(std::string_view group_key_id,
                                                    std::span<const RosterEntry> superseding_roster,
                                                    std::string_view consensus_protocol,
                                                    const json::Value& change_envelope);

// The name the change envelope's signers consented to ("family_name", for every group kind, as
// the envelope builder writes it) must be the superseding row's: a signed change cannot be stored
// under a name nobody signed. Errors: InvalidArgument "supersede: change_envelope family_name {}
// != superseding row {}" (both quoted).
[[nodiscard]] Result<void> check_supersede_envelope_name(std::string_view group_name,
                                                         const json::Value& change_envelope);

// The name of a group's row: family_name or community_name.
template <class Record>
[[nodiscard]] std::string_view group_name_of(const Record& record) {
  if constexpr (requires { record.family_name; }) {
    return record.family_name;
  } else {
    return record.community_name;
  }
}

// A supersede keeps a family's entrenchment: a live row that is entrenched may be replaced only by
// an entrenched one (no quorum can lift it either). Errors: InvalidArgument naming the group.
[[nodiscard]] Result<void> check_entrenchment_kept(std::string_view group_key_id, bool live_entrenched,
                                                   bool new_entrenched);

// A quorum's authorization ({"change_envelope": {..., "supersedes": {...}}, ...}) was verified
// against the roster and protocol its envelope supersedes. Applied to a live row that no longer
// has exactly those (another supersede got in first), it is Conflict; an authorization without a
// change envelope naming what it supersedes is not checked.
[[nodiscard]] Result<void> check_authorization_supersedes_live(
    const std::optional<json::Value>& authorization, std::span<const std::string> live_member_key_ids,
    std::string_view live_consensus_protocol);

}  // namespace morva::persist::federation
