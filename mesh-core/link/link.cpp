// Link establishment, link packets, link encryption wrappers and timers; see link.hpp.
#include "mesh-core/link/link.hpp"

#include "base/byte_strings.hpp"
#include "base/try.hpp"
#include "mesh-core/log.hpp"
#include "mesh-core/random.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <limits>
#include <utility>

namespace morva::mesh {

namespace {

constexpr std::string_view LINK_LOG_TARGET = "mesh_core::link";
constexpr std::uint8_t FLAGS_LINK_DATA = 0x0C;
constexpr std::uint8_t FLAGS_LINK_PROOF = 0x0F;
// Added to the flags by the general packet builders when the context byte is nonzero, for example
// 0x0C | 0x20 = 0x2C.
constexpr std::uint8_t CONTEXT_FLAG = 0x20;
// The MessagePack marker of a 64-bit float; eight big-endian bytes follow it.
constexpr std::uint8_t MSGPACK_F64 = 0xCB;
// Upper bound on the request bytes that enter the link id. Both ends must use the same bound, or
// they compute different ids for one request.
constexpr std::size_t LINK_ID_HASHED_BYTES = 82;

// flags ‖ hops 0 ‖ link id ‖ context: the header every link packet shares.
Bytes link_header(std::uint8_t flags, const LinkId& link_id, std::uint8_t context, std::size_t payload_size) {
  // payload_size only reserves room; the payload itself is not added. Callers either append it or
  // resize the packet and encrypt in place behind the header.
  Bytes out;
  out.reserve(HEADER1_SIZE + payload_size);
  out.push_back(flags);
  out.push_back(0);
  append(out, link_id.bytes);
  out.push_back(context);
  return out;
}

// Only a failed tag check is reported as InvalidProof; every other token error is folded into
// KeyExchangeFailed.
LinkError map_token_error(TokenError error) {
  switch (error) {
    case TokenError::TagMismatch:
      return LinkError::Kind::InvalidProof;
    default:
      return LinkError::Kind::KeyExchangeFailed;
  }
}

// Reads a 21-bit big-endian number whose top five bits share the first byte with the mode. 0x20
// 0x01 0xF4 gives 0x01F4 = 500. The caller must pass at least three bytes.
std::uint32_t mtu_from_signalling(ByteView bytes) {
  return ((static_cast<std::uint32_t>(bytes[0]) & 0x1F) << 16) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
         bytes[2];
}

// The mode is the top three bits, so first bytes 0x20 to 0x3F pass whatever MTU bits they carry.
bool is_mode_aes256_cbc(std::uint8_t first_signalling_byte) { return (first_signalling_byte >> 5) == 1; }

// Signed data of a link proof: link id ‖ responder X25519 ‖ destination Ed25519 ‖ signalling.
Bytes proof_signed_data(const LinkId& link_id, ByteView responder_x25519, ByteView destination_ed25519,
                        ByteView signalling) {
  // Signer and verifier both build their bytes here, so a change of order or content breaks every
  // handshake with a peer that keeps the old layout. The size is 16 + 32 + 32 + 3 = 83.
  Bytes out;
  out.reserve(83);
  append(out, link_id.bytes);
  append(out, responder_x25519);
  append(out, destination_ed25519);
  append(out, signalling);
  return out;
}

// Both ends reach the same key from their own secret, the other's public key and the link id. The
// id feeds the derivation, so the key is tied to this link. Returns nothing when the agreement or
// the derivation fails.
std::optional<SessionKey> agree_session_key(const crypto::Secret<32>& own_secret, const Key32& peer_public,
                                            const LinkId& link_id) {
  auto shared = crypto::x25519_agree(own_secret, peer_public);
  if (!shared) return std::nullopt;
  auto key = derive_session_key(*shared, link_id.bytes);
  if (!key) return std::nullopt;
  return std::move(*key);
}

std::pair<crypto::Secret<32>, Key32> generate_x25519_keys(RandomSource& random) {
  // Draws again until a secret yields a public key, so a seeded source advances by 32 bytes per
  // attempt.
  for (;;) {
    crypto::Secret<32> secret;
    random.fill(secret.span());
    auto public_key = crypto::x25519_public_from_private(secret);
    if (!public_key) continue;
    return {secret, *public_key};
  }
}

}  // namespace

ResponderKeys ResponderKeys::draw(RandomSource& random) {
  auto [secret, public_key] = generate_x25519_keys(random);
  return ResponderKeys{secret, public_key};
}

LinkKeys LinkKeys::draw(RandomSource& random) {
  // The X25519 pair is drawn before the signing key. With a seeded source this order decides which
  // bytes each key gets, so swapping the draws changes both.
  auto [secret, public_key] = generate_x25519_keys(random);
  return LinkKeys{secret, public_key, SigningKey::generate(random)};
}

// ---- Errors -------------------------------------------------------------------------------------

LinkError LinkError::pacing_delay(std::uint64_t ready_at_ms) {
  LinkError error(Kind::PacingDelay);
  error.ready_at_ms_ = ready_at_ms;
  return error;
}

// What each payload of the kinds table shows (with a leading comma, so that the payload-less
// kinds show nothing).
#define MORVA_LINK_ERROR_SHOW_none
// The payload column of a table row is pasted onto this prefix. A row with ready_at becomes
// fmt::format(display, ready_at_ms_), and a row with none becomes fmt::format(display).
#define MORVA_LINK_ERROR_SHOW_ready_at , ready_at_ms_

std::string LinkError::message() const {
  switch (kind_) {
#define MORVA_LINK_ERROR(kind, payload, display) \
  case Kind::kind:                               \
    return fmt::format(display MORVA_LINK_ERROR_SHOW_##payload);
#include "mesh-core/link/link_error_kinds.def"
#undef MORVA_LINK_ERROR
  }
  // Reached only if kind_ holds a value without a row in the table; each listed kind returns from
  // its own case.
  return "link error";
}

#undef MORVA_LINK_ERROR_SHOW_none
#undef MORVA_LINK_ERROR_SHOW_ready_at

SendError SendError::pacing_delay(std::uint64_t ready_at_ms) {
  SendError error(Kind::PacingDelay);
  error.ready_at_ms_ = ready_at_ms;
  return error;
}

// What each payload of the kinds table shows (with a leading comma, so that the payload-less
// kinds show nothing).
#define MORVA_SEND_ERROR_SHOW_none
#define MORVA_SEND_ERROR_SHOW_ready_at , ready_at_ms_

std::string SendError::message() const {
  switch (kind_) {
#define MORVA_SEND_ERROR(kind, payload, display) \
  case Kind::kind:                               \
    return fmt::format(display MORVA_SEND_ERROR_SHOW_##payload);
#include "mesh-core/link/send_error_kinds.def"
#undef MORVA_SEND_ERROR
  }
  return "send error";
}

#undef MORVA_SEND_ERROR_SHOW_none
#undef MORVA_SEND_ERROR_SHOW_ready_at

// These kinds carry no payload, so the display text is returned as it stands and not run through
// fmt.
std::string LinkRequestError::message() const {
  switch (kind_) {
#define MORVA_LINK_REQUEST_ERROR(kind, display) \
  case Kind::kind:                              \
    return display;
#include "mesh-core/link/link_request_error_kinds.def"
#undef MORVA_LINK_REQUEST_ERROR
  }
  return "link request error";
}

// The inverse of mtu_from_signalling: mode 1 with MTU 500 gives 0x20 0x01 0xF4. MTU bits above the
// 21st are dropped, so 2097151 is the largest value that survives.
std::array<std::uint8_t, 3> link_signalling_bytes(std::uint8_t mode, std::uint32_t mtu) {
  return {static_cast<std::uint8_t>((mode << 5) | ((mtu >> 16) & 0x1F)),
          static_cast<std::uint8_t>((mtu >> 8) & 0xFF), static_cast<std::uint8_t>(mtu & 0xFF)};
}

// ---- Construction and keys ----------------------------------------------------------------------

Link Link::new_initiator(const DestinationHash& destination, RandomSource& random) {
  Link link;
  link.destination_hash = destination;
  link.initiator = true;
  link.refresh_keys(random);
  return link;
}

// Takes keys drawn beforehand and so needs no random source. As with the other initiator
// constructor, the link id is only set by build_link_request.
Link Link::new_initiator(const DestinationHash& destination, LinkKeys keys) {
  Link link;
  link.destination_hash = destination;
  link.initiator = true;
  link.own_x25519_secret = keys.x25519_secret;
  link.own_x25519_public = keys.x25519_public;
  link.own_signing_key = std::move(keys.signing_key);
  return link;
}

// Call this before build_link_request, not after. The request carries the public halves and the
// link id is hashed from it, so new keys no longer match a request already sent and its proof
// could not be turned into the peer's session key.
void Link::refresh_keys(RandomSource& random) {
  LinkKeys keys = LinkKeys::draw(random);
  own_x25519_secret = keys.x25519_secret;
  own_x25519_public = keys.x25519_public;
  own_signing_key = std::move(keys.signing_key);
}

std::expected<Link, LinkError> Link::handle_link_request_data(ByteView payload, const LinkId& link_id,
                                                              const DestinationHash& destination,
                                                              RandomSource& random,
                                                              std::optional<std::uint32_t> mtu_cap) {
  // An empty optional makes the full overload draw a fresh pair from random.
  std::optional<ResponderKeys> none;
  return handle_link_request_data(payload, link_id, destination, random, mtu_cap, none);
}

std::expected<Link, LinkError> Link::handle_link_request_data(ByteView payload, const LinkId& link_id,
                                                              const DestinationHash& destination,
                                                              RandomSource& random,
                                                              std::optional<std::uint32_t> mtu_cap,
                                                              std::optional<ResponderKeys>& keys_ahead) {
  // The payload is the peer's X25519 key, its Ed25519 key and then optional signalling. One or two
  // trailing bytes are too few for signalling and leave the default MTU in place.
  if (payload.size() < LINK_REQUEST_KEYS_SIZE) return std::unexpected(LinkError::Kind::InvalidRequest);
  std::uint32_t mtu = LINK_DEFAULT_MTU;
  if (payload.size() >= LINK_REQUEST_KEYS_SIZE + 3) {
    const ByteView signalling = payload.subspan(LINK_REQUEST_KEYS_SIZE, 3);
    if (!is_mode_aes256_cbc(signalling[0])) return std::unexpected(LinkError::Kind::UnsupportedMode);
    // The floor is applied before the cap, so a cap below the default wins over the floor.
    mtu = std::max(mtu_from_signalling(signalling), LINK_DEFAULT_MTU);
    if (mtu_cap && *mtu_cap < mtu) mtu = *mtu_cap;
  }
  Key32 peer_ed25519{};
  std::copy_n(payload.begin() + 32, 32, peer_ed25519.begin());
  // The peer's key is parsed before any key of our own is drawn or taken, so a malformed request
  // uses up neither random bytes nor the pair in keys_ahead.
  auto verifying_key = VerifyingKey::from_bytes(peer_ed25519);
  if (!verifying_key) return std::unexpected(LinkError::Kind::InvalidRequest);
  Key32 peer_x25519{};
  std::copy_n(payload.begin(), 32, peer_x25519.begin());

  Link link;
  link.link_id = link_id;
  link.destination_hash = destination;
  link.initiator = false;
  link.mtu = mtu;
  link.peer_x25519_public = peer_x25519;
  link.peer_verifying_key = *verifying_key;
  // A pair drawn ahead serves this link alone.
  if (keys_ahead) {
    link.own_x25519_secret = keys_ahead->x25519_secret;
    link.own_x25519_public = keys_ahead->x25519_public;
    // Emptying the caller's optional keeps the pair from being used for a second link and shows
    // the caller that it was consumed.
    keys_ahead.reset();
    return link;
  }
  // A responder proves with its destination's identity, so an Ed25519 key of its own would never
  // sign: its derivation (a scalar multiplication on the handshake's path) is skipped, but its
  // seed is still drawn so that a seeded node's stream, and so its wire bytes, stay as they were.
  auto [secret, public_key] = generate_x25519_keys(random);
  link.own_x25519_secret = secret;
  link.own_x25519_public = public_key;
  crypto::Secret<32> unused_seed;
  random.fill(unused_seed.span());
  return link;
}

// Gives an initiator the key that handle_proof checks against; without it the proof is refused
// with NoDestination. If the bytes are not a valid key, the previous one stays.
std::expected<void, LinkError> Link::set_destination_keys(const Key32& ed25519_public) {
  auto key = VerifyingKey::from_bytes(ed25519_public);
  if (!key) return std::unexpected(LinkError::Kind::KeyExchangeFailed);
  peer_verifying_key = *key;
  return {};
}

// Clearing the setting leaves the current interval alone until update_keepalive_from_rtt next
// runs. A setting of 3 is raised to 5 seconds, which makes the link stale after 10.
void Link::set_keepalive_interval(std::optional<std::uint64_t> seconds) {
  keepalive_setting_s = seconds;
  if (!seconds) return;
  keepalive_s = std::max<std::uint64_t>(*seconds, 5);
  stale_time_s = 2 * keepalive_s;
}

// ---- Handshake ----------------------------------------------------------------------------------

Bytes Link::build_link_request(const std::optional<Hash16>& transport_id, std::uint8_t hop_count,
                               std::optional<std::uint32_t> requested_mtu) {
  Bytes out;
  // The longer form, with a transport id, takes 2 + 16 + 16 + 1 + 64 + 3 = 102 bytes; the direct
  // form takes 86.
  out.reserve(102);
  if (transport_id) {
    out.push_back(0x52);
    out.push_back(0);
    append(out, *transport_id);
    // Stored because establishment_timeout_ms grows with the hop count. A direct request leaves
    // hops as it was.
    hops = hop_count;
  } else {
    out.push_back(0x02);
    out.push_back(0);
  }
  append(out, destination_hash.bytes);
  out.push_back(static_cast<std::uint8_t>(PacketContext::None));
  assert(own_signing_key && "only an initiator link builds requests");
  append(out, own_x25519_public);
  append(out, own_signing_key->public_key());
  append(out, link_signalling_bytes(LINK_MODE_AES256_CBC, requested_mtu.value_or(LINK_DEFAULT_MTU)));
  // Must come after the last append, since the id is a hash over the packed bytes. Building again
  // with new keys therefore gives the link a new id.
  link_id = link_id_from_packet(out);
  return out;
}

LinkId Link::link_id_from_packet(ByteView packed_request) {
  Bytes hashable = Packet::hashable_part(packed_request);
  // Anything behind the first 82 hashable bytes has no influence on the id.
  if (hashable.size() > LINK_ID_HASHED_BYTES) hashable.resize(LINK_ID_HASHED_BYTES);
  const auto digest = crypto::sha256(hashable);
  LinkId id;
  // The id is the leading part of the 32-byte digest.
  std::copy_n(digest.begin(), id.bytes.size(), id.bytes.begin());
  return id;
}

std::expected<Bytes, LinkError> Link::prove_link_request(const MeshIdentity& destination_identity,
                                                         std::uint32_t proof_mtu, std::uint8_t mode) {
  // Only a responder that has not yet proven may pass. Success moves the link to Handshake, so a
  // second call ends here.
  if (status != LinkStatus::Pending || initiator) return std::unexpected(LinkError::Kind::InvalidState);
  if (!peer_x25519_public || !own_x25519_secret) return std::unexpected(LinkError::Kind::KeyExchangeFailed);
  auto key = agree_session_key(*own_x25519_secret, *peer_x25519_public, link_id);
  if (!key) return std::unexpected(LinkError::Kind::KeyExchangeFailed);
  derived_key = std::move(*key);
  // The ephemeral secret is dropped as soon as the session key exists; nothing later in the
  // handshake needs it.
  own_x25519_secret.reset();

  const auto signalling = link_signalling_bytes(mode, proof_mtu);
  // The signature covers the very signalling bytes sent below. The destination's Ed25519 key is
  // signed but not sent, so the initiator must already hold it.
  const Bytes signed_data =
      proof_signed_data(link_id, own_x25519_public, destination_identity.ed25519_public(), signalling);
  auto signature = destination_identity.sign(signed_data);
  if (!signature) return std::unexpected(LinkError::Kind::NoIdentity);

  // The payload is signature (64), X25519 key (32) and signalling (3), 99 bytes in all. This
  // differs from the order in which the data is signed.
  Bytes proof = link_header(FLAGS_LINK_PROOF, link_id, static_cast<std::uint8_t>(PacketContext::Lrproof), 99);
  append(proof, *signature);
  append(proof, own_x25519_public);
  append(proof, signalling);
  // The responder has a key now but is not Active until handle_rtt_packet decrypts the initiator's
  // RTT packet.
  status = LinkStatus::Handshake;
  return proof;
}

bool Link::verify_link_proof(const LinkId& link_id, ByteView proof_payload,
                             const VerifyingKey& destination_key) {
  // Checked here as well as in handle_proof because the fixed offsets below rely on it. Longer
  // payloads are accepted and the rest is ignored.
  if (proof_payload.size() < LINK_PROOF_PAYLOAD_SIZE) return false;
  const Bytes signed_data = proof_signed_data(link_id, proof_payload.subspan(64, 32), destination_key.bytes(),
                                              proof_payload.subspan(96, 3));
  return destination_key.verify(signed_data, proof_payload.first(64));
}

std::expected<void, LinkError> Link::handle_proof(ByteView proof_payload) {
  if (status != LinkStatus::Pending) return std::unexpected(LinkError::Kind::InvalidState);
  if (proof_payload.size() < LINK_PROOF_PAYLOAD_SIZE) return std::unexpected(LinkError::Kind::InvalidProof);
  if (!peer_verifying_key) return std::unexpected(LinkError::Kind::NoDestination);
  // A proof that does not verify changes nothing: the link stays Pending and keeps its secret, so
  // a later genuine proof can still complete it.
  if (!verify_link_proof(link_id, proof_payload, *peer_verifying_key)) {
    return std::unexpected(LinkError::Kind::InvalidProof);
  }
  if (!own_x25519_secret) return std::unexpected(LinkError::Kind::KeyExchangeFailed);
  const crypto::Secret<32> secret = *own_x25519_secret;
  // The member is cleared once the signature holds; the agreement below works on the local copy.
  own_x25519_secret.reset();
  Key32 responder_x25519{};
  std::copy_n(proof_payload.begin() + 64, 32, responder_x25519.begin());
  auto key = agree_session_key(secret, responder_x25519, link_id);
  if (!key) return std::unexpected(LinkError::Kind::KeyExchangeFailed);
  const ByteView signalling = proof_payload.subspan(96, 3);
  if (!is_mode_aes256_cbc(signalling[0])) return std::unexpected(LinkError::Kind::InvalidProof);
  // The responder's answer settles the MTU for the initiator too, but never below the default.
  mtu = std::max(mtu_from_signalling(signalling), LINK_DEFAULT_MTU);
  peer_x25519_public = responder_x25519;
  derived_key = std::move(*key);
  status = LinkStatus::Active;
  return {};
}

std::expected<Bytes, LinkError> Link::build_rtt_packet(RandomSource& random, double rtt_seconds) {
  if (status != LinkStatus::Active || !derived_key) return std::unexpected(LinkError::Kind::InvalidState);
  Bytes plaintext{MSGPACK_F64};
  const auto bits = std::bit_cast<std::uint64_t>(rtt_seconds);
  // Most significant byte first. An RTT of 0.25 s has the bits 0x3FD0000000000000 and is sent as
  // CB 3F D0 followed by six zero bytes.
  for (int i = 7; i >= 0; --i) plaintext.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  Bytes packet = link_header(FLAGS_LINK_DATA, link_id, static_cast<std::uint8_t>(PacketContext::Lrrtt), 64);
  // The token is encrypted straight into the packet, so the packet must have its final size before
  // the span is taken.
  packet.resize(HEADER1_SIZE + token_length(plaintext.size()));
  auto written = encrypt(plaintext, std::span(packet).subspan(HEADER1_SIZE), random);
  if (!written) return std::unexpected(LinkError::Kind::KeyExchangeFailed);
  return packet;
}

std::expected<double, LinkError> Link::handle_rtt_packet(ByteView token) {
  // The responder's counterpart to build_rtt_packet, valid only between its proof and the first
  // good RTT packet. A repeated packet finds the link Active and is refused.
  if (status != LinkStatus::Handshake || initiator || !derived_key) {
    return std::unexpected(LinkError::Kind::InvalidState);
  }
  auto plaintext = decrypt(token);
  MORVA_TRY(plaintext);
  if (plaintext->size() < 9 || (*plaintext)[0] != MSGPACK_F64)
    return std::unexpected(LinkError::Kind::InvalidRtt);
  std::uint64_t bits = 0;
  for (std::size_t i = 1; i < 9; ++i) bits = (bits << 8) | (*plaintext)[i];
  const double rtt_seconds = std::bit_cast<double>(bits);
  const double micros = rtt_seconds * 1000000.0;
  // Written as a negated comparison so that NaN lands here together with zero and negative values.
  if (!(micros > 0.0)) {
    rtt_us = 0;
  } else if (micros >= 18446744073709551615.0) {
    // The literal rounds to 2^64 as a double. Converting a value that large to an integer is
    // undefined, so it is saturated instead.
    rtt_us = std::numeric_limits<std::uint64_t>::max();
  } else {
    rtt_us = static_cast<std::uint64_t>(micros);
  }
  status = LinkStatus::Active;
  // The RTT packet shows that the initiator has received the proof, so the stored copy is no
  // longer needed.
  stored_proof_packet.reset();
  mesh_logger(LINK_LOG_TARGET).debug("link: handshake RTT measured rtt_ms={}", *rtt_us / 1000);
  // Returns the peer's number as received, which may be NaN or negative; only rtt_us is bounded.
  // update_keepalive_from_rtt copes with such values.
  return rtt_seconds;
}

// ---- Traffic ------------------------------------------------------------------------------------

std::expected<std::size_t, LinkError> Link::encrypt(ByteView plaintext, std::span<std::uint8_t> out,
                                                    RandomSource& random) const {
  if (!derived_key) return std::unexpected(LinkError::Kind::InvalidState);
  // Each call draws a new IV, so equal plaintexts do not give equal tokens. The caller provides an
  // output span of at least token_length(plaintext.size()) bytes.
  const auto iv = random.array<TOKEN_IV_SIZE>();
  auto written = token_encrypt(*derived_key, iv, plaintext, out);
  if (!written) return std::unexpected(LinkError::Kind::KeyExchangeFailed);
  return *written;
}

std::expected<std::size_t, LinkError> Link::decrypt(ByteView token, std::span<std::uint8_t> out) const {
  if (!derived_key) return std::unexpected(LinkError::Kind::InvalidState);
  auto written = token_decrypt(*derived_key, token, out);
  if (!written) return std::unexpected(map_token_error(written.error()));
  // The returned count is the plaintext length, which is shorter than the token; only that much of
  // out is meaningful.
  return *written;
}

std::expected<Bytes, LinkError> Link::decrypt(ByteView token) const {
  if (!derived_key) return std::unexpected(LinkError::Kind::InvalidState);
  auto plaintext = token_decrypt(*derived_key, token);
  if (!plaintext) return std::unexpected(map_token_error(plaintext.error()));
  return std::move(*plaintext);
}

std::expected<Bytes, LinkError> Link::build_data_packet(ByteView payload, std::uint8_t context,
                                                        RandomSource& random) {
  if (status != LinkStatus::Active || !derived_key) return std::unexpected(LinkError::Kind::InvalidState);
  // The RTT, keepalive and close builders pass plain FLAGS_LINK_DATA instead. Routing them through
  // here would set the extra flag for a nonzero context and change their wire bytes.
  const std::uint8_t flags = context == 0 ? FLAGS_LINK_DATA : (FLAGS_LINK_DATA | CONTEXT_FLAG);
  const std::size_t token_size = token_length(payload.size());
  Bytes packet = link_header(flags, link_id, context, token_size);
  packet.resize(HEADER1_SIZE + token_size);
  auto written = encrypt(payload, std::span(packet).subspan(HEADER1_SIZE), random);
  if (!written) return std::unexpected(LinkError::Kind::KeyExchangeFailed);
  return packet;
}

// Sends the payload exactly as given: no encryption and no status check. Callers with plaintext to
// protect use build_data_packet.
Bytes Link::build_packet(ByteView payload, std::uint8_t context) const {
  const std::uint8_t flags = context == 0 ? FLAGS_LINK_DATA : (FLAGS_LINK_DATA | CONTEXT_FLAG);
  Bytes packet = link_header(flags, link_id, context, payload.size());
  append(packet, payload);
  return packet;
}

Bytes Link::build_proof_packet(ByteView payload, std::uint8_t context) const {
  const std::uint8_t flags = context == 0 ? FLAGS_LINK_PROOF : (FLAGS_LINK_PROOF | CONTEXT_FLAG);
  Bytes packet = link_header(flags, link_id, context, payload.size());
  append(packet, payload);
  return packet;
}

// The payload is the 32-byte packet hash and a 64-byte signature over it. The key is a parameter
// because a responder signs with its destination's identity and has no signing key on the link.
std::expected<Bytes, LinkError> Link::prove_packet(const SigningKey& key, const Hash32& packet_hash) const {
  if (status != LinkStatus::Active) return std::unexpected(LinkError::Kind::InvalidState);
  Bytes packet = link_header(FLAGS_LINK_PROOF, link_id, static_cast<std::uint8_t>(PacketContext::None), 96);
  append(packet, packet_hash);
  append(packet, key.sign(packet_hash));
  return packet;
}

bool Link::validate_packet_proof(ByteView proof_payload, const Hash32& expected_hash) const {
  // The length must match exactly, unlike the link proof. The hash is compared first, so a proof
  // for another packet costs no signature check.
  if (proof_payload.size() != 96) return false;
  if (!std::equal(expected_hash.begin(), expected_hash.end(), proof_payload.begin())) return false;
  if (!peer_verifying_key) return false;
  // The peer key is the destination's on an initiator and the one from the link request on a
  // responder.
  return peer_verifying_key->verify(proof_payload.first(32), proof_payload.subspan(32));
}

bool Link::verify_peer_signature(ByteView message, ByteView signature) const {
  return peer_verifying_key && peer_verifying_key->verify(message, signature);
}

Bytes Link::build_keepalive_packet() const {
  Bytes packet =
      link_header(FLAGS_LINK_DATA, link_id, static_cast<std::uint8_t>(PacketContext::Keepalive), 1);
  // One unencrypted byte that tells the two ends apart: 0xFF from the initiator, 0xFE from the
  // responder.
  packet.push_back(initiator ? 0xFF : 0xFE);
  return packet;
}

std::expected<Bytes, LinkError> Link::build_close_packet(RandomSource& random) {
  // A stale link may still be closed. Building the packet leaves the status as it is; the change
  // to Closed on this side is up to the caller.
  if (!is_active_or_stale(status) || !derived_key) return std::unexpected(LinkError::Kind::InvalidState);
  Bytes packet =
      link_header(FLAGS_LINK_DATA, link_id, static_cast<std::uint8_t>(PacketContext::LinkClose), 80);
  packet.resize(HEADER1_SIZE + token_length(link_id.bytes.size()));
  auto written = encrypt(link_id.bytes, std::span(packet).subspan(HEADER1_SIZE), random);
  if (!written) return std::unexpected(LinkError::Kind::KeyExchangeFailed);
  return packet;
}

std::expected<void, LinkError> Link::handle_close_packet(ByteView token) {
  if (!is_active_or_stale(status) || !derived_key) return std::unexpected(LinkError::Kind::InvalidState);
  auto plaintext = decrypt(token);
  MORVA_TRY(plaintext);
  // The four-iterator form also compares lengths, so a plaintext that is only a prefix of the link
  // id fails. A mismatch leaves the link open.
  if (!std::equal(plaintext->begin(), plaintext->end(), link_id.bytes.begin(), link_id.bytes.end())) {
    return std::unexpected(LinkError::Kind::InvalidProof);
  }
  status = LinkStatus::Closed;
  return {};
}

namespace {

// Putting the link id in front ties the signature to one link, so an identify message copied from
// another link does not verify.
Bytes identify_signed_data(const LinkId& link_id, ByteView public_keys) {
  Bytes out(link_id.bytes.begin(), link_id.bytes.end());
  append(out, public_keys);
  return out;
}

}  // namespace

std::expected<Bytes, LinkError> Link::build_identify_packet(const MeshIdentity& identity,
                                                            RandomSource& random) {
  const auto keys = identity.public_key_bytes();
  auto signature = identity.sign(identify_signed_data(link_id, keys));
  if (!signature) return std::unexpected(LinkError::Kind::NoIdentity);
  Bytes plaintext(keys.begin(), keys.end());
  append(plaintext, *signature);
  // The plaintext is 64 key bytes and the signature. build_data_packet also supplies the check
  // that the link is Active, which therefore comes after signing.
  return build_data_packet(plaintext, static_cast<std::uint8_t>(PacketContext::LinkIdentify), random);
}

std::expected<MeshIdentity, LinkError> Link::check_identify(ByteView token) const {
  // Only the responder accepts an identity, since the initiator already knows whom it contacted.
  // The method is const and stores nothing; keeping the returned identity is the caller's task.
  if (initiator) return std::unexpected(LinkError::Kind::InvalidState);
  auto plaintext = decrypt(token);
  MORVA_TRY(plaintext);
  if (plaintext->size() != LINK_IDENTIFY_PLAINTEXT_SIZE)
    return std::unexpected(LinkError::Kind::InvalidRequest);
  const ByteView keys = ByteView(*plaintext).first(64);
  auto identity = MeshIdentity::from_public_key_slice(keys);
  if (!identity) return std::unexpected(LinkError::Kind::InvalidRequest);
  // The keys come from the message itself, so this proves that the sender holds the matching
  // private key, not that the identity is known or welcome.
  if (!identity->verify(identify_signed_data(link_id, keys), ByteView(*plaintext).subspan(64))) {
    return std::unexpected(LinkError::Kind::InvalidRequest);
  }
  return std::move(*identity);
}

// ---- Slots and timers ---------------------------------------------------------------------------

Channel& Link::channel_mut() {
  // Created on first use with the RTT known at that moment, or 500 ms before a measurement. Later
  // calls return the same channel and do not pass it a newer RTT.
  if (!channel) channel.emplace(rtt_ms());
  return *channel;
}

// The pointer leads into the cache itself, so it must not be kept past the removal of that entry.
const Bytes* Link::cached_resource_proof(const Hash32& resource_hash) const {
  auto it = cached_resource_proofs.find(resource_hash);
  return it == cached_resource_proofs.end() ? nullptr : &it->second;
}

std::uint64_t Link::rtt_ms() const {
  if (!rtt_us) return 500;
  // A measured RTT below one millisecond counts as 1: 400 us would otherwise divide down to 0.
  return std::max<std::uint64_t>(*rtt_us / 1000, 1);
}

std::uint64_t Link::traffic_timeout_ms() const {
  if (!rtt_us) return 10000;
  const std::uint64_t rtt = std::max<std::uint64_t>(*rtt_us / 1000, 1);
  const std::uint64_t tripled = rtt > std::numeric_limits<std::uint64_t>::max() / 3 ? rtt : 3 * rtt;
  // Three round trips, but at least 10 seconds: an RTT of 2000 ms gives 10000 and one of 4000 ms
  // gives 12000.
  return std::max<std::uint64_t>(tripled, 10000);
}

std::uint64_t Link::establishment_timeout_ms() const {
  // Zero hops count as one. At three hops an initiator waits its allowance plus 18000 + 6000 ms; a
  // responder at one hop waits 6000 + 54000 = 60000 ms.
  const std::uint64_t h = std::max<std::uint8_t>(hops, 1);
  if (initiator) return establishment_allowance_ms + 6000 * h + 6000;
  return 6000 * h + 54000;
}

std::uint64_t Link::update_keepalive_from_rtt(double rtt_seconds) {
  // A configured interval takes precedence over the measured RTT, with the same minimum of 5
  // seconds as in set_keepalive_interval.
  if (keepalive_setting_s) {
    keepalive_s = std::max<std::uint64_t>(*keepalive_setting_s, 5);
  } else {
    const double scaled = rtt_seconds * 205.71428571428572;
    // An RTT of 0.1 s gives 20.57, cut to 20 seconds and stale after 40; from about 1.75 s the
    // ceiling of 360 applies. NaN is replaced first, because std::clamp would let it through and
    // converting it to an integer is undefined.
    keepalive_s = static_cast<std::uint64_t>(std::clamp(std::isnan(scaled) ? 5.0 : scaled, 5.0, 360.0));
  }
  stale_time_s = 2 * keepalive_s;
  return stale_time_s;
}

std::size_t Link::mdu() const {
  // The transport packs every packet into an MTU-sized buffer, whatever the link negotiated.
  const std::size_t packet_mtu = std::min<std::size_t>(mtu, MTU);
  // A negotiated MTU above the transport's MTU therefore does not enlarge the payload, while a
  // smaller one shrinks it.
  return resource_link_mdu(packet_mtu);
}

}  // namespace morva::mesh
