// The blob-swarm scheduler; see blob_swarm.hpp for its rules.
#include "edge/swarm/blob_swarm.hpp"

#include "base/encoding.hpp"
#include "base/text_forms.hpp"
#include "edge/send_paths.hpp"
#include "morva-crypto/primitives.hpp"
#include "persist/records/blobs/chunked_blob.hpp"

#include <fmt/format.h>

#include <deque>
#include <map>
#include <set>

namespace morva::edge {

namespace {

using SwarmClock = std::chrono::steady_clock;

// State kept for one holder during one fetch. The fetch builds one entry per distinct key and
// hands out pointers into the vector, so the vector must not grow once requests have started.
struct SwarmPeer {
  std::string key_id;
  // Empty until a chunk arrives or a request fails; a miss leaves it as it was.
  std::optional<std::chrono::nanoseconds> rtt = {};
  std::uint32_t in_flight = 0;
  std::uint32_t strikes = 0;
  // Never cleared within a fetch; requests already in flight to the peer still count when they
  // return.
  bool demoted = false;
  bool withdrew = false;  // said Withdrawn or Revoked
};

struct ChunkResult {
  std::string holder;
  wire::Digest32 chunk{};
  SwarmClock::time_point started;
  // The bytes are still unverified here; the fetch checks them after taking the result off the
  // queue.
  std::variant<Bytes, std::string /*miss reason*/, std::monostate /*failed*/> outcome;
};

// Results from the request tasks to the fetch; a late result after the fetch ended is dropped.
// The fetch's own wake-ups (end of a pause, the deadline) come from one timer that notifies,
// not from a timed channel wait: a receive abandoned on time-out leaves this build's channel in
// a state where the next notify crashes.
struct ResultQueue : std::enable_shared_from_this<ResultQueue> {
  // Members are initialised in declaration order, so `ready` copies the executor before `timer`
  // moves from it. Swapping the two declarations would hand `ready` a moved-from executor.
  explicit ResultQueue(asio::any_io_executor executor) : ready(executor), timer(std::move(executor)) {}
  std::mutex mutex;  // guards items and closed
  std::deque<ChunkResult> items;
  bool closed = false;
  Notifier ready;
  asio::steady_timer timer;  // touched by the fetch alone

  void push(ChunkResult r) {
    {
      std::scoped_lock lock(mutex);
      if (closed) return;
      items.push_back(std::move(r));
    }
    ready.notify();
  }
  // The next result, or nothing once `wake` passed first.
  Awaitable<std::optional<ChunkResult>> next(SteadyClock::time_point wake) {
    timer.expires_at(wake);
    // The handler holds the queue by shared pointer because it may run after the fetch has gone.
    // Re-arming the timer cancels the previous wait, which then arrives with an error and does not
    // notify.
    timer.async_wait([self = shared_from_this()](const asio::error_code& error) {
      if (!error) self->ready.notify();
    });
    // A wake-up is only a hint: it may come from a push, this timer or an earlier timer, so both
    // conditions are tested again each time. Queued items are looked at before the clock, so a
    // result that is already there is returned even when `wake` has passed.
    for (;;) {
      {
        std::scoped_lock lock(mutex);
        if (!items.empty()) {
          ChunkResult r = std::move(items.front());
          items.pop_front();
          co_return r;
        }
      }
      if (SteadyClock::now() >= wake) co_return std::nullopt;
      (void)co_await ready.wait_until(SteadyClock::time_point::max());
    }
  }
  void close() {
    timer.cancel();
    std::scoped_lock lock(mutex);
    closed = true;
    items.clear();
  }
};

// Runs detached and can outlive the fetch, so it takes its arguments by value and owns the queue
// jointly. It pushes a result for a chunk, a miss and a failure alike, because the fetch lowers
// its in-flight counts only when a result comes back.
Awaitable<void> chunk_request(std::shared_ptr<Edge> edge, std::shared_ptr<ResultQueue> results,
                              std::string holder, wire::Digest32 blob, wire::Digest32 chunk,
                              std::chrono::milliseconds timeout) {
  // Starts out as failed, so a request without an answer needs no branch of its own. The clock is
  // read before the request is sent, so the round trip covers the whole exchange.
  ChunkResult r{holder, chunk, SwarmClock::now(), std::monostate{}};
  auto answer = co_await fetch_blob_chunk(edge, holder, blob, chunk, timeout);
  if (answer) {
    if (auto* data = std::get_if<chunk_answer::Chunk>(&*answer)) {
      r.outcome = std::move(data->bytes);
    } else {
      r.outcome = std::get<chunk_answer::Miss>(*answer).reason;
    }
  }
  results->push(std::move(r));
}

bool eligible(const SwarmPeer& p, std::uint32_t cap) { return !p.demoted && p.in_flight < cap; }

// Holders without a sample first, then the smallest round-trip time; ties keep the earlier.
SwarmPeer* pick_peer(std::vector<SwarmPeer>& peers, std::uint32_t cap) {
  SwarmPeer* best = nullptr;
  for (SwarmPeer& p : peers) {
    if (!eligible(p, cap)) continue;
    if (best == nullptr || (!p.rtt && best->rtt) || (p.rtt && best->rtt && *p.rtt < *best->rtt)) best = &p;
  }
  return best;
}

std::string hex(const wire::Digest32& d) { return hex_encode(d); }

}  // namespace

std::string ChunkVerifyError::debug_text() const {
  if (const auto* m = std::get_if<Mismatch>(&payload_))
    return fmt::format("Mismatch {{ chunk_sha: {} }}", text::debug_str(m->chunk_sha));
  return fmt::format("Backend({})", text::debug_str(std::get<Backend>(payload_).message));
}

// An empty chunk list is refused even if the total is 0. Chunks of 4, 4 and 2 bytes need a
// total_size of exactly 10.
std::expected<void, SwarmError> validate_manifest(const SwarmManifest& manifest) {
  using K = SwarmError::Kind;
  if (manifest.chunks.empty())
    return std::unexpected(SwarmError(K::InvalidManifest, "manifest has zero chunks"));
  std::uint64_t sum = 0;
  for (const SwarmChunk& c : manifest.chunks) sum += c.size;
  if (sum != manifest.total_size) {
    return std::unexpected(SwarmError(
        K::InvalidManifest,
        fmt::format("chunk sizes sum to {} but manifest total_size is {}", sum, manifest.total_size)));
  }
  return {};
}

std::expected<void, ChunkVerifyError> DigestChunkVerifier::verify_chunk(const wire::Digest32&,
                                                                        const wire::Digest32& chunk_sha256,
                                                                        ByteView bytes) const {
  if (crypto::sha256(bytes) == chunk_sha256) return {};
  return std::unexpected(ChunkVerifyError(ChunkVerifyError::Mismatch{hex(chunk_sha256)}));
}

// Accepts a blob digest that is either the hash of the assembled bytes or the address of the chunk
// manifest. The second way does not look at `assembled`, so it relies on every chunk having passed
// verify_chunk first.
std::expected<void, ChunkVerifyError> DigestChunkVerifier::finalize(const wire::Digest32& blob_sha256,
                                                                    const SwarmManifest& manifest,
                                                                    ByteView assembled) const {
  if (crypto::sha256(assembled) == blob_sha256) return {};
  persist::records::ChunkManifest stored;
  stored.v = 1;
  stored.total_size = manifest.total_size;
  bool representable = true;
  for (const SwarmChunk& c : manifest.chunks) {
    // The stored record holds 32-bit sizes. A larger chunk would be cut by the cast below, so the
    // manifest comparison is then ruled out altogether.
    if (c.size > std::numeric_limits<std::uint32_t>::max()) representable = false;
    stored.chunks.push_back({c.sha256, static_cast<std::uint32_t>(c.size)});
  }
  if (representable && persist::records::manifest_address(stored) == blob_sha256) return {};
  return std::unexpected(ChunkVerifyError(ChunkVerifyError::Mismatch{hex(blob_sha256)}));
}

// Doubles the base once for each attempt after the first, up to the cap. With a base of 100 ms and
// a cap of 1000 ms, attempts 1, 2 and 4 give 100, 200 and 800 ms; attempt 5 reaches 1600 and is
// cut to 1000. Doubling stops once the cap is reached, so a high attempt count does not keep
// growing the value.
std::chrono::milliseconds retry_pause_after(std::uint32_t attempts, std::chrono::milliseconds base,
                                            std::chrono::milliseconds cap) {
  std::chrono::milliseconds pause = base;
  for (std::uint32_t i = 1; i < attempts && pause < cap; ++i) pause *= 2;
  return std::min(pause, cap);
}

// Moving average in which `weight` is the share of the new sample; the first sample is taken
// whole. A previous 100 ms, a sample of 200 ms and a weight of 0.25 give 50 + 75 = 125 ms.
std::chrono::nanoseconds update_rtt(std::optional<std::chrono::nanoseconds> previous,
                                    std::chrono::nanoseconds sample, double weight) {
  const double s = std::chrono::duration<double>(sample).count();
  if (!previous) return sample;
  const double p = std::chrono::duration<double>(*previous).count();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(s * weight + p * (1 - weight)));
}

// Each round starts what it can, duplicates the last chunks, tests for completion, then waits for
// one result and files it. Peers, queue of chunks and counters belong to this coroutine alone;
// request tasks reach it through the ResultQueue, so these need no lock.
Awaitable<std::expected<Bytes, SwarmError>> fetch_blob_swarm(std::shared_ptr<Edge> edge,
                                                             wire::Digest32 blob_sha256,
                                                             SwarmManifest manifest,
                                                             std::vector<std::string> holders,
                                                             SwarmSettings settings) {
  using K = SwarmError::Kind;
  const std::string blob_hex = hex(blob_sha256);
  if (auto valid = validate_manifest(manifest); !valid)
    co_return std::unexpected(SwarmError(K::InvalidManifest, fmt::format("invalid manifest for blob {}: {}",
                                                                         blob_hex, valid.error().message())));
  if (holders.empty())
    co_return std::unexpected(
        SwarmError(K::NoHolders, fmt::format("no holders registered for blob {}", blob_hex)));

  std::vector<SwarmPeer> peers;
  for (std::string& h : holders) {
    // A holder listed twice would get two in-flight allowances and split its strikes. The first
    // mention keeps its place, which matters because pick_peer settles ties by order.
    if (std::none_of(peers.begin(), peers.end(), [&](const SwarmPeer& p) { return p.key_id == h; }))
      peers.push_back(SwarmPeer{std::move(h)});
  }
  const auto peer_of = [&](std::string_view key) -> SwarmPeer* {
    for (SwarmPeer& p : peers)
      if (p.key_id == key) return &p;
    return nullptr;
  };
  // Chunks that still need a request. A chunk leaves when it is asked for and returns if that
  // request brings no valid bytes; a digest repeated in the manifest is queued once per
  // occurrence.
  std::deque<wire::Digest32> pending;
  for (const SwarmChunk& c : manifest.chunks) pending.push_back(c.sha256);
  // Holds verified bytes only, once per digest.
  std::map<wire::Digest32, Bytes> received;
  std::set<std::pair<wire::Digest32, std::string>> asking;  // (chunk, holder) in flight
  // Counts every request for a chunk, endgame duplicates included, against MAX_CHUNK_ATTEMPTS.
  std::map<wire::Digest32, std::uint32_t> attempts;
  std::map<wire::Digest32, SwarmClock::time_point> not_before;  // paused retries
  const SwarmClock::time_point deadline = SwarmClock::now() + settings.fetch_deadline;
  const auto waiting = [&](const wire::Digest32& chunk, SwarmClock::time_point now) {
    auto it = not_before.find(chunk);
    return it != not_before.end() && it->second > now;
  };
  // Counts requests, not chunks: a chunk asked of two holders counts twice.
  std::uint64_t in_flight = 0;
  const std::uint32_t cap = settings.max_in_flight_per_peer;
  auto executor = co_await asio::this_coro::executor;
  auto results = std::make_shared<ResultQueue>(executor);
  // Closes the queue on every way out of the coroutine, so detached requests that finish later
  // have their results dropped instead of piling up.
  struct CloseOnExit {
    std::shared_ptr<ResultQueue> q;
    ~CloseOnExit() { q->close(); }
  } close_on_exit{results};

  const auto unreachable = [&](const wire::Digest32& chunk) {
    return SwarmError(K::ChunkUnreachable,
                      fmt::format("no holders left for chunk {} (blob {})", hex(chunk), blob_hex));
  };
  const auto start = [&](SwarmPeer& peer, const wire::Digest32& chunk) {
    asio::co_spawn(executor,
                   chunk_request(edge, results, peer.key_id, blob_sha256, chunk, settings.chunk_timeout),
                   asio::detached);
    asking.emplace(chunk, peer.key_id);
    ++attempts[chunk];
    if (peer.in_flight < std::numeric_limits<std::uint32_t>::max()) ++peer.in_flight;
    ++in_flight;
  };
  // A chunk that came back unanswered is asked again only after its pause.
  const auto requeue_back = [&](const wire::Digest32& chunk) {
    // Another holder may have delivered the chunk while this request was failing.
    if (received.contains(chunk)) return;
    not_before[chunk] = SwarmClock::now() +
                        retry_pause_after(attempts[chunk], settings.retry_pause, settings.max_retry_pause);
    pending.push_back(chunk);
  };

  for (;;) {
    // Dispatch, in queue order, of the chunks whose pause is over.
    const SwarmClock::time_point now = SwarmClock::now();
    if (now >= deadline)
      co_return std::unexpected(
          SwarmError(K::DeadlineExceeded,
                     fmt::format("fetch of blob {} gave up after {} ms with {} chunks missing", blob_hex,
                                 settings.fetch_deadline.count(), manifest.chunks.size() - received.size())));
    for (auto it = pending.begin(); it != pending.end();) {
      // Copied, because the erase below destroys the queue element before the digest is used.
      const wire::Digest32 chunk = *it;
      // Happens when a duplicate request delivered a chunk that had been queued again, or when the
      // manifest repeats a digest.
      if (received.contains(chunk)) {
        it = pending.erase(it);
        continue;
      }
      // Tested before the pause, so a chunk with no attempts left ends the fetch at once.
      if (attempts[chunk] >= MAX_CHUNK_ATTEMPTS) co_return std::unexpected(unreachable(chunk));
      // A paused chunk keeps its place in the queue, and those behind it may go first.
      if (waiting(chunk, now)) {
        ++it;
        continue;
      }
      SwarmPeer* peer = pick_peer(peers, cap);
      // No free slot for any chunk; the rest stay queued until a result frees one.
      if (peer == nullptr) break;
      it = pending.erase(it);
      start(*peer, chunk);
    }
    // Endgame: the last chunks asked once more, of another holder than the ones already asked.
    const std::uint64_t remaining = in_flight + pending.size();
    // Duplicates raise in_flight, which limits them in turn. With a threshold of 4 and 3 requests
    // in flight, one more for each chunk makes 6, and no further duplicates start until the sum is
    // back to 4.
    if (remaining > 0 && remaining <= settings.endgame_threshold) {
      for (const SwarmChunk& c : manifest.chunks) {
        if (received.contains(c.sha256) || attempts[c.sha256] >= MAX_CHUNK_ATTEMPTS || waiting(c.sha256, now))
          continue;
        for (SwarmPeer& p : peers) {
          if (!eligible(p, cap) || asking.contains({c.sha256, p.key_id})) continue;
          start(p, c.sha256);
          break;
        }
      }
    }
    // Completion.
    if (in_flight == 0 && pending.empty()) {
      // Sized by the bytes actually received, not by the caller's declaration.
      std::size_t actual = 0;
      // Walks the manifest, not the arrival order, so a digest listed twice contributes its bytes
      // twice.
      for (const SwarmChunk& c : manifest.chunks) {
        auto it = received.find(c.sha256);
        if (it == received.end()) co_return std::unexpected(unreachable(c.sha256));
        actual += it->second.size();
      }
      Bytes assembled;
      assembled.reserve(actual);
      for (const SwarmChunk& c : manifest.chunks) {
        const Bytes& part = received.at(c.sha256);
        assembled.insert(assembled.end(), part.begin(), part.end());
      }
      if (auto final_ok = settings.verifier->finalize(blob_sha256, manifest, assembled); !final_ok)
        co_return std::unexpected(SwarmError(
            K::Substrate, fmt::format("substrate error during chunk verify-and-store: finalize: {}",
                                      final_ok.error().debug_text())));
      co_return assembled;
    }

    // Wake for the next result, the end of the earliest pause, or the deadline.
    SwarmClock::time_point wake = deadline;
    for (const wire::Digest32& chunk : pending) {
      // Only pauses still running count. A chunk that is ready but found no free peer is woken by
      // the next result instead.
      auto it = not_before.find(chunk);
      if (it != not_before.end() && it->second > now) wake = std::min(wake, it->second);
    }
    std::optional<ChunkResult> next = co_await results->next(wake);
    // A pause ended or the deadline passed; the top of the loop tells which.
    if (!next) continue;
    ChunkResult r = std::move(*next);
    // The slot is released before the outcome is judged, so the peer can be picked again in the
    // next round whatever it answered.
    asking.erase({r.chunk, r.holder});
    SwarmPeer* peer = peer_of(r.holder);
    if (peer != nullptr && peer->in_flight > 0) --peer->in_flight;
    if (in_flight > 0) --in_flight;

    if (std::holds_alternative<std::monostate>(r.outcome)) {
      // A failure is charged as a full timeout, however quickly it came. With a previous 100 ms, a
      // timeout of 5000 ms and a smoothing of 0.2 the peer moves to 1080 ms and falls behind
      // faster ones. It also gives a silent peer a sample, which ends its priority as unsampled.
      if (peer != nullptr)
        peer->rtt = update_rtt(peer->rtt,
                               std::chrono::duration_cast<std::chrono::nanoseconds>(settings.chunk_timeout),
                               settings.rtt_smoothing);
      requeue_back(r.chunk);
    } else if (const auto* reason = std::get_if<std::string>(&r.outcome)) {
      // Matched as substrings, so the reason may carry more text around these words.
      const bool gone =
          reason->find("Withdrawn") != std::string::npos || reason->find("Revoked") != std::string::npos;
      // These reasons concern the holder's willingness or ability to serve, so it is not asked
      // again in this fetch. Other misses just send the chunk back to the queue.
      if (peer != nullptr && (gone || reason->find("PolicyDenied") != std::string::npos ||
                              reason->find("DiskPressure") != std::string::npos)) {
        peer->demoted = true;
        peer->withdrew = peer->withdrew || gone;
      }
      // Needs every holder to have said so. If one of three was demoted for PolicyDenied instead,
      // the fetch goes on and ends as unreachable when nobody is left.
      if (gone && std::all_of(peers.begin(), peers.end(), [](const SwarmPeer& p) { return p.withdrew; })) {
        co_return std::unexpected(SwarmError(
            K::GoneFederationWide, fmt::format("blob {} withdrawn or revoked federation-wide", blob_hex)));
      }
      requeue_back(r.chunk);
    } else {
      Bytes& bytes = std::get<Bytes>(r.outcome);
      if (peer != nullptr)
        peer->rtt = update_rtt(
            peer->rtt, std::chrono::duration_cast<std::chrono::nanoseconds>(SwarmClock::now() - r.started),
            settings.rtt_smoothing);
      // The slower of two duplicate requests updates the round-trip time, but its bytes are
      // ignored.
      if (!received.contains(r.chunk)) {
        auto checked = settings.verifier->verify_chunk(blob_sha256, r.chunk, bytes);
        if (checked) {
          received.emplace(r.chunk, std::move(bytes));
        } else if (const auto* backend = std::get_if<ChunkVerifyError::Backend>(&checked.error().payload())) {
          co_return std::unexpected(
              SwarmError(K::Substrate, "substrate error during chunk verify-and-store: " + backend->message));
        } else {
          if (peer != nullptr) {
            if (peer->strikes < std::numeric_limits<std::uint32_t>::max()) ++peer->strikes;
            // With demotion_strikes at 2, the second bad chunk from a peer demotes it, whichever
            // chunks they were.
            if (peer->strikes >= settings.demotion_strikes) peer->demoted = true;
          }
          // Goes to the front with no new pause, as the holder did answer; the attempt still
          // counts.
          pending.push_front(r.chunk);
        }
      }
    }
    // Nothing in flight, chunks waiting, nobody left to ask.
    if (!pending.empty() && in_flight == 0 &&
        std::none_of(peers.begin(), peers.end(), [&](const SwarmPeer& p) { return eligible(p, cap); })) {
      co_return std::unexpected(unreachable(pending.front()));
    }
  }
}

}  // namespace morva::edge
