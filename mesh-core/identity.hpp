// Identities (X25519 + Ed25519 key pairs named by a 16-byte hash), destinations (named endpoints
// with their derived hashes and ratchet keys), explicit packet proofs, payload decryption, the
// signed ratchet-key file, and announces: their payload layout, signed bytes and checks.
//
// Invariants: an identity's hash always matches its public keys; secrets held by identities and
// ratchet entries are wiped when they are dropped; a `Destination`'s ratchet list is newest first.
// Not here: routing of announces (transport/), the node's registration of destinations.
#pragma once

#include "base/bytes.hpp"
#include "mesh-core/packet.hpp"
#include "morva-crypto/primitives.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morva::mesh {

class RandomSource;

using Key32 = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;
using NameHash = std::array<std::uint8_t, 10>;
using RandomHash = std::array<std::uint8_t, 10>;
using RatchetId = std::array<std::uint8_t, 10>;

inline constexpr std::size_t EXPLICIT_PROOF_SIZE = 96;
inline constexpr std::size_t ANNOUNCE_MIN_PAYLOAD = 148;
inline constexpr std::size_t ANNOUNCE_MIN_PAYLOAD_WITH_RATCHET = 180;

// Errors of `MeshIdentity`, one kind per row of identity_error_kinds.def.
class IdentityError {
 public:
#define MORVA_IDENTITY_ERROR(kind, display) kind,
  enum class Kind : std::uint8_t {
#include "mesh-core/identity_error_kinds.def"
  };
#undef MORVA_IDENTITY_ERROR

  constexpr IdentityError(Kind kind) : kind_(kind) {}  // NOLINT: implicit from its kind
  [[nodiscard]] constexpr Kind kind() const { return kind_; }
  // The Display text of the kind.
  [[nodiscard]] std::string message() const;
  friend bool operator==(const IdentityError&, const IdentityError&) = default;

 private:
  Kind kind_;
};

// One X25519 ratchet key of a destination. The secret is wiped on drop.
struct RatchetEntry {
  crypto::Secret<32> secret;
  Key32 public_key{};
  std::uint64_t created_ms = 0;  // node clock; 0 when read from a ratchet file

  // Builds the entry from a secret, deriving its public key; nothing when the derivation fails.
  [[nodiscard]] static std::optional<RatchetEntry> from_secret(const crypto::Secret<32>& secret,
                                                               std::uint64_t created_ms);
  // A fresh entry with a secret drawn from `random`.
  [[nodiscard]] static RatchetEntry generate(RandomSource& random, std::uint64_t created_ms);
};

// SHA-256 of a ratchet public key, first 10 bytes.
[[nodiscard]] RatchetId ratchet_id(const Key32& ratchet_public_key);

// True when the 32 bytes decode to an Ed25519 curve point.
[[nodiscard]] bool is_valid_ed25519_public_key(const Key32& key);

// An Ed25519 public key known to decode to a curve point.
class VerifyingKey {
 public:
  // InvalidKeyLength when the bytes are not a curve point.
  [[nodiscard]] static std::expected<VerifyingKey, IdentityError> from_bytes(const Key32& key);
  [[nodiscard]] const Key32& bytes() const { return key_; }
  // True only for a valid 64-byte signature.
  [[nodiscard]] bool verify(ByteView message, ByteView signature) const;
  friend bool operator==(const VerifyingKey&, const VerifyingKey&) = default;

 private:
  explicit VerifyingKey(const Key32& key) : key_(key) {}
  Key32 key_{};
};

// An Ed25519 key pair, its private key expanded once and wiped on drop. Copies share the key.
class SigningKey {
 public:
  [[nodiscard]] static SigningKey generate(RandomSource& random);
  // Nothing when the public key cannot be derived.
  [[nodiscard]] static std::optional<SigningKey> from_seed(const crypto::Secret<32>& seed);
  [[nodiscard]] const Key32& public_key() const { return public_key_; }
  [[nodiscard]] VerifyingKey verifying_key() const;
  // Deterministic Ed25519 signature.
  [[nodiscard]] Signature sign(ByteView message) const;

 private:
  friend class MeshIdentity;  // lends its own expanded key
  SigningKey() = default;
  std::shared_ptr<const crypto::Ed25519SigningKey> key_;
  Key32 public_key_{};
};

class MeshIdentity {
 public:
  // Public-only identity. InvalidKeyLength when the Ed25519 key is not a valid curve point.
  [[nodiscard]] static std::expected<MeshIdentity, IdentityError> from_public_key_bytes(
      const Key32& x25519_public, const Key32& ed25519_public);
  // The same from 64 bytes (X25519 then Ed25519); any other length is InvalidKeyLength.
  [[nodiscard]] static std::expected<MeshIdentity, IdentityError> from_public_key_slice(ByteView keys);
  // 64 bytes: X25519 secret then Ed25519 seed; any other length is InvalidKeyLength.
  [[nodiscard]] static std::expected<MeshIdentity, IdentityError> from_private_key_bytes(ByteView keys);
  // A fresh identity with both secrets drawn from `random`.
  [[nodiscard]] static MeshIdentity generate(RandomSource& random);
  // A peer's Ed25519 verifying key; InvalidKeyLength when the bytes are not a curve point.
  [[nodiscard]] static std::expected<VerifyingKey, IdentityError> from_peer_public_keys(
      const Key32& ed25519_public);

  // SHA-256 of X25519 public ‖ Ed25519 public, first 16 bytes.
  [[nodiscard]] static Hash16 identity_hash_from_public_keys(const Key32& x25519_public,
                                                             const Key32& ed25519_public);

  [[nodiscard]] const Hash16& identity_hash() const { return hash_; }
  [[nodiscard]] const Key32& x25519_public() const { return x25519_public_; }
  [[nodiscard]] const Key32& ed25519_public() const { return ed25519_public_; }
  [[nodiscard]] bool has_private_key() const { return has_private_; }
  // The identity's Ed25519 key pair, or nothing for a public-only identity.
  [[nodiscard]] std::optional<SigningKey> signing_key() const;

  // X25519 public ‖ Ed25519 public.
  [[nodiscard]] std::array<std::uint8_t, 64> public_key_bytes() const;
  // X25519 secret ‖ Ed25519 seed, or NoPrivateKey.
  [[nodiscard]] std::expected<crypto::Secret<64>, IdentityError> private_key_bytes() const;

  // Ed25519 signature, or NoPrivateKey.
  [[nodiscard]] std::expected<Signature, IdentityError> sign(ByteView message) const;
  // True only for a valid 64-byte signature by this identity.
  [[nodiscard]] bool verify(ByteView message, ByteView signature) const;

  // packet hash ‖ signature over it (96 bytes), or NoPrivateKey.
  [[nodiscard]] std::expected<std::array<std::uint8_t, EXPLICIT_PROOF_SIZE>, IdentityError> prove_packet(
      const Hash32& packet_hash) const;
  // True when `proof` is 96 bytes, starts with `expected_hash` and carries this identity's
  // signature over it.
  [[nodiscard]] bool validate_proof(ByteView proof, const Hash32& expected_hash) const;

  struct Decrypted {
    Bytes plaintext;
    std::optional<RatchetId> ratchet_id;  // none when the identity key decrypted it
  };
  // Tries each ratchet (in order), then the identity's own X25519 key when allowed and held.
  // DecryptionFailed when nothing fits or the input is shorter than 96 bytes.
  [[nodiscard]] std::expected<Decrypted, IdentityError> decrypt(ByteView ciphertext,
                                                                std::span<const RatchetEntry> ratchets,
                                                                bool allow_identity_key) const;
  // One key: ephemeral public (32) ‖ token, keys from HKDF(shared, salt = identity hash).
  // Nothing when the key does not fit.
  [[nodiscard]] std::optional<Bytes> decrypt_with_key(const crypto::Secret<32>& x25519_secret,
                                                      ByteView ciphertext) const;
  // The sender's side of `decrypt`: encrypts to this identity's X25519 key, or to `ratchet` (one
  // of its announced ratchet keys) when given, with an ephemeral key from `random`.
  // EncryptionFailed when the agreement fails (a low-order key).
  [[nodiscard]] std::expected<Bytes, IdentityError> encrypt(ByteView plaintext,
                                                            const std::optional<Key32>& ratchet,
                                                            RandomSource& random) const;

 private:
  MeshIdentity() = default;

  Key32 x25519_public_{};
  Key32 ed25519_public_{};
  crypto::Secret<32> x25519_secret_;
  crypto::Secret<32> ed25519_seed_;
  std::shared_ptr<const crypto::Ed25519SigningKey> ed25519_key_;  // expanded once from the seed
  bool has_private_ = false;
  Hash16 hash_{};
};

// ---------------------------------------------------------------------------------------------
// Destinations

enum class DestinationDirection : std::uint8_t { In = 0x11, Out = 0x12 };

// Errors of building and using destinations, one kind per row of destination_error_kinds.def.
class DestinationError {
 public:
#define MORVA_DESTINATION_ERROR(kind, display) kind,
  enum class Kind : std::uint8_t {
#include "mesh-core/destination_error_kinds.def"
  };
#undef MORVA_DESTINATION_ERROR

  constexpr DestinationError(Kind kind) : kind_(kind) {}  // NOLINT: implicit from its kind
  [[nodiscard]] constexpr Kind kind() const { return kind_; }
  [[nodiscard]] std::string message() const;
  friend bool operator==(const DestinationError&, const DestinationError&) = default;

 private:
  Kind kind_;
};

// Errors of parsing, checking and building announces, one kind per row of
// announce_error_kinds.def.
class AnnounceError {
 public:
#define MORVA_ANNOUNCE_ERROR(kind, display) kind,
  enum class Kind : std::uint8_t {
#include "mesh-core/announce_error_kinds.def"
  };
#undef MORVA_ANNOUNCE_ERROR

  constexpr AnnounceError(Kind kind) : kind_(kind) {}  // NOLINT: implicit from its kind
  [[nodiscard]] constexpr Kind kind() const { return kind_; }
  [[nodiscard]] std::string message() const;
  friend bool operator==(const AnnounceError&, const AnnounceError&) = default;

 private:
  Kind kind_;
};

// The error of sending a packet to a destination through the transport or node.
class DestinationSendError {
 public:
  enum class Kind : std::uint8_t { NoPath, PacingDelay, Packet, Announce };

  [[nodiscard]] static DestinationSendError no_path() { return DestinationSendError(Kind::NoPath); }
  [[nodiscard]] static DestinationSendError pacing_delay(std::uint64_t ready_at_ms);
  DestinationSendError(PacketError error);    // NOLINT: implicit wrap
  DestinationSendError(AnnounceError error);  // NOLINT: implicit wrap

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::uint64_t ready_at_ms() const { return ready_at_ms_; }
  [[nodiscard]] std::optional<PacketError> packet_error() const { return packet_; }
  [[nodiscard]] std::optional<AnnounceError> announce_error() const { return announce_; }
  // "no path to destination", "pacing delay, ready at {} ms", "packet error: {}",
  // "announce error: {}".
  [[nodiscard]] std::string message() const;

 private:
  explicit DestinationSendError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::uint64_t ready_at_ms_ = 0;
  std::optional<PacketError> packet_;
  std::optional<AnnounceError> announce_;
};

// SHA-256 of "app.aspect1.aspect2...", first 10 bytes. Names are used unchanged.
[[nodiscard]] NameHash name_hash(std::string_view app_name, std::span<const std::string> aspects);

struct Destination {
  std::optional<MeshIdentity> identity;
  std::vector<RatchetEntry> ratchets;  // newest first
  DestinationHash destination_hash;
  std::uint64_t ratchet_interval_ms = 1800000;
  std::uint64_t retained_ratchets = 512;
  std::uint64_t last_ratchet_rotation_ms = 0;
  NameHash name_hash{};
  DestinationDirection direction = DestinationDirection::In;
  bool enforce_ratchets = false;
  bool ratchets_enabled = false;
  bool ratchets_dirty = false;
  bool explicit_hash = false;
  std::uint8_t proof_strategy = 0x21;
  DestinationType type = DestinationType::Single;

  // `Destination::new`. Errors: PlainCannotHoldIdentity, OutboundRequiresIdentity.
  [[nodiscard]] static std::expected<Destination, DestinationError> create(
      std::optional<MeshIdentity> identity, DestinationDirection direction, DestinationType type,
      std::string_view app_name, std::span<const std::string> aspects);
  // `Destination::new_with_explicit_hash`: as `create`, then the hash replaced and marked explicit.
  [[nodiscard]] static std::expected<Destination, DestinationError> create_with_explicit_hash(
      std::optional<MeshIdentity> identity, DestinationDirection direction, DestinationType type,
      std::string_view app_name, std::span<const std::string> aspects, const DestinationHash& hash);

  // Decrypts a payload sent to this destination (ratchets first, then the identity key).
  // Errors: IdentityRequired, DecryptionFailed, EncryptionFailed, RatchetRequired.
  [[nodiscard]] std::expected<Bytes, DestinationError> decrypt(ByteView payload) const;

  // Replaces the ratchet list from a ratchet-key file; returns the number of entries.
  // Errors: IdentityRequired, InvalidRatchetData, SignatureVerificationFailed.
  [[nodiscard]] std::expected<std::size_t, DestinationError> load_ratchets(ByteView file);
  // The signed ratchet-key file; nothing without an identity or when signing fails.
  [[nodiscard]] std::optional<Bytes> ratchets_to_msgpack() const;

  // When ratchets are enabled and the interval has passed since the last rotation: a new ratchet
  // at the front, the rotation time recorded, `ratchets_dirty` set, at most `retained_ratchets`
  // kept. Returns whether it rotated.
  bool rotate_ratchet_if_due(std::uint64_t now_ms, RandomSource& random);

  // A signed announce packet of this local destination (rotating the ratchet when due), its
  // emission time `clock_zero_unix_ms + now_ms` (the wall clock's, given the node clock's zero).
  // Errors, in this order: ExplicitHashCannotAnnounce, OnlySingleCanAnnounce, WrongDirection,
  // NoIdentity; SigningFailed.
  [[nodiscard]] std::expected<Packet, AnnounceError> announce(std::uint64_t now_ms, ByteView app_data,
                                                              RandomSource& random,
                                                              std::uint64_t clock_zero_unix_ms = 0);
};

// ---------------------------------------------------------------------------------------------
// Announces

struct ReceivedAnnounce {
  Bytes app_data;
  DestinationHash destination_hash;
  std::array<std::uint8_t, 64> public_key{};  // X25519 ‖ Ed25519
  Signature signature{};
  NameHash name_hash{};
  RandomHash random_hash{};
  std::optional<Key32> ratchet;

  // `ReceivedAnnounce { destination_hash: ["ab", "cd", "ef", "01"], has_ratchet: false,
  // app_data_len: 0 }`: no keys, signature or application data.
  [[nodiscard]] std::string debug_text() const;
};

// Errors: NotAnnounce, PayloadTooShort (< 148, or < 180 with `context_flag`).
[[nodiscard]] std::expected<ReceivedAnnounce, AnnounceError> parse_announce(const Packet& packet);
// The destination hash matches the one derived from the announce's keys and name hash.
[[nodiscard]] bool announce_hash_matches(const ReceivedAnnounce& announce);
// HashMismatch, then InvalidPublicKey, then InvalidSignature.
[[nodiscard]] std::expected<void, AnnounceError> validate_announce(const ReceivedAnnounce& announce);
// The signature step of `validate_announce` alone.
[[nodiscard]] bool verify_announce_signature(const ReceivedAnnounce& announce);
// The public-only identity of the announce's keys.
[[nodiscard]] std::expected<MeshIdentity, IdentityError> announce_identity(const ReceivedAnnounce& announce);
// destination ‖ public keys ‖ name hash ‖ random hash ‖ ratchet? ‖ app data.
[[nodiscard]] Bytes announce_signed_data(const DestinationHash& destination,
                                         std::span<const std::uint8_t, 64> public_key,
                                         const NameHash& name_hash, const RandomHash& random_hash,
                                         const std::optional<Key32>& ratchet, ByteView app_data);
// Greatest emission time (bytes 5-9, big-endian seconds) among the random hashes; 0 when empty.
[[nodiscard]] std::uint64_t latest_announce_timestamp(std::span<const RandomHash> random_hashes);
// Public keys ‖ name hash ‖ random hash ‖ ratchet? ‖ signature ‖ app data. The random hash is
// SHA-256(16 random bytes)[0..5] ‖ (now_ms / 1000) as 40-bit big-endian. SigningFailed.
[[nodiscard]] std::expected<Bytes, AnnounceError> build_announce_payload(
    const MeshIdentity& identity, const DestinationHash& destination, const NameHash& name_hash,
    const std::optional<Key32>& ratchet, ByteView app_data, RandomSource& random, std::uint64_t now_ms);

}  // namespace morva::mesh
