// RAII over libpq. Notices are collected on the connection (a stable heap object, so the notice
// receiver's pointer survives moves of the PgConn) instead of going to stderr. Errors keep the
// SQLSTATE, the server's primary message and the constraint name; nothing here retries or logs.
#include "persist/store/postgres/pg_conn.hpp"

#include "base/ascii.hpp"
#include "base/try.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <poll.h>
#include <unordered_set>
#include <utility>

namespace morva::persist::store {

struct PgConn::State {
  PGconn* conn = nullptr;
  std::vector<std::string> notices;
  std::unordered_set<std::string> prepared;  // statement names prepared in this session
};

namespace {

std::string trim_newlines(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

void collect_notice(void* arg, const PGresult* result) {
  auto* notices = static_cast<std::vector<std::string>*>(arg);
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  notices->push_back(primary != nullptr ? primary : trim_newlines(PQresultErrorMessage(result)));
}

}  // namespace

void PgConn::StateDeleter::operator()(State* state) const {
  if (state->conn != nullptr) PQfinish(state->conn);
  delete state;
}

void PgResult::Clearer::operator()(pg_result* result) const { PQclear(result); }

int PgResult::rows() const { return PQntuples(result_.get()); }
int PgResult::columns() const { return PQnfields(result_.get()); }
bool PgResult::is_null(int row, int column) const { return PQgetisnull(result_.get(), row, column) != 0; }

std::string_view PgResult::text(int row, int column) const {
  return {PQgetvalue(result_.get(), row, column),
          static_cast<std::size_t>(PQgetlength(result_.get(), row, column))};
}

int PgResult::column_number(std::string_view name) const {
  // Quoted, so libpq matches the name exactly instead of folding it to lower case.
  std::string quoted = "\"" + std::string(name) + "\"";
  return PQfnumber(result_.get(), quoted.c_str());
}
unsigned PgResult::column_type(int column) const { return PQftype(result_.get(), column); }
std::uint64_t PgResult::affected_rows() const {
  const char* count = PQcmdTuples(result_.get());
  return count != nullptr && *count != '\0' ? std::strtoull(count, nullptr, 10) : 0;
}

std::expected<PgConn, PgError> PgConn::connect(std::string_view conninfo,
                                               std::optional<std::string_view> dbname) {
  std::string info(conninfo);
  std::string db = dbname ? std::string(*dbname) : std::string();
  // With expand_dbname the first "dbname" value is read as a whole connection string; a later
  // "dbname" entry overrides the database it names.
  const char* keys[] = {"dbname", dbname ? "dbname" : nullptr, nullptr};
  const char* values[] = {info.c_str(), dbname ? db.c_str() : nullptr, nullptr};
  PgConn conn(new State);
  conn.state_->conn = PQconnectdbParams(keys, values, 1);
  if (conn.state_->conn == nullptr) return std::unexpected(PgError{"", "out of memory"});
  if (PQstatus(conn.state_->conn) != CONNECTION_OK) {
    return std::unexpected(PgError{"", trim_newlines(PQerrorMessage(conn.state_->conn))});
  }
  PQsetNoticeReceiver(conn.state_->conn, collect_notice, &conn.state_->notices);
  return conn;
}

std::expected<PgResult, PgError> PgConn::check(pg_result* raw) const {
  PgResult result(raw);
  if (raw == nullptr) return std::unexpected(PgError{"", trim_newlines(PQerrorMessage(state_->conn))});
  ExecStatusType status = PQresultStatus(raw);
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY) {
    return result;
  }
  PgError e;
  if (const char* code = PQresultErrorField(raw, PG_DIAG_SQLSTATE)) e.sqlstate = code;
  const char* primary = PQresultErrorField(raw, PG_DIAG_MESSAGE_PRIMARY);
  e.message = primary != nullptr ? primary : trim_newlines(PQresultErrorMessage(raw));
  if (const char* constraint = PQresultErrorField(raw, PG_DIAG_CONSTRAINT_NAME)) e.constraint = constraint;
  return std::unexpected(std::move(e));
}

namespace {

// libpq's three parallel arrays of a statement's parameters.
struct ParamArrays {
  explicit ParamArrays(std::span<const PgParam> params)
      : values(params.size()), lengths(params.size()), formats(params.size()) {
    for (std::size_t i = 0; i < params.size(); ++i) {
      values[i] = params[i].value ? params[i].value->data() : nullptr;
      lengths[i] = params[i].value ? static_cast<int>(params[i].value->size()) : 0;
      formats[i] = params[i].is_binary ? 1 : 0;
    }
  }
  [[nodiscard]] int count() const { return static_cast<int>(values.size()); }
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
};

}  // namespace

PgError PgConn::session_ended() {
  return PgError{"", "no connection to the server (closed after a pipeline it could not leave)"};
}

std::expected<PgResult, PgError> PgConn::execute(std::string_view sql, std::span<const PgParam> params) {
  if (state_->conn == nullptr) return std::unexpected(session_ended());
  std::string text(sql);
  const ParamArrays p(params);
  return check(PQexecParams(state_->conn, text.c_str(), p.count(), nullptr, p.values.data(), p.lengths.data(),
                            p.formats.data(), 0));
}

std::expected<PgResult, PgError> PgConn::execute_prepared(const std::string& name, std::string_view sql,
                                                          std::span<const PgParam> params) {
  MORVA_TRY(prepare_once(name, sql));
  const ParamArrays p(params);
  return check(PQexecPrepared(state_->conn, name.c_str(), p.count(), p.values.data(), p.lengths.data(),
                              p.formats.data(), 0));
}

std::expected<PgResult, PgError> PgConn::execute_script(std::string_view script) {
  if (state_->conn == nullptr) return std::unexpected(session_ended());
  std::string text(script);
  return check(PQexec(state_->conn, text.c_str()));
}

std::expected<void, PgError> PgConn::prepare_once(const std::string& name, std::string_view sql) {
  if (state_->conn == nullptr) return std::unexpected(session_ended());
  if (state_->prepared.contains(name)) return {};
  std::string text(sql);
  auto done = check(PQprepare(state_->conn, name.c_str(), text.c_str(), 0, nullptr));
  MORVA_TRY(done);
  state_->prepared.insert(name);
  return {};
}

std::expected<std::vector<PgResult>, PgConn::PipelineFailure> PgConn::run_pipeline(PipelineSource& commands) {
  PGconn* c = state_->conn;
  if (c == nullptr) return std::unexpected(PipelineFailure{0, session_ended()});
  auto client_error = [c] { return PgError{"", trim_newlines(PQerrorMessage(c))}; };
  if (PQenterPipelineMode(c) != 1) return std::unexpected(PipelineFailure{0, client_error()});
  const std::size_t count = commands.size();
  std::vector<PgResult> results;
  results.reserve(count);
  std::optional<PipelineFailure> failure;
  for (std::size_t start = 0; start < count && !failure; start += PIPELINE_SEGMENT) {
    const std::size_t end = std::min(count, start + PIPELINE_SEGMENT);
    std::size_t sent = start;
    for (; sent < end; ++sent) {
      const PipelineCommand command = commands.command(sent);
      const int queued =
          command.prepared != nullptr
              ? PQsendQueryPrepared(c, command.prepared, static_cast<int>(command.values.size()),
                                    command.values.data(), nullptr, nullptr, 0)
              : PQsendQueryParams(c, command.sql, static_cast<int>(command.values.size()), nullptr,
                                  command.values.data(), nullptr, nullptr, 0);
      // Flushed now, not when libpq's buffer fills: the server starts on this command while the
      // next one is made. (A blocking flush reads what the server sends while it waits.)
      if (queued != 1 || PQflush(c) != 0) {
        failure = PipelineFailure{sent, client_error()};
        break;
      }
    }
    if (PQpipelineSync(c) != 1) {
      if (!failure) failure = PipelineFailure{sent, client_error()};
      break;
    }
    // One result per command sent (an error, or "aborted" after an error), each followed by a
    // null, then the sync point's own result.
    for (std::size_t i = start; i < sent; ++i) {
      PGresult* raw = PQgetResult(c);
      if (raw == nullptr) {  // the connection went away
        if (!failure) failure = PipelineFailure{i, client_error()};
        break;
      }
      const ExecStatusType status = PQresultStatus(raw);
      if (status == PGRES_PIPELINE_ABORTED) {
        PQclear(raw);
      } else if (auto result = check(raw); result) {
        results.push_back(std::move(*result));
      } else if (!failure) {
        failure = PipelineFailure{i, std::move(result.error())};
      }
      while (PGresult* extra = PQgetResult(c)) PQclear(extra);
    }
    if (PGresult* sync = PQgetResult(c)) PQclear(sync);
  }
  // A connection that cannot leave pipeline mode (its server went away with results unread) is
  // ended at once: its borrower may call on it again before the pool sees it, and libpq would
  // answer only that it is in pipeline mode, not that the server is gone.
  if (PQexitPipelineMode(c) != 1) {
    PQfinish(c);
    state_->conn = nullptr;
    state_->prepared.clear();
  }
  if (failure) return std::unexpected(std::move(*failure));
  return results;
}

std::vector<std::string> PgConn::take_notices() { return std::exchange(state_->notices, {}); }

bool PgConn::is_open() const {
  return PQstatus(state_->conn) == CONNECTION_OK && PQpipelineStatus(state_->conn) == PQ_PIPELINE_OFF;
}

bool PgConn::idle_and_live() const {
  if (!is_open() || in_transaction()) return false;
  const int fd = PQsocket(state_->conn);
  if (fd < 0) return false;
  pollfd waiting{.fd = fd, .events = POLLIN, .revents = 0};
  int ready = 0;
  do {
    ready = ::poll(&waiting, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready == 0;
}

bool PgConn::in_transaction() const { return PQtransactionStatus(state_->conn) != PQTRANS_IDLE; }

std::optional<std::string> PgConn::conninfo_value(std::string_view conninfo, std::string_view key) {
  std::string info(conninfo);
  PQconninfoOption* options = PQconninfoParse(info.c_str(), nullptr);
  if (options == nullptr) return std::nullopt;
  std::optional<std::string> value;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (key == o->keyword && o->val != nullptr) value = o->val;
  }
  PQconninfoFree(options);
  return value;
}

namespace {

bool is_word_char(char c) { return is_ascii_alnum(c) || c == '_'; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The end of a setting's value that starts at `at`: a single-quoted value with its backslash
// escapes, as the conninfo parser reads it, or a bare one up to the next blank.
std::size_t setting_value_end(std::string_view text, std::size_t at) {
  if (at < text.size() && text[at] == '\'') {
    for (std::size_t i = at + 1; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
        continue;
      }
      if (text[i] == '\'') return i + 1;
    }
    return text.size();
  }
  std::size_t end = at;
  while (end < text.size() && !is_space(text[end])) ++end;
  return end;
}

// Where the value of a `password` setting begins when one starts at `at`, or npos.
std::size_t password_setting_value(std::string_view text, std::size_t at) {
  for (std::string_view key : {std::string_view("PGPASSWORD"), std::string_view("password")}) {
    if (text.substr(at, key.size()) != key) continue;
    if (at > 0 && is_word_char(text[at - 1])) continue;
    std::size_t i = at + key.size();
    while (i < text.size() && is_space(text[i])) ++i;
    if (i >= text.size() || text[i] != '=') continue;
    ++i;
    while (i < text.size() && is_space(text[i])) ++i;
    return i;
  }
  return std::string_view::npos;
}

// Where the password of a URI's user part begins when a URI starts at `at` (its "://"), and
// where it ends; none when the URI names no password.
std::optional<std::pair<std::size_t, std::size_t>> uri_password(std::string_view text, std::size_t at) {
  if (text.substr(at, 3) != "://") return std::nullopt;
  const std::size_t start = at + 3;
  std::size_t colon = std::string_view::npos;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '@') {
      if (colon == std::string_view::npos) return std::nullopt;
      return std::pair{colon + 1, i};
    }
    if (c == '/' || c == '?' || c == '#' || is_space(c)) return std::nullopt;
    if (c == ':' && colon == std::string_view::npos) colon = i;
  }
  return std::nullopt;
}

}  // namespace

std::string PgConn::mask_passwords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (auto value = password_setting_value(text, i); value != std::string_view::npos) {
      const std::size_t end = setting_value_end(text, value);
      out.append(text.substr(i, value - i));
      if (end > value) out.append("***");
      i = end;
      continue;
    }
    if (auto span = uri_password(text, i)) {
      out.append(text.substr(i, span->first - i));
      out.append("***");
      i = span->second;
      continue;
    }
    out.push_back(text[i++]);
  }
  return out;
}

std::expected<void, PgError> PgConn::check_conninfo(std::string_view conninfo) {
  std::string info(conninfo);
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(info.c_str(), &error);
  if (options != nullptr) {
    PQconninfoFree(options);
    return {};
  }
  std::string message = error != nullptr ? trim_newlines(error) : std::string("out of memory");
  if (error != nullptr) PQfreemem(error);
  return std::unexpected(PgError{"", std::move(message)});
}

PgTransaction::~PgTransaction() {
  if (open_ && conn_.in_transaction()) (void)conn_.execute_script("ROLLBACK");
}

std::expected<void, PgError> PgTransaction::begin(std::string_view statement) {
  auto begun = conn_.execute(statement);
  MORVA_TRY(begun);
  open_ = true;
  return {};
}

std::expected<void, PgError> PgTransaction::commit() {
  auto done = conn_.execute("COMMIT");
  MORVA_TRY(done);
  open_ = false;
  return {};
}

}  // namespace morva::persist::store
