// One-call blob ingest: the engine builds the holds_bytes envelope for the blob, signs its RFC
// 8785 form itself and stores blob and holder attestation in one transaction.
//
// Invariants: the engine vouches only for itself, so the holder must be one of the engine's own
// key ids (its derived id, its configured signing key id, or its local signer's key id); a claim
// for any other key is refused before anything is signed, which also keeps the disk-pressure
// write gate from being passed by naming a key. The signed bytes are exactly the stored
// envelope's canonical form and the stored hash is the SHA-256 of those bytes.
// Not here: the write transaction and its checks (store/blobs/blob_rows put_blob_with_attestation),
// argument decoding (the Python method).
#pragma once

#include "morva-keyring/signer.hpp"
#include "persist/engine/blobreads/blob_reads.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace morva::persist::engine::blobreads {

struct SignedIngest {
  BlobAddress sha256{};
  records::DecodedBlobBody body;  // inline bytes or an external reference
  std::optional<std::string> media_type;
  std::string attesting_key_id;
  std::string attestation_id;  // lower-case hyphenated UUID text
  Timestamp now;
};

// Whether `key_id` names this engine.
[[nodiscard]] bool is_engine_key(const EngineHandles& handles, std::string_view key_id);

// The signer that signs for `attesting_key_id`: the local signer when its key id is the one
// named, else the engine's keyring signer.
[[nodiscard]] keyring::SharedHardwareSigner select_blob_signer(const EngineHandles& handles,
                                                               std::string_view attesting_key_id);

// InvalidArgument "attesting_key_id is empty", "attesting_key_id {} is not this engine's key — the
// engine signs holder claims only for itself"; AttestationEmissionFailed "signer.sign: {}",
// "holds_bytes derive scrub_key_id (signer public_key): {}"; then the store put's refusals. The
// id the claim is kept under (the one given, or the one this node derives when another record holds it).
[[nodiscard]] BlobResult<std::string> put_blob_signing(const EngineHandles& handles, SignedIngest ingest);

}  // namespace morva::persist::engine::blobreads
