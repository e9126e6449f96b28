// The SQLite decoder of one federation_communities row into a Community, shared by every statement
// that selects the seven community columns (COMMUNITY_COLUMNS), whatever else it selects.
//
// Invariants: columns are found by name; members and policy_blob are parsed as soon as they are
// read, and a failure names their place in COMMUNITY_COLUMNS (2 and 5) even when a statement
// selects more; a founded_at that does not read fails naming its table and column. Nothing is checked
// across columns and the protocol text is passed through.
// Not here: statements and the operations' error labels (directory_communities.cpp).
#pragma once

#include "persist/records/groups/community.hpp"
#include "persist/store/sqlite/sqlite_db.hpp"

#include <expected>
#include <string_view>

namespace morva::persist::store {

// The select list of every community read (same on both backends).
inline constexpr std::string_view COMMUNITY_COLUMNS =
    "community_key_id, community_name, members, founded_at, consensus_protocol, policy_blob, "
    "persist_row_hash";

// The current row of a stepped statement. A members text that is not a JSON array of members, or
// a present policy_blob that is not JSON (the empty text included), is a conversion failure.
[[nodiscard]] std::expected<records::Community, SqliteError> sqlite_row_to_community(
    const SqliteStatement& stmt);

}  // namespace morva::persist::store
