// What a test starts outside its own process (a database server, a network namespace), stopped
// when the test binary ends however it ends (its watchdog's abort, a kill): a keeper process,
// scripts/lib/stop_with_owner.py, reads on a pipe what to stop and stops what is still named when
// the pipe ends. The pipe is close-on-exec, so only the keeper holds its other end. Without the
// keeper (no /usr/bin/python3, or no source tree) nothing is kept and the test's own cleanup is
// all there is. Test code only.
#pragma once

#include "base/test_paths.hpp"

#include <cstdio>
#include <string>
#include <string_view>
#include <unistd.h>

namespace morva::test {

class TestKeeper {
 public:
  TestKeeper() {
    const std::string script = std::string(SOURCE_DIR) + "/scripts/lib/stop_with_owner.py";
    // Only where it can run: a keeper that ended at once would make the writes below a SIGPIPE.
    if (::access(PYTHON, X_OK) != 0 || ::access(script.c_str(), R_OK) != 0) return;
    pipe_ = ::popen(("exec setsid " + std::string(PYTHON) + " " + script).c_str(), "we");
  }
  ~TestKeeper() {
    if (pipe_ != nullptr) (void)::pclose(pipe_);  // the keeper stops what is still named, then ends
  }
  TestKeeper(const TestKeeper&) = delete;
  TestKeeper& operator=(const TestKeeper&) = delete;

  // Names `what` of `kind` ("cluster" a data directory, "process" a pid, "netns" a name) to stop
  // should this process end before let_go.
  void keep(std::string_view kind, std::string_view what) {
    say(std::string(kind) + " " + std::string(what));
  }
  // The test stopped it itself.
  void let_go(std::string_view kind, std::string_view what) {
    say("done " + std::string(kind) + " " + std::string(what));
  }

 private:
  static constexpr const char* PYTHON = "/usr/bin/python3";
  void say(const std::string& line) {
    if (pipe_ == nullptr) return;
    // The keeper is a second line of cleanup: a write it missed is said, not fatal to the test.
    if (std::fprintf(pipe_, "%s\n", line.c_str()) < 0 || std::fflush(pipe_) != 0)
      std::fprintf(stderr, "test keeper: could not name \"%s\" to the keeper\n", line.c_str());
  }
  std::FILE* pipe_ = nullptr;
};

}  // namespace morva::test
