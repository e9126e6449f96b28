// The engine side of the C capsule test (see the header).
#include "tests/c/capsule_abi_fixture.h"

#include "base/runtime.hpp"
#include "morva-keyring/software_signers.hpp"
#include "persist/ffi/directory_ops_capsule.hpp"
#include "persist/ffi/executor_capsule.hpp"
#include "persist/ffi/outbound_queue_capsule.hpp"
#include "persist/ffi/signer_capsule.hpp"
#include "persist/store/queue/outbound_queue.hpp"
#include "persist/store/schema/migration_lists.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

namespace ffi = morva::persist::ffi;
namespace store = morva::persist::store;

// Holds the handles until close. They start as null, so close can also tidy up a fixture whose
// opening stopped halfway. The dropping executor is a plain member and has no handle to release.
struct MorvaCapsuleFixture {
  std::filesystem::path dir;
  ffi::OpCapsuleHandle* directory = nullptr;
  ffi::OpCapsuleHandle* signer = nullptr;
  ffi::OpCapsuleHandle* queue = nullptr;
  ffi::AsyncExecutor* executor = nullptr;
  ffi::AsyncExecutor dropping{nullptr, nullptr};
};

namespace {

// Drops the task in place of running it, which is what makes the C test's callback get its null
// reply. The data pointer is ignored, so the dropping executor can carry null there.
void drop_every_task(void*, ffi::TaskOpaque* task) noexcept { ffi::drop_task(task); }
void drop_nothing(void*) noexcept {}
// Has static storage, so the pointer kept in each fixture stays valid for as long as the fixture
// does.
constexpr ffi::AsyncExecutorTable DROPPING_TABLE{ffi::ASYNC_EXECUTOR_ABI_VERSION, &drop_every_task,
                                                 &drop_nothing};

// Reports the reason, releases whatever was built so far and returns null, so that each failing
// step of open is a single return.
MorvaCapsuleFixture* fail(MorvaCapsuleFixture* fixture, const std::string& why) {
  std::fprintf(stderr, "capsule fixture: %s\n", why.c_str());
  morva_capsule_fixture_close(fixture);
  return nullptr;
}

}  // namespace

extern "C" MorvaCapsuleFixture* morva_capsule_fixture_open(void) {
  auto* fixture = new MorvaCapsuleFixture;
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
  // `dir` is set only after it succeeds; until then close removes nothing.
  char pattern[] = "/tmp/morva-capsule-abi-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return fail(fixture, "mkdtemp failed");
  fixture->dir = pattern;
  auto db = store::SqliteDb::open((fixture->dir / "store.db").string());
  if (!db) return fail(fixture, db.error().message);
  // The migrations run on the bare connection, before it is moved into the backend below.
  if (auto applied = store::sqlite_migrations_runner().run(*db); !applied)
    return fail(fixture, applied.error().message);
  auto backend = store::SqliteBackend::from_connection(std::move(*db));
  if (!backend) return fail(fixture, backend.error().message());
  auto runtime = morva::Runtime::start({2, "capsule-c-test"});
  if (!runtime) return fail(fixture, runtime.error().message());

  // A fixed key of 32 bytes, each 7. The capsule answers with the key id given to its handle,
  // "node-c-test", not with the signer's own "node". The null third member goes with the null
  // PqcPublicKey reply that the C test expects.
  auto classical = std::make_shared<morva::keyring::Ed25519SoftwareSigner>("node");
  if (!classical->import_key(morva::Bytes(32, 7))) return fail(fixture, "test signer key");
  fixture->directory = ffi::new_directory_ops_handle(*backend);
  fixture->signer = ffi::new_signer_ops_handle({"node-c-test", std::move(classical), nullptr});
  fixture->queue = ffi::new_outbound_queue_ops_handle(store::sqlite_outbound_queue(*backend));
  fixture->executor = ffi::new_async_executor(std::move(*runtime));
  fixture->dropping = ffi::AsyncExecutor{nullptr, &DROPPING_TABLE};
  return fixture;
}

extern "C" void morva_capsule_fixture_close(MorvaCapsuleFixture* fixture) {
  if (fixture == nullptr) return;
  for (ffi::OpCapsuleHandle* handle : {fixture->directory, fixture->signer, fixture->queue})
    if (handle != nullptr) ffi::release_capsule_handle(handle);
  // The last runtime reference joins the workers, after every spawned task has answered.
  if (fixture->executor != nullptr) ffi::release_capsule_handle(fixture->executor);
  // The directory goes last, since a task still running before the join could be using store.db.
  // The error_code overload leaves a failed removal unreported instead of throwing a filesystem
  // error into a C caller.
  std::error_code ignored;
  if (!fixture->dir.empty()) std::filesystem::remove_all(fixture->dir, ignored);
  delete fixture;
}

// The C++ records and the C ones are the same layout (checked in op_capsule.hpp).
extern "C" const MorvaOpCapsule* morva_capsule_fixture_directory(const MorvaCapsuleFixture* fixture) {
  // The caller only borrows this record. It is null once the directory has been released.
  return reinterpret_cast<const MorvaOpCapsule*>(fixture->directory);
}
extern "C" const MorvaOpCapsule* morva_capsule_fixture_signer(const MorvaCapsuleFixture* fixture) {
  return reinterpret_cast<const MorvaOpCapsule*>(fixture->signer);
}
extern "C" const MorvaOpCapsule* morva_capsule_fixture_queue(const MorvaCapsuleFixture* fixture) {
  return reinterpret_cast<const MorvaOpCapsule*>(fixture->queue);
}
extern "C" const MorvaAsyncExecutor* morva_capsule_fixture_executor(const MorvaCapsuleFixture* fixture) {
  return reinterpret_cast<const MorvaAsyncExecutor*>(fixture->executor);
}
extern "C" const MorvaAsyncExecutor* morva_capsule_fixture_dropping_executor(
    const MorvaCapsuleFixture* fixture) {
  // Points into the fixture itself, so it is valid until close and needs no release.
  return reinterpret_cast<const MorvaAsyncExecutor*>(&fixture->dropping);
}

extern "C" void morva_capsule_fixture_release_directory(MorvaCapsuleFixture* fixture) {
  if (fixture->directory == nullptr) return;
  ffi::release_capsule_handle(fixture->directory);
  // Without this, close would release the same handle a second time.
  fixture->directory = nullptr;
}
