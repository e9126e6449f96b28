// Deleters for the OpenSSL objects the primitives hold in unique_ptrs. Internal to morva-crypto.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>

namespace morva::crypto {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct BnCtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};

}  // namespace morva::crypto
