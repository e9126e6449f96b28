// What the operator reads when the engine's store stops answering: one WARNING when a connection
// to its server cannot be made (the server down or unreachable, or refusing the engine's login,
// each with what to do), one INFO when one is made again, however many calls failed between. Told
// once per engine: the edges over the engine tell their outbound queue's outages through the same
// state, whichever notices first.
//
// A server that answers but confirms no commit within commit_timeout (a synchronous standby gone)
// is told the same way, in a state of its own: one WARNING at the first commit that timed out,
// one INFO at the next one of a write confirmed (the pool's sessions ask the server whether a
// commit wrote while commits fail: PgConn::ask_whether_commits_wrote).
//
// Invariants: only a connect's outcome moves the reachable state (a call that fails on a
// connection the server cut is followed by a connect, which tells), and only a commit's outcome
// the commit state; an engine on SQLite, which has no server, has no watch. Thread-safe.
#pragma once

#include "base/log.hpp"
#include "persist/engine/engine_handles.hpp"

#include <memory>
#include <string_view>

namespace morva::persist::engine {

inline constexpr std::string_view STORE_LOG_TARGET = "morva_persist::store";

// Listens to `backend`'s connects from now on and keeps the state with it; nothing for SQLite.
void watch_store(const BackendDispatch& backend);
// The state watch_store keeps with `backend`; none for SQLite or an unwatched backend.
[[nodiscard]] std::shared_ptr<log::StateChange> store_state_of(const BackendDispatch& backend);

}  // namespace morva::persist::engine
