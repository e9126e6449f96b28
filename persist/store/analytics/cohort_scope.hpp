// The cohort-scope read condition: the SQL fragment every scoped analytics read appends to its
// WHERE clause so that it returns only rows its caller may see — the public kinds always, and for
// an identified caller also its own `self` rows and the rows of its families and communities.
//
// Invariants: the fragment is fixed text (column names chosen by the reads, kind names,
// placeholders); every caller-derived value is a bound parameter. Placeholders are numbered after
// the statement's own: the read passes how many it has bound already (`offset`) and appends the
// returned values after its own. On SQLite a large id set is bound as one JSON array read through
// json_each, so a caller with many memberships never runs into the parameter limit.
// The caller is taken as given: whoever names an occurrence key reads as it, so the trust
// boundary is the host process; a read offered to remote callers must first authenticate them.
// Not here: resolving who the caller is (the reads' admission step), the write-path gate
// (persist/records/signing/write_scope_gate.hpp).
#pragma once

#include "persist/records/signing/write_scope_gate.hpp"
#include "persist/store/postgres/pg_conn.hpp"

#include <cstddef>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace morva::persist::store {
class SqliteStatement;
struct SqliteError;
}  // namespace morva::persist::store

namespace morva::persist::store::scope_bind {

using records::WriterMemberships;

enum class Dialect { Postgres, Sqlite };

// The public kinds, in the order the fragment lists them.
inline constexpr std::string_view PUBLIC_COHORT_KINDS[] = {"affiliations", "species", "biosphere",
                                                           "federation"};

// Arm sizes above this bind their ids on SQLite as one JSON array instead of one "?" each.
inline constexpr std::size_t SQLITE_INLINE_ID_LIMIT = 64;

struct Text {
  std::string value;
  friend bool operator==(const Text&, const Text&) = default;
};
struct TextList {
  std::vector<std::string> values;
  friend bool operator==(const TextList&, const TextList&) = default;
};
// One bound value of the condition, in placeholder order. A TextList is produced for Postgres
// (one text[] parameter) and, on SQLite, only for an arm above SQLITE_INLINE_ID_LIMIT, where it
// travels as one TEXT holding a JSON array of the ids.
using ScopeBind = std::variant<Text, TextList>;

struct ScopePredicate {
  std::string fragment;  // local placeholders: $1, $2, ... (Postgres) or bare "?" (SQLite)
  std::vector<ScopeBind> binds;
};

// The condition over `kind_column` / `target_column` (bare column names chosen by the read).
// `caller` null: unauthenticated, public kinds only, nothing bound.
[[nodiscard]] ScopePredicate scope_predicate(Dialect dialect, std::string_view kind_column,
                                             std::string_view target_column, const WriterMemberships* caller);

// One membership arm ("family" or "community") over `ids`, advancing the Postgres `counter` and
// appending to `binds`. Used by scope_predicate.
[[nodiscard]] std::string scope_kind_target_clause(Dialect dialect, std::string_view kind_column,
                                                   std::string_view target_column, std::string_view kind,
                                                   const std::set<std::string>& ids, std::size_t& counter,
                                                   std::vector<ScopeBind>& binds);

struct PgScopeClause {
  std::string fragment;         // placeholders $offset+1 ...
  std::vector<PgParam> params;  // to append after the read's own `offset` parameters
};

struct SqliteScopeClause {
  std::string fragment;             // placeholders ?offset+1 ...
  std::vector<std::string> values;  // TEXT values for ?offset+1, ?offset+2, ...
  std::size_t offset = 0;

  // Binds `values` to their numbered placeholders.
  [[nodiscard]] std::expected<void, SqliteError> bind(SqliteStatement& statement) const;
};

// The Postgres form: placeholders shifted by `offset`, a TextList sent as one text[] parameter.
[[nodiscard]] PgScopeClause scope_clause_pg(const WriterMemberships* caller, std::string_view kind_column,
                                            std::string_view target_column, std::size_t offset);

// The SQLite form: the k-th "?" written as ?(offset + k).
[[nodiscard]] SqliteScopeClause scope_clause_sqlite(const WriterMemberships* caller,
                                                    std::string_view kind_column,
                                                    std::string_view target_column, std::size_t offset);

}  // namespace morva::persist::store::scope_bind
