// Every SQLite statement has its placeholder count checked against the values before binding, so
// a statement built wrong fails as a Backend error instead of running with a value unbound.
#include "persist/engine/analytics/read_statements.hpp"

#include "base/json/json.hpp"

#include <fmt/format.h>

namespace morva::persist::engine::analytics {

// Shared steps for the analytics reads: a range check on the page size, one prepared and bound
// SQLite statement, one Postgres execution, and the helpers that turn filter values into text to
// bind. Failures come back as QueryError values, with the caller's context string naming the step
// that failed. The SQLite helper returns its statement bound but not yet stepped, while the
// Postgres helper returns a finished result.
std::expected<void, QueryError> check_page_limit(std::int64_t limit, std::string_view form) {
  if (limit < 1 || limit > MAX_PAGE_LIMIT)
    return std::unexpected(QueryError::invalid_argument(fmt::format(fmt::runtime(form), limit)));
  return {};
}

std::expected<store::SqliteStatement, QueryError> sqlite_bound(store::SqliteDb& db, std::string_view sql,
                                                               std::span<const SqliteValue> values,
                                                               std::string_view prepare_context,
                                                               std::string_view query_context) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(query_backend_failure(prepare_context, stmt.error().message));
  // SQLite reads an unbound parameter as NULL, so a statement with three placeholders and two
  // values would run and quietly match the wrong rows; here 3 != 2 ends the call before binding.
  if (stmt->parameter_count() != static_cast<int>(values.size())) {
    return std::unexpected(query_backend_failure(
        query_context,
        store::sqlite_parameter_count_error(static_cast<int>(values.size()), stmt->parameter_count())
            .message));
  }
  if (auto bound = store::bind_values(*stmt, values); !bound)
    return std::unexpected(query_backend_failure(query_context, bound.error().message));
  return std::move(*stmt);
}

std::expected<store::PgResult, QueryError> pg_run(const store::PostgresBackend& backend, std::string_view sql,
                                                  std::span<const store::PgParam> params,
                                                  std::string_view context) {
  auto conn = backend.pool_get_once();
  if (!conn) return std::unexpected(query_backend_failure("pool", conn.error().message));
  auto result = (*conn)->execute(sql, params);
  if (!result) return std::unexpected(query_backend_failure(context, result.error().message));
  return std::move(*result);
}

void append_texts(std::vector<SqliteValue>& values, std::span<const std::string> texts) {
  for (const std::string& text : texts) values.emplace_back(text);
}

std::string task_class_text(records::TaskClass task_class) {
  // The JSON form of the enum is a quoted string, so the first and last characters are cut off:
  // "qa_eval" with its quotes has 9 characters, and substr(1, 7) leaves qa_eval.
  std::string quoted = json::write_compact(task_class);
  return quoted.substr(1, quoted.size() - 2);
}

}  // namespace morva::persist::engine::analytics
