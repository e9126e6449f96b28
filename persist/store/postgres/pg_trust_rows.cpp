// Postgres trust rows.
#include "persist/store/postgres/pg_trust_rows.hpp"

#include "base/try.hpp"
#include "persist/store/postgres/pg_key_rows.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

namespace morva::persist::store {
namespace {

namespace fed = records::federation;

// Serves both enum columns of the trust row; E selects the set of accepted texts. The column name
// goes into the message, so a trust_type of "abc" gives "unknown trust_type: abc". A failed read
// returns its own error before any parsing.
template <class E>
std::expected<E, fed::Error> stored_enum(PgRow row, std::string_view column) {
  auto text = pg_dir_get_string(row, column);
  MORVA_TRY(text);
  auto value = records::from_text_form<E>(*text);
  if (!value) return std::unexpected(fed::backend(fmt::format("unknown {}: {}", column, *text)));
  return *value;
}

}  // namespace

std::expected<records::TrustRow, fed::Error> pg_row_to_trust_row(PgRow row) {
  records::TrustRow out;
  // The grant's kind first, then its grantor, so a row outside the filter is reported as such
  // before any of its other columns.
  auto trust_type = stored_enum<records::PeerIdentityType>(row, "trust_type");
  MORVA_TRY(trust_type);
  out.trust_type = *trust_type;
  auto relationship = stored_enum<records::TrustRelationship>(row, "trust_relationship");
  MORVA_TRY(relationship);
  out.trust_relationship = *relationship;
  auto trusted_by = pg_dir_get_opt_string(row, "trusted_by");
  MORVA_TRY(trusted_by);
  // Two layers are unwrapped here: the outer one says whether the column could be read, the inner
  // one whether it held a value. The check must stay ahead of the double dereference below, which
  // needs both.
  if (!*trusted_by) return std::unexpected(err_trust_row_trusted_by_null());
  out.trusted_by = std::move(**trusted_by);
  auto key = pg_dir_get_string(row, "key_id");
  MORVA_TRY(key);
  out.key = std::move(*key);
  auto domains = pg_dir_get_trust_domains(row);
  MORVA_TRY(domains);
  out.trust_domains = std::move(*domains);
  auto trusted_at = pg_dir_get_ts(row, "trusted_at");
  MORVA_TRY(trusted_at);
  out.trusted_at = *trusted_at;
  // Unlike trusted_by, a NULL here is no error: it reaches the record as an empty expiry.
  auto expires_at = pg_dir_get_opt_ts(row, "expires_at");
  MORVA_TRY(expires_at);
  out.expires_at = *expires_at;
  return out;
}

fed::Error err_trust_row_trusted_by_null() {
  return fed::backend("pg_row_to_trust_row: trusted_by IS NULL — filter contract violated");
}

}  // namespace morva::persist::store
