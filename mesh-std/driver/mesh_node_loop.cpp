// The driver event loop: nine sources (retry queues, interface frames, submitted outputs, the
// core's timer, shutdown, registrations, reconnects, the storage flush, assembled resources), and
// the execution of a core output's actions on the interfaces with per-interface retry queues.
//
// Invariants: one loop task per node on the node's one-worker runtime; each iteration takes the
// first ready source, checked in cyclic order from a random start, and the loop sleeps only when
// none is ready; the node's interface tasks, on the same thread, get their turn whenever the loop
// waits, after every 16 events and as soon as an interface's outbound queue is half full; frames are taken
// from interfaces carrying links first (a known peer's before others), in rotation within each and
// never more than 16 in a row ahead of the rotation over all; announces of an interface carrying a
// link wait for their checks in a bounded lane, in the order they came, which its packets on
// established links pass and its other frames do not; an interface whose frames are dropped
// over its source's own ingress rates waits before its next is read, or, when it carries a link,
// its announces wait in the lane instead; the core is ticked at least once a second and at most
// once a millisecond. Not here: the node's start and handle (mesh_node_start.cpp,
// mesh_node.cpp), the interfaces' I/O.
#include "base/log.hpp"
#include "mesh-core/log.hpp"
#include "mesh-core/lora_node.hpp"
#include "mesh-core/random.hpp"
#include "mesh-core/transport/memory_storage.hpp"
#include "mesh-std/driver/driver_log.hpp"
#include "mesh-std/driver/mesh_node_state.hpp"
#include "mesh-std/storage/file_storage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <pthread.h>
#include <random>
#include <set>

namespace morva::mesh {

Assembler::Assembler(std::weak_ptr<Waker> waker)
    : waker_(std::move(waker)), fork_pause_(std::in_place, 1, [this](std::function<void()> task) {
        asio::post(thread_, std::move(task));
      }) {
  asio::post(thread_, [] { pthread_setname_np(pthread_self(), "mesh-assemble"); });
}

Assembler::~Assembler() {
  fork_pause_.reset();
  thread_.stop();
  thread_.join();
}

void Assembler::post(ResourceAssembly assembly) {
  asio::post(thread_, [this, assembly = std::move(assembly)]() mutable {
    started_.fetch_add(1);
    assembly.run();
    {
      std::lock_guard lock(mutex_);
      done_.push_back(std::move(assembly));
    }
    if (auto waker = waker_.lock()) waker->notify();
  });
}

std::optional<ResourceAssembly> Assembler::take_done() {
  std::lock_guard lock(mutex_);
  if (done_.empty()) return std::nullopt;
  ResourceAssembly assembly = std::move(done_.front());
  done_.pop_front();
  return assembly;
}

namespace {

constexpr std::size_t RETRY_QUEUE_LIMIT = 1024;
constexpr std::size_t RETRY_DEPTH_HIGH = 128;
constexpr unsigned EVENTS_BETWEEN_TURNS = 16;
constexpr auto SHUTDOWN_FLUSH_BOUND = std::chrono::milliseconds(250);

TimeMs node_now(NodeCell& cell) {
  std::lock_guard lock(cell.mutex);
  return cell.node->now_ms();
}

void drain_retry_queues(RetryQueues& queues, InterfaceList& interfaces, TimeMs now_ms) {
  for (auto it = queues.begin(); it != queues.end();) {
    auto& [id, queue] = *it;
    InterfaceSlot* slot = interfaces.find(id);
    if (slot == nullptr) {
      it = queues.erase(it);
      continue;
    }
    bool discard = false;
    while (!queue.empty()) {
      if (now_ms < slot->send_delay(queue.front().size(), now_ms)) break;
      const SendOutcome outcome = slot->try_send(queue.front(), true, now_ms);
      if (outcome == SendOutcome::Sent) {
        queue.pop_front();
        continue;
      }
      discard = outcome == SendOutcome::Closed;
      break;
    }
    if (discard) queue.clear();
    ++it;
  }
}

std::optional<TimeMs> next_retry_deadline(RetryQueues& queues, InterfaceList& interfaces, TimeMs now_ms) {
  std::optional<TimeMs> best;
  for (auto& [id, queue] : queues) {
    if (queue.empty()) continue;
    InterfaceSlot* slot = interfaces.find(id);
    if (slot == nullptr) continue;
    const TimeMs t = slot->send_delay(queue.front().size(), now_ms);
    if (t <= now_ms) return std::nullopt;  // due now: the next wake-up takes it
    if (!best || t < *best) best = t;
  }
  return best;
}

bool outbound_filling(const InterfaceList& interfaces) {
  return std::ranges::any_of(interfaces.slots, [](const InterfaceSlot& slot) {
    const std::size_t capacity = slot.outbound.capacity();
    return capacity > 0 && 2 * (capacity - slot.outbound.free_places()) >= capacity;
  });
}

std::uint64_t queued_outbound_count(const InterfaceList& interfaces) {
  std::uint64_t total = 0;
  for (const InterfaceSlot& slot : interfaces.slots)
    total += slot.outbound.capacity() - slot.outbound.free_places();
  return total;
}

void publish_flow_state(DriverState& st) {
  std::lock_guard lock(st.cell->mutex);
  Transport& transport = st.cell->node->transport();
  const TimeMs now = st.cell->node->now_ms();
  for (const InterfaceSlot& slot : st.interfaces.slots) {
    transport.interface_ready_at()[slot.id] = slot.send_delay(MTU, now);
    if (slot.airtime) {
      std::lock_guard credit(slot.airtime->mutex);
      transport.interface_announce_delay()[slot.id] =
          slot.airtime->bandwidth_hz == 0
              ? 0
              : lora_airtime_ms(slot.airtime->frame_length, slot.airtime->bandwidth_hz,
                                slot.airtime->spreading_factor, slot.airtime->coding_rate);
    }
  }
}

std::optional<Bytes> protect(const std::map<InterfaceId, IfacConfig>& ifac, InterfaceId id,
                             const Bytes& bytes) {
  auto it = ifac.find(id);
  if (it == ifac.end()) return bytes;
  auto protected_bytes = ifac_apply(it->second, bytes);
  if (!protected_bytes) {
    mesh_logger("mesh_core::transport")
        .warn("IFAC apply failed on iface {}: {}", id, protected_bytes.error().message());
    return std::nullopt;
  }
  return std::move(*protected_bytes);
}

// Which interfaces carry an established link, and which a link to a peer the host knows, as
// their listeners read it when they make room and the loop when it takes frames.
void mark_linked_interfaces(DriverState& st) {
  std::set<InterfaceId> linked;
  std::set<InterfaceId> known;
  {
    std::lock_guard lock(st.cell->mutex);
    const Node& node = *st.cell->node;
    for (const auto& [id, node_link] : node.links()) {
      if (node_link.state.phase != LinkState::Phase::Established || !node_link.attached_interface) continue;
      linked.insert(*node_link.attached_interface);
      if (node.links_known_peer(node_link)) known.insert(*node_link.attached_interface);
    }
  }
  // A connection stays a known peer's once one of its links proved it: such a peer opens a link
  // for each envelope and closes it after, and its connection must keep its place between them.
  std::lock_guard lock(st.handles->mutex);
  for (const auto& [id, traffic] : st.handles->entries) {
    traffic->linked.store(linked.contains(id), std::memory_order_relaxed);
    if (linked.contains(id)) traffic->linked_once.store(true, std::memory_order_relaxed);
    if (known.contains(id)) traffic->known_peer.store(true, std::memory_order_relaxed);
  }
}

void park(DriverState& st, InterfaceId id, Bytes bytes) {
  auto& queue = st.retry_queues[id];
  if (queue.size() >= RETRY_QUEUE_LIMIT) {
    queue.pop_front();
    // A link that does not drain is its peer's doing: counted and summarised per interface.
    ::morva::log::log_summarised("mesh_std::driver", ::morva::log::LogLevel::Info, "retry_queue_full",
                                 fmt::format("{}", id), "Retry queue full, dropping oldest packet");
  }
  const std::size_t before = queue.size();
  queue.push_back(std::move(bytes));
  if (before < RETRY_DEPTH_HIGH && queue.size() == RETRY_DEPTH_HIGH && !st.warned.contains(id)) {
    driver_log().warn("retry queue depth high, first-order backpressure may be mis-tuned iface={} depth={}",
                      id, RETRY_DEPTH_HIGH);
    st.warned.insert(id);
  }
  auto max = st.max_depth.find(id);
  if (max == st.max_depth.end() || queue.size() > max->second) {
    st.max_depth[id] = queue.size();
    driver_log().debug("retry_queue max depth increased iface={} max_depth={}", id, queue.size());
  }
}

void interface_closed(DriverState& st, InterfaceId id, bool told = false);

// `Driver::handle_event`: runs one output on the interfaces and hands its events to the host.
void handle_output(DriverState& st, NodeOutput output) {
  const TimeMs now = node_now(*st.cell);
  drain_retry_queues(st.retry_queues, st.interfaces, now);
  std::vector<std::pair<InterfaceId, bool>> failures;
  std::vector<std::pair<Bytes, InterfaceId>> retries;
  for (Action& action : output.actions) {
    if (auto* send = std::get_if<Action::SendOnInterface>(&action.kind)) {
      auto bytes = protect(st.ifac, send->interface, send->bytes);
      if (!bytes) continue;
      InterfaceSlot* slot = st.interfaces.find(send->interface);
      if (slot == nullptr) continue;
      const SendOutcome outcome = slot->try_send(*bytes, true, now);
      if (outcome == SendOutcome::Sent) continue;
      failures.emplace_back(send->interface, outcome == SendOutcome::Closed);
      if (outcome == SendOutcome::Full) retries.emplace_back(std::move(*bytes), send->interface);
      continue;
    }
    auto& broadcast = std::get<Action::Broadcast>(action.kind);
    for (InterfaceSlot& slot : st.interfaces.slots) {
      if (broadcast.exclude && *broadcast.exclude == slot.id) continue;
      auto bytes = protect(st.ifac, slot.id, broadcast.bytes);
      if (!bytes) continue;
      const SendOutcome outcome = slot.try_send(*bytes, false, now);
      if (outcome != SendOutcome::Sent) failures.emplace_back(slot.id, outcome == SendOutcome::Closed);
    }
  }
  std::vector<InterfaceId> gone;
  for (const auto& [id, closed] : failures) {
    if (!closed) {
      driver_log().trace("Interface {} buffer full", id);
      continue;
    }
    if (std::ranges::find(gone, id) != gone.end()) continue;
    gone.push_back(id);
    // A listener's connection whose peer has left, before its close reaches the loop: routine, as
    // that close itself is.
    const InterfaceSlot* slot = st.interfaces.find(id);
    if (slot != nullptr && slot->source) {
      driver_log().info("Interface {} disconnected during dispatch", id);
    } else {
      driver_log().warn("Interface {} disconnected during dispatch", id);
    }
  }
  for (auto& [bytes, id] : retries)
    if (std::ranges::find(gone, id) == gone.end()) park(st, id, std::move(bytes));
  std::erase_if(st.warned, [&](InterfaceId id) {
    auto it = st.retry_queues.find(id);
    return it == st.retry_queues.end() || it->second.size() < RETRY_DEPTH_HIGH;
  });
  // A gone connection leaves dispatch now, told once: left to its close, every output until then
  // (a flood's announces, broadcast to all) would try it and tell it again.
  for (InterfaceId id : gone)
    if (st.interfaces.find(id) != nullptr) interface_closed(st, id, true);
  publish_flow_state(st);
  std::size_t lost_paths = 0;
  bool links_changed = false;
  for (const NodeEvent& event : output.events) {
    if (std::holds_alternative<node_event::PathLost>(event)) ++lost_paths;
    links_changed = links_changed || std::holds_alternative<node_event::LinkEstablished>(event) ||
                    std::holds_alternative<node_event::LinkIdentified>(event) ||
                    std::holds_alternative<node_event::LinkClosed>(event);
  }
  const auto now_steady = Clock::now();
  // Paths gone (expired, or with their interface) let go what they held, as closed connections do.
  if (lost_paths > 0) {
    st.trim.freed(lost_paths * DriverState::LOST_PATH_BYTES);
    st.trim_quiet_until = now_steady + DriverState::TRIM_QUIET;
  }
  // A peer the host comes to know later is seen at the next mark, at most a second away.
  if (links_changed || now_steady >= st.next_link_mark) {
    mark_linked_interfaces(st);
    st.next_link_mark = now_steady + std::chrono::seconds(1);
  }
  for (NodeEvent& event : output.events) {
    if (st.tap && st.tap->take(event)) continue;
    if (!st.sink) continue;
    if (const auto* established = std::get_if<node_event::LinkEstablished>(&event)) {
      driver_log().debug("Link established: {}", format_id_hex(established->link_id));
    }
    st.sink->deliver(std::move(event));
  }
}

}  // namespace

void register_interface(DriverState& st, InterfaceSlot slot) {
  driver_log().debug("New connection: {} ({})", slot.name, slot.id);
  const InterfaceId id = slot.id;
  {
    std::lock_guard lock(st.cell->mutex);
    Transport& transport = st.cell->node->transport();
    transport.interface_names()[id] = slot.name;
    if (slot.mtu) transport.interface_hw_mtu()[id] = *slot.mtu;
    if (slot.local_client) transport.local_client_interfaces().insert(id);
    if (slot.source) transport.interface_sources()[id] = *slot.source;
    if (slot.ifac) transport.interface_access_codes().insert_or_assign(id, *slot.ifac);
  }
  if (slot.ifac) st.ifac.insert_or_assign(id, *slot.ifac);
  {
    std::lock_guard lock(st.handles->mutex);
    st.handles->entries[id] = slot.traffic;
  }
  {
    std::lock_guard lock(st.online->mutex);
    st.online->entries[id] = true;
  }
  std::weak_ptr<Waker> weak = st.waker;
  slot.inbound.set_on_push([weak] {
    if (auto w = weak.lock()) w->notify();
  });
  const bool local_client = slot.local_client;
  st.interfaces.push(std::move(slot));
  if (local_client) return;
  NodeOutput output;
  {
    std::lock_guard lock(st.cell->mutex);
    output = st.cell->node->interface_up(id);
  }
  handle_output(st, std::move(output));
}

namespace {

// `told`: its going was told already (found gone during dispatch).
void interface_closed(DriverState& st, InterfaceId id, bool told) {
  // Closed once: a close found while its own output is handled (its going told again) is this one.
  if (!st.closing.insert(id).second) return;
  if (st.announce_lane_shares.erase(id) != 0)
    std::erase_if(st.announce_lane, [id](const DriverState::WaitingAnnounce& a) { return a.id == id; });
  const InterfaceSlot* slot = st.interfaces.find(id);
  if (told) {
    // Its going was told as it was found.
  } else if (slot != nullptr && slot->source) {  // a listener's connection: its peer leaving is routine
    driver_log().info("Interface {} ({}) disconnected", id, slot->name);
  } else {
    driver_log().warn("Interface {} ({}) disconnected", id, st.interfaces.name_of(id));
  }
  // Its connection ended with it: the links over it end now, as a lost connection's do, before
  // the interface goes (a listener's connection, a port closed for good).
  NodeOutput lost;
  NodeOutput output;
  {
    std::lock_guard lock(st.cell->mutex);
    lost = st.cell->node->connection_lost(id);
    output = st.cell->node->interface_down(id);
  }
  handle_output(st, std::move(lost));
  handle_output(st, std::move(output));
  st.retry_queues.erase(id);
  st.pacing.erase(id);
  st.interfaces.remove(id);
  st.trim.freed(DriverState::CLOSED_CONNECTION_BYTES);
  st.trim_quiet_until = Clock::now() + DriverState::TRIM_QUIET;
  {
    std::lock_guard lock(st.handles->mutex);
    st.handles->entries.erase(id);
  }
  {
    std::lock_guard lock(st.online->mutex);
    st.online->entries.erase(id);
  }
  st.closing.erase(id);
}

struct TakenFrame {
  InterfaceSlot* slot = nullptr;
  Received<Bytes> frame;  // neither value nor closed never reaches the caller
};

// Whether an established link runs over the interface (or one to a peer the host knows ran).
bool carries_link(const InterfaceSlot& slot) {
  return slot.traffic->known_peer.load(std::memory_order_relaxed) ||
         slot.traffic->linked.load(std::memory_order_relaxed);
}

// Whether the interface's announces go to the lane: it carries a link and its header can be read
// (no access code masks it).
bool lanes_announces(const InterfaceSlot& slot) { return carries_link(slot) && !slot.ifac; }

// Whether the interface waits out its pacing at `now`.
bool pacing_holds(const DriverState& st, InterfaceId id, Clock::time_point now) {
  auto it = st.pacing.find(id);
  return it != st.pacing.end() && it->second.until > now;
}

// The next frame (or close) to handle: from interfaces carrying a link to a peer the host knows
// first, then from those carrying any established link, then from all in rotation, which takes
// its turn after PRIORITY_RUN frames of the first two; an interface waiting out its pacing is
// passed over unless it carries a link, whose packets never wait for its announces' pacing (the
// announces wait in the lane instead). None when no interface has anything.
std::optional<TakenFrame> take_frame(DriverState& st) {
  const std::size_t n = st.interfaces.slots.size();
  const Clock::time_point now = Clock::now();
  const auto waits = [&](const InterfaceSlot& slot) {
    return !lanes_announces(slot) && pacing_holds(st, slot.id, now);
  };
  // Tier 2: a known peer's link; 1: any established link; 0: any interface.
  const auto tier_of = [](const InterfaceSlot& slot) {
    if (slot.traffic->known_peer.load(std::memory_order_relaxed)) return 2;
    return slot.traffic->linked.load(std::memory_order_relaxed) ? 1 : 0;
  };
  const bool priority_turn = st.priority_run < DriverState::PRIORITY_RUN;
  for (int tier = 2; tier >= 0; --tier) {
    if (tier > 0 && !priority_turn) continue;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t index = (st.interfaces.cursor + i) % n;
      InterfaceSlot& slot = st.interfaces.slots[index];
      if (tier > 0 && tier_of(slot) != tier) continue;
      if (waits(slot)) continue;
      Received<Bytes> frame = slot.inbound.try_recv();
      if (!frame.value && !frame.closed) continue;
      st.interfaces.cursor = (index + 1) % n;
      st.priority_run = tier > 0 ? st.priority_run + 1 : 0;
      return TakenFrame{&slot, std::move(frame)};
    }
  }
  st.priority_run = 0;
  return std::nullopt;
}

// Counts one frame of the interface against its pacing (see DriverState::Pacing); true when the
// interface is a listener's connection to close.
bool pace(DriverState& st, InterfaceId id, bool dropped_over_rate, bool closable) {
  const Clock::time_point now = Clock::now();
  auto it = st.pacing.find(id);
  if (it == st.pacing.end()) {
    if (!dropped_over_rate) return false;
    it = st.pacing.emplace(id, DriverState::Pacing{}).first;
    it->second.window_start = now;
  }
  DriverState::Pacing& pacing = it->second;
  ++pacing.window_frames;
  if (dropped_over_rate) {
    ++pacing.window_drops;
    pacing.drops_in_a_row = std::min(pacing.drops_in_a_row + 1, 16U);
    auto wait = DriverState::PACE_FIRST;
    for (unsigned i = 1; i < pacing.drops_in_a_row && wait < DriverState::PACE_LONGEST; ++i) wait *= 2;
    pacing.until = now + std::min<Clock::duration>(wait, DriverState::PACE_LONGEST);
  } else {
    pacing.drops_in_a_row = 0;
    pacing.until = now;
  }
  if (now - pacing.window_start < DriverState::PACE_WINDOW) return false;
  const bool flood = pacing.window_drops >= DriverState::PACE_JUDGED_FRAMES &&
                     pacing.window_drops * 2 >= pacing.window_frames;
  if (flood && closable) return true;
  if (pacing.window_drops == 0) {
    st.pacing.erase(it);
    return false;
  }
  pacing.window_start = now;
  pacing.window_frames = 0;
  pacing.window_drops = 0;
  return false;
}

// Whether the frame, taken from `slot`, goes to the announce lane: an announce (read from its
// flags byte) on an interface that lanes its announces. Other interfaces' announces are handled
// as they are taken, so that their pacing leaves a flood in its sender's socket.
bool for_announce_lane(const InterfaceSlot& slot, const Bytes& frame) {
  if (!lanes_announces(slot) || frame.empty() || (frame[0] & 0x80) != 0) return false;
  return static_cast<PacketType>(frame[0] & 0x03) == PacketType::Announce;
}

// Whether the frame is a packet on an established link (destination type Link), the one kind
// that goes ahead of its interface's waiting announces: a link request, and anything else sent
// beside what its sender announced, may rely on those announces (a peer rooted by its announce
// before it opens a link), while a link needs nothing announced after it was opened.
bool on_a_link(const InterfaceSlot& slot, const Bytes& frame) {
  if (slot.ifac || frame.empty() || (frame[0] & 0x80) != 0) return false;
  return static_cast<DestinationType>((frame[0] >> 2) & 0x03) == DestinationType::Link &&
         static_cast<PacketType>(frame[0] & 0x03) != PacketType::LinkRequest;
}

// Which announce of the lane comes next: the oldest of an interface not waiting out its pacing,
// the oldest of one interface, or the oldest of all (to make room).
struct LaneTurn {
  std::optional<InterfaceId> of;
  bool even_paced = false;
};

// The next announce of the lane, its interface's share given back; none when the lane holds none
// that may go.
std::optional<DriverState::WaitingAnnounce> take_waiting_announce(DriverState& st, LaneTurn turn = {}) {
  auto it = st.announce_lane.begin();
  if (turn.of) {
    it = std::ranges::find(st.announce_lane, *turn.of, &DriverState::WaitingAnnounce::id);
  } else if (!turn.even_paced) {
    // An interface's announces come together: one look at its pacing for each run of them.
    const Clock::time_point now = Clock::now();
    std::optional<InterfaceId> last;
    bool last_held = false;
    it = std::ranges::find_if(st.announce_lane, [&](const DriverState::WaitingAnnounce& waiting) {
      if (waiting.id != last) {
        last = waiting.id;
        last_held = pacing_holds(st, waiting.id, now);
      }
      return !last_held;
    });
  }
  if (it == st.announce_lane.end()) return std::nullopt;
  DriverState::WaitingAnnounce taken = std::move(*it);
  st.announce_lane.erase(it);
  if (auto share = st.announce_lane_shares.find(taken.id); share != st.announce_lane_shares.end()) {
    if (--share->second == 0) st.announce_lane_shares.erase(share);
  }
  return taken;
}

// When the first interface waiting out its pacing may be read again, if any waits.
std::optional<Clock::time_point> next_paced_read(const DriverState& st) {
  std::optional<Clock::time_point> first;
  const Clock::time_point now = Clock::now();
  for (const auto& [id, pacing] : st.pacing)
    if (pacing.until > now && (!first || pacing.until < *first)) first = pacing.until;
  return first;
}

void flush_storage(NodeCell& cell) {
  std::lock_guard lock(cell.mutex);
  if (auto* persistent = dynamic_cast<PersistentStorage*>(&cell.node->transport().storage()))
    persistent->flush();
}

Clock::time_point after_ms(TimeMs ms) { return Clock::now() + std::chrono::milliseconds(ms); }

// Draws the keys the node asks for its next link request, outside its lock, while nothing else
// is ready: whether it asks.
bool give_responder_keys_if_wanted(NodeCell& cell) {
  {
    std::lock_guard lock(cell.mutex);
    if (!cell.node->wants_responder_keys()) return false;
  }
  OsRandomSource random;
  ResponderKeys keys = ResponderKeys::draw(random);
  std::lock_guard lock(cell.mutex);
  cell.node->give_responder_keys(std::move(keys));
  return true;
}

// Hands one frame of the interface to the node, paces the interface by what became of it (see
// DriverState::Pacing) and runs the node's output; the slot is read only before the output,
// which may change the interfaces.
void handle_frame(DriverState& st, const InterfaceSlot& slot, const Bytes& frame,
                  Clock::time_point& core_timer) {
  const InterfaceId id = slot.id;
  driver_log().debug("driver: received {} bytes from iface {} ({})", frame.size(), id, slot.name);
  const bool paced = !slot.traffic->known_peer.load(std::memory_order_relaxed);
  // A link's traffic is never turned away for the announces beside it: a connection carrying one
  // stays, its frames past the rates dropped as they come.
  const bool closable = slot.source.has_value() && !carries_link(slot);
  NodeOutput output;
  TimeMs after = 0;
  bool dropped_over_rate = false;
  {
    std::lock_guard lock(st.cell->mutex);
    // Only what its source brought past its own rates paces an interface: a drop over the
    // total, which a flood from elsewhere may have spent, says nothing of this peer.
    const TransportStats& stats = st.cell->node->transport().stats();
    const std::uint64_t over_rate = stats.ingress_over_own_rate;
    output = st.cell->node->handle_packet(id, frame);
    after = st.cell->node->now_ms();
    dropped_over_rate = stats.ingress_over_own_rate != over_rate;
  }
  const bool flood = paced && pace(st, id, dropped_over_rate, closable);
  if (flood) {
    driver_log().debug("Interface {} ({}) closed: nearly all its frames were over the ingress rates", id,
                       slot.name);
  }
  driver_log().debug("driver: handle_packet produced {} actions, {} events", output.actions.size(),
                     output.events.size());
  if (output.next_deadline) {
    const auto candidate = after_ms(*output.next_deadline > after ? *output.next_deadline - after : 0);
    core_timer = std::min(core_timer, candidate);
  }
  handle_output(st, std::move(output));
  if (flood && st.interfaces.find(id) != nullptr) interface_closed(st, id);
}

// Handles the lane's next announce (see LaneTurn) if its interface is still there; false when the
// lane holds none that may go.
bool handle_waiting_announce(DriverState& st, Clock::time_point& core_timer, LaneTurn turn = {}) {
  std::optional<DriverState::WaitingAnnounce> waiting = take_waiting_announce(st, turn);
  if (!waiting) return false;
  st.frames_since_lane = 0;
  if (const InterfaceSlot* slot = st.interfaces.find(waiting->id)) {
    handle_frame(st, *slot, waiting->frame, core_timer);
  }
  return true;
}

// Puts the announce in the lane behind those before it, first handling the interface's oldest
// when its share is full, or the lane's oldest when the lane is, so that the announces of a
// connection are handled in the order they came.
void queue_announce(DriverState& st, InterfaceId id, Bytes frame, Clock::time_point& core_timer) {
  if (auto share = st.announce_lane_shares.find(id);
      share != st.announce_lane_shares.end() && share->second >= DriverState::ANNOUNCE_LANE_SHARE) {
    (void)handle_waiting_announce(st, core_timer, {.of = id, .even_paced = false});
  } else if (st.announce_lane.size() >= DriverState::ANNOUNCE_LANE_CAPACITY) {
    (void)handle_waiting_announce(st, core_timer, {.of = std::nullopt, .even_paced = true});
  }
  // Closed by what was handled: the frame goes with the rest of the connection.
  if (st.interfaces.find(id) == nullptr || st.closing.contains(id)) return;
  ++st.announce_lane_shares[id];
  st.announce_lane.push_back({id, std::move(frame)});
}

}  // namespace

asio::awaitable<void> run_event_loop(std::shared_ptr<DriverState> state) {
  DriverState& st = *state;
  Clock::time_point core_timer = Clock::now();
  Clock::time_point flush_timer = Clock::now() + std::chrono::seconds(st.flush_interval_secs);
  bool last_shutdown = false;
  {
    std::lock_guard lock(st.cell->mutex);
    st.ifac = st.cell->node->transport().interface_access_codes();
  }
  std::minstd_rand rng(std::random_device{}());
  unsigned since_turn = 0;
  const auto executor = co_await asio::this_coro::executor;
  auto wake = [weak = std::weak_ptr<Waker>(st.waker)] {
    if (auto w = weak.lock()) w->notify();
  };
  st.outputs.set_on_push(wake);
  st.registrations.set_on_push(wake);
  st.reconnects.set_on_push(wake);
  st.losses.set_on_push(wake);

  for (;;) {
    const TimeMs now_ms = node_now(*st.cell);
    std::optional<Clock::time_point> retry_deadline;
    if (auto d = next_retry_deadline(st.retry_queues, st.interfaces, now_ms))
      retry_deadline = after_ms(*d - now_ms);

    bool handled = false;
    bool stop = false;
    constexpr unsigned SOURCES = 9;
    const unsigned first = rng() % SOURCES;
    for (unsigned k = 0; k < SOURCES && !handled; ++k) {
      switch ((first + k) % SOURCES) {
        case 0:
          if (retry_deadline && Clock::now() >= *retry_deadline) {
            drain_retry_queues(st.retry_queues, st.interfaces, node_now(*st.cell));
            publish_flow_state(st);
            handled = true;
          }
          break;
        case 1: {
          // The lane's turn after a run of frames, or when no frame is there.
          if (st.frames_since_lane >= DriverState::ANNOUNCE_LANE_EVERY &&
              handle_waiting_announce(st, core_timer)) {
            handled = true;
            break;
          }
          std::optional<TakenFrame> taken = take_frame(st);
          if (!taken) {
            handled = handle_waiting_announce(st, core_timer);
            break;
          }
          handled = true;
          const InterfaceId id = taken->slot->id;
          if (!taken->frame.value) {
            // What the connection brought before its close is handled before it.
            while (handle_waiting_announce(st, core_timer, {.of = id, .even_paced = false})) {
            }
            interface_closed(st, id);
            break;
          }
          ++st.frames_since_lane;
          if (for_announce_lane(*taken->slot, *taken->frame.value)) {
            queue_announce(st, id, std::move(*taken->frame.value), core_timer);
            break;
          }
          if (st.announce_lane_shares.contains(id) && !on_a_link(*taken->slot, *taken->frame.value)) {
            while (handle_waiting_announce(st, core_timer, {.of = id, .even_paced = false})) {
            }
            if (st.interfaces.find(id) == nullptr) break;  // closed by what was handled
          }
          handle_frame(st, *st.interfaces.find(id), *taken->frame.value, core_timer);
          break;
        }
        case 2:
          if (!st.outputs_closed) {
            Received<SubmittedOutput> output = st.outputs.try_recv();
            if (output.value) {
              handle_output(st, std::move(output.value->output));
              output.value->handled.reset();
              handled = true;
            } else {
              st.outputs_closed = output.closed;
            }
          }
          break;
        case 3:
          if (Clock::now() >= core_timer) {
            NodeOutput output;
            TimeMs after = 0;
            bool settled = false;
            {
              std::lock_guard lock(st.cell->mutex);
              output = st.cell->node->handle_timeout();
              after = st.cell->node->now_ms();
              settled = st.cell->node->unfinished_incoming_links() == 0;
            }
            if (settled && st.trim.wanted() && Clock::now() >= st.trim_quiet_until) st.trim.release();
            TimeMs delay = 1000;
            if (output.next_deadline) {
              delay =
                  *output.next_deadline > after ? std::min<TimeMs>(*output.next_deadline - after, 1000) : 1;
            }
            handle_output(st, std::move(output));
            core_timer = after_ms(delay);
            handled = true;
          }
          break;
        case 4:
          if (st.shutdown->load() != last_shutdown) {
            last_shutdown = st.shutdown->load();
            handled = true;
            stop = last_shutdown;
          }
          break;
        case 5:
          if (!st.registrations_closed) {
            Received<InterfaceSlot> slot = st.registrations.try_recv();
            if (slot.value) {
              register_interface(st, std::move(*slot.value));
              handled = true;
            } else {
              st.registrations_closed = slot.closed;
            }
          }
          break;
        case 6:
          // A connection's loss before any reconnect told after it: the links over it end first.
          if (!st.losses_closed) {
            Received<InterfaceId> id = st.losses.try_recv();
            if (id.value) {
              driver_log().info("Interface {} lost its connection, ending the links over it", *id.value);
              NodeOutput output;
              {
                std::lock_guard lock(st.cell->mutex);
                output = st.cell->node->connection_lost(*id.value);
              }
              handle_output(st, std::move(output));
              handled = true;
              break;
            }
            st.losses_closed = id.closed;
          }
          if (!st.reconnects_closed) {
            Received<InterfaceId> id = st.reconnects.try_recv();
            if (id.value) {
              driver_log().info("Interface {} reconnected, re-announcing destinations", *id.value);
              NodeOutput output;
              {
                std::lock_guard lock(st.cell->mutex);
                if (auto it = st.ifac.find(*id.value); it != st.ifac.end()) {
                  st.cell->node->transport().interface_access_codes().insert_or_assign(*id.value, it->second);
                }
                output = st.cell->node->interface_up(*id.value);
              }
              handle_output(st, std::move(output));
              handled = true;
            } else {
              st.reconnects_closed = id.closed;
            }
          }
          break;
        case 7:
          if (Clock::now() >= flush_timer) {
            flush_storage(*st.cell);
            flush_timer = Clock::now() + std::chrono::seconds(st.flush_interval_secs);
            handled = true;
          }
          break;
        case 8:
          if (st.assembler) {
            if (std::optional<ResourceAssembly> done = st.assembler->take_done()) {
              NodeOutput output;
              {
                std::lock_guard lock(st.cell->mutex);
                output = st.cell->node->finish_assembly(std::move(*done));
              }
              handle_output(st, std::move(output));
              handled = true;
            }
          }
          break;
      }
    }
    if (stop) break;
    if (handled) {
      // The node's interface tasks share this thread. They get their turn when no event is
      // ready (the wait below), after a run of events, or at once when an interface's queue is
      // half full, so a burst of outputs cannot fill a channel before its task drains it. A turn
      // for every event cost a pass through the reactor for each packet.
      if (++since_turn >= EVENTS_BETWEEN_TURNS || outbound_filling(st.interfaces)) {
        since_turn = 0;
        co_await asio::post(executor, asio::use_awaitable);
      }
      continue;
    }
    since_turn = 0;
    if (st.waker->notified.exchange(false)) continue;
    if (give_responder_keys_if_wanted(*st.cell)) continue;
    Clock::time_point until = std::min(core_timer, flush_timer);
    if (retry_deadline) until = std::min(until, *retry_deadline);
    if (auto paced = next_paced_read(st)) until = std::min(until, *paced);
    st.waker->timer->expires_at(until);
    asio::error_code ec;
    co_await st.waker->timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    st.waker->notified.store(false);
  }

  driver_log().info("Node shutdown requested");
  for (Received<SubmittedOutput> output = st.outputs.try_recv(); output.value;
       output = st.outputs.try_recv()) {
    handle_output(st, std::move(output.value->output));
    output.value->handled.reset();
  }
  if (queued_outbound_count(st.interfaces) != 0) {
    const auto bound = Clock::now() + SHUTDOWN_FLUSH_BOUND;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
      const std::uint64_t queued = queued_outbound_count(st.interfaces);
      if (queued == 0) {
        pause.expires_after(std::chrono::milliseconds(25));
        co_await pause.async_wait(asio::use_awaitable);
        break;
      }
      if (Clock::now() >= bound) {
        // The node's own stop: what a gone or slow peer has not taken is dropped, nothing to act on.
        driver_log().info("shutdown flush bound ({} ms) reached with {} packet(s) still queued",
                          SHUTDOWN_FLUSH_BOUND.count(), queued);
        break;
      }
      pause.expires_after(std::chrono::milliseconds(1));
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
  // No flush here: the store is written only by the periodic flush.
  st.finished->store(true);
  st.interfaces.slots.clear();
  // The accept loops wait for their next connection; told now, they close their sockets at once.
  st.registrations.close();
  wake_interface_tasks(static_cast<asio::io_context&>(asio::query(executor, asio::execution::context)));
}

}  // namespace morva::mesh
