// The signer behind the capsule "morva_persist::signer_ops_v1": another module signs with the
// engine's keys by sending one `SignerOp` as JSON text and receiving one `SignerOpResult`.
//
// The capsule is no signing oracle. `Sign` signs only the edge's own signed forms: a binary frame
// opening with one of the edge's signing domain tags (announce attestation, announcement accord,
// delivery attestation, delivery refusal), or the signing input of an edge envelope, exactly the
// bytes `verify::envelope_signing_bytes` gives for an envelope its reader takes. `PqcSign`
// signs only such an input followed by its 64-byte classical signature. Anything else (bytes
// that would pass for an attestation, a trace, a key record or any other signed form) is answered
// with Err "signer op refused: ..." and never reaches a signer. Public keys and the key id are
// answered as asked.
//
// Thread safety: `build_op` may run on any thread at once with others; it copies the parts
// (the key id and counted signer references) and reads the op. The signers run on the runtime's
// workers and must allow concurrent calls.
// Not here: the Python capsule object (capsule_objects.hpp).
#pragma once

#include "base/bytes.hpp"
#include "morva-keyring/signer.hpp"
#include "persist/ffi/op_capsule.hpp"
#include "persist/records/capsule_ops.hpp"

#include <expected>
#include <memory>
#include <string>

namespace morva::persist::ffi {

// What the capsule signs with: fixed when the capsule is made.
struct SignerParts {
  std::string key_id;
  std::shared_ptr<const keyring::HardwareSigner> classical;  // never null
  std::shared_ptr<const keyring::PqcSigner> pqc;             // null: no post-quantum signer
};

// A handle {parts, static table}; freed by release_capsule_handle.
[[nodiscard]] OpCapsuleHandle* new_signer_ops_handle(SignerParts parts) noexcept;

// The static table {SIGNER_ABI_VERSION, build_op, drop}.
[[nodiscard]] const OpCapsuleTable& signer_ops_table();

// Whether `data` is the signing input of an edge envelope; the reason when not.
[[nodiscard]] std::expected<void, records::signer_result::Err> check_envelope_signing_input(ByteView data);
// Whether `data` is an edge signing frame (by its domain tag) or an envelope signing input.
[[nodiscard]] std::expected<void, records::signer_result::Err> check_edge_signing_input(ByteView data);
// Whether `data` is such an input followed by 64 classical signature bytes.
[[nodiscard]] std::expected<void, records::signer_result::Err> check_edge_pqc_signing_input(ByteView data);

}  // namespace morva::persist::ffi
