// RAII over libpq. Notices are collected on the connection (a stable heap object, so the notice
// receiver's pointer survives moves of the PgConn) instead of going to stderr. Errors keep the
// SQLSTATE, the server's primary message and the constraint name; nothing here retries or logs.
#include "persist/store/postgres/pg_conn.hpp"

#include "base/ascii.hpp"
#include "base/fork_thread.hpp"
#include "base/try.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <poll.h>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

namespace morva::persist::store {

struct PgConn::State {
  PGconn* conn = nullptr;
  std::vector<std::string> notices;
  std::unordered_set<std::string> prepared;  // statement names prepared in this session
  PgSessionBounds bounds;
  std::chrono::steady_clock::time_point connected_at = std::chrono::steady_clock::now();
  bool met_read_only = false;
  std::optional<bool> commit_confirmed;  // see take_commit_outcome
  bool ask_whether_commits_wrote = false;
};

namespace {

using Clock = std::chrono::steady_clock;

// How long a cancelled command is given to answer before its session is closed unanswered.
constexpr std::chrono::milliseconds CANCEL_GRACE{1'000};
// What the client waits past statement_timeout before it ends a statement itself (the server's own
// cancel and its answer come first); with the cancel's grace after it, a statement the server never
// answers ends 2 s past statement_timeout.
constexpr std::chrono::milliseconds STATEMENT_GRACE{1'000};
constexpr std::chrono::milliseconds STATEMENT_GRACE_IN_ALL = STATEMENT_GRACE + CANCEL_GRACE;

constexpr std::string_view PG_QUERY_CANCELED = "57014";
// Whether the transaction has an id: only then does its commit write a record the synchronous
// standby must confirm.
constexpr const char* HAS_TRANSACTION_ID_SQL = "SELECT txid_current_if_assigned() IS NOT NULL";

std::string trim_newlines(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// A notice's primary message, with its detail after ": " (the server's reason for a cut often
// stands there: "The transaction has already committed locally, ...").
void collect_notice(void* arg, const PGresult* result) {
  auto* notices = static_cast<std::vector<std::string>*>(arg);
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  std::string text = primary != nullptr ? primary : trim_newlines(PQresultErrorMessage(result));
  if (const char* detail = PQresultErrorField(result, PG_DIAG_MESSAGE_DETAIL); detail != nullptr)
    text.append(": ").append(detail);
  notices->push_back(std::move(text));
}

std::string seconds_text(std::chrono::milliseconds span) {
  if (span.count() % 1000 == 0) return fmt::format("{} s", span.count() / 1000);
  return fmt::format("{:.3g} s", static_cast<double>(span.count()) / 1000.0);
}

bool starts_with_word(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (to_ascii_upper(text[i]) != word[i]) return false;
  return text.size() == word.size() || !is_ascii_alnum(text[word.size()]);
}

bool is_word_char(char c) { return is_ascii_alnum(c) || c == '_'; }
bool is_word_start(char c) { return is_ascii_alpha(c) || c == '_'; }
bool is_word_part(char c) { return is_word_char(c) || c == '$'; }

// Where the text that starts at `at` ends when it is a literal, a quoted name or a comment (past
// its closing mark, or the text's end); `at` itself otherwise.
std::size_t past_quoted(std::string_view sql, std::size_t at) {
  const char c = sql[at];
  const auto closed_by = [&](char quote, bool backslash_escapes) {
    for (std::size_t i = at + 1; i < sql.size(); ++i) {
      if (backslash_escapes && sql[i] == '\\') {
        ++i;
      } else if (sql[i] == quote) {
        if (i + 1 < sql.size() && sql[i + 1] == quote) {
          ++i;  // a doubled quote stands for itself
          continue;
        }
        return i + 1;
      }
    }
    return sql.size();
  };
  if (c == '\'') {
    // E'...' reads backslash escapes; the E is a word of its own.
    const bool escaped =
        at > 0 && (sql[at - 1] == 'E' || sql[at - 1] == 'e') && (at == 1 || !is_word_part(sql[at - 2]));
    return closed_by('\'', escaped);
  }
  if (c == '"') return closed_by('"', false);
  if (c == '-' && sql.substr(at, 2) == "--") {
    const std::size_t end = sql.find('\n', at);
    return end == std::string_view::npos ? sql.size() : end + 1;
  }
  if (c == '/' && sql.substr(at, 2) == "/*") {
    int depth = 0;  // block comments nest
    for (std::size_t i = at; i + 1 < sql.size(); ++i) {
      if (sql[i] == '/' && sql[i + 1] == '*') {
        ++depth;
        ++i;
      } else if (sql[i] == '*' && sql[i + 1] == '/') {
        ++i;
        if (--depth == 0) return i + 1;
      }
    }
    return sql.size();
  }
  if (c == '$' && (at == 0 || !is_word_part(sql[at - 1]))) {
    // $tag$...$tag$ (the tag may be empty); $1 is a parameter.
    std::size_t end = at + 1;
    if (end < sql.size() && is_word_start(sql[end]))
      while (end < sql.size() && is_word_char(sql[end])) ++end;
    if (end >= sql.size() || sql[end] != '$') return at;
    const std::string_view tag = sql.substr(at, end + 1 - at);
    const std::size_t close = sql.find(tag, end + 1);
    return close == std::string_view::npos ? sql.size() : close + tag.size();
  }
  return at;
}

// Whether a read (a SELECT or WITH query, a SET or SHOW) writes after all: it names INSERT, UPDATE, DELETE
// or MERGE as a keyword anywhere (a WITH query writes when any of its parts does, a script when any of its
// statements does), or INTO (SELECT INTO makes a table), not in a literal, a quoted name or a comment. The
// UPDATE of a row-locking clause (FOR UPDATE, FOR NO KEY UPDATE) locks and changes nothing.
bool read_writes(std::string_view sql) {
  std::string_view before;  // the word just before, with only blanks and comments between
  for (std::size_t i = 0; i < sql.size();) {
    if (const std::size_t past = past_quoted(sql, i); past != i) {
      if (sql[i] != '-' && sql[i] != '/') before = {};
      i = past;
      continue;
    }
    if (!is_word_start(sql[i]) || (i > 0 && is_word_part(sql[i - 1]))) {
      if (std::string_view(" \t\n\r\f\v").find(sql[i]) == std::string_view::npos) before = {};
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < sql.size() && is_word_part(sql[end])) ++end;
    const std::string_view word = sql.substr(i, end - i);
    const auto is = [](std::string_view text, std::string_view keyword) {
      return text.size() == keyword.size() && starts_with_word(text, keyword);
    };
    for (std::string_view write : {"INSERT", "DELETE", "MERGE", "INTO"})
      if (is(word, write)) return true;
    if (is(word, "UPDATE") && !is(before, "FOR") && !is(before, "KEY")) return true;
    before = word;
    i = end;
  }
  return false;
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

PgResult::PgResult(pg_result* result) : result_(result) {
  const int count = PQnfields(result_.get());
  names_.reserve(static_cast<std::size_t>(std::max(count, 0)));
  for (int i = 0; i < count; ++i) names_.emplace_back(PQfname(result_.get(), i));
}

// Matched exactly, never folded to lower case as libpq's look-up of an unquoted name is.
int PgResult::column_number(std::string_view name) const {
  const auto found = std::find(names_.begin(), names_.end(), name);
  return found == names_.end() ? -1 : static_cast<int>(found - names_.begin());
}
unsigned PgResult::column_type(int column) const { return PQftype(result_.get(), column); }
std::uint64_t PgResult::affected_rows() const {
  const char* count = PQcmdTuples(result_.get());
  return count != nullptr && *count != '\0' ? std::strtoull(count, nullptr, 10) : 0;
}

std::expected<PgConn, PgError> PgConn::connect(std::string_view conninfo,
                                               std::optional<std::string_view> dbname,
                                               const PgSessionBounds& bounds) {
  std::string info(conninfo);
  std::string db = dbname ? std::string(*dbname) : std::string();
  const std::string connect_timeout = std::to_string(bounds.connect_timeout.count());
  // With expand_dbname the first "dbname" value is read as a whole connection string, and each
  // setting it names overrides one given before it (the bound's connect_timeout); a later "dbname"
  // entry overrides the database it names.
  std::vector<const char*> keys;
  std::vector<const char*> values;
  if (bounds.connect_timeout.count() > 0) {
    keys.push_back("connect_timeout");
    values.push_back(connect_timeout.c_str());
  }
  keys.push_back("dbname");
  values.push_back(info.c_str());
  if (dbname) {
    keys.push_back("dbname");
    values.push_back(db.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PgConn conn(new State);
  conn.state_->bounds = bounds;
  conn.state_->conn = PQconnectdbParams(keys.data(), values.data(), 1);
  if (conn.state_->conn == nullptr) return std::unexpected(PgError{"", "out of memory"});
  if (PQstatus(conn.state_->conn) != CONNECTION_OK) {
    return std::unexpected(PgError{"", trim_newlines(PQerrorMessage(conn.state_->conn))});
  }
  PQsetNoticeReceiver(conn.state_->conn, collect_notice, &conn.state_->notices);
  // Sends never block: await_answer sends what the socket did not take within the command's bound
  // (a blocking libpq waits on a full socket without one).
  if (PQsetnonblocking(conn.state_->conn, 1) != 0)
    return std::unexpected(PgError{"", trim_newlines(PQerrorMessage(conn.state_->conn))});
  const std::optional<std::string> options = conninfo_value(conninfo, "options");
  if (bounds.statement_timeout.count() > 0 &&
      !(options && options->find("statement_timeout") != std::string::npos)) {
    const PgParam ms[] = {PgParam::text(std::to_string(bounds.statement_timeout.count()))};
    MORVA_TRY(conn.execute("SELECT set_config('statement_timeout', $1, false)", ms));
  }
  return conn;
}

std::expected<PgResult, PgError> PgConn::check(pg_result* raw) const {
  PgResult result(raw);
  if (raw == nullptr) return std::unexpected(PgError{"", trim_newlines(PQerrorMessage(state_->conn))});
  ExecStatusType status = PQresultStatus(raw);
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_SINGLE_TUPLE ||
      status == PGRES_EMPTY_QUERY) {
    return result;
  }
  PgError e;
  if (const char* code = PQresultErrorField(raw, PG_DIAG_SQLSTATE)) e.sqlstate = code;
  const char* primary = PQresultErrorField(raw, PG_DIAG_MESSAGE_PRIMARY);
  e.message = primary != nullptr ? primary : trim_newlines(PQresultErrorMessage(raw));
  if (const char* constraint = PQresultErrorField(raw, PG_DIAG_CONSTRAINT_NAME)) e.constraint = constraint;
  if (e.sqlstate == PG_READ_ONLY_TRANSACTION) {
    state_->met_read_only = true;
    // Said the same to an open as to a pool's caller: what the operator does about it.
    e.message += fmt::format(
        " ({}: a standby, or a primary fenced read-only; point the DSN at the primary, naming every "
        "host with target_session_attrs=read-write, or lift the fence: default_transaction_read_only "
        "off)",
        SERVER_TAKES_NO_WRITES_MARK);
  } else if (e.sqlstate == PG_QUERY_CANCELED && state_->bounds.statement_timeout.count() > 0) {
    e.message =
        fmt::format("statement timed out on the server (statement_timeout {}), or was cancelled there: {}",
                    seconds_text(state_->bounds.statement_timeout), e.message);
  }
  return std::unexpected(std::move(e));
}

// A COMMIT (or END) that ends the transaction, or anything but a read or a transaction's control
// sent outside a transaction block, which commits by itself.
PgConn::Commits PgConn::commits(int transaction_status, std::string_view sql) {
  const auto blank = [](char c) { return c == ';' || c == ' ' || c == '\n' || c == '\t'; };
  while (!sql.empty() && blank(sql.back())) sql.remove_suffix(1);
  while (!sql.empty() && blank(sql.front())) sql.remove_prefix(1);
  const std::size_t last = sql.find_last_of(" ;\n\t");
  const std::string_view tail = last == std::string_view::npos ? sql : sql.substr(last + 1);
  if (starts_with_word(tail, "COMMIT") || starts_with_word(sql, "END")) return Commits::as_commit;
  if (transaction_status != PQTRANS_IDLE) return Commits::no;
  return writes(sql) ? Commits::by_itself : Commits::no;
}

bool PgConn::writes(std::string_view sql) {
  const auto blank = [](char c) { return c == ';' || c == ' ' || c == '\n' || c == '\t'; };
  while (!sql.empty() && blank(sql.front())) sql.remove_prefix(1);
  for (std::string_view word : {"BEGIN", "START", "ROLLBACK", "PREPARE"})
    if (starts_with_word(sql, word)) return false;
  // A read by its first word; what it does decides (a script's later statements among it).
  for (std::string_view word : {"SELECT", "WITH", "SET", "SHOW"})
    if (starts_with_word(sql, word)) return read_writes(sql);
  return true;
}

// A COMMIT waits commit_timeout; a write that commits by itself runs up to statement_timeout
// first; any other statement is bounded by statement_timeout and a grace for the server's answer.
std::optional<Clock::time_point> PgConn::answer_deadline(Commits commit) const {
  const PgSessionBounds& b = state_->bounds;
  std::chrono::milliseconds bound{0};
  if (b.statement_timeout.count() > 0) bound = b.statement_timeout + STATEMENT_GRACE;
  if (commit == Commits::as_commit && b.commit_timeout.count() > 0) bound = b.commit_timeout;
  if (commit == Commits::by_itself && b.commit_timeout.count() > 0)
    bound = b.statement_timeout + b.commit_timeout;
  if (bound.count() == 0) return std::nullopt;
  return Clock::now() + bound;
}

bool PgConn::await_answer(std::optional<Clock::time_point> deadline) const {
  PGconn* c = state_->conn;
  for (;;) {
    // What the socket did not take yet is sent first, under the same bound: a server that reads
    // nothing (stopped, or its network gone) holds a large command's send as it would its answer.
    const int unsent = PQflush(c);  // 0 all sent, 1 some left, -1 failed
    if (unsent < 0) return true;    // libpq's own failure follows
    if (unsent == 0 && PQisBusy(c) == 0) return true;
    const int fd = PQsocket(c);
    if (fd < 0) return true;
    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return false;
      wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
    }
    // Read while sending too: a server blocked writing its answers reads nothing more.
    pollfd waiting{
        .fd = fd, .events = static_cast<short>(POLLIN | (unsent != 0 ? POLLOUT : 0)), .revents = 0};
    const int ready = ::poll(&waiting, 1, wait_ms);
    if (ready < 0 && errno != EINTR) return true;
    if (ready > 0 && (waiting.revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0 &&
        PQconsumeInput(c) == 0)
      return true;  // the connection failed: PQgetResult says how
  }
}

PgError PgConn::timed_out(Commits commit) {
  PGconn* c = state_->conn;
  // The cancel ends the server's wait (a commit's on its standby would otherwise hold its locks
  // until the standby came back). It is sent from a thread of its own: it connects anew, and a
  // server that cannot be reached would hold the caller past every bound.
  if (PGcancel* cancel = PQgetCancel(c); cancel != nullptr) {
    fork_pause::Thread([cancel] {
      char ignored[256];
      (void)PQcancel(cancel, ignored, sizeof ignored);
      PQfreeCancel(cancel);
    }).detach();
  }
  (void)await_answer(Clock::now() + CANCEL_GRACE);
  // Whatever the session answered late, its state is no longer known: it is not used again.
  PQfinish(c);
  state_->conn = nullptr;
  state_->prepared.clear();
  const PgSessionBounds& b = state_->bounds;
  if (commit != Commits::no) state_->commit_confirmed = false;
  if (commit != Commits::no)
    return PgError{
        "",
        fmt::format("commit timed out: the server confirmed no commit within commit_timeout ({}{}); a "
                    "synchronous standby it waits on may be gone, or the server itself: the commit's "
                    "outcome is unknown, and the session is closed",
                    seconds_text(b.commit_timeout),
                    commit == Commits::by_itself ? fmt::format(", after statement_timeout ({}) for the write",
                                                               seconds_text(b.statement_timeout))
                                                 : std::string())};
  return PgError{"", fmt::format("statement timed out: the server gave no answer within statement_timeout "
                                 "({}) and a grace of {}; the server may be gone, and the session is closed",
                                 seconds_text(b.statement_timeout), seconds_text(STATEMENT_GRACE_IN_ALL))};
}

PgError PgConn::cut(PgError error, std::size_t notices_before, Commits commit) const {
  if (!error.sqlstate.empty() || PQstatus(state_->conn) != CONNECTION_BAD) return error;
  std::string text = error.message.substr(0, error.message.find('\n'));
  if (state_->notices.size() > notices_before)
    text += " (the server said: " + state_->notices.back() + ")";
  else
    text = error.message;
  if (commit != Commits::no)
    text = "the connection was cut during a commit, whose outcome is unknown: " + text;
  error.message = std::move(text);
  return error;
}

bool PgConn::commit_tells(Commits commit) {
  if (!state_->ask_whether_commits_wrote || commit == Commits::no) return true;
  if (commit == Commits::by_itself) return false;
  auto asked = answer(
      PQsendQueryParams(state_->conn, HAS_TRANSACTION_ID_SQL, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1,
      Commits::no);
  return asked && asked->rows() == 1 && asked->text(0, 0) == "t";
}

std::expected<PgResult, PgError> PgConn::answer(bool sent, Commits commit, bool tells) {
  PGconn* c = state_->conn;
  const std::size_t notices_before = state_->notices.size();
  // A command that never went out commits nothing.
  if (!sent)
    return std::unexpected(cut(PgError{"", trim_newlines(PQerrorMessage(c))}, notices_before, Commits::no));
  if (!await_answer(answer_deadline(commit))) return std::unexpected(timed_out(commit));
  std::optional<std::expected<PgResult, PgError>> kept;
  while (PGresult* raw = PQgetResult(c)) {
    auto result = check(raw);
    if (!kept || *kept) kept = std::move(result);
    if (!await_answer(answer_deadline(commit))) return std::unexpected(timed_out(commit));
  }
  if (!kept) kept = check(nullptr);
  if (!*kept) return std::unexpected(cut(std::move(kept->error()), notices_before, commit));
  if (commit != Commits::no && tells) state_->commit_confirmed = true;
  return std::move(*kept);
}

std::expected<PgResult, PgError> PgConn::answer_rows(bool sent, const RowSink& row) {
  PGconn* c = state_->conn;
  const std::size_t notices_before = state_->notices.size();
  if (!sent)
    return std::unexpected(cut(PgError{"", trim_newlines(PQerrorMessage(c))}, notices_before, Commits::no));
  // Refused only when not asked right after the send; the rows then come in one result.
  (void)PQsetSingleRowMode(c);
  // One bound for the whole answer, as execute's: rows that keep coming do not extend it.
  const auto deadline = answer_deadline(Commits::no);
  bool taking = true;
  std::optional<std::expected<PgResult, PgError>> kept;
  for (;;) {
    if (!await_answer(deadline)) return std::unexpected(timed_out(Commits::no));
    PGresult* raw = PQgetResult(c);
    if (raw == nullptr) break;
    // The rows after the last one taken are only read off the session.
    if (!taking && PQresultStatus(raw) == PGRES_SINGLE_TUPLE) {
      PQclear(raw);
      continue;
    }
    auto result = check(raw);
    if (result)
      for (int r = 0; taking && r < result->rows(); ++r) taking = row(*result, r);
    if (!kept || *kept) kept = std::move(result);
  }
  if (!kept) kept = check(nullptr);
  if (!*kept) return std::unexpected(cut(std::move(kept->error()), notices_before, Commits::no));
  return std::move(*kept);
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
  return PgError{"",
                 "no connection to the server (the session was closed: a pipeline it could not leave, or "
                 "a wait that ran out)"};
}

std::expected<PgResult, PgError> PgConn::execute(std::string_view sql, std::span<const PgParam> params) {
  if (state_->conn == nullptr) return std::unexpected(session_ended());
  std::string text(sql);
  const ParamArrays p(params);
  const auto send = [&] {
    return PQsendQueryParams(state_->conn, text.c_str(), p.count(), nullptr, p.values.data(),
                             p.lengths.data(), p.formats.data(), 0) == 1;
  };
  const Commits commit = commits(PQtransactionStatus(state_->conn), sql);
  if (commit == Commits::by_itself && state_->bounds.commit_timeout.count() > 0) return answer_apart(send);
  const bool tells = commit_tells(commit);
  return answer(send(), commit, tells);
}

std::expected<PgResult, PgError> PgConn::execute_rows(std::string_view sql, std::span<const PgParam> params,
                                                      const RowSink& row) {
  if (state_->conn == nullptr) return std::unexpected(session_ended());
  if (commits(PQtransactionStatus(state_->conn), sql) != Commits::no) {
    auto whole = execute(sql, params);
    for (int r = 0; whole && r < whole->rows(); ++r)
      if (!row(*whole, r)) break;
    return whole;
  }
  std::string text(sql);
  const ParamArrays p(params);
  return answer_rows(PQsendQueryParams(state_->conn, text.c_str(), p.count(), nullptr, p.values.data(),
                                       p.lengths.data(), p.formats.data(), 0) == 1,
                     row);
}

std::expected<PgResult, PgError> PgConn::execute_prepared(const std::string& name, std::string_view sql,
                                                          std::span<const PgParam> params) {
  MORVA_TRY(prepare_once(name, sql));
  const ParamArrays p(params);
  const auto send = [&] {
    return PQsendQueryPrepared(state_->conn, name.c_str(), p.count(), p.values.data(), p.lengths.data(),
                               p.formats.data(), 0) == 1;
  };
  const Commits commit = commits(PQtransactionStatus(state_->conn), sql);
  if (commit == Commits::by_itself && state_->bounds.commit_timeout.count() > 0) return answer_apart(send);
  const bool tells = commit_tells(commit);
  return answer(send(), commit, tells);
}

namespace {

// libpq leaves single-row mode set after the read that asked for it until its next statement sent
// outside a pipeline, so the first statement of a pipeline sent next has its rows split one a
// result; they are made one result again, with the statement's own status, as it would have come.
class SplitRows {
 public:
  SplitRows() = default;
  SplitRows(const SplitRows&) = delete;
  SplitRows& operator=(const SplitRows&) = delete;
  ~SplitRows() {
    for (PGresult* one : rows_) PQclear(one);
  }

  // True when raw is one such row, kept here until its statement's last result.
  bool keep(PGresult* raw) {
    if (raw == nullptr || PQresultStatus(raw) != PGRES_SINGLE_TUPLE) return false;
    rows_.push_back(raw);
    return true;
  }

  // The result that ends the statement, holding every row kept before it.
  PGresult* whole(PGresult* last) {
    if (rows_.empty() || last == nullptr || PQresultStatus(last) != PGRES_TUPLES_OK) {
      for (PGresult* one : std::exchange(rows_, {})) PQclear(one);
      return last;
    }
    PGresult* joined = PQcopyResult(last, PG_COPYRES_ATTRS);
    for (int row = 0; joined != nullptr && row < static_cast<int>(rows_.size()); ++row) {
      const PGresult* one = rows_[static_cast<std::size_t>(row)];
      for (int field = 0; field < PQnfields(one); ++field) {
        const bool null = PQgetisnull(one, 0, field) == 1;
        if (PQsetvalue(joined, row, field, null ? nullptr : PQgetvalue(one, 0, field),
                       null ? -1 : PQgetlength(one, 0, field)) == 0) {
          PQclear(joined);
          joined = nullptr;
          break;
        }
      }
    }
    for (PGresult* one : std::exchange(rows_, {})) PQclear(one);
    PQclear(last);
    // Out of memory: a failed result, never a short one.
    return joined != nullptr ? joined : PQmakeEmptyPGresult(nullptr, PGRES_FATAL_ERROR);
  }

 private:
  std::vector<PGresult*> rows_;
};

}  // namespace

std::expected<PgResult, PgError> PgConn::answer_apart(const std::function<bool()>& send) {
  PGconn* c = state_->conn;
  const std::size_t notices_before = state_->notices.size();
  const auto client_error = [c] { return PgError{"", trim_newlines(PQerrorMessage(c))}; };
  if (PQenterPipelineMode(c) != 1) return std::unexpected(client_error());
  // While the pool asks, whether the statement gave its implicit transaction an id, asked in it.
  const bool asking = state_->ask_whether_commits_wrote;
  const auto ask = [&] {
    return !asking ||
           (PQsendQueryParams(c, HAS_TRANSACTION_ID_SQL, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1 &&
            PQsendFlushRequest(c) == 1);
  };
  if (!send() || PQsendFlushRequest(c) != 1 || !ask() || PQpipelineSync(c) != 1) {
    PgError failed = cut(client_error(), notices_before, Commits::no);
    PQfinish(c);  // a pipeline half sent is not left to the next caller
    state_->conn = nullptr;
    state_->prepared.clear();
    return std::unexpected(std::move(failed));
  }
  // The statement's results, flushed by the server before the sync point; then the sync point,
  // where the implicit transaction commits (an error there is the commit's).
  std::optional<std::expected<PgResult, PgError>> kept;
  bool wrote = !asking;             // the asked statement's answer, when asked
  int unanswered = asking ? 2 : 1;  // the statement, and the question after it
  SplitRows split;
  for (bool at_sync = false;;) {
    if (!await_answer(answer_deadline(at_sync ? Commits::as_commit : Commits::no)))
      return std::unexpected(timed_out(at_sync ? Commits::as_commit : Commits::no));
    PGresult* raw = PQgetResult(c);
    if (raw == nullptr) {
      if (PQstatus(c) == CONNECTION_BAD) {
        PgError gone = kept && !*kept ? kept->error() : client_error();
        return std::unexpected(
            cut(std::move(gone), notices_before, at_sync ? Commits::as_commit : Commits::no));
      }
      at_sync = --unanswered == 0;  // the statement's results are all in, and the question's
      continue;
    }
    if (PQresultStatus(raw) == PGRES_PIPELINE_SYNC) {
      PQclear(raw);
      break;
    }
    if (split.keep(raw)) continue;
    auto result = check(split.whole(raw));
    if (unanswered == 1 && asking) {
      wrote = result && result->rows() == 1 && result->text(0, 0) == "t";
      continue;
    }
    if (!kept || *kept) kept = std::move(result);
  }
  if (PQexitPipelineMode(c) != 1) {
    PQfinish(c);
    state_->conn = nullptr;
    state_->prepared.clear();
  }
  if (!kept) return std::unexpected(client_error());
  if (*kept && wrote) state_->commit_confirmed = true;  // the sync point's commit
  return std::move(*kept);
}

std::expected<PgResult, PgError> PgConn::execute_script(std::string_view script) {
  if (state_->conn == nullptr) return std::unexpected(session_ended());
  std::string text(script);
  const Commits commit = commits(PQtransactionStatus(state_->conn), script);
  // A script that begins its own transaction is asked about outside it: it tells nothing then.
  const bool tells = commit_tells(commit);
  return answer(PQsendQuery(state_->conn, text.c_str()) == 1, commit, tells);
}

std::expected<void, PgError> PgConn::prepare_once(const std::string& name, std::string_view sql) {
  if (state_->conn == nullptr) return std::unexpected(session_ended());
  if (state_->prepared.contains(name)) return {};
  std::string text(sql);
  auto done = answer(PQsendPrepare(state_->conn, name.c_str(), text.c_str(), 0, nullptr) == 1, Commits::no);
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
  bool wrote = false;  // a command that writes, committed at a COMMIT or at its segment's sync point
  for (std::size_t start = 0; start < count && !failure; start += PIPELINE_SEGMENT) {
    const std::size_t end = std::min(count, start + PIPELINE_SEGMENT);
    std::size_t sent = start;
    // A COMMIT among the commands is waited on with the commit's bound, the others with a
    // statement's: the server is asked to flush what it has answered before each COMMIT and before
    // the sync point (where a segment's implicit transaction commits), so no statement's answer
    // waits on a commit.
    std::vector<bool> is_commit(end - start, false);
    for (; sent < end; ++sent) {
      const PipelineCommand command = commands.command(sent);
      wrote = wrote || command.sql == nullptr || writes(command.sql);
      is_commit[sent - start] =
          command.sql != nullptr && commits(PQTRANS_INTRANS, command.sql) == Commits::as_commit;
      if (is_commit[sent - start] && PQsendFlushRequest(c) != 1) {
        failure = PipelineFailure{sent, client_error()};
        break;
      }
      const int queued =
          command.prepared != nullptr
              ? PQsendQueryPrepared(c, command.prepared, static_cast<int>(command.values.size()),
                                    command.values.data(), nullptr, nullptr, 0)
              : PQsendQueryParams(c, command.sql, static_cast<int>(command.values.size()), nullptr,
                                  command.values.data(), nullptr, nullptr, 0);
      // Sent now as far as the socket takes it, not when libpq's buffer fills: the server starts on
      // this command while the next one is made. The rest goes out as the answers are awaited.
      if (queued != 1 || PQflush(c) < 0) {
        failure = PipelineFailure{sent, client_error()};
        break;
      }
    }
    if (PQsendFlushRequest(c) != 1 || PQpipelineSync(c) != 1) {
      if (!failure) failure = PipelineFailure{sent, client_error()};
      break;
    }
    // One result per command sent (an error, or "aborted" after an error), each followed by a
    // null, then the sync point's own result. A wait that runs out ends the session.
    const std::size_t notices_before = state_->notices.size();
    for (std::size_t i = start; i < sent; ++i) {
      const Commits kind = is_commit[i - start] ? Commits::as_commit : Commits::no;
      const auto bounded = [&] { return await_answer(answer_deadline(kind)); };
      if (!bounded()) return std::unexpected(PipelineFailure{i, timed_out(kind)});
      PGresult* raw = PQgetResult(c);
      SplitRows split;
      while (split.keep(raw)) {
        if (!bounded()) return std::unexpected(PipelineFailure{i, timed_out(kind)});
        raw = PQgetResult(c);
      }
      raw = split.whole(raw);
      if (raw == nullptr) {  // the connection went away
        if (!failure) failure = PipelineFailure{i, cut(client_error(), notices_before, kind)};
        break;
      }
      const ExecStatusType status = PQresultStatus(raw);
      if (status == PGRES_PIPELINE_ABORTED) {
        PQclear(raw);
      } else if (auto result = check(raw); result) {
        results.push_back(std::move(*result));
      } else if (!failure) {
        failure = PipelineFailure{i, cut(std::move(result.error()), notices_before, kind)};
      }
      for (;;) {
        if (!bounded()) return std::unexpected(PipelineFailure{i, timed_out(kind)});
        PGresult* extra = PQgetResult(c);
        if (extra == nullptr) break;
        PQclear(extra);
      }
    }
    // The sync point's own result: an error there, or none (the session cut), is the segment's
    // commit's, since every command's answer was flushed before it.
    const std::size_t last = sent > start ? sent - 1 : start;
    bool synced = false;
    bool error_at_sync = false;  // its results end in a null before the sync point's own
    for (;;) {
      if (!await_answer(answer_deadline(Commits::as_commit)))
        return std::unexpected(PipelineFailure{last, timed_out(Commits::as_commit)});
      PGresult* raw = PQgetResult(c);
      if (raw == nullptr) {
        if (!std::exchange(error_at_sync, false) || PQstatus(c) == CONNECTION_BAD) break;
        continue;
      }
      if (PQresultStatus(raw) == PGRES_PIPELINE_SYNC) {
        PQclear(raw);
        synced = true;
        break;
      }
      if (auto at_sync = check(raw); !at_sync) {
        error_at_sync = true;
        if (!failure)
          failure =
              PipelineFailure{last, cut(std::move(at_sync.error()), notices_before, Commits::as_commit)};
      }
    }
    if (!synced && !failure)
      failure = PipelineFailure{last, cut(client_error(), notices_before, Commits::as_commit)};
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
  // While the pool asks, a pipeline's commits tell nothing: the next commit asked about does.
  if (wrote && !state_->ask_whether_commits_wrote) state_->commit_confirmed = true;
  return results;
}

std::vector<std::string> PgConn::take_notices() { return std::exchange(state_->notices, {}); }

void PgConn::ask_whether_commits_wrote(bool asking) { state_->ask_whether_commits_wrote = asking; }

std::optional<bool> PgConn::take_commit_outcome() {
  return std::exchange(state_->commit_confirmed, std::nullopt);
}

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

Clock::time_point PgConn::connected_at() const { return state_->connected_at; }

bool PgConn::met_read_only_server() const { return state_->met_read_only; }

bool PgConn::server_reports_writable() const {
  for (const char* name : {"in_hot_standby", "default_transaction_read_only"}) {
    const char* value = PQparameterStatus(state_->conn, name);
    if (value != nullptr && std::string_view(value) == "on") return false;
  }
  return true;
}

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

// Whether `text` holds `key` at `at`, letters in any case.
bool key_at(std::string_view text, std::size_t at, std::string_view key) {
  if (text.size() - at < key.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i)
    if (to_ascii_upper(text[at + i]) != to_ascii_upper(key[i])) return false;
  return true;
}

// The settings whose values are secrets: a password, and the passphrase of the client's key.
constexpr std::string_view SECRET_KEYS[] = {"sslpassword", "PGPASSWORD", "password"};

// Where the value of a secret setting begins when one starts at `at`, or npos.
std::size_t password_setting_value(std::string_view text, std::size_t at) {
  if (at > 0 && is_word_char(text[at - 1])) return std::string_view::npos;
  for (std::string_view key : SECRET_KEYS) {
    if (!key_at(text, at, key)) continue;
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
// where it ends; none when the URI names no password. As libpq reads it, the user part ends at
// the first "@" before any "/"; in free text a blank ends the URI.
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
    if (c == '/' || is_space(c)) return std::nullopt;
    if (c == ':' && colon == std::string_view::npos) colon = i;
  }
  return std::nullopt;
}

// A URL query's key with its %XX escapes read.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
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

std::string PgConn::mask_dsn(std::string_view dsn) {
  std::string out(dsn);
  // The user part: from the first ":" past the scheme's "://" (or the text's start) to the last
  // "@", whatever stands between; a host or a query value with an "@" only masks more.
  const std::size_t scheme = out.find("://");
  const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t at = out.rfind('@');
  std::size_t query_from = start;
  if (at != std::string::npos && at >= start) {
    const std::size_t colon = out.find(':', start);
    if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
    query_from = out.rfind('@') + 1;
  }
  // A URL query's secret settings, their keys decoded as libpq decodes them.
  if (scheme != std::string::npos) {
    const std::size_t question = out.find('?', query_from);
    std::string masked = out.substr(0, question == std::string::npos ? out.size() : question);
    for (std::size_t from = question; from != std::string::npos && from < out.size();) {
      masked.push_back(out[from]);  // "?" or "&"
      const std::size_t end = std::min(out.find('&', from + 1), out.size());
      const std::string_view param = std::string_view(out).substr(from + 1, end - from - 1);
      const std::size_t equals = param.find('=');
      const std::string key = percent_decoded(param.substr(0, equals));
      bool secret = false;
      for (std::string_view name : SECRET_KEYS)
        secret = secret || (key.size() == name.size() && key_at(key, 0, name));
      masked.append(secret && equals != std::string_view::npos
                        ? std::string(param.substr(0, equals + 1)) + "***"
                        : std::string(param));
      from = end;
    }
    out = std::move(masked);
  }
  return mask_passwords(out);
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
