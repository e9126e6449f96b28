// Two network namespaces of their own on one bridge, as two hosts on a switch are: the bridge
// lives in a third namespace, so the test's own namespace is left as it was. Every name starts
// with the caller's prefix; the namespaces are deleted when the pair is dropped, and by the
// keeper should the test binary end first. Needs ip and CAP_NET_ADMIN. Test code only.
#pragma once

#include "base/test_keeper.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace morva::test {

// Drops everything to and from `address` on the input and output hooks, as a firewall or a dead
// route does (no reset), or lifts the drop; in `netns` when named, else in the caller's own
// namespace. Needs nft.
inline bool drop_traffic_of(const std::string& address, bool drop, const std::string& netns = {}) {
  const std::string in = netns.empty() ? std::string() : fmt::format("ip netns exec {} ", netns);
  const std::string command =
      drop ? fmt::format(
                 "{0}nft -f - <<'EOF'\n"
                 "table inet cut_drop {{\n"
                 "  chain in {{ type filter hook input priority 0; ip saddr {1} drop; }}\n"
                 "  chain out {{ type filter hook output priority 0; ip daddr {1} drop; }}\n"
                 "}}\n"
                 "EOF",
                 in, address)
           : in + "nft delete table inet cut_drop";
  return std::system(command.c_str()) == 0;
}

class NamespacePair {
 public:
  // `a_address` and `b_address` are IPv4 addresses of one /24.
  NamespacePair(const std::string& prefix, const std::string& a_address, const std::string& b_address)
      : a_(fmt::format("{}-a-{}", prefix, ::getpid())),
        b_(fmt::format("{}-b-{}", prefix, ::getpid())),
        bridge_(fmt::format("{}-br-{}", prefix, ::getpid())) {
    for (const std::string* name : {&a_, &b_, &bridge_}) keeper_.keep("netns", *name);
    // Interface names live inside each namespace, so short fixed ones cannot collide.
    const std::string setup = fmt::format(
        "ip netns add {a} && ip netns add {b} && ip netns add {br} && "
        "ip -n {br} link add cutbr0 type bridge && ip -n {br} link set cutbr0 up && "
        "ip -n {br} link add cuta0 type veth peer name cuta1 netns {a} && "
        "ip -n {br} link add cutb0 type veth peer name cutb1 netns {b} && "
        "ip -n {br} link set cuta0 master cutbr0 && ip -n {br} link set cutb0 master cutbr0 && "
        "ip -n {br} link set cuta0 up && ip -n {br} link set cutb0 up && "
        "ip -n {a} link set lo up && ip -n {b} link set lo up && "
        "ip -n {a} addr add {a_address}/24 dev cuta1 && ip -n {b} addr add {b_address}/24 dev cutb1 && "
        "ip -n {a} link set cuta1 up && ip -n {b} link set cutb1 up",
        fmt::arg("a", a_), fmt::arg("b", b_), fmt::arg("br", bridge_), fmt::arg("a_address", a_address),
        fmt::arg("b_address", b_address));
    made_ = std::system((setup + " >/dev/null 2>&1").c_str()) == 0;
  }
  ~NamespacePair() {
    for (const std::string* name : {&a_, &b_, &bridge_}) {
      (void)std::system(fmt::format("ip netns del {} 2>/dev/null", *name).c_str());
      keeper_.let_go("netns", *name);
    }
  }
  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;

  [[nodiscard]] bool made() const { return made_; }
  [[nodiscard]] const std::string& a() const { return a_; }
  [[nodiscard]] const std::string& b() const { return b_; }

 private:
  TestKeeper keeper_;
  std::string a_;
  std::string b_;
  std::string bridge_;
  bool made_ = false;
};

}  // namespace morva::test
