// The connection pool. Handing a connection back never fails the borrower: a connection that
// cannot be rolled back to a clean state is closed and its slot freed.
#include "persist/store/postgres/pg_pool.hpp"

#include "persist/store/postgres/pg_conn.hpp"

#include <utility>

namespace morva::persist::store {

// Lends database connections and takes them back. get hands out a fit idle connection, opens a new
// one, or waits; the lent handle shares ownership of the pool, so the pool outlives it, and its
// destructor returns the connection through give_back. There the commit outcome is recorded, which
// decides whether handles created later make their connection ask if commits wrote. Counts, idle
// list and listeners are shared under one mutex, while connecting, closing sessions and calling
// listeners happen outside it.
PooledConnection::PooledConnection(std::shared_ptr<PgPool> pool, std::unique_ptr<PgConn> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {
  conn_->ask_whether_commits_wrote(pool_->commits_failing_.load(std::memory_order_acquire));
}

PooledConnection::PooledConnection(PooledConnection&&) noexcept = default;

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    // The connection held so far must go back first; overwriting conn_ would close it without
    // freeing its slot in open_.
    release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

PooledConnection::~PooledConnection() { release(); }

void PooledConnection::release() {
  // A moved-from or already released handle has null pointers and returns nothing, so repeated
  // calls do no harm.
  if (pool_ && conn_) pool_->give_back(std::move(conn_));
  pool_.reset();
  conn_.reset();
}

std::shared_ptr<PgPool> PgPool::create(std::string conninfo, Settings settings) {
  return std::make_shared<PgPool>(std::move(conninfo), settings);
}

namespace {

bool wants_writable(std::string_view conninfo) {
  const std::optional<std::string> attrs = PgConn::conninfo_value(conninfo, "target_session_attrs");
  return attrs && (*attrs == "read-write" || *attrs == "primary");
}

}  // namespace

// wants_writable_ is computed from the member, not the parameter, which has already been moved
// from. This relies on conninfo_ being declared first.
PgPool::PgPool(std::string conninfo, Settings settings)
    : conninfo_(std::move(conninfo)), settings_(settings), wants_writable_(wants_writable(conninfo_)) {}

PgPool::~PgPool() = default;

std::expected<PooledConnection, PgError> PgPool::get() {
  std::vector<std::unique_ptr<PgConn>> ended;  // declared first: closed after the lock is let go
  std::unique_lock lock(mutex_);
  // Fixed once before the loop, so repeated wake-ups cannot stretch the total wait.
  const auto deadline = std::chrono::steady_clock::now() + settings_.wait_timeout;
  for (;;) {
    if (closed_) return std::unexpected(PgError{"", "connection pool closed"});
    while (!idle_.empty()) {
      // Takes the most recently returned connection first.
      std::unique_ptr<PgConn> conn = std::move(idle_.back());
      idle_.pop_back();
      if (conn->idle_and_live() && still_fit(*conn))
        return PooledConnection(shared_from_this(), std::move(conn));
      --open_;  // dropped: the server or the network ended it (closed outside the lock below)
      ended.push_back(std::move(conn));
    }
    if (open_ < settings_.max_size) break;
    // A time-out alone is not a failure: if a connection or slot came free at the same moment, the
    // loop goes round and uses it.
    if (returned_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        open_ >= settings_.max_size) {
      return std::unexpected(PgError{"", "timed out waiting for a connection"});
    }
  }
  // Reserves the slot before unlocking, so concurrent callers cannot exceed max_size while this
  // one connects. A failed connect gives it back through forget_one.
  ++open_;
  lock.unlock();
  auto conn = PgConn::connect(conninfo_, std::nullopt, settings_.bounds);
  std::shared_ptr<const ConnectListener> listener;
  {
    std::lock_guard listening(mutex_);
    // Copying the shared pointer keeps the listener alive during the call, even if on_connects
    // replaces it meanwhile.
    listener = listener_;
  }
  if (listener) (*listener)(conn ? nullptr : &conn.error());
  if (!conn) {
    forget_one();
    return std::unexpected(std::move(conn.error()));
  }
  return PooledConnection(shared_from_this(), std::make_unique<PgConn>(std::move(*conn)));
}

void PgPool::on_connects(ConnectListener listener) {
  auto held = listener ? std::make_shared<const ConnectListener>(std::move(listener)) : nullptr;
  std::lock_guard lock(mutex_);
  listener_ = std::move(held);
}

void PgPool::on_commits(CommitListener listener) {
  auto held = listener ? std::make_shared<const CommitListener>(std::move(listener)) : nullptr;
  std::lock_guard lock(mutex_);
  commit_listener_ = std::move(held);
}

void PgPool::close() {
  std::vector<std::unique_ptr<PgConn>> closing;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Only idle connections leave the count here; lent ones are subtracted when they come back.
    open_ -= idle_.size();
    closing.swap(idle_);
  }
  // Wakes every waiter, so each sees closed_ instead of sleeping on to its deadline.
  returned_.notify_all();
  closing.clear();  // the sessions end outside the lock
}

std::size_t PgPool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

void PgPool::forget_one() {
  {
    std::lock_guard lock(mutex_);
    --open_;
  }
  returned_.notify_one();
}

bool PgPool::still_fit(const PgConn& conn) const {
  if (conn.met_read_only_server() || (wants_writable_ && !conn.server_reports_writable())) return false;
  // The age limit is exclusive: with a limit of 60 s, a connection exactly 60 s old is no longer
  // fit.
  return settings_.max_lifetime.count() == 0 ||
         std::chrono::steady_clock::now() - conn.connected_at() < settings_.max_lifetime;
}

void PgPool::give_back(std::unique_ptr<PgConn> conn) {
  if (const std::optional<bool> confirmed = conn->take_commit_outcome()) {
    commits_failing_.store(!*confirmed, std::memory_order_release);
    std::shared_ptr<const CommitListener> listener;
    {
      std::lock_guard listening(mutex_);
      listener = commit_listener_;
    }
    if (listener) (*listener)(*confirmed);
  }
  // The result can be ignored because the next test looks at the connection's state again and
  // closes it if the rollback did not take.
  if (conn->is_open() && conn->in_transaction()) (void)conn->execute_script("ROLLBACK");
  if (!conn->is_open() || conn->in_transaction() || !still_fit(*conn)) {
    // The session ends before its slot is freed, so a woken waiter does not connect while this one
    // is still open.
    conn.reset();
    forget_one();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // The pool may have been closed while the connection was lent. In that case conn stays set and
    // is closed below, after the lock is released.
    if (!closed_) {
      idle_.push_back(std::move(conn));
      conn = nullptr;
    }
  }
  if (conn) {
    conn.reset();  // a closed pool keeps no session
    forget_one();
    return;
  }
  returned_.notify_one();
}

}  // namespace morva::persist::store
