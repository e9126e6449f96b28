// Inbound envelope verification: size, parse, destination, replay window, canonical signing
// bytes and the hybrid signature checked against the key the federation directory holds for the
// signing key (through the one lookup that applies the key's validity window and revocations).
// Nothing an envelope says about its own keys is taken on its word.
//
// Invariants: the size check runs before any parse; a (signing key id, nonce, sent_at) triple is
// recorded only once its signature holds; a misrouted envelope records nothing. The time is part
// of the key because a durable message keeps its nonce (its id) across re-sends, each signed anew
// with a fresh `sent_at`: the re-send is no replay, while the same signed bytes sent twice are,
// but for an opaque event with a store behind: its memory of durable messages answers those as
// taken (a re-send whose answer was lost after the take), handed no second time, and so it does
// for one it holds dated outside the window, whatever its age (a row sent as it was stored,
// a sender's clock behind).
// A sender whose share of the replay cache is full is refused, never remembered less: no traffic
// makes the cache forget a triple inside the window. The replay cache is locked for one check or
// one check-and-insert only, never across a directory call. The cache begins at its start, and
// an envelope taken before a restart could be replayed after it as "signed after the start" when
// it was dated ahead of the receiver's clock or the clock went back across the restart: with a
// store behind the edge, the verifier keeps, per sender and per start of its own, the span of
// sent_at it took (never narrowed, never forgotten for a clock that ran ahead) with the latest
// envelopes it took there, and after a restart refuses those (and, past what a span lists, all
// it dated earlier), while a fresh envelope dated inside an earlier span is taken. The horizons
// have a lock of their own, held across the store's first read only.
#pragma once

#include "base/bytes.hpp"
#include "base/time.hpp"
#include "edge/async_support.hpp"
#include "edge/edge_error.hpp"
#include "edge/outbound_queue.hpp"
#include "edge/wire/envelope.hpp"
#include "persist/federation/federation_directory.hpp"
#include "persist/federation/verify_hybrid_via_directory.hpp"
#include "persist/records/signing/hybrid_policy.hpp"
#include "persist/records/signing/verify_hybrid.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace morva::edge {

using Clock = std::function<Timestamp()>;

class InboundVerifyError {
 public:
  enum class Kind : std::uint8_t {
    BodyTooLarge,
    SchemaInvalid,
    UnsupportedSchemaVersion,
    Misrouted,
    ReplayDetected,
    UnknownKey,
    SignatureMismatch,
    PqcPendingStrictReject,
    CanonicalizationFailed,
    VerifyUnavailable,
    ContentIntegrity,
    KeyNotInForce,
    ReplayWindowFull,
  };

  static InboundVerifyError body_too_large(std::uint64_t size, std::uint64_t maximum);
  static InboundVerifyError of(Kind kind, std::string detail = {}) { return {kind, std::move(detail)}; }
  static InboundVerifyError content_integrity(std::string_view claimed, std::string_view computed);

  // The same error naming the key it is about: the envelope's signing key, or its destination
  // for Misrouted. The message does not show it; a refused sender is told it.
  [[nodiscard]] InboundVerifyError about(std::string key_id) && {
    key_id_ = std::move(key_id);
    return std::move(*this);
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& detail() const { return detail_; }
  [[nodiscard]] const std::string& key_id() const { return key_id_; }
  [[nodiscard]] std::string message() const;
  // "body_too_large", "schema_invalid", ...: the stable token of the kind.
  [[nodiscard]] std::string_view kind_token() const;
  friend bool operator==(const InboundVerifyError&, const InboundVerifyError&) = default;

 private:
  InboundVerifyError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
  std::string key_id_;  // empty before the envelope is read
};

// The cache's default size: the envelopes a second it is made for over its window, and the
// most triples any cache keeps. A triple costs about 64 bytes (its 24-byte entry in its sender's
// queue and its 8-byte fingerprint in the index, a 32-byte node and an 8-byte bucket), so the
// default 2,500 a second over 300 s (750,000 triples) holds about 48 MB at most and the bound
// (1,000,000 triples) about 64 MB, whatever the window.
inline constexpr std::size_t REPLAY_INTAKE_PER_SECOND = 2'500;
inline constexpr std::size_t REPLAY_CACHE_MAX_TRIPLES = 1'000'000;
// The triples a cache of `window_secs` keeps: `configured`, or with 0 the intake above over the
// window; never more than the bound nor fewer than one.
[[nodiscard]] std::size_t replay_cache_triples(std::uint64_t window_secs, std::size_t configured);

// The (signing key id, nonce, sent_at) triples seen within the window. A triple is known for the
// window from when it was recorded, however far ahead its sent_at: one that leaves while its
// sent_at is still inside the window raises its sender's floor to that sent_at, and what that
// sender signed at or before its floor is refused as possibly seen (`share_full`). So nothing the
// window would still take is ever taken twice, and no sender keeps a triple alive longer by
// dating it ahead. The room is shared max-min among the senders holding triples: while there is
// room anyone records; a full cache makes room for a sender by forgetting the oldest triple of
// the sender holding the most (raising that one's floor), when that one holds at least two more,
// and refuses otherwise. So a newcomer always takes its share from a flood, however many keys
// flood, and a flooder keeps what the others leave.
// The index holds a keyed 64-bit fingerprint of each triple (the key drawn when the cache is
// made): a replay always matches; a new triple could be taken for a replay only by a fingerprint
// collision (odds below 2^-44 a check at the bound), which its sender's next send resolves.
// The memory begins when the cache is built: what was signed before cannot be known new by it.
class ReplayCache {
 public:
  enum class Check : std::uint8_t {
    recorded,    // new, now recorded
    replay,      // seen within the window; nothing recorded
    share_full,  // new or forgotten, but the sender's share is full or it is at its floor; nothing recorded
  };

  // `capacity` as replay_cache_triples gives it (0: sized by the window).
  ReplayCache(std::uint64_t window_secs, std::size_t capacity, Clock clock = Timestamp::now);

  [[nodiscard]] Check check_and_insert(std::string_view signing_key_id, const wire::Nonce& nonce,
                                       Timestamp sent_at);
  // Whether the triple was recorded within the window; records nothing.
  [[nodiscard]] bool seen(std::string_view signing_key_id, const wire::Nonce& nonce, Timestamp sent_at);
  [[nodiscard]] std::size_t size() const { return index_.size(); }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }
  // The earliest sent_at the memory covers.
  [[nodiscard]] Timestamp started() const { return started_; }

 private:
  struct Entry {
    std::uint64_t fingerprint;
    std::int64_t sent_at_ns;
    std::int64_t recorded_ns;
  };
  struct Sender {
    std::deque<Entry> entries;  // in the order recorded
    std::optional<std::int64_t> floor_ns;
    std::int64_t expiry_key = 0;  // its place in by_expiry_
  };
  using Senders = std::unordered_map<std::string, Sender>;

  [[nodiscard]] std::uint64_t fingerprint(std::string_view key_id, const wire::Nonce& nonce,
                                          Timestamp sent_at) const;
  [[nodiscard]] std::int64_t cutoff_ns() const;
  void expire();
  // Takes the sender's oldest triple out (raising its floor) and files it again.
  void drop_oldest(Senders::iterator sender, std::int64_t cutoff);
  // Files the sender by when it next has something to forget, and by how much it holds; a sender
  // holding nothing whose floor has passed the window goes.
  void refile(Senders::iterator sender, std::int64_t cutoff);
  void unfile(Senders::iterator sender);

  std::uint64_t window_secs_;
  std::size_t capacity_;
  Clock clock_;
  Timestamp started_;
  std::array<std::uint8_t, 16> fingerprint_key_{};
  Senders senders_;
  std::unordered_set<std::uint64_t> index_;
  std::set<std::pair<std::int64_t, const std::string*>> by_expiry_;  // oldest recording, or the floor
  std::set<std::pair<std::size_t, const std::string*>> by_holding_;  // senders holding triples
};

struct AccordHolderKey {
  std::string key_id;
  std::string identity_ref;
  std::array<std::uint8_t, 32> ed25519_public_key{};
  friend bool operator==(const AccordHolderKey&, const AccordHolderKey&) = default;
};

// The verification reads of the directory. Each call reads afresh; nothing is cached.
class VerifierDirectory {
 public:
  virtual ~VerifierDirectory() = default;
  [[nodiscard]] virtual persist::federation::DirectoryVerification verify_hybrid_via_directory(
      ByteView canonical_bytes, std::string_view key_id, std::string_view ed25519_sig_b64,
      std::optional<std::string_view> ml_dsa_65_sig_b64, const persist::records::HybridPolicy& policy,
      std::optional<Duration> row_age) const = 0;
  // The same check for a caller on a runtime's thread, which must go on with its other work
  // while another runtime checks: by default it is checked here, at once. The views must outlive
  // the wait.
  [[nodiscard]] virtual Awaitable<persist::federation::DirectoryVerification>
  verify_hybrid_via_directory_async(ByteView canonical_bytes, std::string_view key_id,
                                    std::string_view ed25519_sig_b64,
                                    std::optional<std::string_view> ml_dsa_65_sig_b64,
                                    const persist::records::HybridPolicy& policy,
                                    std::optional<Duration> row_age) const;
  // A read that fails, or a stored key that does not decode, is `Persist` with the directory's text.
  [[nodiscard]] virtual std::expected<std::vector<AccordHolderKey>, EdgeError> list_accord_holders()
      const = 0;
  [[nodiscard]] virtual std::expected<std::optional<std::array<std::uint8_t, 32>>, EdgeError>
  lookup_ed25519_pubkey(std::string_view key_id) const = 0;
  // False only when the directory answers that it holds no key of that id; a read that fails is
  // left to the signature check to report.
  [[nodiscard]] virtual bool signer_registered(std::string_view) const { return true; }
  // True only when the directory answers that the key is in force now: a signature checked
  // earlier still stands at its turn. Anything else (a read that fails too) asks for the whole
  // check again.
  [[nodiscard]] virtual bool signer_in_force(std::string_view) const { return true; }
};

// The verification reads over a federation directory (a local backend or the capsule proxy).
class DirectoryVerifier final : public VerifierDirectory {
 public:
  DirectoryVerifier(std::shared_ptr<const persist::federation::FederationDirectory> directory,
                    Clock clock = Timestamp::now)
      : directory_(std::move(directory)), clock_(std::move(clock)) {}

  [[nodiscard]] persist::federation::DirectoryVerification verify_hybrid_via_directory(
      ByteView canonical_bytes, std::string_view key_id, std::string_view ed25519_sig_b64,
      std::optional<std::string_view> ml_dsa_65_sig_b64, const persist::records::HybridPolicy& policy,
      std::optional<Duration> row_age) const override;
  [[nodiscard]] std::expected<std::vector<AccordHolderKey>, EdgeError> list_accord_holders() const override;
  [[nodiscard]] std::expected<std::optional<std::array<std::uint8_t, 32>>, EdgeError> lookup_ed25519_pubkey(
      std::string_view key_id) const override;
  [[nodiscard]] bool signer_registered(std::string_view key_id) const override;
  [[nodiscard]] bool signer_in_force(std::string_view key_id) const override;

 private:
  std::shared_ptr<const persist::federation::FederationDirectory> directory_;
  Clock clock_;
};

struct VerifiedEnvelope {
  wire::EdgeEnvelope envelope;
  persist::records::VerifyOutcome outcome;
  wire::Digest32 body_sha256{};  // of the body text as the envelope carries it
  // An opaque event dated outside the replay window, let in only because the store's memory of
  // durable messages holds it (a re-send of one taken whose answer was lost): what that memory
  // said. It is answered as taken, never taken anew.
  std::optional<persist::store::DurableTake> held;
};

// An envelope whose signature holds, not yet held against the replay memory: what `check_ahead`
// gives and `admit` decides. Only the verifier opens it.
class SignatureChecked {
 public:
  [[nodiscard]] const wire::EdgeEnvelope& envelope() const { return verified_.envelope; }

 private:
  friend class EnvelopeVerifier;
  explicit SignatureChecked(VerifiedEnvelope verified) : verified_(std::move(verified)) {}
  VerifiedEnvelope verified_;
};

// What the checks ahead found, carried with the envelope to its turn (InboundEnvelope::ahead).
struct CheckedAhead {
  std::expected<SignatureChecked, InboundVerifyError> result;
};

class EnvelopeVerifier {
 public:
  struct Settings {
    std::string local_key_id;
    persist::records::HybridPolicy hybrid_policy = persist::records::policy::Strict{};
    std::uint64_t max_envelope_bytes = 8'388'608;
    std::uint64_t replay_window_secs = 300;
    std::size_t replay_cache_capacity = 0;  // 0: sized by the window (replay_cache_triples)
  };

  // `horizons`: the store the replay horizons are kept in across restarts (none: the memory
  // begins with the cache, and a restart forgets how far ahead senders signed).
  EnvelopeVerifier(Settings settings, std::shared_ptr<const VerifierDirectory> directory,
                   Clock clock = Timestamp::now, std::shared_ptr<EdgeOutboundQueue> horizons = nullptr);

  // What rebuilding the signing bytes holds (the body's tree and the canonical copy) is charged
  // through `charge_more` (InboundEnvelope::charge_more) while it lasts; with no room the
  // envelope is refused VerifyUnavailable before anything is rebuilt.
  [[nodiscard]] std::expected<VerifiedEnvelope, InboundVerifyError> verify(
      ByteView raw, const std::function<std::shared_ptr<const void>(std::size_t)>& charge_more = {}) const;

  // `verify` in two steps, so the costly one can run for several envelopes at once while the
  // replay memory still takes them one at a time: `check_ahead` reads only what no other envelope
  // changes (size, parse, destination, window, what earlier starts took, the signature through the
  // directory; a triple already seen is refused early), `admit` then holds the envelope against
  // the replay memory (the window again, this start's horizon, the cache's check-and-insert).
  // `verify` is `admit` of `check_ahead`.
  [[nodiscard]] std::expected<SignatureChecked, InboundVerifyError> check_ahead(
      ByteView raw, const std::function<std::shared_ptr<const void>(std::size_t)>& charge_more = {}) const;
  // `check_ahead` that waits for the directory's signature check without holding the thread
  // (`VerifierDirectory::verify_hybrid_via_directory_async`). `raw` and `charge_more` must
  // outlive the wait.
  [[nodiscard]] Awaitable<std::expected<SignatureChecked, InboundVerifyError>> check_ahead_async(
      ByteView raw, const std::function<std::shared_ptr<const void>(std::size_t)>& charge_more = {}) const;
  [[nodiscard]] std::expected<VerifiedEnvelope, InboundVerifyError> admit(SignatureChecked checked) const;
  // `admit` of what was checked ahead of `raw`'s turn. The directory may have changed since (an
  // earlier record's dispatch registers or revokes keys), so its turn judges the signer as it
  // stands then: a refusal that the directory gave, or a signer no longer in force, is checked
  // again whole, as `verify` would at that turn.
  [[nodiscard]] std::expected<VerifiedEnvelope, InboundVerifyError> admit(
      CheckedAhead ahead, ByteView raw,
      const std::function<std::shared_ptr<const void>(std::size_t)>& charge_more = {}) const;

 private:
  // What `check_ahead` has read of an envelope by the time its signature is checked.
  struct Prepared;
  [[nodiscard]] std::expected<Prepared, InboundVerifyError> prepare_check(
      ByteView raw, const std::function<std::shared_ptr<const void>(std::size_t)>& charge_more) const;
  [[nodiscard]] static std::expected<SignatureChecked, InboundVerifyError> finish_check(
      Prepared prepared, persist::federation::DirectoryVerification outcome);

  // What an earlier start took from a sender: every envelope dated in [low, forgotten_to], and
  // the ones listed in the rest of its span.
  struct Span {
    Timestamp low;
    Timestamp high;
    std::optional<Timestamp> forgotten_to;
    std::set<std::pair<Timestamp, wire::Nonce>> taken;
  };
  // Whether an earlier start took (or may have taken) the sender's envelope of this nonce and
  // sent_at (the spans read from the store on first use).
  [[nodiscard]] std::expected<bool, InboundVerifyError> taken_before_start(const std::string& signing_key_id,
                                                                           const wire::Nonce& nonce,
                                                                           Timestamp sent_at) const;
  // Whether the horizons in the store speak for the envelope (an opaque event has the store's
  // memory of durable messages instead).
  [[nodiscard]] bool kept_across_restarts(const wire::EdgeEnvelope& envelope) const;
  // An opaque event with a store behind: the store's memory of durable messages knows it by sender
  // and message id, so the same signed bytes again (a re-send whose answer was lost after the take)
  // go on to be answered there as taken, handed no second time, not refused as a replay.
  [[nodiscard]] bool known_by_its_id(const wire::EdgeEnvelope& envelope) const;
  // What that memory holds of an envelope dated outside the replay window: the repeat it would
  // answer, or none (also for an envelope it does not speak for).
  [[nodiscard]] std::expected<std::optional<persist::store::DurableTake>, InboundVerifyError> held_by_its_id(
      const wire::EdgeEnvelope& envelope) const;
  // Widens this start's span of the sender to hold `sent_at` and lists the envelope, in the
  // store, before the envelope is taken.
  [[nodiscard]] std::expected<void, InboundVerifyError> raise_horizon(const std::string& signing_key_id,
                                                                      const wire::Nonce& nonce,
                                                                      Timestamp sent_at) const;

  Settings settings_;
  std::shared_ptr<const VerifierDirectory> directory_;
  Clock clock_;
  mutable std::mutex replay_lock_;
  mutable ReplayCache replay_;
  std::shared_ptr<EdgeOutboundQueue> horizons_;
  const std::string life_id_;        // this start's name for its spans in the store
  mutable std::mutex horizon_lock_;  // guards the map below
  mutable std::optional<std::unordered_map<std::string, std::vector<Span>>> before_start_;
};

}  // namespace morva::edge
