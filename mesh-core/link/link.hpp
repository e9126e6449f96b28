// A link: the encrypted two-way session between two nodes, named by its `LinkId`. This file
// holds the `Link` record, the builders and checks of every link packet (request, proof, RTT,
// keepalive, close, identify, data, packet proof), the link-id rule, the timers and the error
// vocabularies of link and send operations.
//
// Invariants: all operations are pure functions of the record, their arguments and the caller's
// random source; a failing operation leaves the link unchanged (except where noted); the session
// key is never derived from an unverified proof; ephemeral secrets are wiped when dropped.
// Not here: when packets are sent, retried or timed out (the node core), routing (transport).
#pragma once

#include "base/bytes.hpp"
#include "mesh-core/crypto/token.hpp"
#include "mesh-core/identity.hpp"
#include "mesh-core/link/channel/channel.hpp"
#include "mesh-core/packet.hpp"
#include "mesh-core/resource/incoming.hpp"
#include "mesh-core/resource/outgoing.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>

namespace morva::mesh {

class RandomSource;

enum class LinkStatus : std::uint8_t { Pending = 0, Handshake = 1, Active = 2, Stale = 3, Closed = 4 };

// Active or stale: the status with bit 0 cleared is 2.
[[nodiscard]] constexpr bool is_active_or_stale(LinkStatus status) {
  return (static_cast<std::uint8_t>(status) & 0xFE) == 2;
}

inline constexpr std::uint32_t LINK_DEFAULT_MTU = 500;
inline constexpr std::uint8_t LINK_MODE_AES256_CBC = 1;
inline constexpr std::size_t LINK_REQUEST_KEYS_SIZE = 64;
inline constexpr std::size_t LINK_PROOF_PAYLOAD_SIZE = 99;
inline constexpr std::size_t LINK_IDENTIFY_PLAINTEXT_SIZE = 128;

// The error of link establishment and use, one kind per row of link_error_kinds.def.
class LinkError {
 public:
#define MORVA_LINK_ERROR(kind, payload, display) kind,
  enum class Kind : std::uint8_t {
#include "mesh-core/link/link_error_kinds.def"
  };
#undef MORVA_LINK_ERROR

  constexpr LinkError(Kind kind) : kind_(kind) {}  // NOLINT: implicit from its kind
  [[nodiscard]] static LinkError pacing_delay(std::uint64_t ready_at_ms);
  [[nodiscard]] constexpr Kind kind() const { return kind_; }
  [[nodiscard]] std::uint64_t ready_at_ms() const { return ready_at_ms_; }
  [[nodiscard]] std::string message() const;
  friend bool operator==(const LinkError&, const LinkError&) = default;

 private:
  Kind kind_;
  std::uint64_t ready_at_ms_ = 0;
};

// The node's error for sending to a destination or over a link, one kind per row of
// send_error_kinds.def.
class SendError {
 public:
#define MORVA_SEND_ERROR(kind, payload, display) kind,
  enum class Kind : std::uint8_t {
#include "mesh-core/link/send_error_kinds.def"
  };
#undef MORVA_SEND_ERROR

  constexpr SendError(Kind kind) : kind_(kind) {}  // NOLINT: implicit from its kind
  [[nodiscard]] static SendError pacing_delay(std::uint64_t ready_at_ms);
  [[nodiscard]] constexpr Kind kind() const { return kind_; }
  [[nodiscard]] std::uint64_t ready_at_ms() const { return ready_at_ms_; }
  [[nodiscard]] std::string message() const;
  friend bool operator==(const SendError&, const SendError&) = default;

 private:
  Kind kind_;
  std::uint64_t ready_at_ms_ = 0;
};

// The error of request and response operations over a link, one kind per row of
// link_request_error_kinds.def.
class LinkRequestError {
 public:
#define MORVA_LINK_REQUEST_ERROR(kind, display) kind,
  enum class Kind : std::uint8_t {
#include "mesh-core/link/link_request_error_kinds.def"
  };
#undef MORVA_LINK_REQUEST_ERROR

  constexpr LinkRequestError(Kind kind) : kind_(kind) {}  // NOLINT: implicit from its kind
  [[nodiscard]] constexpr Kind kind() const { return kind_; }
  [[nodiscard]] std::string message() const;
  friend bool operator==(const LinkRequestError&, const LinkRequestError&) = default;

 private:
  Kind kind_;
};

// The 3 signalling bytes: mode in the top 3 bits, MTU in the low 21.
[[nodiscard]] std::array<std::uint8_t, 3> link_signalling_bytes(std::uint8_t mode, std::uint32_t mtu);

// An initiator's own keys for one link: its X25519 pair and the Ed25519 key its request carries.
struct LinkKeys {
  crypto::Secret<32> x25519_secret;
  Key32 x25519_public{};
  SigningKey signing_key;

  [[nodiscard]] static LinkKeys draw(RandomSource& random);
};

// A responder's own X25519 pair for one link.
struct ResponderKeys {
  crypto::Secret<32> x25519_secret;
  Key32 x25519_public{};

  [[nodiscard]] static ResponderKeys draw(RandomSource& random);
};

struct Link {
  LinkId link_id;
  DestinationHash destination_hash;
  bool initiator = false;
  LinkStatus status = LinkStatus::Pending;
  std::uint8_t hops = 0;
  std::uint32_t mtu = LINK_DEFAULT_MTU;
  std::optional<crypto::Secret<32>> own_x25519_secret;
  Key32 own_x25519_public{};
  std::optional<SigningKey> own_signing_key;
  std::optional<Key32> peer_x25519_public;
  std::optional<VerifyingKey> peer_verifying_key;
  std::optional<SigningKey> packet_signing_key;
  std::optional<SessionKey> derived_key;
  std::optional<std::uint64_t> rtt_us;
  std::optional<std::uint64_t> keepalive_setting_s;
  std::uint64_t keepalive_s = 360;
  std::uint64_t stale_time_s = 720;
  std::uint64_t establishment_allowance_ms = 0;
  std::uint8_t proof_strategy = 0x21;
  std::uint8_t resource_strategy = 0;
  std::optional<MeshIdentity> remote_identity;
  std::optional<Channel> channel;
  std::optional<IncomingResource> incoming_resource;
  std::optional<OutgoingResource> outgoing_resource;
  std::optional<ResourceAdvertisement> pending_advertisement;
  std::map<Hash32, Bytes> cached_resource_proofs;
  std::optional<Bytes> stored_proof_packet;

  // ---- Construction and keys

  // Initiator side: fresh ephemeral X25519 and Ed25519 keys, `Pending`.
  [[nodiscard]] static Link new_initiator(const DestinationHash& destination, RandomSource& random);
  // The same with keys drawn beforehand (off the open's path), used for this link only.
  [[nodiscard]] static Link new_initiator(const DestinationHash& destination, LinkKeys keys);
  // Responder side for a received request payload. InvalidRequest (short, bad Ed25519 key),
  // UnsupportedMode (mode other than 1).
  [[nodiscard]] static std::expected<Link, LinkError> handle_link_request_data(
      ByteView payload, const LinkId& link_id, const DestinationHash& destination, RandomSource& random,
      std::optional<std::uint32_t> mtu_cap);
  // The same taking the responder's keys from `keys_ahead` when it holds a pair (emptied then);
  // without one they are drawn from `random` as above.
  [[nodiscard]] static std::expected<Link, LinkError> handle_link_request_data(
      ByteView payload, const LinkId& link_id, const DestinationHash& destination, RandomSource& random,
      std::optional<std::uint32_t> mtu_cap, std::optional<ResponderKeys>& keys_ahead);
  // New ephemeral keys before a request is sent again (the rebuilt request has a new link id).
  void refresh_keys(RandomSource& random);
  // The destination's Ed25519 key, checked before the request goes out. KeyExchangeFailed.
  [[nodiscard]] std::expected<void, LinkError> set_destination_keys(const Key32& ed25519_public);
  void set_signing_key(SigningKey key) { packet_signing_key = std::move(key); }
  void set_keepalive_interval(std::optional<std::uint64_t> seconds);
  void set_remote_identity(MeshIdentity identity) { remote_identity = std::move(identity); }
  void store_proof_packet(Bytes packet) { stored_proof_packet = std::move(packet); }

  // ---- Handshake

  // The 86-byte direct request, or the 102-byte form through `transport_id` (then `hops` is set).
  [[nodiscard]] Bytes build_link_request(const std::optional<Hash16>& transport_id, std::uint8_t hop_count,
                                         std::optional<std::uint32_t> mtu);
  // SHA-256 of the request's hashable part cut to 82 bytes, first 16 bytes. Input non-empty.
  [[nodiscard]] static LinkId link_id_from_packet(ByteView packed_request);
  // The responder's 118-byte proof; derives and stores the session key. InvalidState,
  // KeyExchangeFailed, NoIdentity.
  [[nodiscard]] std::expected<Bytes, LinkError> prove_link_request(const MeshIdentity& destination_identity,
                                                                   std::uint32_t mtu, std::uint8_t mode);
  // True when `proof_payload` (≥ 99 bytes) carries a valid signature by `destination_key` for
  // `link_id`. Transport nodes use it before trusting a proof they relay.
  [[nodiscard]] static bool verify_link_proof(const LinkId& link_id, ByteView proof_payload,
                                              const VerifyingKey& destination_key);
  // Initiator: checks the proof and activates the link. InvalidState, InvalidProof, NoDestination,
  // KeyExchangeFailed.
  [[nodiscard]] std::expected<void, LinkError> handle_proof(ByteView proof_payload);
  [[nodiscard]] std::expected<Bytes, LinkError> build_rtt_packet(RandomSource& random, double rtt_seconds);
  // Responder: the RTT in seconds; activates the link. InvalidState, KeyExchangeFailed,
  // InvalidProof, InvalidRtt.
  [[nodiscard]] std::expected<double, LinkError> handle_rtt_packet(ByteView token);

  // ---- Traffic

  [[nodiscard]] std::expected<Bytes, LinkError> build_data_packet(ByteView payload, std::uint8_t context,
                                                                  RandomSource& random);
  [[nodiscard]] std::expected<std::size_t, LinkError> encrypt(ByteView plaintext, std::span<std::uint8_t> out,
                                                              RandomSource& random) const;
  [[nodiscard]] std::expected<std::size_t, LinkError> decrypt(ByteView token,
                                                              std::span<std::uint8_t> out) const;
  [[nodiscard]] std::expected<Bytes, LinkError> decrypt(ByteView token) const;
  // Unencrypted data-type (0x0C/0x2C) and proof-type (0x0F/0x2F) link packets.
  [[nodiscard]] Bytes build_packet(ByteView payload, std::uint8_t context) const;
  [[nodiscard]] Bytes build_proof_packet(ByteView payload, std::uint8_t context) const;
  // The 115-byte packet proof (context 0x00). InvalidState unless active.
  [[nodiscard]] std::expected<Bytes, LinkError> prove_packet(const SigningKey& key,
                                                             const Hash32& packet_hash) const;
  [[nodiscard]] bool validate_packet_proof(ByteView proof_payload, const Hash32& expected_hash) const;
  [[nodiscard]] bool verify_peer_signature(ByteView message, ByteView signature) const;
  [[nodiscard]] Bytes build_keepalive_packet() const;
  [[nodiscard]] std::expected<Bytes, LinkError> build_close_packet(RandomSource& random);
  // The link becomes `Closed`. InvalidState, KeyExchangeFailed, InvalidProof.
  [[nodiscard]] std::expected<void, LinkError> handle_close_packet(ByteView token);
  // Initiator: a data packet (context 0xFB) proving `identity` on this link.
  [[nodiscard]] std::expected<Bytes, LinkError> build_identify_packet(const MeshIdentity& identity,
                                                                      RandomSource& random);
  // Responder: the identity proved by an identify token. InvalidState (own link is the
  // initiator's or has no key), KeyExchangeFailed/InvalidProof (token), InvalidRequest (length,
  // keys or signature).
  [[nodiscard]] std::expected<MeshIdentity, LinkError> check_identify(ByteView token) const;

  // ---- Slots and timers

  // The channel, created with `rtt_ms()` on first use.
  Channel& channel_mut();
  void set_incoming_resource(IncomingResource resource) { incoming_resource = std::move(resource); }
  void clear_incoming_resource() { incoming_resource.reset(); }
  void set_outgoing_resource(OutgoingResource resource) { outgoing_resource = std::move(resource); }
  void clear_outgoing_resource() { outgoing_resource.reset(); }
  void set_pending_advertisement(ResourceAdvertisement advertisement) {
    pending_advertisement = std::move(advertisement);
  }
  void cache_resource_proof(const Hash32& resource_hash, Bytes proof_packet) {
    cached_resource_proofs[resource_hash] = std::move(proof_packet);
  }
  [[nodiscard]] const Bytes* cached_resource_proof(const Hash32& resource_hash) const;

  // `rtt_us` / 1000 (at least 1), or 500 without an RTT.
  [[nodiscard]] std::uint64_t rtt_ms() const;
  // 3 × `rtt_ms`, at least 10000.
  [[nodiscard]] std::uint64_t traffic_timeout_ms() const;
  [[nodiscard]] std::uint64_t establishment_timeout_ms() const;
  // Sets the keepalive from the RTT (or the stored setting); returns the stale time in seconds.
  std::uint64_t update_keepalive_from_rtt(double rtt_seconds);
  // The largest plaintext one encrypted link packet carries: ((MTU - 68) rounded down to 16) - 1.
  [[nodiscard]] std::size_t mdu() const;
};

}  // namespace morva::mesh
