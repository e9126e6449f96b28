// A libpq connection and its results, owned by RAII handles. Values reach SQL only as $n
// parameters of `execute`; `execute_script` runs constant script text (migrations) through the
// simple-query protocol, which takes no parameters. Not thread-safe: one owner at a time.
#pragma once

#include "base/bytes.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;
struct pg_result;

namespace morva::persist::store {

// Integrity-constraint SQLSTATEs the store tells apart. Failures are classified by these codes
// and the reported constraint name, never by the wording of the message (which the server
// translates with lc_messages).
inline constexpr std::string_view PG_FOREIGN_KEY_VIOLATION = "23503";
inline constexpr std::string_view PG_UNIQUE_VIOLATION = "23505";
inline constexpr std::string_view PG_CHECK_VIOLATION = "23514";
// The server ended this statement to break a cycle of lock waits: run again, it is no outage.
inline constexpr std::string_view PG_DEADLOCK_DETECTED = "40P01";
// A write refused by a server that takes none: a standby, or a primary fenced read-only.
inline constexpr std::string_view PG_READ_ONLY_TRANSACTION = "25006";
// What such a refusal's text says: a server that may take writes later (a standby promoted, a
// primary unfenced), as libpq's refusal of a read-only session under target_session_attrs is.
inline constexpr std::string_view SERVER_TAKES_NO_WRITES_MARK = "the server takes no writes";

// How long a session waits on its server; zero bounds nothing. `statement_timeout` is the
// server's own setting of the session (unless the connection string's `options` set it). The
// client bounds each wait for an answer itself as well (the send of a command the socket does not
// take at once within the same bound), since the server's setting ends neither
// a commit's wait on a synchronous standby nor a wait on a server that is gone: a statement's by
// `statement_timeout` and a grace, a commit's (a COMMIT, the commit of a write outside a
// transaction block, a pipeline's sync point) by `commit_timeout` (a script that commits by itself
// by the two together). `connect_timeout` is libpq's, unless the connection string names one.
struct PgSessionBounds {
  std::chrono::milliseconds statement_timeout{0};
  std::chrono::milliseconds commit_timeout{0};
  std::chrono::seconds connect_timeout{0};
};

struct PgError {
  std::string sqlstate;         // five-character SQLSTATE; empty for client-side failures
  std::string message;          // the server's primary message, or libpq's own text
  std::string constraint = {};  // the violated constraint's name from the server's report; else empty

  [[nodiscard]] const std::string& text() const { return message; }
  [[nodiscard]] bool is_foreign_key_violation() const { return sqlstate == PG_FOREIGN_KEY_VIOLATION; }
  [[nodiscard]] bool is_unique_violation() const { return sqlstate == PG_UNIQUE_VIOLATION; }
  [[nodiscard]] bool is_check_violation() const { return sqlstate == PG_CHECK_VIOLATION; }
  [[nodiscard]] bool is_deadlock() const { return sqlstate == PG_DEADLOCK_DETECTED; }
};

// One $n parameter: SQL NULL, text (the server parses it as the parameter's type) or raw bytes
// (sent in binary format, for bytea).
struct PgParam {
  std::optional<std::string> value;
  bool is_binary = false;

  [[nodiscard]] static PgParam null() { return {}; }
  [[nodiscard]] static PgParam text(std::string_view v) { return {std::string(v), false}; }
  [[nodiscard]] static PgParam bytes(ByteView v) {
    return {std::string(reinterpret_cast<const char*>(v.data()), v.size()), true};
  }
};

class PgResult {
 public:
  PgResult(PgResult&&) noexcept = default;
  PgResult& operator=(PgResult&&) noexcept = default;

  [[nodiscard]] int rows() const;
  [[nodiscard]] int columns() const;
  [[nodiscard]] bool is_null(int row, int column) const;
  // The value in text format (the default result format); empty for NULL.
  [[nodiscard]] std::string_view text(int row, int column) const;
  // The position of the first column of that name, or -1 when the result has none.
  [[nodiscard]] int column_number(std::string_view name) const;
  // The column's type OID (23 int4, 20 int8, 25 text, 3802 jsonb, ...).
  [[nodiscard]] unsigned column_type(int column) const;
  // Rows an INSERT, UPDATE or DELETE changed (0 for other statements).
  [[nodiscard]] std::uint64_t affected_rows() const;

 private:
  friend class PgConn;
  struct Clearer {
    void operator()(pg_result* result) const;
  };
  explicit PgResult(pg_result* result);

  std::unique_ptr<pg_result, Clearer> result_;
  // The columns' names, as the result keeps them: a row decoder reads each value by name.
  std::vector<std::string_view> names_;
};

class PgConn {
 public:
  // Connects with a libpq connection string (key=value or URI form). When `dbname` is given it
  // replaces the database the string names. Every wait of the session is bounded by `bounds`.
  [[nodiscard]] static std::expected<PgConn, PgError> connect(
      std::string_view conninfo, std::optional<std::string_view> dbname = std::nullopt,
      const PgSessionBounds& bounds = {});

  PgConn(PgConn&&) noexcept = default;
  PgConn& operator=(PgConn&&) noexcept = default;

  // One statement with $1..$n bound to `params`.
  [[nodiscard]] std::expected<PgResult, PgError> execute(std::string_view sql,
                                                         std::span<const PgParam> params = {});

  // What execute_rows hands each row to: the result that holds it and its number there, both
  // valid only during the call. False takes no more rows.
  using RowSink = std::function<bool(const PgResult& result, int row)>;
  // execute() with the rows handed to `row` as they arrive (libpq's single-row mode), each in a
  // result of its own dropped after the call: a large answer is never held whole beside what its
  // rows were read into. Once `row` says false the rest are read and dropped, so the session is
  // ready for its next command. Failures, bounds and cuts as execute's, a failure after some rows
  // were handed over included (the caller drops what it made of them). The result returned is the
  // statement's last, its rows already handed over. A statement that commits runs as execute()
  // runs it, its rows handed over once its answer is whole.
  [[nodiscard]] std::expected<PgResult, PgError> execute_rows(std::string_view sql,
                                                              std::span<const PgParam> params,
                                                              const RowSink& row);

  // Every statement of a constant script, in one simple-query round trip. The result is that of
  // the last statement.
  [[nodiscard]] std::expected<PgResult, PgError> execute_script(std::string_view script);

  // Prepares `sql` under `name` unless this connection has that name already (it remembers its
  // names for its life). Names are the caller's constants, one text each.
  [[nodiscard]] std::expected<void, PgError> prepare_once(const std::string& name, std::string_view sql);

  // execute() of a statement prepared once a connection under `name` (see prepare_once): the
  // server parses and plans it once, not on every call.
  [[nodiscard]] std::expected<PgResult, PgError> execute_prepared(const std::string& name,
                                                                  std::string_view sql,
                                                                  std::span<const PgParam> params = {});

  // One command of run_pipeline: the statement prepared here as `prepared`, or else the SQL text
  // `sql` (prepared unnamed for this command), with `values` as its $1..$n. Values are text-format
  // parameters (nullptr for NULL), NUL-terminated; libpq copies them when it queues the command.
  struct PipelineCommand {
    const char* prepared = nullptr;
    const char* sql = nullptr;
    std::span<const char* const> values;
  };
  // The commands of one run_pipeline, each made just before it is sent (so the server can work on
  // one while the next is made).
  class PipelineSource {
   public:
    virtual ~PipelineSource() = default;
    [[nodiscard]] virtual std::size_t size() const = 0;
    // Asked once per command, in order; what it points at need stay valid only until the next call.
    [[nodiscard]] virtual PipelineCommand command(std::size_t index) = 0;
  };
  struct PipelineFailure {
    std::size_t command = 0;  // the first command that failed
    PgError error;
  };
  // Commands per sync point of run_pipeline: bounds the results waiting unread.
  static constexpr std::size_t PIPELINE_SEGMENT = 256;
  // Sends the commands in pipeline mode, each flushed as soon as it is queued, with a sync point
  // after each segment, and reads their results in order: one round trip per segment. The first
  // failure ends it (the server skips the rest of that segment; no later segment is sent). Without
  // an explicit BEGIN the commands of a segment form one implicit transaction. A connection that
  // cannot leave pipeline mode afterwards is closed: every later call on it fails as a server
  // gone ("no connection to the server ...") and is_open is false.
  [[nodiscard]] std::expected<std::vector<PgResult>, PipelineFailure> run_pipeline(PipelineSource& commands);

  // Server notices (RAISE NOTICE / WARNING) received since the last call, oldest first.
  [[nodiscard]] std::vector<std::string> take_notices();

  // How the session's last commit since the last call ended: confirmed (true), or timed out
  // waiting for the server's confirmation (false); none when no commit ended. Kept past a close.
  // While `ask_whether_commits_wrote` is on, a commit is told confirmed only when the server said
  // its transaction wrote (had an id): one that wrote nothing returns at once even while the
  // synchronous standby it would wait for is gone, and tells nothing of the store's commits.
  [[nodiscard]] std::optional<bool> take_commit_outcome();
  // Set by the pool at each lend: on while its commits are failing, so that only a commit that
  // waited as a write does tells that they pass again. Off, no command is added.
  void ask_whether_commits_wrote(bool asking);

  // Whether the connection is still up and usable (a pool checks this before lending it again).
  [[nodiscard]] bool is_open() const;
  // Whether an idle connection can be lent: open, and nothing waiting on its socket. An idle
  // session is sent nothing unasked, so bytes or an end there mean the server ended it (a
  // restart's termination notice): libpq would only learn it from the next command, which fails.
  [[nodiscard]] bool idle_and_live() const;
  // Whether a transaction is open on the connection (begun, failed or still running a command).
  [[nodiscard]] bool in_transaction() const;
  // When the session was made.
  [[nodiscard]] std::chrono::steady_clock::time_point connected_at() const;
  // Whether the server refused a write as read-only on this session: it is a standby now, or a
  // fenced primary, so the session is not lent again (a new one goes where the connection string's
  // target_session_attrs leads).
  [[nodiscard]] bool met_read_only_server() const;
  // Whether the server, as it last reported itself (in_hot_standby, default_transaction_read_only),
  // takes writes: false once it reported itself a standby or read-only.
  [[nodiscard]] bool server_reports_writable() const;

  // Whether a statement (or a script) sent outside a transaction block commits by itself:
  // anything but a transaction's control, PREPARE, or a read (a SELECT or WITH query, a SET or
  // SHOW, none of whose parts writes: no INSERT, UPDATE, DELETE, MERGE or SELECT INTO). Such a
  // statement's answer waits for its commit, and a cut while it runs leaves its outcome unknown.
  [[nodiscard]] static bool writes(std::string_view sql);
  // Checks a connection string (key=value or URI form) without connecting: libpq's parser
  // message on failure (a client-side PgError, no SQLSTATE).
  [[nodiscard]] static std::expected<void, PgError> check_conninfo(std::string_view conninfo);
  // The value the connection string gives `key` ("password", "sslmode", ...), or none.
  [[nodiscard]] static std::optional<std::string> conninfo_value(std::string_view conninfo,
                                                                 std::string_view key);
  // `text` with every password that stands in it as a connection setting replaced by "***":
  // the value of a `password=`, `sslpassword=` or `PGPASSWORD=` setting (bare or single-quoted,
  // the key in any case) and the password of a URI's user part (postgresql://user:***@host). The
  // password's text is never searched for, so a short one garbles nothing and is not given away by
  // where the stars fall.
  [[nodiscard]] static std::string mask_passwords(std::string_view text);
  // A whole connection string (or a DSN the engine does not take) as it may be shown: its
  // password masked as mask_passwords does, and besides, knowing where the string ends, the whole
  // user part of a URL up to its last "@" past the user name (a password holding "/", "?", "#"
  // or blanks included) and the value of a URL query's `password` or `sslpassword`, its key
  // percent-encoded or not.
  [[nodiscard]] static std::string mask_dsn(std::string_view dsn);

 private:
  struct State;
  struct StateDeleter {
    void operator()(State* state) const;
  };
  explicit PgConn(State* state) : state_(state) {}
  [[nodiscard]] std::expected<PgResult, PgError> check(pg_result* result) const;
  // Whether a command commits: not at all, as a COMMIT, or by itself (a write outside a
  // transaction block, or a pipeline's implicit transaction).
  enum class Commits : std::uint8_t { no, as_commit, by_itself };
  [[nodiscard]] static Commits commits(int transaction_status, std::string_view sql);
  // The answer to the command just sent (`sent` says whether the send succeeded), its wait bounded
  // as the session's bounds say: the first error, else the last result. A wait that runs out
  // cancels the command and closes the session.
  // `tells`: whether a commit the server confirms tells that the store takes commits.
  [[nodiscard]] std::expected<PgResult, PgError> answer(bool sent, Commits commit, bool tells = true);
  // The answer to a read just sent, its rows handed to `row` one at a time as they arrive.
  [[nodiscard]] std::expected<PgResult, PgError> answer_rows(bool sent, const RowSink& row);
  // Whether the commit `commit` about to be sent tells, once confirmed, that the store takes
  // commits: always unless ask_whether_commits_wrote is on; then a COMMIT only when the server says
  // its transaction has an id (asked in the transaction first), a write that commits by itself
  // never (answer_apart asks in its own pipeline).
  [[nodiscard]] bool commit_tells(Commits commit);
  // The answer to a write that commits by itself, sent by `send` as a pipeline of its own with a
  // flush before its sync point: the server sends the statement's result before the implicit
  // transaction commits, so the statement and the commit are each waited on with their own bound,
  // and a cut or a time-out is told as one during the commit only once the statement is done.
  [[nodiscard]] std::expected<PgResult, PgError> answer_apart(const std::function<bool()>& send);
  // Whether the answer to what was sent can be read before `deadline` (none: no bound); false
  // when it ran out. Reads what arrives meanwhile.
  [[nodiscard]] bool await_answer(std::optional<std::chrono::steady_clock::time_point> deadline) const;
  // The bound of a wait for an answer (none when the session bounds nothing).
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> answer_deadline(Commits commit) const;
  // Cancels what runs, closes the session and says what it waited for.
  [[nodiscard]] PgError timed_out(Commits commit);
  // The failure of a session the server or the network cut: libpq's text, the server's own last
  // word (a notice it sent before it went, since `notices_before`), and for a command that may
  // have committed, that its outcome is unknown.
  [[nodiscard]] PgError cut(PgError error, std::size_t notices_before, Commits commit) const;
  // The failure of a call on a connection run_pipeline closed.
  [[nodiscard]] static PgError session_ended();

  std::unique_ptr<State, StateDeleter> state_;
};

// One transaction on a connection: `begin`, then `commit`. Dropped after a `begin` without a
// successful `commit`, it rolls back whatever is still open (the pool would too; this keeps the
// connection clean at once); the rollback's own error is dropped.
class PgTransaction {
 public:
  explicit PgTransaction(PgConn& conn) : conn_(conn) {}
  PgTransaction(const PgTransaction&) = delete;
  PgTransaction& operator=(const PgTransaction&) = delete;
  ~PgTransaction();

  // `statement`: "START TRANSACTION", optionally with its isolation level and access mode.
  [[nodiscard]] std::expected<void, PgError> begin(std::string_view statement = "START TRANSACTION");
  [[nodiscard]] std::expected<void, PgError> commit();

 private:
  PgConn& conn_;
  bool open_ = false;
};

}  // namespace morva::persist::store
