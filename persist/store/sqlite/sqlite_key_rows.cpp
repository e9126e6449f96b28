// sqlite_row_to_key_record: reads in a fixed order (JSON and blob first, then times, the lenient
// columns, then the texts) so the first failing column is always the same one. The result
// columns are matched to the key columns by name once per row, and every value is read as a view
// of the row: only the record's own strings are copied.
#include "persist/store/sqlite/sqlite_key_rows.hpp"

#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"
#include "persist/store/sqlite/sqlite_stored_time.hpp"
#include "persist/store/sqlite/stored_json.hpp"

#include <sqlite3.h>

#include <array>
#include <cassert>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace morva::persist::store {
namespace {

constexpr int KEY_ENVELOPE_POSITION = 8;

// The key columns in select-list order.
enum Column : std::size_t {
  KEY_ID,
  PUBKEY_ED25519,
  PUBKEY_ML_DSA_65,
  ALGORITHM,
  IDENTITY_TYPE,
  IDENTITY_REF,
  VALID_FROM,
  VALID_UNTIL,
  ENVELOPE,
  CONTENT_HASH,
  SIGNATURE_CLASSICAL,
  SIGNATURE_PQC,
  SCRUB_KEY_ID,
  SCRUB_TIMESTAMP,
  PQC_COMPLETED_AT,
  ROW_HASH,
  ROLES,
  EVIDENCE,
  COLUMN_COUNT,
};

constexpr std::array<std::string_view, COLUMN_COUNT> split_columns(std::string_view list) {
  std::array<std::string_view, COLUMN_COUNT> names{};
  for (std::size_t i = 0; i < COLUMN_COUNT; ++i) {
    const std::size_t comma = list.find(',');
    names[i] = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 2);
  }
  return names;
}

constexpr std::array<std::string_view, COLUMN_COUNT> KEY_COLUMN_NAMES = split_columns(KEY_RECORD_COLUMNS);
static_assert(KEY_COLUMN_NAMES[ENVELOPE] == "registration_envelope" &&
              KEY_COLUMN_NAMES[EVIDENCE] == "attestation_evidence");

// Where each key column sits in the result: the first result column of its name, as a read by
// name finds it. A column that is not selected is read by name, which fails with its name.
class Positions {
 public:
  // A statement whose result columns are KEY_RECORD_COLUMNS, in that order.
  struct InKeyOrder {};
  explicit Positions(InKeyOrder) {
    for (std::size_t c = 0; c < COLUMN_COUNT; ++c) at_[c] = static_cast<int>(c);
  }
  explicit Positions(const SqliteStatement& stmt) {
    at_.fill(-1);
    const int count = stmt.column_count();
    for (int i = 0; i < count; ++i) {
      const std::string_view name = stmt.column_name(i);
      const auto own = static_cast<std::size_t>(i);
      if (own < COLUMN_COUNT && name == KEY_COLUMN_NAMES[own]) {  // the usual select list
        if (at_[own] < 0) at_[own] = i;
        continue;
      }
      for (std::size_t c = 0; c < COLUMN_COUNT; ++c) {
        if (name == KEY_COLUMN_NAMES[c]) {
          if (at_[c] < 0) at_[c] = i;
          break;
        }
      }
    }
  }
  [[nodiscard]] bool selected(Column c) const { return at_[c] >= 0; }
  [[nodiscard]] int index(Column c) const { return at_[c]; }
  [[nodiscard]] SqliteColumn operator[](Column c) const {
    return at_[c] >= 0 ? SqliteColumn(at_[c]) : SqliteColumn(KEY_COLUMN_NAMES[c]);
  }

 private:
  std::array<int, COLUMN_COUNT> at_;
};

// A selected column's text when it is TEXT and valid UTF-8, as every stored row has it, read
// without the general reader; anything else goes through that reader, which words the failure.
std::expected<std::string_view, SqliteError> key_column_text(const SqliteStatement& stmt, const Positions& at,
                                                             Column column) {
  if (const int i = at.index(column); i >= 0) {
    if (const auto v = stmt.column_bytes(i); v.type == SQLITE_TEXT && is_valid_utf8(v.bytes)) return v.bytes;
  }
  return sqlite_read<std::string_view>(stmt, at[column]);
}

std::expected<std::optional<std::string_view>, SqliteError> stored_optional_text(const SqliteStatement& stmt,
                                                                                 const Positions& at,
                                                                                 Column column) {
  if (const int i = at.index(column); i >= 0) {
    const auto v = stmt.column_bytes(i);
    if (v.type == SQLITE_NULL) return std::nullopt;
    if (v.type == SQLITE_TEXT && is_valid_utf8(v.bytes)) return v.bytes;
  }
  return sqlite_read<std::optional<std::string_view>>(stmt, at[column]);
}

std::expected<ByteView, SqliteError> stored_blob(const SqliteStatement& stmt, const Positions& at,
                                                 Column column) {
  if (const int i = at.index(column); i >= 0) {
    if (const auto v = stmt.column_bytes(i); v.type == SQLITE_BLOB)
      return ByteView(reinterpret_cast<const std::uint8_t*>(v.bytes.data()), v.bytes.size());
  }
  return sqlite_read<ByteView>(stmt, at[column]);
}

// The value of a lenient JSON column, or none when it is not selected, not TEXT, empty or not JSON.
std::optional<json::Value> lenient_json(const SqliteStatement& stmt, const Positions& at, Column column) {
  if (!at.selected(column)) return std::nullopt;
  auto text = stored_optional_text(stmt, at, column);
  if (!text || !*text || (*text)->empty()) return std::nullopt;
  auto value = parse_stored_json(**text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Roles as the directory writes them, a compact array of plain strings (no blanks, no escapes),
// read straight from the text; none for any other text, which goes through the JSON reader.
std::optional<std::vector<std::string>> plain_string_array(std::string_view text) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return std::nullopt;
  std::vector<std::string> out;
  const std::size_t end = text.size() - 1;
  std::size_t at = 1;
  if (at == end) return out;
  for (;;) {
    if (text[at] != '"') return std::nullopt;
    const std::size_t start = ++at;
    for (; at < end && text[at] != '"'; ++at) {
      const auto c = static_cast<unsigned char>(text[at]);
      if (c < 0x20 || c == '\\') return std::nullopt;
    }
    if (at == end) return std::nullopt;
    out.emplace_back(text.substr(start, at - start));
    if (++at == end) return out;
    if (text[at] != ',' || ++at == end) return std::nullopt;
  }
}

std::vector<std::string> lenient_roles(const SqliteStatement& stmt, const Positions& at) {
  if (!at.selected(ROLES)) return {};
  auto text = stored_optional_text(stmt, at, ROLES);
  if (!text || !*text || (*text)->empty()) return {};
  if (auto plain = plain_string_array(**text)) return std::move(*plain);
  auto value = json::parse_text(**text);
  if (!value || !value->is_array()) return {};
  std::vector<std::string> roles;
  roles.reserve(value->as_array().size());
  for (json::Value& item : value->as_array()) {
    if (!item.is_string()) return {};
    roles.emplace_back(item.as_string());
  }
  return roles;
}

std::expected<void, SqliteError> decode(const SqliteStatement& stmt, const Positions& at,
                                        records::KeyRecord& r) {
  auto envelope_text = key_column_text(stmt, at, ENVELOPE);
  MORVA_TRY(envelope_text);
  auto envelope = parse_stored_json(*envelope_text);
  if (!envelope) {
    return std::unexpected(sqlite_conversion_error(KEY_ENVELOPE_POSITION, envelope.error().text()));
  }
  r.registration_envelope = std::move(*envelope);

  auto hash = stored_blob(stmt, at, CONTENT_HASH);
  MORVA_TRY(hash);
  r.original_content_hash = hex_encode(*hash);

  auto time = [&](Column column, Timestamp& out) -> std::expected<void, SqliteError> {
    auto v = key_column_text(stmt, at, column);
    MORVA_TRY(v);
    auto t = sqlite_stored_time(*v, {"federation_keys", KEY_COLUMN_NAMES[column], static_cast<int>(column)});
    MORVA_TRY(t);
    out = *t;
    return {};
  };
  auto optional_time = [&](Column column, std::optional<Timestamp>& out) -> std::expected<void, SqliteError> {
    auto v = stored_optional_text(stmt, at, column);
    MORVA_TRY(v);
    if (!*v) return {};
    auto t = sqlite_stored_time(**v, {"federation_keys", KEY_COLUMN_NAMES[column], static_cast<int>(column)});
    MORVA_TRY(t);
    out = *t;
    return {};
  };
  MORVA_TRY(time(VALID_FROM, r.valid_from));
  MORVA_TRY(optional_time(VALID_UNTIL, r.valid_until));
  MORVA_TRY(time(SCRUB_TIMESTAMP, r.scrub_timestamp));
  MORVA_TRY(optional_time(PQC_COMPLETED_AT, r.pqc_completed_at));

  r.roles = lenient_roles(stmt, at);
  r.attestation_evidence = lenient_json(stmt, at, EVIDENCE);

  // The record's own strings are checked as they are copied from the row; a text that fails the
  // check is read again by the general reader for its error.
  auto text = [&](Column column, std::string& out) -> std::expected<void, SqliteError> {
    if (const int i = at.index(column); i >= 0) {
      if (const auto v = stmt.column_bytes(i); v.type == SQLITE_TEXT && assign_valid_utf8(out, v.bytes))
        return {};
    }
    auto v = sqlite_read<std::string_view>(stmt, at[column]);
    MORVA_TRY(v);
    out.assign(*v);
    return {};
  };
  auto optional_text = [&](Column column,
                           std::optional<std::string>& out) -> std::expected<void, SqliteError> {
    if (const int i = at.index(column); i >= 0) {
      const auto v = stmt.column_bytes(i);
      if (v.type == SQLITE_NULL) return {};
      if (v.type == SQLITE_TEXT && assign_valid_utf8(out.emplace(), v.bytes)) return {};
      out.reset();
    }
    auto v = sqlite_read<std::optional<std::string_view>>(stmt, at[column]);
    MORVA_TRY(v);
    if (*v) out.emplace(**v);
    return {};
  };
  MORVA_TRY(text(KEY_ID, r.key_id));
  MORVA_TRY(text(PUBKEY_ED25519, r.pubkey_ed25519_base64));
  MORVA_TRY(optional_text(PUBKEY_ML_DSA_65, r.pubkey_ml_dsa_65_base64));
  MORVA_TRY(text(ALGORITHM, r.algorithm));
  MORVA_TRY(text(IDENTITY_TYPE, r.identity_type));
  MORVA_TRY(text(IDENTITY_REF, r.identity_ref));
  MORVA_TRY(text(SIGNATURE_CLASSICAL, r.scrub_signature_classical));
  MORVA_TRY(optional_text(SIGNATURE_PQC, r.scrub_signature_pqc));
  MORVA_TRY(text(SCRUB_KEY_ID, r.scrub_key_id));
  MORVA_TRY(text(ROW_HASH, r.persist_row_hash));
  return {};
}

}  // namespace

std::expected<records::KeyRecord, SqliteError> sqlite_row_to_key_record(const SqliteStatement& stmt) {
  records::KeyRecord r;
  MORVA_TRY(decode(stmt, Positions(stmt), r));
  return r;
}

std::expected<void, SqliteError> sqlite_read_key_record_in_key_order(const SqliteStatement& stmt,
                                                                     records::KeyRecord& out) {
#ifndef NDEBUG
  assert(stmt.column_count() == static_cast<int>(COLUMN_COUNT));
  for (std::size_t c = 0; c < COLUMN_COUNT; ++c)
    assert(stmt.column_name(static_cast<int>(c)) == KEY_COLUMN_NAMES[c]);
#endif
  return decode(stmt, Positions(Positions::InKeyOrder{}), out);
}

std::expected<records::KeyRecord, SqliteError> sqlite_row_to_key_record_in_key_order(
    const SqliteStatement& stmt) {
  records::KeyRecord r;
  MORVA_TRY(sqlite_read_key_record_in_key_order(stmt, r));
  return r;
}

}  // namespace morva::persist::store
