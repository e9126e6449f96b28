// The corpus shape of the engine: the traces of one window the caller may read, counted in total
// and by task class, QA language and question number, agent name, agent template, deployment
// region and primary model. Four statements over one WHERE clause, one connection (the SQLite lock
// held across all four); nothing is cached.
//
// A stored row that does not decode (a QA task id, an agent or model key that is not text) is left
// out and logged, never failing the read. On Postgres a question number beyond the signed 32-bit
// range counts as absent, as on SQLite, so one agent's task id cannot fail everyone's read.
#pragma once

#include "persist/engine/analytics/read_failure.hpp"
#include "persist/engine/engine_handles.hpp"
#include "persist/records/analytics/analytics_filters.hpp"

#include <optional>
#include <string>

namespace morva::persist::engine::analytics {

// The CorpusShape JSON text. Errors: Backend "corpus_shape ...", "pool: ...", "decode column ...".
[[nodiscard]] ReadResult<std::string> corpus_shape(const EngineHandles& handles,
                                                   const records::CorpusShapeFilter& filter,
                                                   const std::optional<std::string>& caller);

}  // namespace morva::persist::engine::analytics
