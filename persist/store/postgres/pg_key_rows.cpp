// pg_row_to_key_record and the text[] reader. The array parser follows the server's output rules:
// elements separated by ",", double-quoted when they hold special characters (backslash escapes
// inside quotes), an unquoted NULL is a NULL element, and an optional "[l:u]=" bounds prefix.
#include "persist/store/postgres/pg_key_rows.hpp"

#include <fmt/format.h>

#include "base/encoding.hpp"

namespace morva::persist::store {
namespace {

namespace fed = records::federation;

constexpr unsigned OID_TEXT_ARRAY = 1009;
constexpr unsigned OID_VARCHAR_ARRAY = 1015;

bool equals_null_word(std::string_view s) {
  if (s.size() != 4) return false;
  constexpr std::string_view word = "null";
  for (std::size_t i = 0; i < 4; ++i)
    if ((s[i] | 0x20) != word[i]) return false;
  return true;
}

std::expected<std::vector<std::string>, std::string> parse_text_array(std::string_view t) {
  if (t.starts_with('[')) {
    std::size_t eq = t.find('=');
    if (eq == std::string_view::npos) return std::unexpected(std::string("malformed array bounds"));
    t.remove_prefix(eq + 1);
  }
  if (t.size() < 2 || t.front() != '{' || t.back() != '}') return std::unexpected(std::string("not an array literal"));
  t = t.substr(1, t.size() - 2);
  std::vector<std::string> items;
  if (t.empty()) return items;
  std::size_t i = 0;
  while (true) {
    std::string item;
    if (i < t.size() && t[i] == '"') {
      ++i;
      bool closed = false;
      while (i < t.size()) {
        char c = t[i++];
        if (c == '\\') {
          if (i >= t.size()) break;
          item += t[i++];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          item += c;
        }
      }
      if (!closed) return std::unexpected(std::string("unterminated quoted element"));
    } else {
      std::size_t end = t.find(',', i);
      std::string_view bare = t.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
      if (bare.find_first_of("{}\"") != std::string_view::npos)
        return std::unexpected(std::string("nested or malformed array element"));
      if (equals_null_word(bare)) return std::unexpected(std::string("NULL array element"));
      item = std::string(bare);
      i += bare.size();
    }
    items.push_back(std::move(item));
    if (i == t.size()) return items;
    if (t[i] != ',') return std::unexpected(std::string("malformed array literal"));
    ++i;
  }
}

}  // namespace

std::expected<std::optional<std::vector<std::string>>, std::string> pg_read_text_array(PgRow row,
                                                                                        std::string_view column) {
  auto fail = [&](std::string_view reason) {
    return std::unexpected(fmt::format("decode column {}: {}", column, reason));
  };
  const PgResult& result = *row.result;
  int index = result.column_number(column);
  if (index < 0) return fail("no column of that name in the result");
  if (row.row < 0 || row.row >= result.rows()) return fail("row index out of range");
  unsigned oid = result.column_type(index);
  if (oid != OID_TEXT_ARRAY && oid != OID_VARCHAR_ARRAY) return fail(fmt::format("cannot read SQL type oid {} as text[]", oid));
  if (result.is_null(row.row, index)) return std::optional<std::vector<std::string>>();
  auto items = parse_text_array(result.text(row.row, index));
  if (!items) return fail(items.error());
  return std::optional<std::vector<std::string>>(std::move(*items));
}

std::expected<records::KeyRecord, fed::Error> pg_row_to_key_record(PgRow row) {
  records::KeyRecord r;
  auto hash = pg_dir_get<Bytes>(row, "original_content_hash");
  if (!hash) return std::unexpected(std::move(hash.error()));
  r.original_content_hash = hex_encode(*hash);

  if (auto roles = pg_read_text_array(row, "roles"); roles && *roles) r.roles = std::move(**roles);
  if (auto evidence = pg_read<std::optional<json::Value>>(row, "attestation_evidence"); evidence)
    r.attestation_evidence = std::move(*evidence);

#define MORVA_PG_KEY_COLUMN(field, type)                                   \
  do {                                                                     \
    auto v = pg_dir_get<type>(row, #field);                                \
    if (!v) return std::unexpected(std::move(v.error()));                  \
    r.field = std::move(*v);                                               \
  } while (false)
  MORVA_PG_KEY_COLUMN(key_id, std::string);
  MORVA_PG_KEY_COLUMN(pubkey_ed25519_base64, std::string);
  MORVA_PG_KEY_COLUMN(pubkey_ml_dsa_65_base64, std::optional<std::string>);
  MORVA_PG_KEY_COLUMN(algorithm, std::string);
  MORVA_PG_KEY_COLUMN(identity_type, std::string);
  MORVA_PG_KEY_COLUMN(identity_ref, std::string);
  MORVA_PG_KEY_COLUMN(valid_from, Timestamp);
  MORVA_PG_KEY_COLUMN(valid_until, std::optional<Timestamp>);
  MORVA_PG_KEY_COLUMN(registration_envelope, json::Value);
  MORVA_PG_KEY_COLUMN(scrub_signature_classical, std::string);
  MORVA_PG_KEY_COLUMN(scrub_signature_pqc, std::optional<std::string>);
  MORVA_PG_KEY_COLUMN(scrub_key_id, std::string);
  MORVA_PG_KEY_COLUMN(scrub_timestamp, Timestamp);
  MORVA_PG_KEY_COLUMN(pqc_completed_at, std::optional<Timestamp>);
  MORVA_PG_KEY_COLUMN(persist_row_hash, std::string);
#undef MORVA_PG_KEY_COLUMN
  return r;
}

}  // namespace morva::persist::store
