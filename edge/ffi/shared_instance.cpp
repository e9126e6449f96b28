// The heartbeat loop (renew every interval; a stolen lease ends it at once, six backend errors in
// a row give it up to the staleness window) and the one release of the lease, whichever of close,
// the finaliser or a failed start comes first. The heartbeat is joined before the release.
#include "edge/ffi/shared_instance.hpp"

#include "base/log.hpp"
#include "base/text_forms.hpp"
#include "base/utf8.hpp"
#include "edge/ffi/edge_settings.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <unistd.h>

namespace morva::edge::ffi {

namespace {

using log::LogField;
using log::LogLevel;
namespace rec = persist::records;

// Valid UTF-8 or nothing: a host name that is not text is treated as not set.
std::optional<std::string> env_text(const char* name) {
  // The result is null when the variable is not set at all, and a std::string must not be built
  // from a null pointer.
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // The text is copied at once, because the pointer refers to the process environment, which a
  // later setenv may change.
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

LeaseOwner LeaseOwner::of_this_process() {
  LeaseOwner owner;
  const auto pid = static_cast<std::uint64_t>(::getpid());
  // The id is capped at the largest signed 32-bit value: 4242 stays 4242, and anything above
  // 2147483647 becomes 2147483647. The cap is applied to the 64-bit value, so the narrowing cast
  // after it cannot wrap.
  owner.pid = static_cast<std::uint32_t>(std::min<std::uint64_t>(pid, 2147483647));
  // COMPUTERNAME is read only when HOSTNAME gives nothing, which includes a HOSTNAME that is set
  // but is not valid UTF-8.
  owner.hostname = env_text("HOSTNAME").or_else([] { return env_text("COMPUTERNAME"); }).value_or("unknown");
  return owner;
}

// The two layers of the result mean different things: an error says the election could not be
// held, while an empty optional is a normal outcome, a lost election. Callers must test both
// before they use the lease.
std::expected<std::optional<rec::SharedInstanceLease>, EdgeError> elect_shared_instance(
    const persist::federation::FederationDirectory& directory, const std::string& instance_name,
    const LeaseOwner& owner) {
  auto lease = directory.try_acquire_shared_instance(instance_name, owner.pid, owner.hostname, std::nullopt);
  if (!lease)
    return std::unexpected(EdgeError::persist(fmt::format(
        "try_acquire_shared_instance({}): {}", text::debug_str(instance_name), lease.error().message())));
  // Reached for a won and a lost election alike; only the role in the log line tells them apart.
  log::log_event(PY_LOG_TARGET, LogLevel::Info, "Mesh shared-instance election complete",
                 {LogField("instance_name", instance_name),
                  LogField("elected_role", lease->has_value() ? "server" : "client")});
  return std::move(*lease);
}

LeaseHeartbeat::LeaseHeartbeat(std::shared_ptr<const persist::federation::FederationDirectory> directory,
                               rec::SharedInstanceLease lease, std::chrono::milliseconds interval,
                               OnLost on_lost)
    : directory_(std::move(directory)),
      interval_(interval),
      on_lost_(std::move(on_lost)),
      lease_(std::move(lease)) {
  log::log_event(PY_LOG_TARGET, LogLevel::Info, "Mesh shared-instance heartbeat task spawned (10s cadence)",
                 {LogField("instance_name", lease_.instance_name)});
  // The thread starts last, in the body, because run() uses the mutex, the condition variable, the
  // stop flag and the lease, which must all be constructed by then. It holds a plain `this`, so
  // the object must stay in place until the join.
  thread_ = std::thread([this] { run(); });
}

// The stop comes before the join, which would otherwise wait until the lease is lost. The join
// also waits for a renewal or an on-lost callback still in progress, so the callback must not
// destroy its own heartbeat: the thread would have to join itself.
LeaseHeartbeat::~LeaseHeartbeat() {
  stop();
  if (thread_.joinable()) thread_.join();
}

// Only asks the loop to end and returns without waiting. The flag is set under the mutex so that
// the loop cannot miss the wake-up between testing the flag and going to sleep. Calling it again
// changes nothing.
void LeaseHeartbeat::stop() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
}

rec::SharedInstanceLease LeaseHeartbeat::current() const {
  const std::lock_guard lock(mutex_);
  return lease_;
}

// The callback runs after renew_until_lost has returned and so given up the lock, which lets it
// call current(). It must not throw: an exception that leaves a thread's function ends the
// process.
void LeaseHeartbeat::run() {
  if (!renew_until_lost()) return;
  if (on_lost_) on_lost_();
  log::log_event(PY_LOG_TARGET, LogLevel::Error,
                 "Mesh shared-instance lease lost: this process stopped serving the shared instance",
                 {LogField("instance_name", lease_.instance_name)});
}

bool LeaseHeartbeat::renew_until_lost() {
  int errors = 0;
  std::unique_lock lock(mutex_);
  const std::string name = lease_.instance_name;
  for (;;) {
    // True means a stop, false that a full interval passed without one, so the first renewal comes
    // one interval after the start. A stop that arrives during a renewal is seen here on the next
    // round, before any sleep.
    if (wake_.wait_for(lock, interval_, [this] { return stopping_; })) {
      log::log_event(PY_LOG_TARGET, LogLevel::Info,
                     "shared-instance heartbeat: shutdown signal received; exiting loop",
                     {LogField("instance_name", name)});
      return false;
    }
    // The directory call works on a copy with the lock released, so stop() and current() need not
    // wait for a slow backend.
    const rec::SharedInstanceLease held = lease_;
    lock.unlock();
    auto renewed = directory_->heartbeat_shared_instance(held);
    lock.lock();
    if (renewed && *renewed) {
      // The returned lease replaces the old one, so the next renewal and current() both use the
      // latest. Clearing the count makes the limit apply to consecutive errors only.
      lease_ = std::move(**renewed);
      errors = 0;
      continue;
    }
    // The call succeeded but brought no lease back: another owner has it, so trying again is
    // pointless and the loop ends at the first such answer.
    if (renewed) {
      log::log_event(PY_LOG_TARGET, LogLevel::Error,
                     "Mesh shared-instance lease was stolen (sibling promoted; this process is demoted to a "
                     "stale server). Restart this worker to re-elect.",
                     {LogField("instance_name", name)});
      return true;
    }
    // The held lease is kept and tried again after another interval. At 10 seconds, the sixth
    // error in a row comes about 50 seconds after the first, plus the time the calls take.
    ++errors;
    log::log_event(PY_LOG_TARGET, LogLevel::Warn, "shared-instance heartbeat backend error",
                   {LogField("instance_name", name), LogField("error", renewed.error().message()),
                    LogField("consecutive_errors", errors)});
    if (errors >= MAX_CONSECUTIVE_ERRORS) {
      log::log_event(PY_LOG_TARGET, LogLevel::Error,
                     "shared-instance heartbeat: 6 consecutive backend errors — abandoning heartbeat task. "
                     "Lease will expire after the staleness window.",
                     {LogField("instance_name", name)});
      return true;
    }
  }
}

// Also serves take_and_release for a failed start, once the heartbeat there has been joined.
void release_after_failed_start(const persist::federation::FederationDirectory& directory,
                                const rec::SharedInstanceLease& lease) {
  auto released = directory.release_shared_instance_lease(lease);
  if (released) {
    log::log_event(PY_LOG_TARGET, LogLevel::Info,
                   "init_edge_runtime: shared-instance lease released after a failed start-up",
                   {LogField("instance_name", lease.instance_name)});
  } else {
    log::log_event(
        PY_LOG_TARGET, LogLevel::Warn,
        "init_edge_runtime: shared-instance lease release after a failed start-up failed; lease "
        "will age out via staleness window",
        {LogField("instance_name", lease.instance_name), LogField("error", released.error().message())});
  }
}

SharedInstanceCleanup::SharedInstanceCleanup(
    std::shared_ptr<const persist::federation::FederationDirectory> directory,
    std::unique_ptr<LeaseHeartbeat> heartbeat, std::string instance_name)
    : record_(Record{std::move(directory), std::move(heartbeat)}), instance_name_(std::move(instance_name)) {}

// Must not be called from the on-lost callback, since it joins the thread that callback runs on.
void SharedInstanceCleanup::take_and_release(Caller caller) {
  std::optional<Record> record;
  {
    const std::lock_guard lock(mutex_);
    // The swap leaves the member empty, so of two racing callers one gets the record and the other
    // returns below, possibly before the release is finished.
    record.swap(record_);
  }
  if (!record) return;
  record->heartbeat->stop();
  const rec::SharedInstanceLease lease = record->heartbeat->current();
  record->heartbeat.reset();  // joined: no renewal races the release
  if (caller == Caller::FailedStart) {
    release_after_failed_start(*record->directory, lease);
    return;
  }
  auto released = record->directory->release_shared_instance_lease(lease);
  // Close and the finaliser release in the same way; this only chooses the wording of the log.
  const bool closing = caller == Caller::Close;
  if (released) {
    log::log_event(PY_LOG_TARGET, LogLevel::Info,
                   closing ? "Mesh shared-instance lease released on close"
                           : "shared-instance lease released as the edge was dropped (no close() called)",
                   {LogField("instance_name", instance_name_)});
  } else {
    log::log_event(
        PY_LOG_TARGET, LogLevel::Warn,
        closing ? "Mesh shared-instance lease release failed; lease will age out via staleness window "
                  "(ownership-checked release is a no-op when a sibling already stole the lease)"
                : "shared-instance lease release failed as the edge was dropped; the lease ages out via its "
                  "staleness "
                  "window",
        {LogField("instance_name", instance_name_), LogField("error", released.error().message())});
  }
}

}  // namespace morva::edge::ffi
