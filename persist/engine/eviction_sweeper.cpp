// The sweeper's cycle over the engine's handles, its loop and the engine's slot.
#include "persist/engine/eviction_sweeper.hpp"

#include "base/log.hpp"
#include "base/try.hpp"
#include "persist/records/attestations/attestation.hpp"
#include "persist/store/directory/attestation_emission.hpp"
#include "persist/store/directory/local_signer.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"

#include <algorithm>

namespace morva::persist::engine {
namespace {

using log::LogLevel;

}  // namespace

// Turns the settings record into a policy, runs eviction cycles under it, and keeps the engine's
// current policy together with its background loop. The slot builds a short-lived sweeper from its
// parts and policy for each request or loop start; the sweeper fills a context and hands it to the
// store's cycle. Policies are shared as pointers to const and replaced whole under the slot's
// mutex, so a cycle keeps the policy it began with.
EvictionPolicy eviction_policy_of(const ReplicationConfig& config) {
  // The values are matched by position, so their order must follow EvictionPolicy's fields; the
  // last two are both doubles, and swapping them would still compile.
  return {config.sweep_interval, config.storage_budget_bytes, config.steady_state_utilization,
          config.decay_half_life_days};
}

std::expected<std::uint64_t, records::BlobError> EvictionSweeper::federation_blob_bytes() const {
  return std::visit([](const auto& b) { return store::federation_blob_bytes(*b); }, parts_.backend);
}

std::string EvictionSweeper::node_key_id() const {
  auto derived = store::local_derived_key_id(*parts_.signer);
  return derived ? *derived : parts_.signer->alias();
}

std::expected<store::SweepReport, records::BlobError> EvictionSweeper::sweep_once() const {
  if (!policy_ || policy_->budget_bytes == NO_STORAGE_BUDGET) return store::SweepReport{};
  const federation::FederationDirectory& directory = directory_of(parts_.backend);
  store::SweepContext context;
  const store::StorageBudgetSettings budget{policy_->budget_bytes, policy_->steady_state_utilization,
                                            policy_->half_life_days};
  context.read_budget = [budget] { return std::optional(budget); };  // this sweeper's own snapshot
  context.node_key_id = node_key_id();
  // The directory is captured by reference here and in put, so the context may be used only while
  // this sweeper's backend is alive.
  context.list_attestations_by = [&directory](std::string_view key_id) {
    return directory.list_attestations_by(key_id);
  };
  context.signer = parts_.local_signer.get();
  context.put = [&directory](const records::Attestation& row) {
    return directory.put_attestation(records::SignedAttestation{row});
  };
  return std::visit([&](const auto& b) { return store::sweep_once(*b, context); }, parts_.backend);
}

// A failed cycle is logged and goes no further, so an error value does not leave the round.
void run_sweeper_round(const EvictionSweeper& sweeper) {
  auto report = sweeper.sweep_once();
  if (!report) {
    log::log_event(ENGINE_LOG_TARGET, LogLevel::Warn, "morva-persist v3.4.0 sweeper cycle failed",
                   {{"error", report.error().message()}});
    return;
  }
  if (report->rows_evicted == 0 && report->withdraws_emitted == 0 &&
      report->bytes_after == report->bytes_before)
    return;
  // The counts are unsigned, so growth during the cycle must not be subtracted: 100 bytes before
  // and 120 after gives 0, not a number near 2^64.
  const std::uint64_t freed =
      report->bytes_before > report->bytes_after ? report->bytes_before - report->bytes_after : 0;
  log::log_event(ENGINE_LOG_TARGET, LogLevel::Info, "morva-persist v3.4.0 sweeper cycle",
                 {{"rows_evicted", report->rows_evicted},
                  {"bytes_freed", freed},
                  {"withdraws_emitted", report->withdraws_emitted},
                  {"withdraws_failed", report->withdraws_failed}});
}

std::optional<SweeperLoopHandle> spawn_sweeper(asio::io_context& io, std::shared_ptr<LoopClock> clock,
                                               const EvictionSweeper& sweeper) {
  const auto& policy = sweeper.policy();
  if (!policy || policy->budget_bytes == NO_STORAGE_BUDGET) return std::nullopt;
  auto stop = std::make_shared<StopSignal>();
  // The template argument is spelled out because the two durations differ in type. An interval of
  // 0 becomes one second.
  const auto interval = std::max<std::chrono::nanoseconds>(policy->interval, std::chrono::seconds(1));
  // The loop's callback copies the sweeper, since callers pass a temporary that is gone once this
  // returns. The stop signal is shared by the loop and the returned handle.
  start_periodic_loop(io, std::move(clock), stop,
                      {interval, false, [sweeper] { run_sweeper_round(sweeper); },
                       [] {
                         log::log_event(ENGINE_LOG_TARGET, LogLevel::Info,
                                        "morva-persist v3.4.0 sweeper: shutdown signal received");
                       }});
  return SweeperLoopHandle(std::move(stop));
}

EvictionSlot::EvictionSlot(asio::io_context& io, std::shared_ptr<LoopClock> clock, SweeperParts parts,
                           EvictionPolicy policy)
    : io_(io),
      clock_(std::move(clock)),
      parts_(std::move(parts)),
      policy_(std::make_shared<const EvictionPolicy>(policy)) {}

EvictionSlot::~EvictionSlot() { close(); }

// A second call while a loop runs does nothing. With no budget running_ stays empty.
void EvictionSlot::start() {
  std::lock_guard lock(mutex_);
  if (closed_ || running_) return;
  running_ = spawn_sweeper(io_, clock_, EvictionSweeper(parts_, policy_));
}

// Copying, changing and replacing the policy happens under one lock, so concurrent changes cannot
// lose an update or leave two unsignalled loops. After close() the policy still changes, and
// on-demand sweeps use it.
void EvictionSlot::set_storage_budget_bytes(std::uint64_t budget) {
  std::lock_guard lock(mutex_);
  EvictionPolicy next = *policy_;
  next.budget_bytes = budget;
  policy_ = std::make_shared<const EvictionPolicy>(next);
  if (running_) running_->stop();
  running_.reset();
  if (!closed_) running_ = spawn_sweeper(io_, clock_, EvictionSweeper(parts_, policy_));
}

// The lock is held only while policy() copies the pointer, so a long cycle does not block close()
// or a budget change.
std::expected<std::uint64_t, records::BlobError> EvictionSlot::sweep_evictions_once() const {
  auto report = EvictionSweeper(parts_, policy()).sweep_once();
  MORVA_TRY(report);
  return report->rows_evicted;
}

std::expected<std::uint64_t, records::BlobError> EvictionSlot::cache_usage_bytes() const {
  return EvictionSweeper(parts_, policy()).federation_blob_bytes();
}

// Safe to repeat, as the destructor does after an explicit close: the second call finds no loop to
// signal. It does not wait for a running cycle.
void EvictionSlot::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  if (running_) running_->stop();
  running_.reset();
}

// Takes the mutex, which is not recursive, so methods that already hold it must read policy_
// directly.
std::shared_ptr<const EvictionPolicy> EvictionSlot::policy() const {
  std::lock_guard lock(mutex_);
  return policy_;
}

}  // namespace morva::persist::engine
