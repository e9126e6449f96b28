// One replication relationship (peer, record kind, role) and the decision, message by message,
// of what to say to the peer: a round opens with the local summary; a peer summary is answered
// with a request for the hashes missing here (a Responder, or an Initiator with no round of its
// own open, sends its own summary first); a diff or fetch is answered with
// the envelopes asked for; a deliver is applied through the sink and ends the exchange, or asks
// for what it left.
//
// Every message fits one frame (`frame_limit`): a summary past it is sent in turns, each round's
// taking the refs after the last round's (from the first again past the end), so a peer learns
// every ref over a few rounds; a request names as many hashes as fit, a fetch is answered with
// the envelopes asked for in order until the next would not fit (one past the frame goes alone,
// one past what the transports carry is passed over). A want list larger than a frame arrives in
// several delivers: one request is open at a time, and each deliver that brought some of it is
// followed by a fetch of the rest, naming about twice what that deliver brought. The request
// that follows a summary is a fetch; a diff comes only from a receiver built before delivers
// were cut to a frame, which asks once a round and takes one deliver, so a diff is answered with
// all it asks that fits what the transports carry, as such a receiver was always answered.
//
// An exchange outlives the round that began it: a summary that comes while a request is open
// adds what is missing to what is still to come and asks nothing more (the open request's
// deliver carries the exchange on), so a peer's next round neither begins the transfer again
// nor starts a second one. A request unanswered for `answer_wait` is taken as lost when the next
// summary comes: what it named is asked again; should its answer come after all (a receiver
// stopped past the wait), an envelope an exchange's delivers brought before is not taken again,
// and a deliver of nothing else answers no open request. What is missing is what the source's
// store does not hold (`EnvelopeSource::missing`), so a round asks only for what arrived in none
// before it.
//
// Invariants: a message of another kind changes nothing (Refused); only the envelope hash
// decides what is missing; each deliver answers the oldest open request; an exchange that ends
// resets the session whatever it held.
// Thread safety: steps of one coordinator are serialised by its mutex; `progress` may be read
// from any thread.
#pragma once

#include "base/time.hpp"
#include "edge/replication/bridge.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace morva::edge::replication {

enum class CoordinatorRole : std::uint8_t { Initiator = 0, Responder = 1 };

struct PeerKey {
  std::string peer_key_id;
  wire::EnvelopeKind kind = wire::EnvelopeKind::Key;
  auto operator<=>(const PeerKey&) const = default;
};

enum class RoundOutcome : std::uint8_t { Complete = 0, Partial = 1, Unsolicited = 2 };

struct StepReply {
  std::vector<wire::ReplicationMessage> messages;
  // Set when it answers a fetch: whether its deliver stopped at the frame (the peer asks again).
  std::optional<bool> cut;
};
struct StepRoundDone {
  RoundOutcome outcome = RoundOutcome::Complete;
  std::uint64_t accepted = 0;
  std::uint64_t refused = 0;
};
struct StepRefused {};
using StepResult = std::variant<StepReply, StepRoundDone, StepRefused>;

struct RoundStart {};

// What one relationship has moved so far, from this side.
struct CoordinatorProgress {
  std::uint64_t records_sent = 0;       // envelopes in the delivers this side answered with
  std::uint64_t records_received = 0;   // delivered by the peer and admitted here
  std::uint64_t records_refused = 0;    // delivered by the peer and refused here
  std::uint64_t still_to_come = 0;      // hashes the peer listed that this side still asks for
  std::optional<Timestamp> last_heard;  // the peer's last message
};

inline constexpr std::chrono::milliseconds DEFAULT_ANSWER_WAIT{10'000};

class Coordinator {
 public:
  Coordinator(std::string peer_key_id, wire::EnvelopeKind kind, CoordinatorRole role,
              std::shared_ptr<EnvelopeSource> source, std::shared_ptr<EnvelopeSink> sink,
              std::size_t frame_limit = wire::REPLICATION_FRAME_MAX_BYTES,
              std::chrono::milliseconds answer_wait = DEFAULT_ANSWER_WAIT);

  [[nodiscard]] StepResult step(RoundStart);
  [[nodiscard]] StepResult step(const wire::ReplicationMessage& message);

  [[nodiscard]] const std::string& peer_key_id() const { return peer_key_id_; }
  [[nodiscard]] wire::EnvelopeKind kind() const { return kind_; }
  [[nodiscard]] CoordinatorRole role() const { return role_; }
  [[nodiscard]] PeerKey peer_key() const { return {peer_key_id_, kind_}; }
  [[nodiscard]] CoordinatorProgress progress() const;
  // Whether the last summary this side sent was a turn with more after it.
  [[nodiscard]] bool summary_continues();

 private:
  using Clock = std::chrono::steady_clock;
  struct Request {
    std::vector<wire::Digest32> want;  // as the request named them
    Clock::time_point sent;
  };
  struct Session {
    std::optional<std::uint64_t> awaiting;    // hashes asked for in this exchange; none while idle
    std::vector<wire::Digest32> outstanding;  // of those, what no open request names yet
    std::deque<Request> open;                 // requests not answered yet, oldest first
    Clock::time_point heard;                  // the last deliver of this exchange
    std::set<wire::Digest32> brought;         // hashes its delivers brought so far
    std::uint64_t accepted = 0;               // over the exchange's delivers so far
    std::uint64_t refused = 0;
    std::optional<std::vector<wire::EnvelopeRef>> our_summary;
    std::optional<std::vector<wire::EnvelopeRef>> peer_summary;
  };

  // The refs of `refs` this round's summary carries: all when they fit a frame.
  [[nodiscard]] StepResult step_locked(const wire::ReplicationMessage& message);
  [[nodiscard]] wire::SummaryMessage summarizing(std::vector<wire::EnvelopeRef> refs);
  // The first hashes of `want` (at most `most`) that fit one frame of `Message`.
  template <class Message>
  [[nodiscard]] Message asking(const std::vector<wire::Digest32>& want,
                               std::size_t most = std::numeric_limits<std::size_t>::max()) const;
  // The envelopes of `want` in order, until the next would pass `limit`; `cut` when one was left
  // for that reason.
  [[nodiscard]] wire::DeliverMessage answer(const std::vector<wire::Digest32>& want, std::size_t limit,
                                            bool& cut);
  // Sends the next fetch of what is still to come, `most` hashes at most, when none is open.
  void ask(StepReply& reply, std::size_t most);
  void count_heard();

  std::string peer_key_id_;
  wire::EnvelopeKind kind_;
  CoordinatorRole role_;
  std::shared_ptr<EnvelopeSource> source_;
  std::shared_ptr<EnvelopeSink> sink_;
  std::size_t frame_limit_;
  std::chrono::milliseconds answer_wait_;
  std::mutex session_mutex_;  // serialises steps
  Session session_;
  mutable std::mutex progress_mutex_;  // guards progress_
  CoordinatorProgress progress_;
  std::size_t summary_from_ = 0;  // where the next summary starts when all do not fit a frame
};

}  // namespace morva::edge::replication
