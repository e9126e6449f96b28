// A PostgreSQL cluster of a test's own on a Unix socket in a temporary directory, so that stopping,
// starting or starving its server leaves the shared test cluster alone. As root the server runs as
// `postgres`, as scripts/lib/pgcluster.sh does. Its keeper (base/test_keeper.hpp) stops the server
// should the test binary end first (its watchdog's abort, a kill). Test code only.
#pragma once

#include "base/test_keeper.hpp"
#include "persist/store/store_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

namespace morva::persist::store::testing {

class PrivateCluster {
 public:
  // `server_options`: more "-c name=value" settings of the server, for every start.
  explicit PrivateCluster(std::string server_options = "")
      : dir_("morva-pg-private"), server_options_(std::move(server_options)) {
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec_)) {
      if (std::filesystem::exists(entry.path() / "bin" / "pg_ctl")) bin_ = (entry.path() / "bin").string();
    }
    if (bin_.empty()) return;
    keeper_.keep("cluster", data());  // before the server starts
    if (::geteuid() == 0) {
      as_ = "runuser -u postgres -- ";
      if (run("chown postgres " + dir_.path().string()) != 0) return;
    }
    ready_ =
        run(as_ + bin_ + "/initdb -D " + data() + " -U morva -A trust >" + dir_.file("initdb.log")) == 0 &&
        control("start");
  }
  ~PrivateCluster() {
    if (ready_) (void)control("stop -m immediate");
    keeper_.let_go("cluster", data());
  }
  PrivateCluster(const PrivateCluster&) = delete;
  PrivateCluster& operator=(const PrivateCluster&) = delete;

  [[nodiscard]] bool has_server() const { return !bin_.empty(); }
  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] std::string dsn() const {
    return "host=" + dir_.path().string() + " dbname=postgres user=morva";
  }
  // `pg_ctl` with `action` ("stop -m fast", "start"); whether it succeeded.
  [[nodiscard]] bool control(const std::string& action) const {
    std::string options;
    if (action == "start")
      options = " -o \"-k " + dir_.path().string() + " -c listen_addresses='' -c fsync=off " +
                server_options_ + "\"";
    return run(as_ + bin_ + "/pg_ctl -D " + data() + " -l " + dir_.file("server.log") + " -w" + options +
               " " + action + " >/dev/null") == 0;
  }
  // Sends `signal` ("STOP", "CONT") to one server process.
  static bool signal(long pid, const std::string& name) {
    return run("kill -" + name + " " + std::to_string(pid)) == 0;
  }

 private:
  [[nodiscard]] std::string data() const { return dir_.file("data"); }
  static int run(const std::string& command) { return std::system(command.c_str()); }

  TempDir dir_;
  std::string server_options_;
  std::error_code ec_;
  std::string bin_;
  std::string as_;
  bool ready_ = false;
  morva::test::TestKeeper keeper_;
};

// Skips a test on a machine without the server's binaries; fails it when its cluster did not start.
#define MORVA_REQUIRE_PRIVATE_CLUSTER(cluster)                                                              \
  do {                                                                                                      \
    if (!(cluster).has_server()) GTEST_SKIP() << "no PostgreSQL server binaries under /usr/lib/postgresql"; \
    ASSERT_TRUE((cluster).ready()) << "the test's own cluster did not start";                               \
  } while (false)

}  // namespace morva::persist::store::testing
