// A loopback port for a test or benchmark to listen on, TCP or UDP, and a connection to one
// from a loopback address of the caller's choice.
//
// A port probed free and closed again can be taken before the listener binds it: by another
// process's outgoing connection, or by another probe. So the ports come from below the kernel's
// ephemeral range (from 32768 by default), where no outgoing connection and no bind to port 0
// takes its port, and each process draws from a slice of its own, claimed with a lock file the
// kernel gives back when the process ends. The Python tests' slices start at 20000; these end
// below it. Within a slice, ports are handed out in turn, so one process's listeners never draw
// the same port twice in a row.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

namespace morva::test {

namespace ports_detail {

inline constexpr std::uint16_t FLOOR = 10000;
inline constexpr std::uint16_t SLICE = 250;
inline constexpr int SLICES = 40;  // 10000-19999

// The first port of this process's slice: the first slice whose lock file this process could
// lock (the descriptor stays open, so the lock lasts as long as the process). With no lock
// directory, a slice from the process id.
inline std::uint16_t slice_start() {
  std::error_code ec;
  const auto dir = std::filesystem::temp_directory_path(ec) / "morva-test-ports";
  std::filesystem::create_directories(dir, ec);
  for (int slice = 0; slice < SLICES; ++slice) {
    const std::string path = (dir / ("slice-" + std::to_string(slice))).string();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) break;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return static_cast<std::uint16_t>(FLOOR + slice * SLICE);
    ::close(fd);
  }
  return static_cast<std::uint16_t>(FLOOR + (::getpid() % SLICES) * SLICE);
}

inline bool bindable(std::uint16_t port, int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

}  // namespace ports_detail

// A loopback port nothing holds now for `type` (SOCK_STREAM or SOCK_DGRAM), this process's own.
inline std::uint16_t free_port(int type = SOCK_STREAM) {
  static std::mutex mutex;
  static const std::uint16_t first = ports_detail::slice_start();
  static unsigned next = 0;
  const std::lock_guard lock(mutex);
  for (unsigned tried = 0; tried < ports_detail::SLICE; ++tried) {
    const auto port = static_cast<std::uint16_t>(first + next++ % ports_detail::SLICE);
    if (ports_detail::bindable(port, type)) return port;
  }
  throw std::runtime_error("no free port in " + std::to_string(first) + "-" +
                           std::to_string(first + ports_detail::SLICE - 1));
}

// A connection from `source` (any 127.x.y.z address, or an address of this namespace) to the port
// on loopback, or on `to`; -1 on failure.
inline int connect_from(const std::string& source, std::uint16_t port, const std::string& to = "127.0.0.1") {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, to.c_str(), &address.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace morva::test
