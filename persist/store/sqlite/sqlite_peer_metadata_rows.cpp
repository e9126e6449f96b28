// sqlite_row_to_peer_metadata_row: trust, then policy_blob, then inserted_at, so the first
// failing column is always the same one.
#include "persist/store/sqlite/sqlite_peer_metadata_rows.hpp"

#include "base/json/json.hpp"
#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"
#include "persist/store/sqlite/sqlite_stored_time.hpp"

#include <fmt/format.h>

#include <utility>

namespace morva::persist::store {

// An unknown text is an error and never falls back to some default class. The message quotes the
// stored value in its debug form.
std::expected<records::TrustClass, SqliteError> peer_trust_from_column(std::string_view text) {
  if (auto trust = records::from_text_form<records::TrustClass>(text)) return *trust;
  return std::unexpected(SqliteError{
      0, 0,
      fmt::format("federation_peer_metadata.trust has unrecognized value {} (CHECK constraint bypass — "
                  "direct SQL write?)",
                  text::debug_str(text))});
}

// First of two steps: it copies the columns out as owned strings and interprets none of them, so
// the result does not depend on the statement's row. A trust value that names no class passes here
// and fails in sqlite_row_to_peer_metadata_row.
std::expected<PeerMetadataTexts, SqliteError> sqlite_read_peer_metadata_texts(const SqliteStatement& stmt) {
  PeerMetadataTexts t;
  auto key_id = sqlite_read<std::string>(stmt, "key_id");
  MORVA_TRY(key_id);
  t.key_id = std::move(*key_id);
  auto alias = sqlite_read<std::optional<std::string>>(stmt, "alias");
  MORVA_TRY(alias);
  t.alias = std::move(*alias);
  auto trust = sqlite_read<std::string>(stmt, "trust");
  MORVA_TRY(trust);
  t.trust = std::move(*trust);
  auto notes = sqlite_read<std::optional<std::string>>(stmt, "notes");
  MORVA_TRY(notes);
  t.notes = std::move(*notes);
  auto policy = sqlite_read<std::optional<std::string>>(stmt, "policy_blob");
  MORVA_TRY(policy);
  t.policy_blob = std::move(*policy);
  auto transport = sqlite_read<std::optional<std::string>>(stmt, "transport_identity");
  MORVA_TRY(transport);
  t.transport_identity = std::move(*transport);
  auto inserted_at = sqlite_read<std::string>(stmt, "inserted_at");
  MORVA_TRY(inserted_at);
  t.inserted_at = std::move(*inserted_at);
  return t;
}

// Second step, which needs no statement. The texts come by value so that their strings can be
// moved into the row, and the two other times arrive already parsed.
std::expected<records::PeerMetadataRow, SqliteError> sqlite_row_to_peer_metadata_row(
    PeerMetadataTexts texts, std::optional<Timestamp> removed_at, Timestamp updated_at) {
  records::PeerMetadataRow row;
  auto trust = peer_trust_from_column(texts.trust);
  MORVA_TRY(trust);
  row.trust = *trust;
  // NULL skips the parse and leaves the field as the row was made. An empty text is not NULL and
  // does go to the parser.
  if (texts.policy_blob) {
    auto policy = json::parse_text(*texts.policy_blob);
    if (!policy)
      return std::unexpected(SqliteError{0, 0, "policy_blob JSON decode: " + policy.error().text()});
    row.policy_blob = std::move(*policy);
  }
  // Read strictly, and the failure is wrapped again so that its message starts with the column,
  // like the policy_blob one above.
  auto inserted_at = sqlite_parse_stored_time(texts.inserted_at, "federation_peer_metadata", "inserted_at",
                                              Rfc3339Reading::strict);
  if (!inserted_at)
    return std::unexpected(SqliteError{0, 0, "inserted_at parse: " + inserted_at.error().message});
  row.inserted_at = *inserted_at;
  // The strings are moved only after trust, policy_blob and inserted_at have been accepted;
  // nothing from here on can return an error.
  row.key_id = std::move(texts.key_id);
  row.alias = std::move(texts.alias);
  row.notes = std::move(texts.notes);
  row.transport_identity = std::move(texts.transport_identity);
  row.removed_at = removed_at;
  row.updated_at = updated_at;
  return row;
}

}  // namespace morva::persist::store
