/* The C interface of the TPM plugin library, as the keyring calls it. A plugin exports
 * morva_tpm_plugin_abi_version and the symbols of the levels it speaks: 1 (available, seal,
 * unseal, free), 2 (+ signer_create, signer_public, signer_sign), 3 (+ ak_create, quote,
 * ek_certificate).
 *
 * Data calls: an input is a pointer to constant bytes and its length; an output is the address of
 * a byte pointer and of a length, which the caller passes as NULL and 0. A call returns 0 on
 * success, any other value on failure. On success the plugin may leave the output NULL (empty) or
 * hand over a buffer, which the caller returns through morva_tpm_free with the same length. On
 * failure nothing is handed over. Every call must be safe to make from several threads at once.
 *
 * The quote output is four fields, each a little-endian uint32 length and that many bytes:
 * the attested structure, the signature, the PCR selection and the attestation key's public key. */
#ifndef MORVA_KEYRING_PLATFORM_TPM_PLUGIN_ABI_H
#define MORVA_KEYRING_PLATFORM_TPM_PLUGIN_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t (*morva_tpm_plugin_abi_version_fn)(void);
typedef int (*morva_tpm_available_fn)(void);
typedef int (*morva_tpm_seal_fn)(const uint8_t* data, size_t data_len, uint8_t** out, size_t* out_len);
typedef int (*morva_tpm_unseal_fn)(const uint8_t* blob, size_t blob_len, uint8_t** out, size_t* out_len);
typedef void (*morva_tpm_free_fn)(uint8_t* buffer, size_t len);
typedef int (*morva_tpm_signer_create_fn)(uint8_t** out, size_t* out_len);
typedef int (*morva_tpm_signer_public_fn)(const uint8_t* blob, size_t blob_len, uint8_t** out,
                                          size_t* out_len);
typedef int (*morva_tpm_signer_sign_fn)(const uint8_t* blob, size_t blob_len, const uint8_t* message,
                                        size_t message_len, uint8_t** out, size_t* out_len);
typedef int (*morva_tpm_ak_create_fn)(uint8_t** out, size_t* out_len);
typedef int (*morva_tpm_quote_fn)(const uint8_t* ak_blob, size_t ak_blob_len, const uint8_t* nonce,
                                  size_t nonce_len, uint8_t** out, size_t* out_len);
typedef int (*morva_tpm_ek_certificate_fn)(uint8_t** out, size_t* out_len);

#ifdef __cplusplus
}
#endif

#endif
