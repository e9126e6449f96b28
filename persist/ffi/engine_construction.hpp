// `Engine(...)`: attach to the process's engine (same configuration), refuse (another one), or
// build it: runtime, backend, keyring signer under the cross-process bootstrap lock, local
// signer, sweeper settings, background tasks, then publish it in the slot.
//
// Engine identity: the key id the engine stamps as itself (`EngineHandles::self_key_id`) is the
// local signer's derived id (derive_key_id of local_key_id and its Ed25519 key) when a local
// signer exists, else the keyring signer's derived id (derive_key_id of signing_key_id and its
// Ed25519 key); a keyring signer without an Ed25519 key leaves the configured signing_key_id.
#pragma once

#include "base/python/failure.hpp"
#include "base/python/method.hpp"
#include "persist/engine/engine_settings.hpp"
#include "persist/ffi/engine_open.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace morva::persist::ffi {

// The constructor's entry: its parameters, and the class docstring made from it.
[[nodiscard]] const python::Method& engine_constructor();

// The constructor slot of `Engine`. Lock held (released while waiting and while opening).
PyObject* engine_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) noexcept;

void dealloc_engine(PyObject* object) noexcept;

// The signing keys a construction names: ids and the files they are read from.
struct LocalKeyConfig {
  std::optional<std::string_view> key_id;
  std::optional<std::string_view> key_path;
  std::optional<std::string_view> pqc_key_id;
  std::optional<std::string_view> pqc_key_path;
};

// "dsn=…\0sk=…\0lk=…\0lkp=…\0lpk=…\0lpkp=…": what makes two constructions the same engine.
// The key files count (by their resolved paths): a handle of an engine that signs with another
// key than the one asked for would sign as the wrong identity.
[[nodiscard]] std::string config_fingerprint(std::string_view dsn, std::string_view signing_key_id,
                                             const LocalKeyConfig& local);

// The `disk_pressure` argument read into overrides: ValueError "disk_pressure must be a dict of
// overrides", "disk_pressure.{key} must be a byte string or int". Lock held.
[[nodiscard]] std::expected<engine::DiskPressureOverrides, python::Failure> read_disk_pressure_overrides(
    PyObject* disk_pressure);

}  // namespace morva::persist::ffi
