// One versioned schema migration: its full name "V{number}__{name}", the parts read from it and
// the checksum that pins its script text. A migration is immutable once built; the checksum
// covers the name, the version and every byte of the script, comments and whitespace included.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::store {

inline constexpr std::string_view MIGRATION_NAME_FORMAT_TEXT =
    "migration name must be in the format V{number}__{name}";
inline constexpr std::string_view MIGRATION_VERSION_TEXT = "migration version must be a valid integer";

struct MigrationError {
  enum class Kind {
    Missing,          // a history row or an older listed version that the other side lacks
    Divergent,        // an applied migration whose name or checksum differs from the list's
    Repeated,         // the list holds one version twice
    InvalidChecksum,  // a history checksum that is not an unsigned 64-bit decimal
    AssertTable,      // creating the history table failed
    ReadHistory,      // reading the history failed
    Apply,            // a script, its history row or its commit failed
    Name,             // a script name off the pattern, or a version that is not a 32-bit integer
  };

  Kind kind;
  std::string message;   // the runner's text, e.g. "migration V3__x is missing from the filesystem"
  std::string sqlstate;  // the server's code when Postgres reported the failure; else empty

  [[nodiscard]] const std::string& text() const { return message; }
};

struct Migration {
  std::string full_name;  // as built in, e.g. "V024__morvalens_tasks"
  char prefix = 'V';
  std::int32_t version = 0;
  std::string name;  // the part after the two underscores; what the history stores
  std::string sql;
  std::uint64_t checksum = 0;
  // Checksums of texts this migration had in a release before, which a history may hold: each
  // was applied as shipped, and a later migration repairs what it left.
  std::vector<std::uint64_t> superseded_checksums;

  // Parses `full_name` (pattern ^([U|V])(\d+(?:\.\d+)?)__(\w+)) and computes the checksum of the
  // parts with `sql`. Errors (kind Name): MIGRATION_NAME_FORMAT_TEXT when the name does not match,
  // and MIGRATION_VERSION_TEXT when its version is not a 32-bit integer.
  [[nodiscard]] static std::expected<Migration, MigrationError> from_script(std::string_view full_name,
                                                                            std::string sql);

  // How messages name the migration: prefix, version without leading zeros, "__", name.
  [[nodiscard]] std::string display() const;
};

// SipHash-1-3 under a zero key of: the name's bytes and 0xFF, the version as 4 little-endian
// bytes, the script's bytes and 0xFF.
[[nodiscard]] std::uint64_t migration_checksum(std::string_view name, std::int32_t version,
                                               std::string_view sql);

// "V{version}__{name}" for a migration known only by its history row.
[[nodiscard]] std::string display_migration(char prefix, std::int32_t version, std::string_view name);

}  // namespace morva::persist::store
