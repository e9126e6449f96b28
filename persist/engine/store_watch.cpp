/*
 * Turns the connect and commit outcomes of a Postgres backend into log lines about the store going
 * away and coming back. watch_store registers two callbacks, each sharing ownership of its own
 * StateChange. The connect state is also handed to the backend, which is where store_state_of
 * finds it; the commit state is held by its callback alone. For any other backend nothing is
 * registered and the lookup gives null.
 */
#include "persist/engine/store_watch.hpp"

#include "persist/records/store_error_texts.hpp"
#include "persist/store/postgres/pg_conn.hpp"

#include <string>

namespace morva::persist::engine {

namespace {

constexpr std::string_view STORE_GONE =
    "the store does not answer; the engine's calls fail until it does (check that the database is up and "
    "reachable)";
constexpr std::string_view STORE_LOGIN_REFUSED =
    "the database server refuses this engine's login; the engine's calls fail until it is let in (mend "
    "the DSN's user and password, or the server's pg_hba.conf)";
constexpr std::string_view STORE_BACK = "the store answers again";
constexpr std::string_view STORE_TAKES_NO_COMMIT =
    "the store takes no commit: its server confirmed none within commit_timeout, and the engine's writes "
    "fail until it does (a synchronous standby it waits on may be gone: bring the standby back, or take "
    "it out of the server's synchronous_standby_names)";
constexpr std::string_view STORE_COMMITS_AGAIN = "the store takes commits again";

}  // namespace

void watch_store(const BackendDispatch& backend) {
  const auto* postgres = std::get_if<std::shared_ptr<store::PostgresBackend>>(&backend);
  if (postgres == nullptr) return;
  auto state = std::make_shared<log::StateChange>(STORE_LOG_TARGET);
  (*postgres)->keep_store_state(state);
  (*postgres)->on_connects([state](const store::PgError* failed) {
    if (failed == nullptr) {
      state->holding(STORE_BACK);
      return;
    }
    // Masking comes first because the same text is both classified and logged as a field;
    // is_login_refused therefore judges the masked message.
    const std::string error = store::PgConn::mask_passwords(failed->message);
    state->failing(records::is_login_refused(error) ? STORE_LOGIN_REFUSED : STORE_GONE,
                   {log::LogField("error", error)});
  });
  // A server that answers but confirms no commit is as out of service for writes: its own state,
  // since the connects beside it succeed.
  auto commits = std::make_shared<log::StateChange>(STORE_LOG_TARGET);
  (*postgres)->on_commits([commits](bool confirmed) {
    if (confirmed) {
      // A confirmed commit touches the state only when an earlier one failed, so a run of good
      // commits from the start says nothing.
      if (commits->is_failing()) commits->holding(STORE_COMMITS_AGAIN);
      return;
    }
    commits->failing(STORE_TAKES_NO_COMMIT);
  });
}

std::shared_ptr<log::StateChange> store_state_of(const BackendDispatch& backend) {
  const auto* postgres = std::get_if<std::shared_ptr<store::PostgresBackend>>(&backend);
  return postgres == nullptr ? nullptr : (*postgres)->store_state();
}

}  // namespace morva::persist::engine
