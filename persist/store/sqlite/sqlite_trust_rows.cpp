// SQLite trust rows.
#include "persist/store/sqlite/sqlite_trust_rows.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "base/text_forms.hpp"
#include "base/time.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

namespace morva::persist::store {
namespace {

// Positions in the select list, for the conversion errors.
constexpr int TRUST_TYPE = 1;
constexpr int TRUST_RELATIONSHIP = 2;
constexpr int TRUST_DOMAINS = 3;
constexpr int TRUSTED_AT = 5;
constexpr int EXPIRES_AT = 6;

std::expected<Timestamp, SqliteError> stored_time(std::string_view text, int position,
                                                  std::string_view column) {
  auto t = parse_rfc3339(text);
  if (!t) {
    return std::unexpected(
        sqlite_conversion_error(position, fmt::format("federation_keys.{} {} does not read as RFC 3339: {}",
                                                      column, text::debug_str(text), t.error().message())));
  }
  return *t;
}

template <class E>
std::expected<E, SqliteError> stored_enum(const SqliteStatement& stmt, int position,
                                          std::string_view column) {
  auto text = sqlite_read<std::string>(stmt, column);
  if (!text) return std::unexpected(std::move(text.error()));
  auto value = records::from_text_form<E>(*text);
  if (!value)
    return std::unexpected(sqlite_conversion_error(position, fmt::format("unknown {}: {}", column, *text)));
  return *value;
}

}  // namespace

std::expected<records::TrustRow, SqliteError> sqlite_row_to_trust_row(const SqliteStatement& stmt) {
  records::TrustRow out;
  auto key = sqlite_read<std::string>(stmt, "key_id");
  if (!key) return std::unexpected(std::move(key.error()));
  out.key = std::move(*key);
  auto trust_type = stored_enum<records::PeerIdentityType>(stmt, TRUST_TYPE, "trust_type");
  if (!trust_type) return std::unexpected(std::move(trust_type.error()));
  out.trust_type = *trust_type;
  auto relationship = stored_enum<records::TrustRelationship>(stmt, TRUST_RELATIONSHIP, "trust_relationship");
  if (!relationship) return std::unexpected(std::move(relationship.error()));
  out.trust_relationship = *relationship;

  auto domains = sqlite_read<std::optional<std::string>>(stmt, "trust_domains");
  if (!domains) return std::unexpected(std::move(domains.error()));
  if (*domains && !(*domains)->empty()) {
    auto list = json::read_text<std::vector<std::string>>(**domains);
    if (!list) {
      return std::unexpected(sqlite_conversion_error(
          TRUST_DOMAINS, fmt::format("federation_keys.trust_domains: {}", list.error().text())));
    }
    out.trust_domains = std::move(*list);
  }

  auto trusted_by = sqlite_read<std::string>(stmt, "trusted_by");
  if (!trusted_by) return std::unexpected(std::move(trusted_by.error()));
  out.trusted_by = std::move(*trusted_by);

  auto trusted_at = sqlite_read<std::string>(stmt, "trusted_at");
  if (!trusted_at) return std::unexpected(std::move(trusted_at.error()));
  auto granted = stored_time(*trusted_at, TRUSTED_AT, "trusted_at");
  if (!granted) return std::unexpected(std::move(granted.error()));
  out.trusted_at = *granted;

  auto expires_at = sqlite_read<std::optional<std::string>>(stmt, "expires_at");
  if (!expires_at) return std::unexpected(std::move(expires_at.error()));
  if (*expires_at) {
    auto expiry = stored_time(**expires_at, EXPIRES_AT, "expires_at");
    if (!expiry) return std::unexpected(std::move(expiry.error()));
    out.expires_at = *expiry;
  }
  return out;
}

}  // namespace morva::persist::store
