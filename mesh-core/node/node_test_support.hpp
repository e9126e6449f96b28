// Test support (not part of the library): node cores wired together in memory. Every node shares
// one manual clock; wires join (node, interface) pairs and can be cut; `run` executes the nodes'
// outputs onto the wires until nothing moves and collects every node's events.
#pragma once

#include "base/test_must.hpp"
#include "mesh-core/node/node.hpp"
#include "mesh-core/random.hpp"
#include "mesh-core/transport/memory_storage.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace morva::mesh::testing {

class NodeNetwork {
 public:
  struct Peer {
    std::size_t node;
    InterfaceId interface;
    std::size_t wire;
  };
  struct Wire {
    bool up = true;
  };
  struct Member {
    std::unique_ptr<Node> node;
    NodeSettings settings;  // as built, identity included
    std::vector<NodeEvent> events;
    std::map<InterfaceId, Peer> peers;
  };

  // A node of its own seeded source unless `random` is given.
  std::size_t add_node(NodeSettings settings = {}, std::unique_ptr<RandomSource> random = nullptr) {
    const std::uint64_t seed = 1000 + members_.size();
    settings.identity = MeshIdentity::generate(seed_random_);
    if (!random) random = std::make_unique<DeterministicRandomSource>(seed);
    NodeSettings kept = settings;
    auto node = std::make_unique<Node>(
        std::move(settings), std::make_unique<MemoryStorage>(), [this] { return now_; }, std::move(random));
    members_.push_back(Member{std::move(node), std::move(kept), {}, {}});
    return members_.size() - 1;
  }

  // Node `i` as after a kill and a start: its identity and wires, none of its tables or links.
  // `own_clock`: its clock starts again at zero, as a process's does (the network's clock being
  // the wall clock, the node is told where its zero lies on it).
  void restart(std::size_t i, bool own_clock = false) {
    Member& m = members_[i];
    NodeSettings settings = m.settings;
    NodeClock clock = [this] { return now_; };
    if (own_clock) {
      const TimeMs started = now_;
      settings.clock_zero_unix_ms = started;
      clock = [this, started] { return now_ - started; };
    }
    m.node = std::make_unique<Node>(std::move(settings), std::make_unique<MemoryStorage>(), std::move(clock),
                                    std::make_unique<DeterministicRandomSource>(5000 + restarts_++));
    for (const auto& [iface, peer] : m.peers)
      m.node->transport().interface_names()[iface] = "n" + std::to_string(i) + "if" + std::to_string(iface);
  }

  std::size_t connect(std::size_t a, InterfaceId ia, std::size_t b, InterfaceId ib) {
    wires_.push_back(Wire{});
    const std::size_t w = wires_.size() - 1;
    members_[a].peers[ia] = Peer{b, ib, w};
    members_[b].peers[ib] = Peer{a, ia, w};
    members_[a].node->transport().interface_names()[ia] = "n" + std::to_string(a) + "if" + std::to_string(ia);
    members_[b].node->transport().interface_names()[ib] = "n" + std::to_string(b) + "if" + std::to_string(ib);
    return w;
  }

  void set_wire(std::size_t w, bool up) { wires_[w].up = up; }
  // What node `from` puts on wire `w` waits there while held (a peer that is slow, not gone), and
  // goes on, in order, once let go.
  void hold_wire(std::size_t w, std::size_t from, bool held) {
    auto& waiting = held_[{w, from}];
    if (held) {
      holding_.insert({w, from});
      return;
    }
    holding_.erase({w, from});
    for (Frame& f : waiting) in_flight_.push_back(std::move(f));
    waiting.clear();
  }

  // Node `i` stopped (SIGSTOP): it is not ticked, and what is sent to it waits, in order, until it
  // goes on; its connections stay.
  void pause(std::size_t i, bool paused) {
    if (paused) {
      paused_.insert(i);
      return;
    }
    paused_.erase(i);
    for (Frame& f : waiting_for_[i]) in_flight_.push_back(std::move(f));
    waiting_for_.erase(i);
  }

  Node& node(std::size_t i) { return *members_[i].node; }
  std::vector<NodeEvent>& events(std::size_t i) { return members_[i].events; }
  TimeMs now() const { return now_; }
  void advance(TimeMs ms) { now_ += ms; }

  // Queues an output of node `i` for delivery and collects its events.
  void absorb(std::size_t i, NodeOutput output) {
    for (NodeEvent& e : output.events) members_[i].events.push_back(std::move(e));
    for (Action& a : output.actions) {
      if (auto* send = std::get_if<Action::SendOnInterface>(&a.kind)) {
        enqueue(i, send->interface, std::move(send->bytes));
        continue;
      }
      auto& broadcast = std::get<Action::Broadcast>(a.kind);
      for (const auto& [iface, peer] : members_[i].peers) {
        if (broadcast.exclude && *broadcast.exclude == iface) continue;
        enqueue(i, iface, broadcast.bytes);
      }
    }
  }

  // Delivers queued frames until quiet; returns the number delivered.
  std::size_t run(std::size_t max_frames = 100000) {
    std::size_t delivered = 0;
    while (!in_flight_.empty()) {
      if (++delivered > max_frames) {
        ADD_FAILURE() << "network did not settle";
        break;
      }
      Frame f = std::move(in_flight_.front());
      in_flight_.pop_front();
      if (paused_.contains(f.node)) {
        waiting_for_[f.node].push_back(std::move(f));
        continue;
      }
      delivered_log_.emplace_back(f.node, f.bytes);
      absorb(f.node, members_[f.node].node->handle_packet(f.interface, f.bytes));
    }
    return delivered;
  }

  // Ticks every node (in order) and settles.
  void tick() {
    for (std::size_t i = 0; i < members_.size(); ++i)
      if (!paused_.contains(i)) absorb(i, members_[i].node->handle_timeout());
    run();
  }

  // Advances time in steps of `step` ms up to `total` ms, ticking and settling at each step.
  void run_for(TimeMs total, TimeMs step = 1000) {
    for (TimeMs t = 0; t < total; t += step) {
      advance(step);
      tick();
    }
  }

  template <typename E>
  std::vector<E> events_of(std::size_t i) const {
    std::vector<E> out;
    for (const NodeEvent& e : members_[i].events) {
      if (const E* typed = std::get_if<E>(&e)) out.push_back(*typed);
    }
    return out;
  }

  void clear_events() {
    for (Member& m : members_) m.events.clear();
  }

  std::size_t frames_dropped() const { return dropped_; }
  // Every frame delivered so far: the receiving node and the bytes, in delivery order.
  const std::vector<std::pair<std::size_t, Bytes>>& delivered() const { return delivered_log_; }

 private:
  struct Frame {
    std::size_t node;
    InterfaceId interface;
    Bytes bytes;
  };

  void enqueue(std::size_t from, InterfaceId iface, Bytes bytes) {
    auto it = members_[from].peers.find(iface);
    if (it == members_[from].peers.end()) return;
    if (!wires_[it->second.wire].up) {
      ++dropped_;
      return;
    }
    Frame frame{it->second.node, it->second.interface, std::move(bytes)};
    if (holding_.contains({it->second.wire, from})) {
      held_[{it->second.wire, from}].push_back(std::move(frame));
      return;
    }
    in_flight_.push_back(std::move(frame));
  }

  DeterministicRandomSource seed_random_{77};
  std::vector<Member> members_;
  std::vector<Wire> wires_;
  std::deque<Frame> in_flight_;
  std::set<std::pair<std::size_t, std::size_t>> holding_;  // (wire, sending node)
  std::set<std::size_t> paused_;
  std::map<std::size_t, std::deque<Frame>> waiting_for_;  // by paused receiving node
  std::map<std::pair<std::size_t, std::size_t>, std::deque<Frame>> held_;
  std::vector<std::pair<std::size_t, Bytes>> delivered_log_;
  TimeMs now_ = 100000;
  std::size_t dropped_ = 0;
  std::uint64_t restarts_ = 0;
};

// A registered inbound SINGLE destination "test.<aspect>" with a fresh identity.
inline Destination make_node_destination(RandomSource& random, const std::string& aspect) {
  const std::vector<std::string> aspects{aspect};
  return morva::test::must(Destination::create(MeshIdentity::generate(random), DestinationDirection::In,
                                               DestinationType::Single, "test", aspects),
                           "a destination");
}

}  // namespace morva::mesh::testing
