// The PostgreSQL backend: DSN check and pool at connect time, the pooled-connection retry, and the
// migration run under the session advisory lock on one dedicated connection.
//
// The DSN goes to libpq unchanged for the pool and for the dedicated connection alike, so every
// setting it names applies to both (hosts, ports, connect_timeout, sslmode and the certificate
// checks it asks for). Parser messages may quote fragments of the unparsed DSN, so their quoted
// fragments are masked; any other message has a password setting it may quote masked where it stands.
#include "persist/store/postgres/postgres_backend.hpp"

#include "base/log.hpp"
#include "persist/store/analytics/query_result_cache.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/pg_pool.hpp"
#include "persist/store/schema/migration_timing.hpp"
#include "persist/store/store_refusal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>

namespace morva::persist::store {
namespace {

constexpr std::string_view BACKEND_LOG_TARGET = "morva_persist::store::postgres";

// Whether the setting at `at` of the shown DSN `shown` may be the tail of the secret before it (a
// password with a blank, unquoted: "password=Sec retPw23=="): it stands right after a secret's
// bare value, and reads as no setting name (libpq's are lower case) or its value starts with "=".
bool may_be_a_secrets_tail(std::string_view shown, std::size_t at, std::size_t name_size) {
  std::size_t end = at;
  while (end > 0 && shown[end - 1] == ' ') --end;
  if (!shown.substr(0, end).ends_with("***")) return false;
  const std::string_view name = shown.substr(at, name_size);
  const bool setting_like =
      name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string_view::npos;
  const std::size_t value = at + name_size + 1;
  return !setting_like || (value < shown.size() && shown[value] == '=');
}

// A quoted span of a parser's message that names a setting of the DSN ("invalid connection option
// "sslmod""): a word that stands in the DSN before an "=", is no secret setting's name, and may be
// no secret's tail.
bool names_a_setting(std::string_view quoted, std::string_view dsn) {
  if (quoted.empty() ||
      quoted.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") !=
          std::string_view::npos)
    return false;
  const std::string setting = std::string(quoted) + "=";
  if (PgConn::mask_passwords(setting + "x") != setting + "x") return false;  // a secret's own name
  const std::string shown = PgConn::mask_dsn(dsn);
  for (std::size_t at = shown.find(setting); at != std::string::npos; at = shown.find(setting, at + 1)) {
    if (at == 0 || shown[at - 1] == '?' || shown[at - 1] == '&') return true;
    if (shown[at - 1] == ' ' && !may_be_a_secrets_tail(shown, at, quoted.size())) return true;
  }
  return false;
}

// Replaces each double-quoted span of `message` that echoes text of the DSN (a part of a password
// among it), unless it names one of the DSN's settings; an "=" alone is left.
std::string mask_dsn_fragments(std::string_view message, std::string_view dsn) {
  std::string out;
  std::size_t from = 0;
  for (;;) {
    std::size_t open = message.find('"', from);
    std::size_t close = open == std::string_view::npos ? open : message.find('"', open + 1);
    if (close == std::string_view::npos) break;
    std::string_view quoted = message.substr(open + 1, close - open - 1);
    out.append(message.substr(from, open + 1 - from));
    const bool echoed = !quoted.empty() && quoted != "=" && dsn.find(quoted) != std::string_view::npos;
    out.append(echoed && !names_a_setting(quoted, dsn) ? "***" : std::string(quoted));
    out.push_back('"');
    from = close + 1;
  }
  out.append(message.substr(from));
  return out;
}

// libpq reads these settings as whole numbers only when it connects, and a value that does not
// read would fail each connect as if the server were gone.
constexpr std::string_view WHOLE_NUMBER_SETTINGS[] = {"connect_timeout",  "keepalives",
                                                      "keepalives_idle",  "keepalives_interval",
                                                      "keepalives_count", "tcp_user_timeout"};

// As libpq reads a whole number: blanks around an optional sign and digits.
bool dsn_reads_as_whole_number(std::string_view text) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 9) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// What of the DSN libpq would not take, told without a word of its values (a password's end may
// stand where a host, a port or a number is read).
std::optional<std::string> dsn_setting_refused(std::string_view dsn) {
  // As libpq reads a URI, its user part ends at the first "@" before any "/" (a "?" ends nothing
  // there), and its hosts then run to a "/" or a "?": a password's own "@" unencoded leaves the
  // rest of the password read as a host (and its port), quoted by every failed connect.
  if (const std::size_t scheme = dsn.find("://"); scheme != std::string_view::npos) {
    const std::string_view rest = dsn.substr(scheme + 3);
    const std::size_t user_end = rest.find_first_of("@/");
    bool refused = false;
    if (user_end != std::string_view::npos && rest[user_end] == '@') {
      const std::string_view hosts = rest.substr(user_end + 1);
      refused = hosts.substr(0, hosts.find_first_of("/?")).find('@') != std::string_view::npos;
    } else {
      // A "/" that ends the host early leaves the password's end and its "@" in the path.
      refused = rest.substr(0, rest.find('?')).find('@') != std::string_view::npos;
    }
    if (refused)
      return std::string(
          "the URI's user part holds an \"@\" or a \"/\" of its own (a password's \"@\" must be written "
          "%40 and its \"/\" %2F)");
  }
  for (std::string_view name : WHOLE_NUMBER_SETTINGS) {
    const std::optional<std::string> value = PgConn::conninfo_value(dsn, name);
    if (value && !value->empty() && !dsn_reads_as_whole_number(*value))
      return fmt::format("the setting {} does not read as a whole number", name);
  }
  return std::nullopt;
}

}  // namespace

PostgresBackend::PostgresBackend(std::string dsn, std::shared_ptr<PgPool> pool)
    : dsn_(std::move(dsn)),
      pool_(std::move(pool)),
      connect_bound_(pool_->session_bounds().connect_timeout),
      repository_statistics_cache_(std::make_shared<QueryResultCache>()),
      scoring_factors_cache_(std::make_shared<QueryResultCache>()) {
  // The DSN's own connect_timeout overrides the setting's; libpq waits at least 2 s.
  if (const std::optional<std::string> named = PgConn::conninfo_value(dsn_, "connect_timeout");
      named && dsn_reads_as_whole_number(*named)) {
    const long seconds = std::strtol(named->c_str(), nullptr, 10);
    connect_bound_ = std::chrono::seconds(seconds <= 0 ? 0 : std::max(seconds, 2L));
  }
}

PostgresBackend::~PostgresBackend() { refusal::forget(this); }

void PostgresBackend::forget_analytics_results() const {
  repository_statistics_cache_->forget_all();
  scoring_factors_cache_->forget_all();
}

void refuse_new_work(const PostgresBackend& backend, std::string reason) {
  refusal::refuse(&backend, std::move(reason));
  // A refused store never lends a connection again: its sessions end now (lent ones on return),
  // as a closed SQLite store lets go of its files.
  backend.pool_->close();
}

std::expected<std::shared_ptr<PostgresBackend>, StoreError> PostgresBackend::connect(
    std::string_view dsn, const PostgresSettings& settings) {
  if (auto parsed = PgConn::check_conninfo(dsn); !parsed) {
    return std::unexpected(
        StoreError::backend(std::string(DSN_REFUSED_MARK) + mask_dsn_fragments(parsed.error().message, dsn)));
  }
  if (auto refused = dsn_setting_refused(dsn))
    return std::unexpected(StoreError::backend(std::string(DSN_REFUSED_MARK) + *refused + "; mend the DSN"));
  PgPool::Settings pooled;
  pooled.max_lifetime = settings.connection_lifetime;
  pooled.bounds = {settings.statement_timeout, settings.commit_timeout, settings.connect_timeout};
  auto pool = PgPool::create(std::string(dsn), pooled);
  if (!pool) return std::unexpected(StoreError::backend("pool create: out of memory"));
  return std::make_shared<PostgresBackend>(std::string(dsn), std::move(pool));
}

std::expected<PooledConnection, PgError> PostgresBackend::pool_get_once() const {
  if (auto refused = refusal::reason_of(this)) return std::unexpected(PgError{"", std::move(*refused)});
  auto got = pool_->get();
  if (!got) {
    PgError masked = std::move(got.error());
    masked.message = PgConn::mask_passwords(masked.message);
    return std::unexpected(std::move(masked));
  }
  return got;
}

void PostgresBackend::on_connects(std::function<void(const PgError* failed)> listener) const {
  pool_->on_connects(std::move(listener));
}

void PostgresBackend::on_commits(std::function<void(bool confirmed)> listener) const {
  pool_->on_commits(std::move(listener));
}

void PostgresBackend::keep_store_state(std::shared_ptr<log::StateChange> state) const {
  const std::lock_guard lock(store_state_mutex_);
  store_state_ = std::move(state);
}

std::shared_ptr<log::StateChange> PostgresBackend::store_state() const {
  const std::lock_guard lock(store_state_mutex_);
  return store_state_;
}

std::expected<PooledConnection, StoreError> PostgresBackend::pool_get() const {
  if (auto refused = refusal::reason_of(this))
    return std::unexpected(StoreError::backend(std::move(*refused)));
  return get_with_retry<PooledConnection>(
      POOL_GET_ATTEMPTS, [this] { return pool_get_once(); },
      [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }, connect_bound_);
}

std::expected<void, StoreError> PostgresBackend::run_migrations_locked() const {
  // Bounded as the pool's sessions are: a lock another opener keeps, or a commit a synchronous
  // standby that is gone never confirms, fails the open with what it waited for.
  auto connected = PgConn::connect(dsn_, std::nullopt, pool_->session_bounds());
  if (!connected) {
    PgError masked = connected.error();
    masked.message = PgConn::mask_passwords(masked.message);
    return std::unexpected(store_migration_error_pg("dedicated connect", masked));
  }
  std::expected<MigrationTiming, MigrationError> timing;
  {
    // Dropping this connection at the end of the block closes the session, which frees the lock
    // even when the unlock statement failed.
    PgConn dedicated = std::move(*connected);
    const PgParam key[] = {PgParam::text(std::to_string(MIGRATION_LOCK_KEY))};
    if (auto locked = dedicated.execute("SELECT pg_advisory_lock($1)", key); !locked) {
      PgError failed = locked.error();
      // Its only wait is on another opener, migrating the database (or stopped while it did).
      if (failed.message.find("timed out") != std::string::npos)
        failed.message =
            "waited while another opener of the database holds the migration lock: " + failed.message;
      return std::unexpected(store_migration_error_pg("acquire advisory lock", failed));
    }
    log::log_event(BACKEND_LOG_TARGET, log::LogLevel::Info,
                   "morva-persist: migration phase begin (advisory lock acquired)",
                   {{"lock_id", MIGRATION_LOCK_KEY}});
    timing = run_postgres_migrations("postgres", dedicated);
    if (timing) log_migration_timing(*timing);
    (void)dedicated.execute("SELECT pg_advisory_unlock($1)", key);
  }
  if (!timing) {
    return std::unexpected(store_migration_error_runner("migrations", timing.error()));
  }
  log::log_event(BACKEND_LOG_TARGET, log::LogLevel::Info, "morva-persist: migration phase complete");
  return {};
}

}  // namespace morva::persist::store
