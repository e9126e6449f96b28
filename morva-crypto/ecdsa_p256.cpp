// Deterministic ECDSA P-256 (RFC 6979 with HMAC-SHA256) over OpenSSL's EC and BIGNUM API.
//
// Invariants: the nonce generator is the section 3.2 DRBG with qlen = hlen = 256, so each
// candidate is one HMAC block; a candidate outside [1, n) or one that yields r = 0 or s = 0 moves
// the generator on (step h.3). Secret BIGNUMs carry BN_FLG_CONSTTIME, the nonce inverse is taken
// by a constant-time exponentiation (n is prime), and the s arithmetic runs in Montgomery form as
// OpenSSL's own signer does. The curve group is built once and only read afterwards.
// Not here: key storage, low-s normalisation, other curves.
#include "morva-crypto/ecdsa_p256.hpp"

#include "base/try.hpp"
#include "morva-crypto/openssl_free.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>

#include <memory>
#include <string>

namespace morva::crypto {
namespace {

// The group order n in big-endian bytes, the layout subtract_be works on, so range checks need no
// BIGNUM.
constexpr std::array<std::uint8_t, 32> P256_ORDER = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

constexpr const char* INVALID_SCALAR_TEXT =
    "ECDSA P-256 private key must be non-zero and below the group order";

// Wipes the number before freeing it. Secret and public values share this deleter, so a BnPtr
// needs no separate cleanup on early returns.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;
using SigPtr = std::unique_ptr<ECDSA_SIG, SigFree>;

// Initialised once, even when threads race to the first call, and not freed. If creation fails,
// the null result stays for the life of the process, so p256_public_key and p256_sign_digest test
// for it before use.
const EC_GROUP* p256_group() {
  static const EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  return group;
}

// For failures inside the library, kept apart from the invalid key and invalid signature errors
// that blame the input.
CryptoError library_fault(std::string_view what) {
  return CryptoError::fault(std::string("ECDSA P-256: ") + std::string(what));
}

// a - b over 32-byte big-endian values; returns the final borrow (1 when a < b). Branch-free.
std::uint8_t subtract_be(std::span<std::uint8_t, 32> out, FixedView<32> a, FixedView<32> b) {
  unsigned borrow = 0;
  for (std::size_t i = 32; i-- > 0;) {
    // A negative difference wraps around, which sets bit 8. 3 - 5 becomes 0xFFFFFFFE, so the byte
    // is 0xFE and the borrow 1; 5 - 3 gives 2 and borrow 0. The lowest case, 0 - 255 - 1 = -256,
    // still has bit 8 set.
    unsigned diff = static_cast<unsigned>(a[i]) - b[i] - borrow;
    out[i] = static_cast<std::uint8_t>(diff);
    borrow = (diff >> 8) & 1U;
  }
  return static_cast<std::uint8_t>(borrow);
}

// True for 1 up to n - 1. Subtracting n borrows exactly when the value is below n, so n itself
// gives 0 and is refused. Each byte is read whatever the value, and the two conditions are joined
// with & instead of &&, so no branch depends on a secret.
bool is_in_range(FixedView<32> value) {
  std::array<std::uint8_t, 32> scratch{};
  std::uint8_t below_order = subtract_be(scratch, value, P256_ORDER);
  // The difference gives away the value, since n is public.
  secure_wipe(scratch);
  std::uint8_t any = 0;
  for (std::uint8_t b : value) any |= b;
  return (below_order & static_cast<std::uint8_t>(any != 0)) != 0;
}

// Returns null when either the allocation or the load fails, so callers have one thing to test.
// The constant-time flag is set before the secret is loaded.
BnPtr secret_bn(FixedView<32> bytes) {
  BnPtr bn(BN_secure_new());
  if (!bn) return nullptr;
  BN_set_flags(bn.get(), BN_FLG_CONSTTIME);
  if (BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), bn.get()) == nullptr) return nullptr;
  return bn;
}

// The HMAC-SHA256 DRBG of RFC 6979 section 3.2, seeded with int2octets(x) || bits2octets(h1).
class NonceGenerator {
 public:
  NonceGenerator(FixedView<32> private_key, FixedView<32> digest) {
    // bits2octets(h1): qlen equals hlen, so bits2int is the identity and one subtraction reduces.
    std::array<std::uint8_t, 32> reduced{};
    std::array<std::uint8_t, 32> minus_order{};
    // A digest below n borrows, so below_order is 1 and its negation 0xFF keeps the digest bytes;
    // otherwise the mask is 0 and the difference is taken. One subtraction is enough because n is
    // above 2^255, so a 256-bit value is below 2n.
    std::uint8_t below_order = subtract_be(minus_order, digest, P256_ORDER);
    std::uint8_t keep = static_cast<std::uint8_t>(-below_order);  // 0xFF keeps the digest
    for (std::size_t i = 0; i < 32; ++i) reduced[i] = (digest[i] & keep) | (minus_order[i] & ~keep);

    v_.fill(0x01);
    k_.fill(0x00);
    // Laid out as V at 0, the separator at 32, the private key at 33 and the reduced digest at 65,
    // 97 bytes in all.
    Bytes seed_material(32 + 1 + 32 + 32);
    for (std::uint8_t separator : {std::uint8_t{0x00}, std::uint8_t{0x01}}) {
      std::copy(v_.begin(), v_.end(), seed_material.begin());
      seed_material[32] = separator;
      std::copy(private_key.begin(), private_key.end(), seed_material.begin() + 33);
      std::copy(reduced.begin(), reduced.end(), seed_material.begin() + 65);
      // The key changes first and V is then recomputed under the new key. The second round starts
      // from the first round's V, so the buffer is filled again each time. Any other order yields
      // nonces that differ from the RFC's.
      rekey(seed_material);
      v_ = hmac_sha256(k_, v_);
    }
    secure_wipe(seed_material);
    secure_wipe(reduced);
    secure_wipe(minus_order);
  }
  // A copy would duplicate the secret state and hand out the same nonces again.
  NonceGenerator(const NonceGenerator&) = delete;
  NonceGenerator& operator=(const NonceGenerator&) = delete;
  ~NonceGenerator() {
    secure_wipe(k_);
    secure_wipe(v_);
  }

  // The next k in [1, n).
  Secret<32> next() {
    for (;;) {
      // The first candidate comes straight from the seeded state. Each later one needs a state
      // update first, whether the previous candidate was out of range in this loop or the caller
      // came back because r or s was zero.
      if (started_) {
        Bytes material(v_.begin(), v_.end());
        material.push_back(0x00);
        rekey(material);
        secure_wipe(material);
        v_ = hmac_sha256(k_, v_);
      }
      started_ = true;
      v_ = hmac_sha256(k_, v_);
      // n is close to 2^256 - 2^224, so about one candidate in 2^32 is rejected. V stays behind as
      // generator state and equals the nonce just returned, which is why the destructor wipes it.
      if (is_in_range(v_)) return Secret<32>(FixedView<32>(v_));
    }
  }

 private:
  void rekey(ByteView material) {
    // The HMAC reads the old key while it makes the new one, so the result goes through a
    // temporary, which is wiped because it is a copy of the key.
    std::array<std::uint8_t, 32> next_key = hmac_sha256(k_, material);
    k_ = next_key;
    secure_wipe(next_key);
  }

  std::array<std::uint8_t, 32> k_{};
  std::array<std::uint8_t, 32> v_{};
  bool started_ = false;
};

// s = k^-1 (e + r d) mod n and r = (kG).x mod n for one nonce; false when r or s is zero.
struct SignStep {
  bool ok = false;      // the library worked
  bool usable = false;  // r and s are non-zero
  P256Signature signature{};
};

// d and e must already be below n; p256_sign_digest checks the one and reduces the other. ok false
// means an OpenSSL call failed, while ok true with usable false asks for another nonce.
SignStep sign_with_nonce(const BIGNUM* d, const BIGNUM* e, FixedView<32> nonce, BN_CTX* ctx) {
  SignStep step;
  const EC_GROUP* group = p256_group();
  const BIGNUM* order = EC_GROUP_get0_order(group);
  const BN_MONT_CTX* mont = EC_GROUP_get_mont_data(group);
  BnPtr k = secret_bn(nonce);
  BnPtr x(BN_new()), r(BN_new()), s(BN_secure_new()), kinv(BN_secure_new()), exponent(BN_new()),
      t(BN_secure_new()), r_mont(BN_new());
  PointPtr point(EC_POINT_new(group));
  if (!k || !x || !r || !s || !kinv || !exponent || !t || !r_mont || !point || mont == nullptr) return step;
  // These three are derived from the nonce or the private key. s ends up public, but while it is
  // being computed it still depends on both.
  BN_set_flags(kinv.get(), BN_FLG_CONSTTIME);
  BN_set_flags(s.get(), BN_FLG_CONSTTIME);
  BN_set_flags(t.get(), BN_FLG_CONSTTIME);

  // The scalar is passed in the generator position and the other point is null, so this computes k
  // times the base point.
  if (EC_POINT_mul(group, point.get(), k.get(), nullptr, nullptr, ctx) != 1) return step;
  if (EC_POINT_get_affine_coordinates(group, point.get(), x.get(), nullptr, ctx) != 1) return step;
  // x is reduced modulo the field prime, which is larger than n, so it can still be n or more.
  if (BN_nnmod(r.get(), x.get(), order, ctx) != 1) return step;
  // k^-1 = k^(n-2) mod n.
  if (BN_copy(exponent.get(), order) == nullptr || BN_sub_word(exponent.get(), 2) != 1) return step;
  // By Fermat's little theorem k^(n-2) k = k^(n-1) = 1 mod n. With n = 7 and k = 3: 3^5 = 243 = 5
  // mod 7, and 3 times 5 is 15 = 1 mod 7.
  if (BN_mod_exp_mont_consttime(kinv.get(), k.get(), exponent.get(), order, ctx, nullptr) != 1) return step;
  // t = r d, then e + r d, then s = (e + r d) k^-1, all mod n in Montgomery form.
  auto* mont_mut = const_cast<BN_MONT_CTX*>(mont);  // read-only use; the API is not const-correct
  if (BN_to_montgomery(r_mont.get(), r.get(), mont_mut, ctx) != 1) return step;
  // A Montgomery product divides out one factor R. With r in Montgomery form and d plain, the
  // result r d is plain again, so the plain e can be added directly.
  if (BN_mod_mul_montgomery(t.get(), r_mont.get(), d, mont_mut, ctx) != 1) return step;
  if (BN_mod_add(t.get(), t.get(), e, order, ctx) != 1) return step;
  // t goes back into Montgomery form so that the product with the plain inverse gives s in plain
  // form.
  if (BN_to_montgomery(t.get(), t.get(), mont_mut, ctx) != 1) return step;
  if (BN_mod_mul_montgomery(s.get(), t.get(), kinv.get(), mont_mut, ctx) != 1) return step;

  // Set before the zero test, so that r = 0 or s = 0 comes back as a request for a new nonce
  // instead of a library fault.
  step.ok = true;
  if (BN_is_zero(r.get()) || BN_is_zero(s.get())) return step;
  // Pads on the left with zeros, so a short r still fills its 32 bytes and s starts at offset 32.
  // A failure returns a fresh SignStep, which turns ok back to false.
  if (BN_bn2binpad(r.get(), step.signature.data(), 32) != 32) return SignStep{};
  if (BN_bn2binpad(s.get(), step.signature.data() + 32, 32) != 32) return SignStep{};
  step.usable = true;
  return step;
}

}  // namespace

bool p256_scalar_is_valid(FixedView<P256_SCALAR_LEN> scalar) { return is_in_range(scalar); }

CryptoResult<Secret<P256_SCALAR_LEN>> p256_generate_private_key() {
  Secret<P256_SCALAR_LEN> key;
  for (;;) {
    MORVA_TRY(os_random_fill(key.span()));
    // An unsuitable draw is thrown away, not reduced modulo n. Reduction would fold the values
    // from n upward onto the small ones and make those more likely.
    if (is_in_range(key.view())) return key;
  }
}

CryptoResult<P256PublicKey> p256_public_key(FixedView<P256_SCALAR_LEN> private_key) {
  if (!is_in_range(private_key))
    return std::unexpected(CryptoError::invalid_private_key(INVALID_SCALAR_TEXT));
  const EC_GROUP* group = p256_group();
  BnCtxPtr ctx(BN_CTX_secure_new());
  BnPtr d = secret_bn(private_key);
  // Tested before EC_POINT_new, which is given the group.
  if (group == nullptr || !ctx || !d) return std::unexpected(library_fault("allocation failed"));
  PointPtr point(EC_POINT_new(group));
  if (!point || EC_POINT_mul(group, point.get(), d.get(), nullptr, nullptr, ctx.get()) != 1) {
    return std::unexpected(library_fault("point multiplication failed"));
  }
  P256PublicKey out{};
  // Returns the number of bytes written, 0 on failure. The uncompressed form is 0x04 followed by
  // 32 bytes each of X and Y, 65 in total.
  if (EC_POINT_point2oct(group, point.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(),
                         ctx.get()) != out.size()) {
    return std::unexpected(library_fault("point encoding failed"));
  }
  return out;
}

// Gives the nonce that p256_sign_digest tries first for the same inputs. It is as secret as the
// key: with a signature made from it, d = (s k - e) / r mod n.
CryptoResult<Secret<P256_SCALAR_LEN>> p256_rfc6979_nonce(FixedView<P256_SCALAR_LEN> private_key,
                                                         FixedView<32> digest) {
  if (!is_in_range(private_key))
    return std::unexpected(CryptoError::invalid_private_key(INVALID_SCALAR_TEXT));
  NonceGenerator generator(private_key, digest);
  return generator.next();
}

CryptoResult<P256Signature> p256_sign_digest(FixedView<P256_SCALAR_LEN> private_key, FixedView<32> digest) {
  if (!is_in_range(private_key))
    return std::unexpected(CryptoError::invalid_private_key(INVALID_SCALAR_TEXT));
  BnCtxPtr ctx(BN_CTX_secure_new());
  BnPtr d = secret_bn(private_key);
  // The digest has as many bits as n, so it is taken whole, without a shift, and then reduced
  // modulo n. NonceGenerator is given the unreduced digest and does its own reduction.
  BnPtr e(BN_bin2bn(digest.data(), static_cast<int>(digest.size()), nullptr));
  BnPtr e_reduced(BN_new());
  if (p256_group() == nullptr || !ctx || !d || !e || !e_reduced ||
      BN_nnmod(e_reduced.get(), e.get(), EC_GROUP_get0_order(p256_group()), ctx.get()) != 1) {
    return std::unexpected(library_fault("allocation failed"));
  }
  // One generator must serve the whole loop. A new one per attempt would start from the same seed,
  // return the same nonce and meet the same zero again.
  NonceGenerator generator(private_key, digest);
  for (;;) {
    Secret<32> nonce = generator.next();
    SignStep step = sign_with_nonce(d.get(), e_reduced.get(), nonce.view(), ctx.get());
    if (!step.ok) return std::unexpected(library_fault("signing arithmetic failed"));
    if (step.usable) return step.signature;
  }
}

// p256_verify also hashes with SHA-256, so it takes the message itself, not its digest.
CryptoResult<P256Signature> p256_sign(FixedView<P256_SCALAR_LEN> private_key, ByteView message) {
  return p256_sign_digest(private_key, sha256(message));
}

CryptoResult<Bytes> p256_signature_to_der(FixedView<P256_SIGNATURE_LEN> raw) {
  SigPtr sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(raw.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(raw.data() + 32, 32, nullptr);
  // Until ECDSA_SIG_set0, r and s are plain pointers with no owner, so each early return frees
  // them. BN_free accepts null, which covers the case where one allocation failed.
  if (!sig || r == nullptr || s == nullptr) {
    BN_free(r);
    BN_free(s);
    return std::unexpected(library_fault("allocation failed"));
  }
  if (BN_is_zero(r) || BN_is_zero(s)) {
    BN_free(r);
    BN_free(s);
    return std::unexpected(CryptoError::invalid_signature("ECDSA P-256 signature has a zero component"));
  }
  ECDSA_SIG_set0(sig.get(), r, s);  // takes ownership of r and s
  // The first call measures and the second writes. The length varies: an integer with its top bit
  // set gets a leading 00, so two 33-byte integers give 2 + 2 (2 + 33) = 72 bytes.
  int len = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (len <= 0) return std::unexpected(library_fault("DER encoding failed"));
  Bytes der(static_cast<std::size_t>(len));
  // i2d_ECDSA_SIG moves the pointer it is given past the written bytes, so it gets a copy.
  std::uint8_t* cursor = der.data();
  if (i2d_ECDSA_SIG(sig.get(), &cursor) != len) return std::unexpected(library_fault("DER encoding failed"));
  return der;
}

CryptoResult<P256Signature> p256_signature_from_der(ByteView der) {
  const auto malformed = [] {
    return std::unexpected(CryptoError::invalid_signature("ECDSA P-256 DER signature malformed"));
  };
  const std::uint8_t* cursor = der.data();
  SigPtr sig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size())));
  // The decoder leaves cursor just past the structure it read, so bytes after the signature make
  // this comparison fail.
  if (!sig || cursor != der.data() + der.size()) return malformed();
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  // Larger values would not fit the 32-byte halves of the raw form.
  if (BN_num_bytes(r) > 32 || BN_num_bytes(s) > 32) return malformed();
  // Only the canonical encoding is accepted: re-encoding must give the same bytes.
  int len = i2d_ECDSA_SIG(sig.get(), nullptr);
  // Equal lengths also guarantee that the second encoding fits the buffer allocated below.
  if (len != static_cast<int>(der.size())) return malformed();
  Bytes again(der.size());
  std::uint8_t* out = again.data();
  i2d_ECDSA_SIG(sig.get(), &out);
  if (!std::equal(again.begin(), again.end(), der.begin())) return malformed();
  P256Signature raw{};
  if (BN_bn2binpad(r, raw.data(), 32) != 32 || BN_bn2binpad(s, raw.data() + 32, 32) != 32) return malformed();
  return raw;
}

// A malformed key or a wrong signature length is an error; a well-formed signature that does not
// match is the value false. Key length and prefix are looked at first, then the signature length,
// then the point itself.
CryptoResult<bool> p256_verify(ByteView public_key, ByteView message, ByteView signature) {
  const auto bad_key = [] {
    return std::unexpected(
        CryptoError::invalid_public_key("ECDSA P-256 public key must be an uncompressed curve point"));
  };
  // The size is tested first, so an empty key is refused without reading its first byte.
  if (public_key.size() != P256_PUBLIC_KEY_LEN || public_key[0] != 0x04) return bad_key();
  if (signature.size() != P256_SIGNATURE_LEN) {
    return std::unexpected(CryptoError::invalid_signature("ECDSA P-256 signature must be 64 bytes, got " +
                                                          std::to_string(signature.size())));
  }
  char group_name[] = "prime256v1";
  // The parameters hold pointers to group_name and public_key, not copies, so both must stay alive
  // until EVP_PKEY_fromdata has returned. The 0 lets OpenSSL measure the name itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group_name, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(public_key.data()),
                                        public_key.size()),
      OSSL_PARAM_construct_end(),
  };
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> from_ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!from_ctx || EVP_PKEY_fromdata_init(from_ctx.get()) != 1)
    return std::unexpected(library_fault("key import failed"));
  EVP_PKEY* raw_key = nullptr;
  if (EVP_PKEY_fromdata(from_ctx.get(), &raw_key, EVP_PKEY_PUBLIC_KEY, params) != 1) return bad_key();
  std::unique_ptr<EVP_PKEY, PkeyFree> key(raw_key);
  // fromdata does not insist on the point being on the curve; the public check does.
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> check_ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check_ctx || EVP_PKEY_public_check(check_ctx.get()) != 1) return bad_key();

  std::array<std::uint8_t, P256_SIGNATURE_LEN> raw{};
  std::copy(signature.begin(), signature.end(), raw.begin());
  // EVP_DigestVerify expects an ECDSA signature in DER form, so the raw halves are converted
  // first.
  auto der = p256_signature_to_der(raw);
  if (!der) return false;  // a zero r or s never verifies
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!md ||
      EVP_DigestVerifyInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, key.get(), nullptr) != 1) {
    return std::unexpected(library_fault("verifier setup failed"));
  }
  // 1 means the signature matches, 0 that it does not, and a negative value some other failure.
  // The last two are both reported as false.
  int verdict = EVP_DigestVerify(md.get(), der->data(), der->size(), message.data(), message.size());
  return verdict == 1;
}

}  // namespace morva::crypto
