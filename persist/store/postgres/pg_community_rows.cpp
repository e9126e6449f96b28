// pg_row_to_community: members first (decoded at once), then policy_blob, then the remaining
// columns in record order.
#include "persist/store/postgres/pg_community_rows.hpp"

#include "base/json/json.hpp"
#include "base/try.hpp"

#include <optional>
#include <string>
#include <vector>

namespace morva::persist::store {

// Decodes one row into a community, leaving at the first column that fails, so the order of the
// reads decides which error a damaged row reports. Members take two steps, column to JSON and JSON
// to typed list; every other column is moved or copied into the record as read.
federation::Result<records::Community> pg_row_to_community(PgRow row) {
  records::Community c;
  auto members_value = pg_dir_get<json::Value>(row, "members");
  MORVA_TRY(members_value);
  // A value that is valid JSON but not a list of members fails here, with a label of its own
  // instead of the column error.
  auto members = json::read_value<std::vector<records::CommunityMember>>(*members_value);
  if (!members)
    return std::unexpected(records::federation::backend("members deserialize: " + members.error().text()));
  c.members = std::move(*members);

  auto policy = pg_dir_get<std::optional<json::Value>>(row, "policy_blob");
  MORVA_TRY(policy);
  c.policy_blob = std::move(*policy);

  auto key_id = pg_dir_get<std::string>(row, "community_key_id");
  MORVA_TRY(key_id);
  c.community_key_id = std::move(*key_id);
  auto name = pg_dir_get<std::string>(row, "community_name");
  MORVA_TRY(name);
  c.community_name = std::move(*name);
  auto founded_at = pg_dir_get<Timestamp>(row, "founded_at");
  MORVA_TRY(founded_at);
  c.founded_at = *founded_at;
  auto protocol = pg_dir_get<std::string>(row, "consensus_protocol");
  MORVA_TRY(protocol);
  c.consensus_protocol = std::move(*protocol);
  auto hash = pg_dir_get<std::string>(row, "persist_row_hash");
  MORVA_TRY(hash);
  c.persist_row_hash = std::move(*hash);
  return c;
}

}  // namespace morva::persist::store
