// Two nodes in two processes, each started by the example program from a configuration directory
// of its own, hear each other's announces and complete links both ways over TCP, UDP and a
// serial line (two pseudo-terminals joined by this test, as a null-modem cable would join two
// ports); a node restarted from its storage directory keeps its identity and what it learned.
#include "base/test_must.hpp"
#include "base/test_paths.hpp"
#include "mesh-std/interfaces/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using morva::mesh::test::free_port;

const std::string PROGRAM = std::string(morva::test::BINARY_DIR) + "/examples/morva_mesh_node";

// One run of the program with its stdout collected line by line; stopped with SIGTERM on release.
class NodeProcess {
 public:
  explicit NodeProcess(const std::filesystem::path& dir) : dir_(dir) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string log = (dir / "stderr.log").string();
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const std::string dir_text = dir.string();
    std::vector<char*> argv{const_cast<char*>(PROGRAM.c_str()), const_cast<char*>(dir_text.c_str()),
                            const_cast<char*>("--announce-interval-ms"), const_cast<char*>("300"), nullptr};
    if (::posix_spawn(&pid_, PROGRAM.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
  }
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;
  ~NodeProcess() { (void)stop(); }

  [[nodiscard]] bool spawned() const { return pid_ > 0; }

  // The first line that `match` accepts, waiting for it up to `timeout`.
  template <typename Match>
  std::optional<std::string> wait_line(Match match, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const std::string& line : lines_) {
        if (match(line)) {
          found = line;
          return true;
        }
      }
      return closed_;
    });
    return found;
  }
  // The rest of the first line that begins with `prefix`.
  std::optional<std::string> wait_for(const std::string& prefix, std::chrono::milliseconds timeout = 20s) {
    auto line = wait_line([&](const std::string& l) { return l.starts_with(prefix); }, timeout);
    if (!line) return std::nullopt;
    return line->substr(prefix.size());
  }

  // SIGTERM, then the exit status (SIGKILL after 10 s); -1 when it did not exit by itself.
  int stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    pid_t done = 0;
    while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    if (done == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      status = -1;
    }
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    if (status == -1) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  [[nodiscard]] std::string transcript() const {
    std::ostringstream text;
    {
      std::lock_guard lock(mutex_);
      for (const std::string& line : lines_) text << "  out: " << line << "\n";
    }
    std::ifstream log(dir_ / "stderr.log");
    for (std::string line; std::getline(log, line);) text << "  err: " << line << "\n";
    return text.str();
  }

 private:
  void read_lines(int fd) {
    std::string pending;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        std::lock_guard lock(mutex_);
        lines_.push_back(pending.substr(0, end));
        cv_.notify_all();
      }
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;  // guards lines_ and closed_
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool closed_ = false;
};

// A pseudo-terminal whose terminal side is held open in raw mode (so nothing is echoed before the
// node opens it, and the controller side never sees a hang-up while the node reopens it).
struct Pty {
  int controller = -1;
  int terminal = -1;
  std::string path;

  Pty() {
    controller = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (controller < 0 || ::grantpt(controller) != 0 || ::unlockpt(controller) != 0) return;
    path = ::ptsname(controller);
    terminal = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios mode{};
    if (terminal < 0 || ::tcgetattr(terminal, &mode) != 0) return;
    ::cfmakeraw(&mode);
    ::tcsetattr(terminal, TCSANOW, &mode);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  ~Pty() {
    if (terminal >= 0) ::close(terminal);
    if (controller >= 0) ::close(controller);
  }
};

// Copies every byte one pseudo-terminal's node writes to the other's, both ways, until released.
class NullModem {
 public:
  NullModem(int a, int b) : thread_([this, a, b] { run(a, b); }) {}
  ~NullModem() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buffer[4096];
    while (!stop_) {
      if (::poll(fds, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) (void)!::write(fds[1 - i].fd, buffer, static_cast<std::size_t>(n));
      }
    }
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class NodeProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("morva-processes-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    ASSERT_TRUE(std::filesystem::exists(PROGRAM)) << PROGRAM << " is missing";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path config_dir(const std::string& name, const std::string& config) {
    const auto dir = root_ / name;
    std::filesystem::create_directories(dir);
    (void)morva::test::write_file(dir / "config", config);
    return dir;
  }

  // The id of the first link `node` reports in `role`, or nothing.
  static std::optional<std::string> link_as(NodeProcess& node, const std::string& role) {
    auto line =
        node.wait_line([&](const std::string& l) { return l.starts_with("link ") && l.ends_with(role); });
    if (!line) return std::nullopt;
    return line->substr(5, line->size() - 5 - role.size());
  }

  // Both nodes hear the other's destination announce, and the link each opened completes on both
  // sides under one id.
  static void expect_announces_and_links(NodeProcess& a, NodeProcess& b) {
    ASSERT_TRUE(a.spawned() && b.spawned());
    const auto dest_a = a.wait_for("destination ");
    const auto dest_b = b.wait_for("destination ");
    ASSERT_TRUE(dest_a && dest_b) << a.transcript() << b.transcript();
    EXPECT_EQ(a.wait_for("announce "), dest_b) << a.transcript();
    EXPECT_EQ(b.wait_for("announce "), dest_a) << b.transcript();
    const auto opened_by_a = link_as(a, " initiator");
    const auto opened_by_b = link_as(b, " initiator");
    ASSERT_TRUE(opened_by_a && opened_by_b) << a.transcript() << b.transcript();
    EXPECT_EQ(link_as(b, " responder"), opened_by_a) << b.transcript();
    EXPECT_EQ(link_as(a, " responder"), opened_by_b) << a.transcript();
  }

  std::filesystem::path root_;
};

TEST_F(NodeProcesses, TcpServerAndClientAnnounceLinkAndRestartFromStorage) {
  const std::uint16_t port = free_port(SOCK_STREAM);
  const auto dir_a = config_dir("a",
                                "[mesh]\nflush_interval_secs = 1\n\n[interfaces.listener]\ntype = "
                                "\"TCPServerInterface\"\nlisten_ip = \"127.0.0.1\"\nlisten_port = " +
                                    std::to_string(port) + "\n");
  const auto dir_b = config_dir("b",
                                "[interfaces.uplink]\ntype = \"TCPClientInterface\"\ntarget_host = "
                                "\"127.0.0.1\"\ntarget_port = " +
                                    std::to_string(port) + "\nreconnect_interval_secs = 1\n");
  std::string identity_a, dest_b;
  {
    NodeProcess a(dir_a);
    NodeProcess b(dir_b);
    expect_announces_and_links(a, b);
    identity_a = a.wait_for("identity ").value_or("");
    dest_b = b.wait_for("destination ").value_or("");
    // The driver's flush timer (1 s here) writes what the node learned; a stop writes nothing.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(dir_a / "storage/known_destinations") &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(std::filesystem::exists(dir_a / "storage/known_destinations")) << a.transcript();
    EXPECT_EQ(a.stop(), 0) << a.transcript();
    EXPECT_EQ(b.stop(), 0) << b.transcript();
  }
  NodeProcess again(dir_a);
  ASSERT_TRUE(again.spawned());
  EXPECT_EQ(again.wait_for("identity "), identity_a) << again.transcript();
  EXPECT_TRUE(again.wait_line([&](const std::string& l) { return l == "known " + dest_b; }, 10s))
      << again.transcript();
  EXPECT_TRUE(again.wait_for("running")) << again.transcript();
  EXPECT_EQ(again.stop(), 0) << again.transcript();
}

TEST_F(NodeProcesses, UdpPairAnnouncesAndLinks) {
  const std::uint16_t port_a = free_port(SOCK_DGRAM);
  const std::uint16_t port_b = free_port(SOCK_DGRAM);
  auto udp = [](std::uint16_t listen, std::uint16_t forward) {
    return "[interfaces.\"udp link\"]\ntype = \"UDPInterface\"\nlisten_ip = \"127.0.0.1\"\nlisten_port = " +
           std::to_string(listen) +
           "\nforward_ip = \"127.0.0.1\"\nforward_port = " + std::to_string(forward) + "\n";
  };
  NodeProcess a(config_dir("a", udp(port_a, port_b)));
  NodeProcess b(config_dir("b", udp(port_b, port_a)));
  expect_announces_and_links(a, b);
  EXPECT_EQ(a.stop(), 0) << a.transcript();
  EXPECT_EQ(b.stop(), 0) << b.transcript();
}

TEST_F(NodeProcesses, SerialLineAnnouncesAndLinks) {
  Pty line_a, line_b;
  ASSERT_TRUE(line_a.terminal >= 0 && line_b.terminal >= 0) << "no pseudo-terminals";
  NullModem cable(line_a.controller, line_b.controller);
  // The INI dialect, so both readers start a node.
  auto serial = [](const std::string& port) {
    return "[mesh]\nenable_transport = no\n\n[[ radio less line ]]\ntype = SerialInterface\nport = " + port +
           "\nspeed = 115200\n";
  };
  NodeProcess a(config_dir("a", serial(line_a.path)));
  NodeProcess b(config_dir("b", serial(line_b.path)));
  expect_announces_and_links(a, b);
  EXPECT_EQ(a.stop(), 0) << a.transcript();
  EXPECT_EQ(b.stop(), 0) << b.transcript();
}

}  // namespace
