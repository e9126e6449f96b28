// The suite's primitives: the X-Wing combiner and key forms, HKDF with the group's labels, signing
// and verifying with a label, and single-shot HPKE seal and open with a label.
#include "edge/av/mls/suite.hpp"

#include "base/try.hpp"
#include "edge/av/mls/tls_codec.hpp"

#include <string>

namespace morva::edge::av::mls {

namespace {

// Builds the group's cryptography from the primitives in the crypto namespace and keeps no state
// between calls. A key pair joins ML-KEM-768 with X25519; sealing and opening run both, mix the
// two shared secrets into one, and expand that into the key and nonce of a single AES-256-GCM
// call. Labels and contexts are hashed into derived keys and signed content, so both ends must
// pass exactly the same ones. Errors travel back through MORVA_TRY as a CryptoResult, except in
// verification, which gives a plain bool.
constexpr std::string_view MLS_PREFIX = "MLS 1.0 ";
// The X-Wing combiner's domain label, the six bytes \./ /^\ .
constexpr std::uint8_t XWING_LABEL[] = {0x5c, 0x2e, 0x2f, 0x2f, 0x5e, 0x5c};
// HPKE suite: KEM 0x647a (X-Wing), KDF 0x0001 (HKDF-SHA256), AEAD 0x0002 (AES-256-GCM).
constexpr std::uint8_t HPKE_SUITE_ID[] = {'H', 'P', 'K', 'E', 0x64, 0x7a, 0x00, 0x01, 0x00, 0x02};
constexpr std::string_view HPKE_V1 = "HPKE-v1";

std::string mls_label(std::string_view label) { return std::string(MLS_PREFIX) + std::string(label); }

crypto::Secret<32> combine(ByteView ss_m, ByteView ss_x, ByteView ct_x, ByteView pk_x) {
  Bytes in;
  // Room for four 32-byte parts and the six-byte label, 134 bytes in all. With it the vector never
  // reallocates, which would leave copies of the secrets in freed memory that the wipe below does
  // not reach.
  in.reserve(32 * 4 + sizeof XWING_LABEL);
  in.insert(in.end(), ss_m.begin(), ss_m.end());
  in.insert(in.end(), ss_x.begin(), ss_x.end());
  in.insert(in.end(), ct_x.begin(), ct_x.end());
  in.insert(in.end(), pk_x.begin(), pk_x.end());
  in.insert(in.end(), std::begin(XWING_LABEL), std::end(XWING_LABEL));
  crypto::Secret<32> out(crypto::sha3_256(in));
  crypto::secure_wipe(in);
  return out;
}

// The parts are joined without lengths, in the order HPKE fixes: version, suite id, label, body.
Bytes hpke_labeled(std::string_view label, ByteView body) {
  Bytes out(HPKE_V1.begin(), HPKE_V1.end());
  out.insert(out.end(), std::begin(HPKE_SUITE_ID), std::end(HPKE_SUITE_ID));
  out.insert(out.end(), label.begin(), label.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

crypto::SecretBytes labeled_extract(ByteView salt, std::string_view label, ByteView ikm) {
  Bytes in = hpke_labeled(label, ikm);
  crypto::SecretBytes out = kdf_extract(salt, in);
  crypto::secure_wipe(in);
  return out;
}

crypto::CryptoResult<crypto::SecretBytes> labeled_expand(ByteView prk, std::string_view label, ByteView info,
                                                         std::size_t n) {
  // The output length comes first as two big-endian bytes, so 32 becomes 00 20. As it is part of
  // the input, a shorter request is not a prefix of a longer one.
  Bytes in{static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  const Bytes rest = hpke_labeled(label, info);
  in.insert(in.end(), rest.begin(), rest.end());
  return kdf_expand(prk, in, n);
}

struct HpkeContext {
  crypto::Secret<32> key;
  crypto::Secret<12> nonce;
};

crypto::CryptoResult<HpkeContext> hpke_key_schedule(ByteView shared_secret, ByteView info) {
  // Base mode has no pre-shared key, yet the hash of the empty id still belongs in the context;
  // leaving it out would change both the key and the nonce.
  const crypto::SecretBytes psk_id_hash = labeled_extract({}, "psk_id_hash", {});
  const crypto::SecretBytes info_hash = labeled_extract({}, "info_hash", info);
  Bytes context{0x00};  // mode_base
  context.insert(context.end(), psk_id_hash.view().begin(), psk_id_hash.view().end());
  context.insert(context.end(), info_hash.view().begin(), info_hash.view().end());
  // The shared secret goes in as the salt and the key material is empty. Swapping the two would
  // give different keys.
  const crypto::SecretBytes secret = labeled_extract(shared_secret, "secret", {});
  auto key = labeled_expand(secret, "key", context, AEAD_KEY_LEN);
  MORVA_TRY(key);
  auto nonce = labeled_expand(secret, "base_nonce", context, AEAD_NONCE_LEN);
  MORVA_TRY(nonce);
  // A context seals one message, so the base nonce is used as it is: HPKE XORs it with the
  // sequence number, which is 0 for the first message.
  return HpkeContext{key->first<32>(), nonce->first<12>()};
}

// Becomes the HPKE info and so feeds the key itself. A wrong label or context therefore shows up
// as a failed open, not as a separate error.
Bytes encrypt_context(std::string_view label, ByteView context) {
  TlsWriter w;
  w.vec(mls_label(label));
  w.vec(context);
  return w.take();
}

}  // namespace

crypto::CryptoResult<XWingKeyPair> xwing_generate() {
  auto kem = crypto::ml_kem::generate_keypair();
  MORVA_TRY(kem);
  auto x = crypto::x25519::generate_ephemeral_keypair();
  MORVA_TRY(x);
  return XWingKeyPair{{kem->private_key, x->private_key}, xwing_public(kem->public_key, x->public_key)};
}

// Both public halves are computed from the private ones, so the resulting pair cannot disagree
// with itself.
crypto::CryptoResult<XWingKeyPair> xwing_from_parts(ByteView mlkem768_private,
                                                    crypto::FixedView<32> x25519_private) {
  auto kem_pub = crypto::mlkem768_public_key(mlkem768_private);
  MORVA_TRY(kem_pub);
  auto x_pub = crypto::x25519_public_from_private(x25519_private);
  MORVA_TRY(x_pub);
  return XWingKeyPair{{crypto::Secret<64>(crypto::FixedView<64>(mlkem768_private.data(), 64)),
                       crypto::Secret<32>(x25519_private)},
                      xwing_public(*kem_pub, *x_pub)};
}

// ML-KEM part first, X25519 part in the last 32 bytes: 1184 + 32 = 1216. The seal and open
// functions split the key by this order.
Bytes xwing_public(ByteView mlkem768_pub, ByteView x25519_pub) {
  Bytes out(mlkem768_pub.begin(), mlkem768_pub.end());
  out.insert(out.end(), x25519_pub.begin(), x25519_pub.end());
  return out;
}

crypto::SecretBytes kdf_extract(ByteView salt, ByteView ikm) {
  // An empty salt is HashLen zeros; HMAC pads its key with zeros, so the two agree.
  const auto prk = crypto::hmac_sha256(salt, ikm);
  crypto::SecretBytes out(prk);
  return out;
}

crypto::CryptoResult<crypto::SecretBytes> kdf_expand(ByteView prk, ByteView info, std::size_t n) {
  // HKDF allows 255 blocks of 32 bytes, 8160 in all. Beyond that the one-byte counter below would
  // wrap and the blocks would no longer be distinct.
  if (n > crypto::HKDF_SHA256_MAX_OUTPUT) {
    return std::unexpected(
        crypto::CryptoError::kdf_parameter("hkdf_sha256: invalid number of blocks, too large output"));
  }
  crypto::SecretBytes out(n);
  Bytes block;
  std::array<std::uint8_t, 32> t{};
  std::size_t done = 0;
  // Each block is the HMAC of the previous block, the info and a counter that starts at 1. For n =
  // 48 the first pass copies 32 bytes and the second 16; n = 0 runs no pass and gives an empty
  // result.
  for (std::uint8_t i = 1; done < n; ++i) {
    block.clear();
    // The first block has no predecessor. Hashing the zeroed t in its place would give output that
    // no other HKDF matches.
    if (i > 1) block.insert(block.end(), t.begin(), t.end());
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(i);
    t = crypto::hmac_sha256(prk, block);
    const std::size_t take = std::min<std::size_t>(32, n - done);
    std::copy_n(t.begin(), take, out.data() + done);
    done += take;
  }
  crypto::secure_wipe(block);
  // t still holds the whole last block, even when only part of it was handed out.
  crypto::secure_wipe(t);
  return out;
}

crypto::CryptoResult<crypto::SecretBytes> expand_with_label(ByteView secret, std::string_view label,
                                                            ByteView context, std::size_t n) {
  TlsWriter w;
  w.u16(static_cast<std::uint16_t>(n));
  w.vec(mls_label(label));
  w.vec(context);
  return kdf_expand(secret, w.bytes(), n);
}

crypto::CryptoResult<crypto::SecretBytes> derive_secret(ByteView secret, std::string_view label) {
  return expand_with_label(secret, label, {}, HASH_LEN);
}

// The label is used as given, without MLS_PREFIX, so callers pass the full text as key_package_ref
// does.
Bytes ref_hash(std::string_view label, ByteView value) {
  TlsWriter w;
  w.vec(label);
  w.vec(value);
  const auto digest = crypto::sha256(w.bytes());
  return Bytes(digest.begin(), digest.end());
}

std::array<std::uint8_t, 32> mac(ByteView key, ByteView data) { return crypto::hmac_sha256(key, data); }

namespace {
// Signing and verifying both go through here. The length prefixes keep the border between label
// and content fixed, so "ab" with "c" differs from "a" with "bc".
Bytes sign_content(std::string_view label, ByteView content) {
  TlsWriter w;
  w.vec(mls_label(label));
  w.vec(content);
  return w.take();
}
}  // namespace

crypto::CryptoResult<Bytes> sign_with_label(crypto::FixedView<32> seed, std::string_view label,
                                            ByteView content) {
  auto sig = crypto::ed25519_sign(seed, sign_content(label, content));
  MORVA_TRY(sig);
  return Bytes(sig->begin(), sig->end());
}

bool verify_with_label(ByteView public_key, std::string_view label, ByteView content, ByteView signature) {
  auto ok = crypto::ed25519_verify(public_key, sign_content(label, content), signature);
  // An error from the primitive and a plain mismatch both come back as false, so a caller cannot
  // tell them apart.
  return ok && *ok;
}

crypto::CryptoResult<HpkeCiphertext> encrypt_with_label(ByteView public_key, std::string_view label,
                                                        ByteView context, ByteView plaintext) {
  // The split below with first() and last() relies on this exact length.
  if (public_key.size() != XWING_PUBLIC_LEN) {
    return std::unexpected(crypto::CryptoError::invalid_public_key(
        "X-Wing public key must be " + std::to_string(XWING_PUBLIC_LEN) + " bytes, got " +
        std::to_string(public_key.size())));
  }
  const ByteView pk_m = public_key.first(crypto::MLKEM768_PUBLIC_KEY_LEN);
  const ByteView pk_x = public_key.last(crypto::X25519_KEY_LEN);
  auto kem = crypto::mlkem768_encapsulate(pk_m);
  MORVA_TRY(kem);
  auto dh = crypto::x25519_ephemeral_agree(crypto::FixedView<32>(pk_x.data(), 32));
  MORVA_TRY(dh);
  // The ephemeral key and the recipient's X25519 key are hashed in as well, in the same order as
  // in decrypt_with_label; otherwise the two sides would get different secrets.
  const crypto::Secret<32> shared =
      combine(kem->shared_secret, dh->shared_secret, dh->ephemeral_public_key, pk_x);
  auto ctx = hpke_key_schedule(shared, encrypt_context(label, context));
  MORVA_TRY(ctx);
  auto sealed = crypto::aes256gcm_seal(ctx->key, ctx->nonce, plaintext);
  MORVA_TRY(sealed);
  // The ML-KEM ciphertext comes first and the 32-byte ephemeral key is appended, 1088 + 32 = 1120
  // bytes. decrypt_with_label splits kem_output in that order.
  HpkeCiphertext out{std::move(kem->ciphertext), std::move(*sealed)};
  out.kem_output.insert(out.kem_output.end(), dh->ephemeral_public_key.begin(),
                        dh->ephemeral_public_key.end());
  return out;
}

// public_key must belong to key. Its X25519 half goes into the combiner, so the wrong one gives
// another secret and the open fails.
crypto::CryptoResult<crypto::SecretBytes> decrypt_with_label(const XWingPrivate& key, ByteView public_key,
                                                             std::string_view label, ByteView context,
                                                             const HpkeCiphertext& sealed) {
  if (sealed.kem_output.size() != XWING_ENC_LEN || public_key.size() != XWING_PUBLIC_LEN) {
    return std::unexpected(crypto::CryptoError::serialization("X-Wing ciphertext must be " +
                                                              std::to_string(XWING_ENC_LEN) + " bytes, got " +
                                                              std::to_string(sealed.kem_output.size())));
  }
  const ByteView enc = sealed.kem_output;
  const ByteView ct_x = enc.last(crypto::X25519_KEY_LEN);
  // ML-KEM answers an altered ciphertext of the right length with an unrelated secret, not an
  // error. The change is then caught by the AES-GCM tag below.
  auto ss_m = crypto::mlkem768_decapsulate(key.mlkem, enc.first(crypto::MLKEM768_CIPHERTEXT_LEN));
  MORVA_TRY(ss_m);
  auto ss_x = crypto::x25519_agree(key.x25519, crypto::FixedView<32>(ct_x.data(), 32));
  MORVA_TRY(ss_x);
  const crypto::Secret<32> shared = combine(*ss_m, *ss_x, ct_x, public_key.last(crypto::X25519_KEY_LEN));
  auto ctx = hpke_key_schedule(shared, encrypt_context(label, context));
  MORVA_TRY(ctx);
  auto opened = crypto::aes256gcm_open(ctx->key, ctx->nonce, sealed.ciphertext);
  MORVA_TRY(opened);
  // The plaintext can itself be a secret, so it is copied into a SecretBytes and the plain buffer
  // is wiped before returning.
  crypto::SecretBytes out(*opened);
  crypto::secure_wipe(*opened);
  return out;
}

}  // namespace morva::edge::av::mls
