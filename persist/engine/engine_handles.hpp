// What every engine operation works with: the open backend, the engine's signers, its scrubber
// and its runtime. Built once by the engine's construction and shared read-only by every call;
// an operation copies what it needs and never keeps the handles past its own run.
#pragma once

#include "base/runtime.hpp"
#include "morva-keyring/signer.hpp"
#include "persist/engine/ingest/scrubber.hpp"
#include "persist/federation/federation_directory.hpp"
#include "persist/store/directory/local_signer.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace morva::persist::engine {

// The engine's one open backend.
using BackendDispatch =
    std::variant<std::shared_ptr<store::SqliteBackend>, std::shared_ptr<store::PostgresBackend>>;

// Calls `body` with the backend object itself (SqliteBackend& or PostgresBackend&).
template <class Body>
decltype(auto) visit_backend(const BackendDispatch& backend, Body&& body) {
  return std::visit([&](const auto& held) -> decltype(auto) { return std::forward<Body>(body)(*held); },
                    backend);
}

// The backend as the federation directory (both backends are one).
[[nodiscard]] inline federation::FederationDirectory& directory_of(const BackendDispatch& backend) {
  return visit_backend(backend, [](auto& held) -> federation::FederationDirectory& { return held; });
}

[[nodiscard]] inline bool is_postgres(const BackendDispatch& backend) {
  return std::holds_alternative<std::shared_ptr<store::PostgresBackend>>(backend);
}

struct EngineHandles {
  BackendDispatch backend;
  std::string signing_key_id;                              // the keyring signer's key id, as configured
  keyring::SharedHardwareSigner signer;                    // the keyring signer, or the local adapter
  std::shared_ptr<const store::LocalSigner> local_signer;  // null without local keys
  std::shared_ptr<const Scrubber> scrubber;                // NullScrubber when the host gave none
  std::shared_ptr<Runtime> runtime;                        // detached work (key fill-in, sweeps)
  // The key id the engine stamps as itself, the same on every path: the local signer's derived id
  // (derive_key_id of its key id and Ed25519 key) when there is one, else the keyring signer's
  // derived id; the configured signing_key_id when the keyring key is not Ed25519.
  std::string self_key_id;
};

}  // namespace morva::persist::engine
