// Who an analytics read runs for. Without a named caller the read is unauthenticated and sees the
// public cohort kinds only. A named occurrence key is admitted only when the engine can vouch for
// it: it is one of the engine's own keys, or the directory binds it to one of them as an
// occurrence. Any other name is refused (ScopeRefused, boundary auth failed): the host passes a
// text, not a proof, so reading as an identity the engine does not hold would let any caller read
// another identity's self, family and community rows.
//
// Once admitted, the identity, families and communities always come from the directory at the
// time of the read: a revoked occurrence (effective at or before now) reads as its own key id, the
// memberships are the identity's active ones. At most four directory lookups, one after another,
// each taking and releasing its own connection, so a read may lock its own connection afterwards.
#pragma once

#include "base/time.hpp"
#include "persist/engine/analytics/read_failure.hpp"
#include "persist/engine/engine_handles.hpp"
#include "persist/federation/federation_directory.hpp"
#include "persist/records/signing/write_scope_gate.hpp"
#include "persist/records/store_backend.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace morva::persist::engine::analytics {

// The admitted scope: none for an unauthenticated caller.
struct CallerScope {
  std::optional<records::WriterMemberships> admitted;

  // What the scope condition builders take (null: public kinds only).
  [[nodiscard]] const records::WriterMemberships* memberships() const {
    return admitted ? &*admitted : nullptr;
  }
};

// `own_keys`: the key ids the engine signs as. Failures: AdmissionFailure when a lookup fails,
// QueryError::ScopeRefused when the named key is not one the engine can vouch for.
[[nodiscard]] ReadResult<CallerScope> resolve_caller_admission(
    const federation::FederationDirectory& directory, std::span<const std::string> own_keys,
    const std::optional<std::string>& caller, Timestamp now);

// The same with the engine's own keys and the current time.
[[nodiscard]] ReadResult<CallerScope> resolve_caller_admission(const EngineHandles& handles,
                                                               const std::optional<std::string>& caller);

// A page read's admission, in this order: the caller's scope, the limit (check_page_limit with
// `limit_form`), then a cursor of a version the read does not take (`cursor_refusal`: its
// InvalidCursor text, none when there is no such cursor).
[[nodiscard]] ReadResult<CallerScope> admit_page(const EngineHandles& handles,
                                                 const std::optional<std::string>& caller, std::int64_t limit,
                                                 std::string_view limit_form,
                                                 const std::optional<std::string>& cursor_refusal);

// Which backend the handles hold: the cursor refusals word their tail by it.
[[nodiscard]] inline records::StoreBackend store_backend_of(const EngineHandles& handles) {
  return is_postgres(handles.backend) ? records::StoreBackend::postgres : records::StoreBackend::sqlite;
}

// `on_sqlite(backend)` or `on_postgres(backend)` for the handles' backend; a QueryError is the
// read's failure.
template <class OnSqlite, class OnPostgres>
[[nodiscard]] ReadResult<std::string> read_on_backend(const EngineHandles& handles, OnSqlite&& on_sqlite,
                                                      OnPostgres&& on_postgres) {
  auto result = visit_backend(handles.backend, [&](const auto& backend) {
    if constexpr (std::is_same_v<std::decay_t<decltype(backend)>, store::SqliteBackend>)
      return on_sqlite(backend);
    else
      return on_postgres(backend);
  });
  if (!result) return std::unexpected(query_failure(std::move(result.error())));
  return std::move(*result);
}

}  // namespace morva::persist::engine::analytics
