// Two memories: with a store, the store's (messages with their events, behind the queue);
// without one, two maps of the intake's own: message id to answer, and body digest to the latest
// message id, since an answer names the body it replies to, not the message id.
//
// The hand-over keeps, under one lock, the messages whose event is in someone's hands (reserved by
// a take still running, or handed out to channels and not yet reported back) and the kinds that
// are behind (events wait in the store while subscribers exist: they go out once none of that
// kind is in hand). A delivery reports back when its last copy goes; a report made on a thread
// that holds the lock (a channel let go during a delivery) is queued and applied before the lock
// is released.
#include "edge/durable_intake.hpp"

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/try.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <span>
#include <unordered_map>
#include <vector>

namespace morva::edge {

namespace rec = persist::records;
using log::LogField;
using log::LogLevel;

namespace {

constexpr std::string_view INTAKE_LOG_TARGET = "morva_edge::edge";
// Events read from the store at once for a subscriber catching up.
constexpr std::int64_t CATCH_UP_BATCH = 256;
// How often the store's intake is swept (events past their wait, messages past their retention).
constexpr std::uint64_t SWEEP_PERIOD_SECS = 60;

std::string key_of(std::string_view key_id, std::span<const std::uint8_t> bytes) {
  std::string key(key_id);
  key.push_back('\n');  // a key id holds no line break
  key.append(bytes.begin(), bytes.end());
  return key;
}

// The store counts in signed seconds and rows.
std::int64_t in_store(std::uint64_t v) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

struct DurableIntake::HandOver : std::enable_shared_from_this<HandOver> {
  struct Report {
    std::string key;
    std::uint32_t kind = 0;
    bool had = false;
  };

  // One delivery handed out; reports when its last copy goes.
  class Kept final : public OpaqueHandOver {
   public:
    Kept(std::shared_ptr<HandOver> owner, std::string key, std::string sender,
         persist::store::DurableMessageId id, std::uint32_t kind)
        : owner_(std::move(owner)), key_(std::move(key)), sender_(std::move(sender)), id_(id), kind_(kind) {}
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;
    ~Kept() override {
      if (!cancelled_) owner_->done(Report{std::move(key_), kind_, had()}, sender_, id_);
    }
    // Nobody took it: the caller, holding the lock, puts it back itself.
    void cancel() { cancelled_ = true; }

   private:
    std::shared_ptr<HandOver> owner_;
    std::string key_;
    std::string sender_;
    persist::store::DurableMessageId id_;
    std::uint32_t kind_;
    bool cancelled_ = false;
  };

  // The lock, with the reports made under it applied before it is released.
  class Holding {
   public:
    explicit Holding(HandOver& h) : h_(h), lock_(h.mutex) { holder() = &h; }
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;
    ~Holding() {
      while (!h_.deferred.empty()) {
        Report report = std::move(h_.deferred.back());
        h_.deferred.pop_back();
        h_.put_back(report);
      }
      holder() = nullptr;
    }

   private:
    HandOver& h_;
    std::unique_lock<std::mutex> lock_;
  };
  static const HandOver*& holder() {
    thread_local const HandOver* holding = nullptr;
    return holding;
  }

  HandOver(std::shared_ptr<EdgeOutboundQueue> q, std::string receiver, OpaqueSubscriberRegistry* s)
      : queue(std::move(q)), receiver_key_id(std::move(receiver)), subscribers(s) {}

  // The record first, then the release: a catch-up that reads the store after the record no
  // longer finds the event waiting, one that read it before still finds it in hand.
  void done(Report report, const std::string& sender, const persist::store::DurableMessageId& id) {
    if (report.had) {
      if (auto recorded = queue->hand_durable_message(receiver_key_id, sender, id); !recorded)
        log::log_event(INTAKE_LOG_TARGET, LogLevel::Warn,
                       "OpaqueEvent handed but not recorded as handed; it is handed again after a restart",
                       {LogField("sender_key_id", sender), LogField("message_id", hex_encode(id)),
                        LogField("error", recorded.error().text())});
    }
    if (holder() == this) {
      deferred.push_back(std::move(report));
      return;
    }
    const Holding held(*this);
    put_back(report);
  }

  // Lock held from here on.
  bool hold(const std::string& key, std::uint32_t kind) {
    if (!in_hand.emplace(key, kind).second) return false;
    ++in_hand_by_kind[kind];
    return true;
  }
  // Out of hand; false when that left none of its kind in hand.
  bool unhold(const std::string& key) {
    auto it = in_hand.find(key);
    if (it == in_hand.end()) return true;
    const std::uint32_t kind = it->second;
    in_hand.erase(it);
    auto count = in_hand_by_kind.find(kind);
    if (count == in_hand_by_kind.end() || --count->second != 0) return true;
    in_hand_by_kind.erase(count);
    return false;
  }
  [[nodiscard]] bool any_in_hand(std::uint32_t kind) const { return in_hand_by_kind.contains(kind); }
  [[nodiscard]] bool has_subscriber(std::uint32_t kind) const {
    return subscribers != nullptr && subscribers->has_subscriber(kind);
  }

  void put_back(const Report& report) {
    if (!report.had && has_subscriber(report.kind)) behind.insert(report.kind);
    if (!unhold(report.key) && behind.contains(report.kind)) catch_up(report.kind);
  }

  void tell_waiting(std::uint32_t kind) {
    if (!waiting_told.insert(kind).second) return;
    log::log_event(INTAKE_LOG_TARGET, LogLevel::Info,
                   "OpaqueEvents of a kind no subscriber has taken wait in the store until one subscribes",
                   {LogField("kind", kind)});
  }

  // To the subscriptions of its kind with room; false (and out of hand) when none took it.
  bool hand_out(const std::string& key, std::string_view sender, const persist::store::DurableMessageId& id,
                std::uint32_t kind, ByteView payload) {
    auto kept = std::make_shared<Kept>(shared_from_this(), key, std::string(sender), id, kind);
    if (subscribers != nullptr && subscribers->deliver_kept(sender, kind, payload, kept) > 0) return true;
    kept->cancel();
    (void)unhold(key);
    return false;
  }

  // A new event, held since its take: out now, or left waiting in the store.
  void offer(const std::string& key, std::string_view sender, const persist::store::DurableMessageId& id,
             std::uint32_t kind, ByteView payload) {
    if (behind.contains(kind)) {
      if (!unhold(key)) catch_up(kind);
      return;
    }
    if (hand_out(key, sender, id, kind, payload)) return;
    if (has_subscriber(kind)) {
      behind.insert(kind);  // every channel full: it goes out when they have drained
      if (!any_in_hand(kind)) catch_up(kind);
    } else {
      tell_waiting(kind);
    }
  }

  // The waiting events of a kind that is behind, to its subscriptions with room, the longest
  // waiting first.
  void catch_up(std::uint32_t kind) {
    if (!has_subscriber(kind)) {
      behind.erase(kind);
      tell_waiting(kind);
      return;
    }
    const auto in_hand_now = static_cast<std::int64_t>(in_hand_by_kind[kind]);
    if (in_hand_now == 0) in_hand_by_kind.erase(kind);
    const std::int64_t limit = CATCH_UP_BATCH + in_hand_now;
    auto waiting = queue->waiting_durable_events(receiver_key_id, kind, limit);
    if (!waiting) {
      log::log_event(INTAKE_LOG_TARGET, LogLevel::Warn,
                     "OpaqueEvents waiting in the store could not be read; tried again with the next event",
                     {LogField("kind", kind), LogField("error", waiting.error().text())});
      return;
    }
    bool all = static_cast<std::int64_t>(waiting->size()) < limit;
    for (const persist::store::WaitingDurableEvent& event : *waiting) {
      const std::string key = key_of(event.sender_key_id, event.message_id);
      if (!hold(key, kind)) continue;
      if (!hand_out(key, event.sender_key_id, event.message_id, kind, event.event.payload)) {
        all = false;
        break;
      }
    }
    if (all) behind.erase(kind);
  }

  std::shared_ptr<EdgeOutboundQueue> queue;
  const std::string receiver_key_id;
  std::mutex mutex;                                        // guards every member below
  OpaqueSubscriberRegistry* subscribers;                   // null once the intake is gone
  std::unordered_map<std::string, std::uint32_t> in_hand;  // message key -> kind
  std::map<std::uint32_t, std::size_t> in_hand_by_kind;    // no entry: none
  std::set<std::uint32_t> behind;
  std::set<std::uint32_t> waiting_told;  // kinds whose waiting was logged since their last subscription
  std::vector<Report> deferred;          // reports made while this thread held the lock
};

DurableIntake::DurableIntake(std::shared_ptr<EdgeOutboundQueue> queue, std::string receiver_key_id,
                             OpaqueSubscriberRegistry& subscribers, Settings settings, Clock clock)
    : queue_(std::move(queue)),
      settings_(settings),
      clock_(clock),
      hand_over_(std::make_shared<HandOver>(queue_, std::move(receiver_key_id), &subscribers)),
      taken_(settings.retention_secs, settings.per_sender, clock),
      latest_(settings.retention_secs, settings.per_sender, std::move(clock)) {}

DurableIntake::~DurableIntake() {
  const HandOver::Holding held(*hand_over_);
  hand_over_->subscribers = nullptr;
}

std::expected<DurableIntake::Take, EdgeError> DurableIntake::take(std::string_view sender_key_id,
                                                                  const wire::Nonce& message_id,
                                                                  const wire::Digest32& body_sha256,
                                                                  std::uint32_t kind, ByteView payload) {
  const std::string key = key_of(sender_key_id, message_id);
  HandOver& h = *hand_over_;
  if (queue_->remembers_durable_messages()) {
    bool held = false;
    {
      const HandOver::Holding holding(h);
      held = h.hold(key, kind);
    }
    auto taken = queue_->take_durable_message(
        h.receiver_key_id, sender_key_id, message_id, body_sha256,
        persist::store::DurableEvent{kind, Bytes(payload.begin(), payload.end())},
        in_store(settings_.retention_secs), in_store(settings_.per_sender));
    {
      const HandOver::Holding holding(h);
      if (held && taken && taken->kind == Take::Kind::Taken) {
        h.offer(key, sender_key_id, message_id, kind, payload);
      } else {
        if (held && !h.unhold(key) && h.behind.contains(kind)) h.catch_up(kind);
        if (taken && taken->waiting && !h.has_subscriber(kind)) h.tell_waiting(kind);
      }
    }
    if (taken) sweep_if_due(false);
    return taken;
  }
  {
    std::scoped_lock lock(mutex_);
    if (const std::optional<std::string>* answer = taken_.find(key))
      return Take{Take::Kind::Repeat, *answer, false};
    (void)taken_.insert(key, std::nullopt);
    const std::string by_body = key_of(sender_key_id, body_sha256);
    if (std::string* latest = latest_.find(by_body)) {
      *latest = key;
    } else {
      (void)latest_.insert(by_body, key);
    }
  }
  const HandOver::Holding holding(h);
  if (!h.has_subscriber(kind)) h.tell_waiting(kind);
  if (h.subscribers != nullptr) h.subscribers->deliver(sender_key_id, kind, payload);
  return Take{};
}

void DurableIntake::subscribed(std::uint32_t kind) {
  if (!queue_->remembers_durable_messages()) return;
  sweep_if_due(true);
  HandOver& h = *hand_over_;
  const HandOver::Holding holding(h);
  h.waiting_told.erase(kind);
  h.behind.insert(kind);
  if (!h.any_in_hand(kind)) h.catch_up(kind);
}

void DurableIntake::sweep_if_due(bool now) {
  {
    std::scoped_lock lock(mutex_);
    const Timestamp at = clock_();
    if (!now && next_sweep_ && at < *next_sweep_) return;
    next_sweep_ = at.checked_add(Duration::from_secs(SWEEP_PERIOD_SECS)).value_or(at);
  }
  auto dropped = queue_->sweep_durable_intake(hand_over_->receiver_key_id, in_store(settings_.retention_secs),
                                              in_store(settings_.wait_secs));
  if (!dropped) {
    log::log_event(INTAKE_LOG_TARGET, LogLevel::Warn, "durable intake sweep failed",
                   {LogField("error", dropped.error().text())});
    return;
  }
  for (const persist::store::WaitingDurableEvent& event : *dropped)
    log::log_event(
        INTAKE_LOG_TARGET, LogLevel::Warn,
        "OpaqueEvent dropped: no subscriber of its kind took it within its wait",
        {LogField("sender_key_id", event.sender_key_id), LogField("kind", event.event.kind),
         LogField("message_id", hex_encode(event.message_id)), LogField("wait_secs", settings_.wait_secs)});
}

std::expected<void, EdgeError> DurableIntake::answered(std::string_view peer_key_id,
                                                       const wire::Digest32& body_sha256,
                                                       const std::string& queue_id) {
  if (queue_->remembers_durable_messages())
    return queue_->answer_durable_message(hand_over_->receiver_key_id, peer_key_id, body_sha256, queue_id);
  std::scoped_lock lock(mutex_);
  const std::string* latest = latest_.find(key_of(peer_key_id, body_sha256));
  if (latest == nullptr) return {};
  if (std::optional<std::string>* answer = taken_.find(*latest)) *answer = queue_id;
  return {};
}

std::expected<std::string, EdgeError> queue_answer_again(EdgeOutboundQueue& queue,
                                                         const std::string& queue_id) {
  auto stored = queue.outbound_status(queue_id);
  MORVA_TRY(stored);
  if (!*stored) return std::unexpected(EdgeError::persist(fmt::format("answer row {} not found", queue_id)));
  const rec::OutboundQueueRow& row = **stored;
  if (waits_to_be_sent(row)) return queue_id;
  rec::queue_op::EnqueueOutbound again;
  again.sender_key_id = row.sender_key_id;
  again.destination_key_id = row.destination_key_id;
  again.message_type = row.message_type;
  again.edge_schema_version = row.edge_schema_version;
  again.envelope_bytes = row.envelope_bytes;
  again.body_sha256 = row.body_sha256;
  again.body_size_bytes = row.body_size_bytes;
  again.requires_ack = row.requires_ack;
  again.ack_timeout_seconds = row.ack_timeout_seconds;
  again.max_attempts = row.max_attempts;
  again.ttl_seconds = row.ttl_seconds;
  again.initial_next_attempt_after = Timestamp::now();
  return queue.enqueue_outbound(again);
}

}  // namespace morva::edge
