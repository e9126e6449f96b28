// sqlite_row_to_community: reads members, policy_blob, founded_at, then the texts, so the first
// failing column is always the same one.
#include "persist/store/sqlite/sqlite_community_rows.hpp"

#include "base/json/json.hpp"
#include "base/try.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"
#include "persist/store/sqlite/sqlite_stored_time.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

namespace morva::persist::store {
namespace {

// Turns the current row of a stepped statement into a Community: each column is read by name into
// a local, checked, then moved into the result, and the first failure returns at once, so no
// half-filled Community gets out. These positions count from zero in COMMUNITY_COLUMNS
// (community_key_id is 0, members 2) and serve only the error, so reordering that list means
// changing them too.
constexpr int COMMUNITY_MEMBERS_POSITION = 2;
constexpr int POLICY_BLOB_POSITION = 5;

}  // namespace

std::expected<records::Community, SqliteError> sqlite_row_to_community(const SqliteStatement& stmt) {
  records::Community c;
  auto members_text = sqlite_read<std::string>(stmt, "members");
  MORVA_TRY(members_text);
  auto members = json::read_text<std::vector<records::CommunityMember>>(*members_text);
  if (!members)
    return std::unexpected(sqlite_conversion_error(COMMUNITY_MEMBERS_POSITION, members.error().text()));
  c.members = std::move(*members);

  auto policy_text = sqlite_read<std::optional<std::string>>(stmt, "policy_blob");
  MORVA_TRY(policy_text);
  // The outer check covered the read; this one tests the optional inside. NULL leaves policy_blob
  // as constructed, while an empty text counts as present and goes to the parser.
  if (*policy_text) {
    auto policy = json::parse_text(**policy_text);
    if (!policy) return std::unexpected(sqlite_conversion_error(POLICY_BLOB_POSITION, policy.error().text()));
    c.policy_blob = std::move(*policy);
  }

  // The 3 is founded_at's zero-based place in COMMUNITY_COLUMNS, tied to that order like the
  // constants above.
  auto founded_at = sqlite_read_stored_time(stmt, {"federation_communities", "founded_at", 3});
  MORVA_TRY(founded_at);
  c.founded_at = *founded_at;

  // These texts are owned strings, so the Community stays valid after the statement steps on or
  // resets.
  auto key_id = sqlite_read<std::string>(stmt, "community_key_id");
  MORVA_TRY(key_id);
  c.community_key_id = std::move(*key_id);
  auto name = sqlite_read<std::string>(stmt, "community_name");
  MORVA_TRY(name);
  c.community_name = std::move(*name);
  auto protocol = sqlite_read<std::string>(stmt, "consensus_protocol");
  MORVA_TRY(protocol);
  c.consensus_protocol = std::move(*protocol);
  auto hash = sqlite_read<std::string>(stmt, "persist_row_hash");
  MORVA_TRY(hash);
  c.persist_row_hash = std::move(*hash);
  return c;
}

}  // namespace morva::persist::store
