// Repository statistics of the engine: every trace with events in the window the caller may read
// is reduced to one row by one grouped statement, the rows are aggregated in memory
// (store::compute_repository_statistics), and the record is kept in the backend's result cache
// under the filter and the caller's admitted scope. A trace-class list selects the traces whose
// class, by the one labelling rule, is listed. A payload value of the wrong JSON type counts as
// absent instead of failing the statement (Postgres casts) or the trace's row (SQLite).
#pragma once

#include "persist/engine/analytics/read_failure.hpp"
#include "persist/engine/engine_handles.hpp"
#include "persist/records/analytics/analytics_filters.hpp"

#include <optional>
#include <string>

namespace morva::persist::engine::analytics {

// The fourteen per-trace aggregates, each over a payload member only when the member has the JSON
// type it is read as (number, boolean, string); any other value counts as absent on both backends.
extern const std::string_view PG_REPOSITORY_PROJECTION;
extern const std::string_view SQLITE_REPOSITORY_PROJECTION;

// Errors: Backend "get_repository_statistics ...".
[[nodiscard]] ReadResult<std::string> get_repository_statistics(const EngineHandles& handles,
                                                                const records::RepositoryFilter& filter,
                                                                const std::optional<std::string>& caller);

}  // namespace morva::persist::engine::analytics
