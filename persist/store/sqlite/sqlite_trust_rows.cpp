// SQLite trust rows: the grant words first (both read before either is matched, trust_type
// matched first), then the domain list, the grantor, the two times and the key.
#include "persist/store/sqlite/sqlite_trust_rows.hpp"

#include "base/json/record.hpp"
#include "persist/records/enums.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::store {
namespace {

// Positions in the select list, for the conversion errors.
constexpr int TRUST_TYPE = 1;
constexpr int TRUST_RELATIONSHIP = 2;
constexpr int TRUST_DOMAINS = 3;
constexpr int TRUSTED_AT = 5;
constexpr int EXPIRES_AT = 6;

// The stored word as its enumerator, matched exactly.
template <class E>
std::optional<E> stored_word(SqliteRowReader& r, std::string_view word, std::string_view column,
                             int position) {
  if (r.failed()) return std::nullopt;
  auto value = records::from_text_form<E>(word);
  if (!value) r.fail(sqlite_conversion_error(position, fmt::format("unknown {}: {}", column, word)));
  return value;
}

}  // namespace

std::expected<records::TrustRow, SqliteError> sqlite_row_to_trust_row(const SqliteStatement& stmt) {
  SqliteRowReader r(stmt, "federation_keys");
  records::TrustRow out;
  const std::string trust_type = r.text("trust_type");
  const std::string relationship = r.text("trust_relationship");
  if (auto t = stored_word<records::PeerIdentityType>(r, trust_type, "trust_type", TRUST_TYPE))
    out.trust_type = *t;
  if (auto t =
          stored_word<records::TrustRelationship>(r, relationship, "trust_relationship", TRUST_RELATIONSHIP))
    out.trust_relationship = *t;

  // NULL and the empty text are no list; any other text must be a JSON array of strings.
  auto domains = r.optional_text("trust_domains");
  if (domains && !domains->empty()) {
    auto list = json::read_text<std::vector<std::string>>(*domains);
    if (list)
      out.trust_domains = std::move(*list);
    else
      r.damaged("trust_domains", TRUST_DOMAINS, fmt::format("does not read: {}", list.error().text()));
  }
  out.trusted_by = r.text("trusted_by");
  out.trusted_at = r.time("trusted_at", TRUSTED_AT);
  out.expires_at = r.optional_time("expires_at", EXPIRES_AT);
  out.key = r.text("key_id");
  return r.finish(std::move(out));
}

}  // namespace morva::persist::store
