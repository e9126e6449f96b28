// Test support (not part of the library): transports wired together in memory. Each node is a
// Transport over a MemoryStorage; wires join (node, interface) pairs; `run` drains every node's
// actions onto the wires and feeds the frames to the receivers until nothing moves. Time only
// moves when a test says so.
#pragma once

#include "base/test_must.hpp"
#include "mesh-core/identity.hpp"
#include "mesh-core/random.hpp"
#include "mesh-core/transport/memory_storage.hpp"
#include "mesh-core/transport/transport.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace morva::mesh::testing {

// A hash of sixteen equal bytes.
inline Hash16 id16(std::uint8_t fill) {
  Hash16 h{};
  h.fill(fill);
  return h;
}

inline DestinationHash dest(std::uint8_t fill) { return DestinationHash{id16(fill)}; }

inline Bytes pack(const Packet& p) { return morva::test::must(p.pack_to_vec(), "packing a packet"); }

struct TestNode {
  MeshIdentity identity;
  MemoryStorage* storage = nullptr;  // owned by the transport
  std::unique_ptr<Transport> transport;
  std::vector<TransportEvent> events;
  std::vector<std::string> errors;  // handle_inbound errors, as texts
};

struct Frame {
  std::size_t node;
  InterfaceId interface;
  Bytes bytes;
};

class TestNetwork {
 public:
  explicit TestNetwork(std::uint64_t seed = 1) : random_(seed) {}

  std::size_t add_node(TransportConfig config = {}) {
    MeshIdentity identity = MeshIdentity::generate(random_);
    auto storage = std::make_unique<MemoryStorage>();
    MemoryStorage* raw = storage.get();
    auto transport = std::make_unique<Transport>(config, identity.identity_hash(), std::move(storage));
    nodes_.push_back(TestNode{std::move(identity), raw, std::move(transport), {}, {}});
    return nodes_.size() - 1;
  }

  // Joins interface `ia` of node `a` to interface `ib` of node `b`.
  void connect(std::size_t a, InterfaceId ia, std::size_t b, InterfaceId ib) {
    wires_.push_back(Wire{a, ia, b, ib});
    nodes_[a].transport->interface_names()[ia] = "n" + std::to_string(a) + "if" + std::to_string(ia);
    nodes_[b].transport->interface_names()[ib] = "n" + std::to_string(b) + "if" + std::to_string(ib);
  }

  TestNode& node(std::size_t i) { return nodes_[i]; }
  Transport& transport(std::size_t i) { return *nodes_[i].transport; }
  RandomSource& random() { return random_; }

  // Moves every queued action onto the wires and delivers until quiet; returns frames delivered.
  std::size_t run(TimeMs now, std::size_t max_rounds = 64) {
    std::size_t delivered = 0;
    for (std::size_t round = 0; round < max_rounds; ++round) {
      std::vector<Frame> frames;
      for (std::size_t i = 0; i < nodes_.size(); ++i) collect(i, frames);
      if (frames.empty()) return delivered;
      for (Frame& f : frames) {
        auto result = nodes_[f.node].transport->handle_inbound(f.interface, f.bytes, now);
        if (!result) nodes_[f.node].errors.push_back(result.error().message());
        ++delivered;
      }
      drain_events();
    }
    ADD_FAILURE() << "network did not settle";
    return delivered;
  }

  void drain_events() {
    for (TestNode& n : nodes_) {
      for (TransportEvent& e : n.transport->take_events()) n.events.push_back(std::move(e));
    }
  }

  // Frames a node queued, without delivering them.
  std::vector<Frame> take_frames(std::size_t i) {
    std::vector<Frame> frames;
    collect(i, frames);
    return frames;
  }

 private:
  struct Wire {
    std::size_t a;
    InterfaceId ia;
    std::size_t b;
    InterfaceId ib;
  };

  void send_out(std::size_t from, InterfaceId interface, const Bytes& bytes, std::vector<Frame>& out) const {
    for (const Wire& w : wires_) {
      if (w.a == from && w.ia == interface) out.push_back(Frame{w.b, w.ib, bytes});
      if (w.b == from && w.ib == interface) out.push_back(Frame{w.a, w.ia, bytes});
    }
  }

  void collect(std::size_t i, std::vector<Frame>& out) {
    Transport& t = *nodes_[i].transport;
    for (TransportAction& action : t.take_actions()) {
      std::visit(
          [&](auto& a) {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, TransportAction::SendOnInterface>) {
              send_out(i, a.interface, a.bytes, out);
            } else {
              for (const auto& [interface, name] : t.interface_names()) {
                if constexpr (std::is_same_v<T, TransportAction::BroadcastExcept>) {
                  if (interface == a.except) continue;
                }
                send_out(i, interface, a.bytes, out);
              }
            }
          },
          action.kind);
    }
  }

  DeterministicRandomSource random_;
  std::vector<TestNode> nodes_;
  std::vector<Wire> wires_;
};

// Events of one kind among `events`.
template <class T>
std::vector<T> events_of(const std::vector<TransportEvent>& events) {
  std::vector<T> out;
  for (const TransportEvent& e : events) {
    if (const T* v = std::get_if<T>(&e.kind)) out.push_back(*v);
  }
  return out;
}

// An inbound destination with a fresh identity, and its announce packed.
struct TestDestination {
  Destination destination;
  Bytes announce(TimeMs now, RandomSource& random) {
    return morva::test::must(
        morva::test::must(destination.announce(now, {}, random), "an announce").pack_to_vec(),
        "packing an announce");
  }
};

inline TestDestination make_destination(RandomSource& random, const std::string& aspect = "inbox") {
  const std::vector<std::string> aspects{aspect};
  return TestDestination{
      morva::test::must(Destination::create(MeshIdentity::generate(random), DestinationDirection::In,
                                            DestinationType::Single, "testapp", aspects),
                        "a destination")};
}

}  // namespace morva::mesh::testing
