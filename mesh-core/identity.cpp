// Identities: key pairs, identity hash, signatures, explicit proofs and payload encryption to an
// identity or one of its ratchets. Secrets live in wiping containers only.
#include "mesh-core/identity.hpp"

#include "base/try.hpp"
#include "mesh-core/crypto/token.hpp"
#include "mesh-core/random.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace morva::mesh {

namespace {

// Length of the ephemeral public key that opens every ciphertext; encrypt writes the token at this
// offset and decrypt_with_key reads it from there.
constexpr std::size_t EPHEMERAL_KEY_SIZE = 32;

// HKDF(shared, salt = identity hash) → the 64-byte token key.
std::optional<SessionKey> identity_token_key(ByteView shared, const Hash16& identity_hash) {
  // Salting with the identity hash ties the token key to one identity: the same shared secret
  // under another hash gives another key, so both ends must hold the same hash.
  auto derived = crypto::hkdf_sha256(shared, identity_hash, {}, TOKEN_KEY_SIZE);
  if (!derived) return std::nullopt;
  return derived->first<TOKEN_KEY_SIZE>();
}

}  // namespace

std::string IdentityError::message() const {
  // The .def rows expand to one case each. The Kind enum is built from the same rows, so a new row
  // reaches both places.
  switch (kind_) {
#define MORVA_IDENTITY_ERROR(kind, display) \
  case Kind::kind:                          \
    return display;
#include "mesh-core/identity_error_kinds.def"
#undef MORVA_IDENTITY_ERROR
  }
  // Reached only when kind_ holds a value that no row defines.
  return "Crypto error";
}

bool is_valid_ed25519_public_key(const Key32& key) { return crypto::is_ed25519_point(key); }

std::expected<VerifyingKey, IdentityError> VerifyingKey::from_bytes(const Key32& key) {
  // The constructor is private, so this check is what upholds the class's promise that its bytes
  // decode to a point.
  if (!is_valid_ed25519_public_key(key)) return std::unexpected(IdentityError::Kind::InvalidKeyLength);
  return VerifyingKey(key);
}

bool VerifyingKey::verify(ByteView message, ByteView signature) const {
  if (signature.size() != 64) return false;
  auto verified = crypto::ed25519_verify(key_, message, signature);
  // A verification that could not be carried out counts as a failed one; callers see false in both
  // cases.
  return verified.has_value() && *verified;
}

SigningKey SigningKey::generate(RandomSource& random) {
  for (;;) {
    // Each attempt draws a new seed, and one that from_seed refuses is dropped, so the caller has
    // no failure to handle.
    crypto::Secret<32> seed;
    random.fill(seed.span());
    if (auto key = from_seed(seed)) return std::move(*key);
  }
}

std::optional<SigningKey> SigningKey::from_seed(const crypto::Secret<32>& seed) {
  auto expanded = crypto::Ed25519SigningKey::from_seed(seed);
  if (!expanded) return std::nullopt;
  SigningKey key;
  // The public key has to be read before the next line moves the expanded key away.
  key.public_key_ = expanded->public_key();
  key.key_ = std::make_shared<const crypto::Ed25519SigningKey>(std::move(*expanded));
  return key;
}

VerifyingKey SigningKey::verifying_key() const {
  // A public key derived from a seed is always a curve point.
  auto key = VerifyingKey::from_bytes(public_key_);
  // The dereference relies on public_key_ coming from a derivation, which holds for both from_seed
  // and MeshIdentity::signing_key.
  return *key;
}

Signature SigningKey::sign(ByteView message) const {
  auto signature = key_->sign(message);
  // A seed whose public key was derived signs unless the library itself is broken; a zero
  // signature must never stand in for a real one.
  if (!signature) {
    std::fprintf(stderr, "signature operation failed: %s\n", signature.error().message().c_str());
    std::abort();
  }
  return *signature;
}

std::optional<RatchetEntry> RatchetEntry::from_secret(const crypto::Secret<32>& secret,
                                                      std::uint64_t created_ms) {
  // Deriving the public half here keeps the pair matched; decrypt later names the ratchet by this
  // public key, not by the secret.
  auto public_key = crypto::x25519_public_from_private(secret);
  if (!public_key) return std::nullopt;
  RatchetEntry entry;
  entry.secret = secret;
  entry.public_key = *public_key;
  entry.created_ms = created_ms;
  return entry;
}

RatchetEntry RatchetEntry::generate(RandomSource& random, std::uint64_t created_ms) {
  for (;;) {
    crypto::Secret<32> secret;
    random.fill(secret.span());
    if (auto entry = from_secret(secret, created_ms)) return std::move(*entry);
  }
}

RatchetId ratchet_id(const Key32& ratchet_public_key) {
  const auto digest = crypto::sha256(ratchet_public_key);
  RatchetId id{};
  // Keeps the first 10 of the 32 digest bytes.
  std::copy_n(digest.begin(), id.size(), id.begin());
  return id;
}

Hash16 MeshIdentity::identity_hash_from_public_keys(const Key32& x25519_public, const Key32& ed25519_public) {
  // X25519 fills bytes 0-31 and Ed25519 bytes 32-63. The order is part of the hash: swapping the
  // halves would rename the identity and change the salt of its payload keys.
  std::array<std::uint8_t, 64> keys{};
  std::copy(x25519_public.begin(), x25519_public.end(), keys.begin());
  std::copy(ed25519_public.begin(), ed25519_public.end(), keys.begin() + 32);
  const auto digest = crypto::sha256(keys);
  Hash16 out{};
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

std::expected<MeshIdentity, IdentityError> MeshIdentity::from_public_key_bytes(const Key32& x25519_public,
                                                                               const Key32& ed25519_public) {
  // The X25519 key is taken as given. One that cannot be used shows up later, when encrypt fails
  // to agree on a secret.
  if (!is_valid_ed25519_public_key(ed25519_public))
    return std::unexpected(IdentityError::Kind::InvalidKeyLength);
  // has_private_ stays false, which is what makes sign, private_key_bytes and signing_key refuse.
  MeshIdentity identity;
  identity.x25519_public_ = x25519_public;
  identity.ed25519_public_ = ed25519_public;
  identity.hash_ = identity_hash_from_public_keys(x25519_public, ed25519_public);
  return identity;
}

std::expected<MeshIdentity, IdentityError> MeshIdentity::from_public_key_slice(ByteView keys) {
  // The two copies below read 64 bytes without further checks, so the length must be settled
  // first.
  if (keys.size() != 64) return std::unexpected(IdentityError::Kind::InvalidKeyLength);
  Key32 x{};
  Key32 ed{};
  std::copy_n(keys.begin(), 32, x.begin());
  std::copy_n(keys.begin() + 32, 32, ed.begin());
  return from_public_key_bytes(x, ed);
}

std::expected<MeshIdentity, IdentityError> MeshIdentity::from_private_key_bytes(ByteView keys) {
  if (keys.size() != 64) return std::unexpected(IdentityError::Kind::InvalidKeyLength);
  MeshIdentity identity;
  std::copy_n(keys.begin(), 32, identity.x25519_secret_.data());
  std::copy_n(keys.begin() + 32, 32, identity.ed25519_seed_.data());
  auto x_public = crypto::x25519_public_from_private(identity.x25519_secret_);
  auto ed_key = crypto::Ed25519SigningKey::from_seed(identity.ed25519_seed_);
  // A failed derivation is reported with the same kind as a wrong length.
  if (!x_public || !ed_key) return std::unexpected(IdentityError::Kind::InvalidKeyLength);
  identity.x25519_public_ = *x_public;
  identity.ed25519_public_ = ed_key->public_key();
  identity.ed25519_key_ = std::make_shared<const crypto::Ed25519SigningKey>(std::move(*ed_key));
  // Set once the expanded key is in place, because sign dereferences ed25519_key_ on the strength
  // of this flag alone.
  identity.has_private_ = true;
  identity.hash_ = identity_hash_from_public_keys(identity.x25519_public_, identity.ed25519_public_);
  return identity;
}

MeshIdentity MeshIdentity::generate(RandomSource& random) {
  for (;;) {
    // One draw supplies both secrets: bytes 0-31 become the X25519 secret and 32-63 the Ed25519
    // seed. A refused draw replaces both.
    crypto::Secret<64> keys;
    random.fill(keys.span());
    if (auto identity = from_private_key_bytes(keys)) return std::move(*identity);
  }
}

std::expected<VerifyingKey, IdentityError> MeshIdentity::from_peer_public_keys(const Key32& ed25519_public) {
  return VerifyingKey::from_bytes(ed25519_public);
}

std::optional<SigningKey> MeshIdentity::signing_key() const {
  if (!has_private_) return std::nullopt;
  SigningKey key;
  // Shares the expanded key by reference count instead of expanding the seed again, so the result
  // stays usable after the identity is gone.
  key.key_ = ed25519_key_;
  key.public_key_ = ed25519_public_;
  return key;
}

std::array<std::uint8_t, 64> MeshIdentity::public_key_bytes() const {
  // Same layout that from_public_key_slice reads, so the two round-trip.
  std::array<std::uint8_t, 64> out{};
  std::copy(x25519_public_.begin(), x25519_public_.end(), out.begin());
  std::copy(ed25519_public_.begin(), ed25519_public_.end(), out.begin() + 32);
  return out;
}

std::expected<crypto::Secret<64>, IdentityError> MeshIdentity::private_key_bytes() const {
  if (!has_private_) return std::unexpected(IdentityError::Kind::NoPrivateKey);
  // The layout matches from_private_key_bytes, which restores the identity from it.
  crypto::Secret<64> out;
  std::copy_n(x25519_secret_.data(), 32, out.data());
  std::copy_n(ed25519_seed_.data(), 32, out.data() + 32);
  return out;
}

std::expected<Signature, IdentityError> MeshIdentity::sign(ByteView message) const {
  if (!has_private_) return std::unexpected(IdentityError::Kind::NoPrivateKey);
  auto signature = ed25519_key_->sign(message);
  // SigningKey::sign aborts on this failure because it returns a bare signature; here the error
  // can be handed back.
  if (!signature) return std::unexpected(IdentityError::Kind::InvalidSignature);
  return *signature;
}

bool MeshIdentity::verify(ByteView message, ByteView signature) const {
  if (signature.size() != 64) return false;
  auto verified = crypto::ed25519_verify(ed25519_public_, message, signature);
  return verified.has_value() && *verified;
}

std::expected<std::array<std::uint8_t, EXPLICIT_PROOF_SIZE>, IdentityError> MeshIdentity::prove_packet(
    const Hash32& packet_hash) const {
  auto signature = sign(packet_hash);
  MORVA_TRY(signature);
  std::array<std::uint8_t, EXPLICIT_PROOF_SIZE> proof{};
  std::copy(packet_hash.begin(), packet_hash.end(), proof.begin());
  std::copy(signature->begin(), signature->end(), proof.begin() + 32);
  return proof;
}

bool MeshIdentity::validate_proof(ByteView proof, const Hash32& expected_hash) const {
  // The size must be checked before std::equal, which reads 32 bytes of the proof without knowing
  // where it ends.
  if (proof.size() != EXPLICIT_PROOF_SIZE) return false;
  // Without this comparison a genuine proof of some other packet would pass, since its signature
  // matches its own hash.
  if (!std::equal(expected_hash.begin(), expected_hash.end(), proof.begin())) return false;
  // Of the 96 bytes, 32 are the hash, which leaves exactly the 64 that verify requires.
  return verify(proof.first(32), proof.subspan(32));
}

std::optional<Bytes> MeshIdentity::decrypt_with_key(const crypto::Secret<32>& x25519_secret,
                                                    ByteView ciphertext) const {
  // Must come before the fixed view below, which covers 32 bytes of the input.
  if (ciphertext.size() < EPHEMERAL_KEY_SIZE + TOKEN_MIN_SIZE) return std::nullopt;
  const crypto::FixedView<32> ephemeral(ciphertext.data(), 32);
  auto shared = crypto::x25519_agree(x25519_secret, ephemeral);
  if (!shared) return std::nullopt;
  // Uses this identity's hash even when the secret belongs to a ratchet, mirroring encrypt.
  auto key = identity_token_key(*shared, hash_);
  if (!key) return std::nullopt;
  auto plaintext = token_decrypt(*key, ciphertext.subspan(EPHEMERAL_KEY_SIZE));
  // A key that does not fit ends here as an empty result, which lets decrypt move on to the next
  // one.
  if (!plaintext) return std::nullopt;
  return std::move(*plaintext);
}

std::expected<MeshIdentity::Decrypted, IdentityError> MeshIdentity::decrypt(
    ByteView ciphertext, std::span<const RatchetEntry> ratchets, bool allow_identity_key) const {
  if (ciphertext.size() < EPHEMERAL_KEY_SIZE + TOKEN_MIN_SIZE) {
    return std::unexpected(IdentityError::Kind::DecryptionFailed);
  }
  // Nothing in the ciphertext is used to pick a ratchet, so each is tried in turn at the cost of a
  // key agreement. With the list newest first, payloads to recent ratchets are found soonest.
  for (const RatchetEntry& ratchet : ratchets) {
    if (auto plaintext = decrypt_with_key(ratchet.secret, ciphertext)) {
      return Decrypted{std::move(*plaintext), ratchet_id(ratchet.public_key)};
    }
  }
  // The private key is needed just for this fallback; a public-only identity can still decrypt
  // with the ratchets passed in.
  if (allow_identity_key && has_private_) {
    if (auto plaintext = decrypt_with_key(x25519_secret_, ciphertext)) {
      return Decrypted{std::move(*plaintext), std::nullopt};
    }
  }
  return std::unexpected(IdentityError::Kind::DecryptionFailed);
}

std::expected<Bytes, IdentityError> MeshIdentity::encrypt(ByteView plaintext,
                                                          const std::optional<Key32>& ratchet,
                                                          RandomSource& random) const {
  // A new secret per message gives each one its own token key. It lives in this call alone; the
  // recipient gets the public half and repeats the agreement from it.
  crypto::Secret<32> ephemeral_secret;
  random.fill(ephemeral_secret.span());
  auto ephemeral_public = crypto::x25519_public_from_private(ephemeral_secret);
  if (!ephemeral_public) return std::unexpected(IdentityError::Kind::EncryptionFailed);
  const Key32& recipient = ratchet ? *ratchet : x25519_public_;
  auto shared = crypto::x25519_agree(ephemeral_secret, recipient);
  if (!shared) return std::unexpected(IdentityError::Kind::EncryptionFailed);
  auto key = identity_token_key(*shared, hash_);
  if (!key) return std::unexpected(IdentityError::Kind::EncryptionFailed);
  // Drawn after the ephemeral secret. With a seeded source, changing the order of the draws
  // changes the output.
  const auto iv = random.array<TOKEN_IV_SIZE>();
  // Sized in full beforehand because token_encrypt writes into the span behind the ephemeral key.
  Bytes out(EPHEMERAL_KEY_SIZE + token_length(plaintext.size()));
  std::copy(ephemeral_public->begin(), ephemeral_public->end(), out.begin());
  auto written = token_encrypt(*key, iv, plaintext, std::span(out).subspan(EPHEMERAL_KEY_SIZE));
  if (!written) return std::unexpected(IdentityError::Kind::EncryptionFailed);
  return out;
}

}  // namespace morva::mesh
