// Builds the cohort-scope condition: four disjuncts in fixed order (public kinds, own self rows,
// families, communities), then numbers its placeholders for the backend. Column names and kind
// names are the only text placed into SQL; the placeholder renumbering reads only numbers this
// builder wrote.
#include "persist/store/analytics/cohort_scope.hpp"

#include "base/ascii.hpp"
#include "base/json/json.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/sqlite/sqlite_db.hpp"
#include "persist/store/sqlite/stored_json.hpp"

#include <fmt/format.h>

namespace morva::persist::store::scope_bind {
namespace {

// Gives a quoted, comma-separated list to stand inside IN (...). The names are quoted without
// escaping, so the constant must not contain an apostrophe.
std::string public_list() {
  std::string out;
  for (std::string_view kind : PUBLIC_COHORT_KINDS) {
    if (!out.empty()) out += ',';
    out += fmt::format("'{}'", kind);
  }
  return out;
}

// A placeholder at the builder's own numbering: "$n" on Postgres, a bare "?" on SQLite.
std::string next_placeholder(Dialect dialect, std::size_t& counter) {
  // Leaves the counter alone: SQLite marks are numbered later, from left to right, by
  // scope_clause_sqlite.
  if (dialect == Dialect::Sqlite) return "?";
  return fmt::format("${}", counter++);
}

}  // namespace

// Builds one arm that pairs a kind with a set of ids, and appends its values to binds in the order
// in which their placeholders appear. That order is what links text and values afterwards.
std::string scope_kind_target_clause(Dialect dialect, std::string_view kind_column,
                                     std::string_view target_column, std::string_view kind,
                                     const std::set<std::string>& ids, std::size_t& counter,
                                     std::vector<ScopeBind>& binds) {
  // An empty set yields an arm that is never true. It has no placeholder and adds no bind, so the
  // numbering of later arms is unaffected.
  if (ids.empty()) return fmt::format("({} = '{}' AND 1=0)", kind_column, kind);
  std::string test;
  if (dialect == Dialect::Postgres) {
    const std::string placeholder = next_placeholder(dialect, counter);
    // The whole set travels as one array parameter, so the SQL text does not depend on how many
    // ids there are.
    binds.emplace_back(TextList{{ids.begin(), ids.end()}});
    test = fmt::format("{} = ANY({})", target_column, placeholder);
  } else if (ids.size() > SQLITE_INLINE_ID_LIMIT) {
    // Above the limit the ids become one bind, a JSON array that json_each unpacks into rows,
    // instead of one placeholder per id.
    binds.emplace_back(TextList{{ids.begin(), ids.end()}});
    test = fmt::format("{} IN (SELECT value FROM json_each(?))", target_column);
  } else {
    std::string placeholders;
    // A std::set iterates in sorted order without duplicates, so equal sets give the same text and
    // the same binds.
    for (const std::string& id : ids) {
      if (!placeholders.empty()) placeholders += ',';
      placeholders += '?';
      binds.emplace_back(Text{id});
    }
    test = fmt::format("{} IN ({})", target_column, placeholders);
  }
  return fmt::format("({} = '{}' AND {})", kind_column, kind, test);
}

ScopePredicate scope_predicate(Dialect dialect, std::string_view kind_column, std::string_view target_column,
                               const WriterMemberships* caller) {
  ScopePredicate out;
  // Without a caller only the public kinds match, and nothing has to be bound.
  if (caller == nullptr) {
    out.fragment = fmt::format("({} IN ({}))", kind_column, public_list());
    return out;
  }
  std::size_t counter = 1;
  // The self bind goes in first, then families, then communities. The final text must keep that
  // order: SQLite's bare marks are numbered by position, so moving an arm only in the text would
  // pair ids with the wrong arm.
  const std::string self_placeholder = next_placeholder(dialect, counter);
  out.binds.emplace_back(Text{caller->identity_key_id});
  const std::string self_arm =
      fmt::format("({} = 'self' AND {} = {})", kind_column, target_column, self_placeholder);
  const std::string family_arm = scope_kind_target_clause(dialect, kind_column, target_column, "family",
                                                          caller->family_key_ids, counter, out.binds);
  const std::string community_arm = scope_kind_target_clause(dialect, kind_column, target_column, "community",
                                                             caller->community_key_ids, counter, out.binds);
  // The outer parentheses hold the OR chain together when a caller joins the fragment to other
  // conditions with AND.
  out.fragment = fmt::format("({} IN ({}) OR {} OR {} OR {})", kind_column, public_list(), self_arm,
                             family_arm, community_arm);
  return out;
}

PgScopeClause scope_clause_pg(const WriterMemberships* caller, std::string_view kind_column,
                              std::string_view target_column, std::size_t offset) {
  // Placeholders start at $1 here and are shifted afterwards, so with offset 3 the text $1 becomes
  // $4.
  ScopePredicate predicate = scope_predicate(Dialect::Postgres, kind_column, target_column, caller);
  PgScopeClause out;
  if (offset == 0) {
    out.fragment = std::move(predicate.fragment);
  } else {
    const std::string& in = predicate.fragment;
    out.fragment.reserve(in.size() + 8);
    for (std::size_t i = 0; i < in.size();) {
      // A dollar sign with no digit after it is not a placeholder and is copied as it stands.
      if (in[i] != '$' || i + 1 >= in.size() || !is_ascii_digit(in[i + 1])) {
        out.fragment += in[i++];
        continue;
      }
      std::size_t j = i + 1;
      std::size_t number = 0;
      // Reads all the digits before adding the offset. With offset 3, $12 has to become $15, not
      // $4 followed by a 2.
      while (j < in.size() && is_ascii_digit(in[j]))
        number = number * 10 + static_cast<std::size_t>(in[j++] - '0');
      out.fragment += fmt::format("${}", number + offset);
      i = j;
    }
  }
  out.params.reserve(predicate.binds.size());
  // Parameters follow placeholder order, so params[i] belongs to placeholder offset + 1 + i, and
  // the caller must pass offset parameters ahead of them.
  for (const ScopeBind& bind : predicate.binds) {
    if (const Text* t = std::get_if<Text>(&bind))
      out.params.push_back(PgParam::text(t->value));
    else
      out.params.push_back(pg_text_array_param(std::get<TextList>(bind).values));
  }
  return out;
}

SqliteScopeClause scope_clause_sqlite(const WriterMemberships* caller, std::string_view kind_column,
                                      std::string_view target_column, std::size_t offset) {
  ScopePredicate predicate = scope_predicate(Dialect::Sqlite, kind_column, target_column, caller);
  SqliteScopeClause out;
  // Kept so that bind can later work out the same numbers as the text holds.
  out.offset = offset;
  std::size_t k = 0;
  // Each question mark is taken as a placeholder, so the column names passed in must not contain
  // one. With offset 3 the first becomes ?4 and the next ?5.
  for (char c : predicate.fragment) {
    if (c == '?')
      out.fragment += fmt::format("?{}", offset + ++k);
    else
      out.fragment += c;
  }
  out.values.reserve(predicate.binds.size());
  // An id list becomes JSON text, the form the json_each arm expects, so each value is a single
  // string.
  for (const ScopeBind& bind : predicate.binds) {
    if (const Text* t = std::get_if<Text>(&bind))
      out.values.push_back(t->value);
    else
      out.values.push_back(json_text_list(std::get<TextList>(bind).values));
  }
  return out;
}

// Fills only the places from offset + 1 onwards; those up to offset are the caller's to bind. The
// first failure is returned at once, with the earlier values already bound.
std::expected<void, SqliteError> SqliteScopeClause::bind(SqliteStatement& statement) const {
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto bound = statement.bind_text(static_cast<int>(offset + 1 + i), values[i]);
    if (!bound) return bound;
  }
  return {};
}

}  // namespace morva::persist::store::scope_bind
