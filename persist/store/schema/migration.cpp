// Name parsing and checksums of migrations. The name grammar is matched by hand rather than by a
// regex engine: a prefix from the class [U|V], decimal digits with an optional ".digits" part,
// two underscores, then the longest run of word characters (letters, digits, '_').
#include "persist/store/schema/migration.hpp"

#include "base/ascii.hpp"
#include "persist/store/siphash13.hpp"

#include <cctype>
#include <charconv>

namespace morva::persist::store {
namespace {

// The cast is needed because passing a negative char to isalnum is undefined.
bool is_word(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// A view of the same bytes without a copy, valid only while the text lives.
ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// The grammar is matched before the number is converted, so the two failures carry different
// texts. "V1.2__x" fits the grammar but fails as a version, because the conversion stops at the
// dot.
std::expected<Migration, MigrationError> Migration::from_script(std::string_view full_name, std::string sql) {
  auto no_match = [] {
    return std::unexpected(
        MigrationError{MigrationError::Kind::Name, std::string(MIGRATION_NAME_FORMAT_TEXT), {}});
  };
  if (full_name.empty()) return no_match();
  char prefix = full_name[0];
  // The bar is a literal member of the class, so "|1__x" is accepted.
  if (prefix != 'U' && prefix != '|' && prefix != 'V') return no_match();

  std::size_t i = 1;
  while (i < full_name.size() && is_ascii_digit(full_name[i])) ++i;
  if (i == 1) return no_match();
  // An optional ".digits" belongs to the version only when digits follow the dot.
  if (i + 1 < full_name.size() && full_name[i] == '.' && is_ascii_digit(full_name[i + 1])) {
    ++i;
    while (i < full_name.size() && is_ascii_digit(full_name[i])) ++i;
  }
  // For "V024__tasks", `i` is 4 here, the version text is "024" and the name starts at 6.
  std::string_view version_text = full_name.substr(1, i - 1);
  if (full_name.substr(i, 2) != "__") return no_match();
  std::size_t name_start = i + 2;
  std::size_t name_end = name_start;
  while (name_end < full_name.size() && is_word(full_name[name_end])) ++name_end;
  // Only an empty run fails. Text after the run is ignored: "V1__a-b" gets the name "a", while
  // full_name keeps it all.
  if (name_end == name_start) return no_match();

  std::int32_t version = 0;
  auto [end, ec] = std::from_chars(version_text.data(), version_text.data() + version_text.size(), version);
  // Catches both a value too large for 32 bits, such as 2147483648, and digits left unread.
  if (ec != std::errc{} || end != version_text.data() + version_text.size()) {
    return std::unexpected(
        MigrationError{MigrationError::Kind::Name, std::string(MIGRATION_VERSION_TEXT), {}});
  }

  Migration m;
  m.full_name = std::string(full_name);
  m.prefix = prefix;
  m.version = version;
  m.name = std::string(full_name.substr(name_start, name_end - name_start));
  // Must run before `sql` is moved from on the next line.
  m.checksum = migration_checksum(m.name, version, sql);
  m.sql = std::move(sql);
  return m;
}

std::string Migration::display() const { return display_migration(prefix, version, name); }

// Built from the number, so leading zeros are lost: "V024__x" displays as "V24__x".
std::string display_migration(char prefix, std::int32_t version, std::string_view name) {
  std::string out(1, prefix);
  out += std::to_string(version);
  out += "__";
  out += name;
  return out;
}

// The field order, end markers and byte order all shape the result; altering one would change the
// checksum of an unchanged script. The prefix and leading zeros play no part.
std::uint64_t migration_checksum(std::string_view name, std::int32_t version, std::string_view sql) {
  static constexpr std::uint8_t STRING_END[] = {0xff};
  SipHasher13 hasher(0, 0);
  hasher.write(as_bytes(name));
  hasher.write(STRING_END);
  auto v = static_cast<std::uint32_t>(version);
  // Bytes are laid out by hand, lowest first, so the checksum does not depend on the host's byte
  // order. The fixed width needs no end marker.
  const std::uint8_t le[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                              static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
  hasher.write(le);
  hasher.write(as_bytes(sql));
  hasher.write(STRING_END);
  return hasher.finish();
}

}  // namespace morva::persist::store
