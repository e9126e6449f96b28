// The payloads of the engine's boxed capsules, shared by the engine that exports them and the
// edge that reads them in the same library: each capsule's pointer is one heap box of the type
// named here, found under the capsule's name.
#pragma once

#include "morva-keyring/signer.hpp"

#include <memory>
#include <string>

namespace morva::persist::ffi {

inline constexpr const char* RUNTIME_HANDLE_CAPSULE_NAME =
    "morva_persist::runtime_handle";  // shared_ptr<Runtime>
inline constexpr const char* BACKEND_CAPSULE_NAME =
    "morva_persist::outbound_queue";  // engine::BackendDispatch
inline constexpr const char* KEYRING_SIGNER_CAPSULE_NAME =
    "morva_persist::keyring_signer";  // KeyringSignerHandle
inline constexpr const char* LOCAL_SIGNER_CAPSULE_NAME =
    "morva_persist::local_signer";  // shared_ptr<const LocalSigner>
inline constexpr const char* TRUST_SCORING_CAPSULE_NAME = "morva_persist::trust_scoring";

struct KeyringSignerHandle {
  keyring::SharedHardwareSigner signer;
  keyring::SharedPqcSigner pqc;  // null without the local ML-DSA-65 key
  std::string signing_key_id;
};

}  // namespace morva::persist::ffi
