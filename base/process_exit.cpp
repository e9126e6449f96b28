// The exit-hook list and its C atexit handler.
#include "base/process_exit.hpp"

#include "base/fork_pause.hpp"
#include "base/log.hpp"

#include <cstdlib>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace morva::process {

namespace {

constexpr std::string_view LOG_TARGET = "morva::process";

struct Hook {
  std::uint32_t pid;
  std::function<void()> stop;
};

// Never destroyed: the C atexit handler may run after other static objects are gone.
struct HookList {
  fork_pause::ProcessMutex mutex{fork_pause::ProcessMutex::HELD_FOR_A_MOMENT};
  std::vector<Hook> hooks;  // guarded by mutex
  bool handler_registered = false;
};

HookList& hook_list() {
  static HookList* list = new HookList;  // NOLINT: deliberately never freed
  return *list;
}

void run_at_c_exit() { run_exit_hooks(); }

}  // namespace

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

bool is_other_process(std::uint32_t owner_pid) { return owner_pid != current_pid(); }

void add_exit_hook(std::function<void()> stop) {
  HookList& list = hook_list();
  const std::lock_guard lock(list.mutex);
  if (!list.handler_registered) {
    // Handlers and static destructors run in reverse order of registration: building the logger
    // first keeps it alive while the hooks (which may log) run.
    (void)log::target_logger(LOG_TARGET);
    if (std::atexit(&run_at_c_exit) == 0) list.handler_registered = true;
  }
  list.hooks.push_back(Hook{current_pid(), std::move(stop)});
}

void run_exit_hooks() {
  HookList& list = hook_list();
  std::vector<Hook> taken;
  {
    const std::lock_guard lock(list.mutex);
    taken.swap(list.hooks);
  }
  const std::uint32_t pid = current_pid();
  for (auto hook = taken.rbegin(); hook != taken.rend(); ++hook) {
    if (hook->pid == pid) hook->stop();
  }
}

}  // namespace morva::process
