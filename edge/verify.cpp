// The verification path and the replay cache. A replay is refused before the costly signature
// check, but a triple is recorded only once its signature holds, so a forged envelope can neither
// spend a genuine sender's nonce nor take room in the bounded window.
#include "edge/verify.hpp"

#include "base/encoding.hpp"
#include "base/json/value.hpp"
#include "edge/durable_intake.hpp"
#include "edge/fresh_uuid.hpp"
#include "morva-crypto/primitives.hpp"
#include "persist/federation/key_in_force.hpp"
#include "persist/federation/verify_hybrid_via_directory.hpp"
#include "persist/records/keys/key_record.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace morva::edge {

namespace rec = persist::records;

// --- errors -----------------------------------------------------------------------------------

InboundVerifyError InboundVerifyError::body_too_large(std::uint64_t size, std::uint64_t maximum) {
  return {Kind::BodyTooLarge, fmt::format("{} > {}", size, maximum)};
}

InboundVerifyError InboundVerifyError::content_integrity(std::string_view claimed,
                                                         std::string_view computed) {
  return {Kind::ContentIntegrity, fmt::format("claimed_sha256={} but sha256(bytes)={}", claimed, computed)};
}

std::string InboundVerifyError::message() const {
  switch (kind_) {
    case Kind::BodyTooLarge:
      return "body too large: " + detail_;
    case Kind::SchemaInvalid:
      return "schema invalid: " + detail_;
    case Kind::UnsupportedSchemaVersion:
      return "unsupported schema version: " + detail_;
    case Kind::Misrouted:
      return "misrouted: destination_key_id mismatch";
    case Kind::ReplayDetected:
      return "replay detected within window";
    case Kind::UnknownKey:
      return "unknown signing key: " + detail_;
    case Kind::SignatureMismatch:
      return "signature verification failed: " + detail_;
    case Kind::PqcPendingStrictReject:
      return "hybrid-pending under strict policy";
    case Kind::CanonicalizationFailed:
      return "canonicalization failed: " + detail_;
    case Kind::VerifyUnavailable:
      return "verify substrate unavailable: " + detail_;
    case Kind::ContentIntegrity:
      return "content integrity check failed: " + detail_;
    case Kind::KeyNotInForce:
      return "signing key not in force (outside its validity window or revoked): " + detail_;
    case Kind::ReplayWindowFull:
      return "replay window full for this sender";
  }
  return detail_;
}

std::string_view InboundVerifyError::kind_token() const {
  static constexpr std::array<std::string_view, 13> TOKENS{"body_too_large",
                                                           "schema_invalid",
                                                           "unsupported_schema_version",
                                                           "misrouted",
                                                           "replay_detected",
                                                           "unknown_key",
                                                           "signature_mismatch",
                                                           "pqc_pending_strict_reject",
                                                           "canonicalization_failed",
                                                           "verify_unavailable",
                                                           "content_integrity",
                                                           "key_not_in_force",
                                                           "replay_window_full"};
  return TOKENS[static_cast<std::size_t>(kind_)];
}

// --- replay window ------------------------------------------------------------------------------

std::size_t replay_cache_triples(std::uint64_t window_secs, std::size_t configured) {
  if (configured == 0) {
    const std::uint64_t by_window = window_secs > REPLAY_CACHE_MAX_TRIPLES / REPLAY_INTAKE_PER_SECOND
                                        ? REPLAY_CACHE_MAX_TRIPLES
                                        : window_secs * REPLAY_INTAKE_PER_SECOND;
    configured = static_cast<std::size_t>(by_window);
  }
  return std::clamp<std::size_t>(configured, 1, REPLAY_CACHE_MAX_TRIPLES);
}

ReplayCache::ReplayCache(std::uint64_t window_secs, std::size_t capacity, Clock clock)
    // The window is bounded by the largest signed millisecond count, in seconds.
    : window_secs_(std::min<std::uint64_t>(window_secs, 9'223'372'036'854'775ULL)),
      capacity_(replay_cache_triples(window_secs_, capacity)),
      clock_(std::move(clock)),
      // In whole milliseconds: a sender that writes its time to the millisecond is not refused
      // for the fraction of it before the start.
      started_(Timestamp::from_unix_millis(clock_().unix_millis())) {
  // Without the system's randomness the key stays zero: the fingerprints are then only unkeyed.
  (void)crypto::os_random_fill(fingerprint_key_);
}

namespace {

// Nanoseconds since the epoch, saturating at the ends of the 64-bit range.
std::int64_t nanos_of(Timestamp t) {
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  const std::int64_t secs = std::clamp<std::int64_t>(t.unix_seconds(), -limit, limit);
  return secs * 1'000'000'000 + static_cast<std::int64_t>(t.subsec_nanos());
}

}  // namespace

std::uint64_t ReplayCache::fingerprint(std::string_view key_id, const wire::Nonce& nonce,
                                       Timestamp sent_at) const {
  std::array<std::uint8_t, 12> when{};
  const auto secs = static_cast<std::uint64_t>(sent_at.unix_seconds());
  const std::uint32_t nanos = sent_at.subsec_nanos();
  for (std::size_t i = 0; i < 8; ++i) when[i] = static_cast<std::uint8_t>(secs >> (56 - 8 * i));
  for (std::size_t i = 0; i < 4; ++i) when[8 + i] = static_cast<std::uint8_t>(nanos >> (24 - 8 * i));
  const std::array<std::uint8_t, 8> length = [&] {
    std::array<std::uint8_t, 8> out{};
    for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(key_id.size() >> (56 - 8 * i));
    return out;
  }();
  const auto digest =
      crypto::sha256_concat({ByteView(fingerprint_key_), ByteView(length),
                             ByteView(reinterpret_cast<const std::uint8_t*>(key_id.data()), key_id.size()),
                             ByteView(nonce), ByteView(when)});
  std::uint64_t out = 0;
  for (std::size_t i = 0; i < 8; ++i) out = (out << 8) | digest[i];
  return out;
}

// A triple recorded exactly at the cut-off is still within the window.
std::int64_t ReplayCache::cutoff_ns() const {
  const Timestamp cutoff = clock_()
                               .checked_sub(Duration::from_secs(window_secs_))
                               .value_or(Timestamp::from_unix_seconds(INT64_MIN / 1000));
  return nanos_of(cutoff);
}

void ReplayCache::unfile(Senders::iterator sender) {
  by_expiry_.erase({sender->second.expiry_key, &sender->first});
  by_holding_.erase({sender->second.entries.size(), &sender->first});
}

void ReplayCache::refile(Senders::iterator sender, std::int64_t cutoff) {
  Sender& s = sender->second;
  if (s.floor_ns && *s.floor_ns < cutoff) s.floor_ns.reset();  // the window refuses what it covers
  if (s.entries.empty() && !s.floor_ns) {
    senders_.erase(sender);
    return;
  }
  s.expiry_key = s.entries.empty() ? *s.floor_ns : s.entries.front().recorded_ns;
  by_expiry_.emplace(s.expiry_key, &sender->first);
  if (!s.entries.empty()) by_holding_.emplace(s.entries.size(), &sender->first);
}

void ReplayCache::drop_oldest(Senders::iterator sender, std::int64_t cutoff) {
  unfile(sender);
  Sender& s = sender->second;
  const Entry oldest = s.entries.front();
  s.entries.pop_front();
  index_.erase(oldest.fingerprint);
  // Its sent_at still inside the window: the sender's envelopes signed up to it can no longer
  // be told new.
  if (oldest.sent_at_ns >= cutoff)
    s.floor_ns = std::max(s.floor_ns.value_or(oldest.sent_at_ns), oldest.sent_at_ns);
  refile(sender, cutoff);
}

void ReplayCache::expire() {
  const std::int64_t cutoff = cutoff_ns();
  while (!by_expiry_.empty() && by_expiry_.begin()->first < cutoff) {
    const auto sender = senders_.find(*by_expiry_.begin()->second);
    if (sender->second.entries.empty()) {
      unfile(sender);
      refile(sender, cutoff);  // its floor has passed the window: it goes
    } else {
      drop_oldest(sender, cutoff);
    }
  }
}

bool ReplayCache::seen(std::string_view signing_key_id, const wire::Nonce& nonce, Timestamp sent_at) {
  expire();
  return index_.contains(fingerprint(signing_key_id, nonce, sent_at));
}

ReplayCache::Check ReplayCache::check_and_insert(std::string_view signing_key_id, const wire::Nonce& nonce,
                                                 Timestamp sent_at) {
  expire();
  const std::uint64_t print = fingerprint(signing_key_id, nonce, sent_at);
  if (index_.contains(print)) return Check::replay;
  const std::int64_t sent_ns = nanos_of(sent_at);
  const std::int64_t cutoff = cutoff_ns();
  auto sender = senders_.find(std::string(signing_key_id));
  if (sender != senders_.end() && sender->second.floor_ns && *sender->second.floor_ns >= cutoff &&
      sent_ns <= *sender->second.floor_ns)
    return Check::share_full;
  const std::size_t held = sender == senders_.end() ? 0 : sender->second.entries.size();
  if (index_.size() >= capacity_) {
    // Room from the largest holder, while it holds at least two more than this sender would.
    if (by_holding_.empty() || by_holding_.rbegin()->first < held + 2) return Check::share_full;
    const auto largest = senders_.find(*by_holding_.rbegin()->second);
    drop_oldest(largest, cutoff);
    sender = senders_.find(std::string(signing_key_id));
  }
  if (sender == senders_.end()) {
    sender = senders_.try_emplace(std::string(signing_key_id)).first;
  } else {
    unfile(sender);
  }
  sender->second.entries.push_back({print, sent_ns, nanos_of(clock_())});
  index_.insert(print);
  refile(sender, cutoff);
  return Check::recorded;
}

// --- the directory reads ---------------------------------------------------------------------

std::expected<rec::VerifyOutcome, persist::federation::DirectoryVerifyFailure>
DirectoryVerifier::verify_hybrid_via_directory(ByteView canonical_bytes, std::string_view key_id,
                                               std::string_view ed25519_sig_b64,
                                               std::optional<std::string_view> ml_dsa_65_sig_b64,
                                               const rec::HybridPolicy& policy,
                                               std::optional<Duration> row_age) const {
  return persist::federation::verify_hybrid_via_directory(
      *directory_, canonical_bytes, key_id, ed25519_sig_b64, ml_dsa_65_sig_b64, policy, row_age, clock_());
}

std::expected<std::vector<AccordHolderKey>, EdgeError> DirectoryVerifier::list_accord_holders() const {
  auto rows = directory_->list_keys_by_identity_type("accord_holder");
  if (!rows)
    return std::unexpected(EdgeError::persist("list_keys_by_identity_type: " + rows.error().message()));
  std::vector<AccordHolderKey> out;
  out.reserve(rows->size());
  for (const rec::KeyRecord& row : *rows) {
    auto key = base64_decode(row.pubkey_ed25519_base64);
    if (!key) {
      return std::unexpected(EdgeError::persist(fmt::format(
          "accord-holder pubkey base64 decode for key_id={}: {}", row.key_id, key.error().message())));
    }
    if (key->size() != 32) {
      return std::unexpected(EdgeError::persist(
          fmt::format("accord-holder pubkey length != 32 for key_id={} (got {})", row.key_id, key->size())));
    }
    AccordHolderKey holder{row.key_id, row.identity_ref, {}};
    std::copy(key->begin(), key->end(), holder.ed25519_public_key.begin());
    out.push_back(std::move(holder));
  }
  return out;
}

bool DirectoryVerifier::signer_registered(std::string_view key_id) const {
  auto row = directory_->lookup_public_key(key_id);
  return !row || row->has_value();
}

bool DirectoryVerifier::signer_in_force(std::string_view key_id) const {
  auto key = persist::federation::signing_key_in_force(*directory_, key_id, clock_());
  return key && key->standing == persist::federation::SigningKey::Standing::in_force;
}

std::expected<std::optional<std::array<std::uint8_t, 32>>, EdgeError>
DirectoryVerifier::lookup_ed25519_pubkey(std::string_view key_id) const {
  auto row = directory_->lookup_public_key(key_id);
  if (!row) return std::unexpected(EdgeError::persist("lookup_public_key: " + row.error().message()));
  if (!*row) return std::optional<std::array<std::uint8_t, 32>>();
  auto key = base64_decode((*row)->pubkey_ed25519_base64);
  if (!key) {
    return std::unexpected(EdgeError::persist(fmt::format(
        "federation_keys.pubkey_ed25519_base64 decode for key_id={}: {}", key_id, key.error().message())));
  }
  if (key->size() != 32) {
    return std::unexpected(EdgeError::persist(fmt::format(
        "federation_keys.pubkey_ed25519 length != 32 for key_id={} (got {})", key_id, key->size())));
  }
  std::array<std::uint8_t, 32> out{};
  std::copy(key->begin(), key->end(), out.begin());
  return std::optional(out);
}

// --- verification -------------------------------------------------------------------------------

EnvelopeVerifier::EnvelopeVerifier(Settings settings, std::shared_ptr<const VerifierDirectory> directory,
                                   Clock clock, std::shared_ptr<EdgeOutboundQueue> horizons)
    : settings_(std::move(settings)),
      directory_(std::move(directory)),
      clock_(std::move(clock)),
      replay_(settings_.replay_window_secs, settings_.replay_cache_capacity, clock_),
      horizons_(std::move(horizons)),
      life_id_(fresh_uuid_v4_text()) {}

// --- replay horizons ----------------------------------------------------------------------------

std::expected<bool, InboundVerifyError> EnvelopeVerifier::taken_before_start(
    const std::string& signing_key_id, const wire::Nonce& nonce, Timestamp sent_at) const {
  const std::lock_guard lock(horizon_lock_);
  if (!before_start_) {
    auto kept = horizons_->replay_horizons(settings_.local_key_id);
    if (!kept)
      return std::unexpected(InboundVerifyError::of(InboundVerifyError::Kind::VerifyUnavailable,
                                                    "replay horizons: " + kept.error().message()));
    std::unordered_map<std::string, std::vector<Span>> loaded;
    for (persist::store::ReplayHorizon& h : *kept) {
      Span span{h.low, h.high, h.forgotten_to, {}};
      for (const persist::store::ReplayHorizon::Taken& t : h.taken) {
        // A listed nonce of another length names no envelope this verifier takes.
        if (t.nonce.size() != wire::Nonce{}.size()) continue;
        wire::Nonce listed{};
        std::copy(t.nonce.begin(), t.nonce.end(), listed.begin());
        span.taken.emplace(t.sent_at, listed);
      }
      loaded[std::move(h.sender_key_id)].push_back(std::move(span));
    }
    before_start_ = std::move(loaded);
  }
  const auto it = before_start_->find(signing_key_id);
  if (it == before_start_->end()) return false;
  return std::ranges::any_of(it->second, [&](const Span& span) {
    if (sent_at < span.low || span.high < sent_at) return false;
    if (span.forgotten_to && sent_at <= *span.forgotten_to) return true;
    return span.taken.contains({sent_at, nonce});
  });
}

// Every envelope taken widens its sender's span of this life and is listed there, also one dated
// at or before the receiver's clock: a restart's start tells it apart only while the clock runs
// forward across lives, and a boot that steps a fast clock back starts before what the last life
// took. What the sender signs after, right after a fast restart too, or before, under a clock set
// back, or inside the span, was not taken and is not refused.
std::expected<void, InboundVerifyError> EnvelopeVerifier::raise_horizon(const std::string& signing_key_id,
                                                                        const wire::Nonce& nonce,
                                                                        Timestamp sent_at) const {
  if (auto raised =
          horizons_->raise_replay_horizon(settings_.local_key_id, signing_key_id, life_id_, sent_at, nonce);
      !raised)
    return std::unexpected(InboundVerifyError::of(InboundVerifyError::Kind::VerifyUnavailable,
                                                  "replay horizon: " + raised.error().message()));
  return {};
}

namespace {

constexpr std::size_t SIGNER_LOOKED_UP_FROM = 64 * 1024;

// What rebuilding the signing bytes holds at its peak, from one pass over the body's text: the
// tree (a value's 16 bytes for each element, two for each member, the containers' own blocks
// counted by their openings) and the strings past a value's inline room, beside the canonical
// copy of the envelope (its size, give or take a number written at its length).
std::size_t rebuild_footprint(std::string_view body, std::size_t envelope_size) {
  std::size_t slots = 1;
  bool in_string = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case ',':
      case ':':
      case '[':
      case '{':
        ++slots;
        break;
      default:
        break;
    }
  }
  return slots * sizeof(json::Value) + body.size() + envelope_size;
}

// Nonces are remembered for the window only, so an envelope sent outside it, on either side of
// now, could be a replay the cache has already forgotten.
bool sent_within_window(Timestamp sent_at, Timestamp now, std::uint64_t window_secs) {
  const Duration window = Duration::from_secs(std::min<std::uint64_t>(window_secs, 9'223'372'036'854'775ULL));
  const auto earliest = now.checked_sub(window);
  const auto latest = now.checked_add(window);
  return (!earliest || *earliest <= sent_at) && (!latest || sent_at <= *latest);
}

// The cache knows nothing signed before it began (a restart forgets it), so such an envelope could
// be a replay of one taken before. An opaque event is the exception: the store's memory of durable
// messages taken, which outlives a restart, knows each one by its sender and message id, and the
// transport may have held it for this receiver while it was away.
bool known_to_be_new_since_start(const wire::EdgeEnvelope& envelope, Timestamp started) {
  return started <= envelope.sent_at || envelope.message_type == wire::MessageType::OpaqueEvent;
}

// A failure by its reason, never by its text: a directory that could not answer and a key that
// is not in force say nothing about the signature.
InboundVerifyError refusal_of(const persist::federation::DirectoryVerifyFailure& failure,
                              std::string_view signing_key_id) {
  using K = InboundVerifyError::Kind;
  using Reason = persist::federation::DirectoryVerifyFailure::Reason;
  switch (failure.reason) {
    case Reason::lookup_failed:
      return InboundVerifyError::of(K::VerifyUnavailable, failure.error.message());
    case Reason::unknown_key:
      return InboundVerifyError::of(K::UnknownKey, std::string(signing_key_id));
    case Reason::not_in_force:
      return InboundVerifyError::of(K::KeyNotInForce, std::string(signing_key_id));
    case Reason::pending_rejected:
      return InboundVerifyError::of(K::PqcPendingStrictReject);
    case Reason::refused:
      break;
  }
  return InboundVerifyError::of(K::SignatureMismatch, failure.error.message());
}

}  // namespace

std::expected<VerifiedEnvelope, InboundVerifyError> EnvelopeVerifier::verify(
    ByteView raw, const std::function<std::shared_ptr<const void>(std::size_t)>& charge_more) const {
  auto checked = check_ahead(raw, charge_more);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return admit(std::move(*checked));
}

struct EnvelopeVerifier::Prepared {
  wire::SignedEnvelopeReading reading;     // views of the raw envelope
  std::shared_ptr<const void> rebuilding;  // the charge for the signing bytes while they last
  Bytes canonical;                         // the signing bytes
};

std::expected<EnvelopeVerifier::Prepared, InboundVerifyError> EnvelopeVerifier::prepare_check(
    ByteView raw, const std::function<std::shared_ptr<const void>(std::size_t)>& charge_more) const {
  using K = InboundVerifyError::Kind;
  if (raw.size() > settings_.max_envelope_bytes) {
    return std::unexpected(InboundVerifyError::body_too_large(raw.size(), settings_.max_envelope_bytes));
  }
  // The body stays a view of `raw` until the signatures hold.
  auto reading = wire::SignedEnvelopeReading::read(raw);
  if (!reading)
    return std::unexpected(
        InboundVerifyError::of(K::SchemaInvalid, "envelope parse: " + reading.error().text()));
  const wire::EdgeEnvelope* envelope = &reading->envelope;
  if (envelope->destination_key_id != settings_.local_key_id)
    return std::unexpected(InboundVerifyError::of(K::Misrouted).about(envelope->destination_key_id));
  // Outside the window an opaque event the store's memory of durable messages may hold goes on:
  // once its signature holds, `admit` asks that memory (so only a signer's own envelopes cost the
  // read), and what it holds is answered as taken.
  if ((!sent_within_window(envelope->sent_at, clock_(), settings_.replay_window_secs) &&
       !known_by_its_id(*envelope)) ||
      !known_to_be_new_since_start(*envelope, replay_.started()))
    return std::unexpected(InboundVerifyError::of(K::ReplayDetected).about(envelope->signing_key_id));
  // The store's memory of durable messages knows an opaque event across restarts; anything else
  // an earlier start took from its sender (as its spans tell) is refused.
  if (kept_across_restarts(*envelope)) {
    auto before = taken_before_start(envelope->signing_key_id, envelope->nonce, envelope->sent_at);
    if (!before) return std::unexpected(std::move(before.error()).about(envelope->signing_key_id));
    if (*before)
      return std::unexpected(InboundVerifyError::of(K::ReplayDetected).about(envelope->signing_key_id));
  }
  // A replay is refused before the costly check, but a pair is recorded only once its signature
  // holds (in `admit`): forged envelopes must neither spend a genuine sender's nonce nor take room
  // in the bounded window.
  if (!known_by_its_id(*envelope)) {
    const std::lock_guard lock(replay_lock_);
    if (replay_.seen(envelope->signing_key_id, envelope->nonce, envelope->sent_at))
      return std::unexpected(InboundVerifyError::of(K::ReplayDetected).about(envelope->signing_key_id));
  }
  // The signing bytes are a copy of the whole envelope: a large one from a signer the directory
  // does not hold is refused before they are made. A small one is cheaper to rebuild than the
  // extra directory read.
  if (raw.size() >= SIGNER_LOOKED_UP_FROM && !directory_->signer_registered(envelope->signing_key_id))
    return std::unexpected(
        InboundVerifyError::of(K::UnknownKey, envelope->signing_key_id).about(envelope->signing_key_id));
  std::shared_ptr<const void> rebuilding;
  if (charge_more) {
    rebuilding = charge_more(rebuild_footprint(reading->body, raw.size()));
    if (!rebuilding)
      return std::unexpected(
          InboundVerifyError::of(K::VerifyUnavailable, "signing bytes past the buffer budget")
              .about(envelope->signing_key_id));
  }
  auto canonical = wire::envelope_signing_bytes(*reading);
  if (!canonical)
    return std::unexpected(
        InboundVerifyError::of(K::SchemaInvalid, "envelope to_value: " + canonical.error().text())
            .about(envelope->signing_key_id));

  return Prepared{std::move(*reading), std::move(rebuilding), std::move(*canonical)};
}

std::expected<SignatureChecked, InboundVerifyError> EnvelopeVerifier::finish_check(
    Prepared prepared, persist::federation::DirectoryVerification outcome) {
  const wire::EdgeEnvelope& envelope = prepared.reading.envelope;
  if (!outcome)
    return std::unexpected(
        refusal_of(outcome.error(), envelope.signing_key_id).about(envelope.signing_key_id));
  const auto body = ByteView(reinterpret_cast<const std::uint8_t*>(prepared.reading.body.data()),
                             prepared.reading.body.size());
  const wire::Digest32 body_sha256 = crypto::sha256(body);
  return SignatureChecked(
      VerifiedEnvelope{std::move(prepared.reading).take(), std::move(*outcome), body_sha256, std::nullopt});
}

namespace {

std::optional<std::string_view> pqc_signature(const wire::EdgeEnvelope& envelope) {
  if (envelope.signature_pqc) return *envelope.signature_pqc;
  return std::nullopt;
}

}  // namespace

std::expected<SignatureChecked, InboundVerifyError> EnvelopeVerifier::check_ahead(
    ByteView raw, const std::function<std::shared_ptr<const void>(std::size_t)>& charge_more) const {
  auto prepared = prepare_check(raw, charge_more);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const wire::EdgeEnvelope& envelope = prepared->reading.envelope;
  auto outcome = directory_->verify_hybrid_via_directory(prepared->canonical, envelope.signing_key_id,
                                                         envelope.signature, pqc_signature(envelope),
                                                         settings_.hybrid_policy, std::nullopt);
  return finish_check(std::move(*prepared), std::move(outcome));
}

Awaitable<std::expected<SignatureChecked, InboundVerifyError>> EnvelopeVerifier::check_ahead_async(
    ByteView raw, const std::function<std::shared_ptr<const void>(std::size_t)>& charge_more) const {
  auto prepared = prepare_check(raw, charge_more);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  const wire::EdgeEnvelope& envelope = prepared->reading.envelope;
  auto outcome = co_await directory_->verify_hybrid_via_directory_async(
      prepared->canonical, envelope.signing_key_id, envelope.signature, pqc_signature(envelope),
      settings_.hybrid_policy, std::nullopt);
  co_return finish_check(std::move(*prepared), std::move(outcome));
}

Awaitable<persist::federation::DirectoryVerification> VerifierDirectory::verify_hybrid_via_directory_async(
    ByteView canonical_bytes, std::string_view key_id, std::string_view ed25519_sig_b64,
    std::optional<std::string_view> ml_dsa_65_sig_b64, const persist::records::HybridPolicy& policy,
    std::optional<Duration> row_age) const {
  co_return verify_hybrid_via_directory(canonical_bytes, key_id, ed25519_sig_b64, ml_dsa_65_sig_b64, policy,
                                        row_age);
}

std::expected<VerifiedEnvelope, InboundVerifyError> EnvelopeVerifier::admit(SignatureChecked checked) const {
  using K = InboundVerifyError::Kind;
  const wire::EdgeEnvelope& envelope = checked.verified_.envelope;
  // Checked ahead against an earlier clock: the window is held against the one of the turn.
  // Outside it the store's memory of durable messages stands for the replay cache: what it holds
  // is answered as taken, and the cache, which forgets by the window, records nothing of it.
  if (!sent_within_window(envelope.sent_at, clock_(), settings_.replay_window_secs)) {
    auto found = held_by_its_id(envelope);
    if (!found) return std::unexpected(std::move(found.error()).about(envelope.signing_key_id));
    if (!*found)
      return std::unexpected(InboundVerifyError::of(K::ReplayDetected).about(envelope.signing_key_id));
    checked.verified_.held = std::move(*found);
    return std::move(checked.verified_);
  }
  if (kept_across_restarts(envelope)) {
    auto raised = raise_horizon(envelope.signing_key_id, envelope.nonce, envelope.sent_at);
    if (!raised) return std::unexpected(std::move(raised.error()).about(envelope.signing_key_id));
  }
  {
    const std::lock_guard lock(replay_lock_);
    switch (replay_.check_and_insert(envelope.signing_key_id, envelope.nonce, envelope.sent_at)) {
      case ReplayCache::Check::recorded:
        break;
      case ReplayCache::Check::replay:
        if (known_by_its_id(envelope)) break;
        return std::unexpected(InboundVerifyError::of(K::ReplayDetected).about(envelope.signing_key_id));
      case ReplayCache::Check::share_full:
        return std::unexpected(InboundVerifyError::of(K::ReplayWindowFull).about(envelope.signing_key_id));
    }
  }
  return std::move(checked.verified_);
}

std::expected<VerifiedEnvelope, InboundVerifyError> EnvelopeVerifier::admit(
    CheckedAhead ahead, ByteView raw,
    const std::function<std::shared_ptr<const void>(std::size_t)>& charge_more) const {
  using K = InboundVerifyError::Kind;
  if (!ahead.result) {
    const K kind = ahead.result.error().kind();
    if (kind == K::UnknownKey || kind == K::KeyNotInForce || kind == K::VerifyUnavailable)
      return verify(raw, charge_more);
    return std::unexpected(std::move(ahead.result.error()));
  }
  if (!directory_->signer_in_force(ahead.result->envelope().signing_key_id)) return verify(raw, charge_more);
  return admit(std::move(*ahead.result));
}

bool EnvelopeVerifier::kept_across_restarts(const wire::EdgeEnvelope& envelope) const {
  return horizons_ && envelope.message_type != wire::MessageType::OpaqueEvent;
}

bool EnvelopeVerifier::known_by_its_id(const wire::EdgeEnvelope& envelope) const {
  return horizons_ && envelope.message_type == wire::MessageType::OpaqueEvent;
}

std::expected<std::optional<persist::store::DurableTake>, InboundVerifyError>
EnvelopeVerifier::held_by_its_id(const wire::EdgeEnvelope& envelope) const {
  if (!known_by_its_id(envelope)) return std::nullopt;
  // The retention the edge's DurableIntake keeps messages for.
  auto found = horizons_->find_durable_message(settings_.local_key_id, envelope.signing_key_id,
                                               envelope.nonce, DURABLE_ROW_TTL_SECS);
  if (!found)
    return std::unexpected(InboundVerifyError::of(InboundVerifyError::Kind::VerifyUnavailable,
                                                  "durable messages taken: " + found.error().text()));
  return std::move(*found);
}

}  // namespace morva::edge
