/* What the C capsule test gets from the engine side: the capsule records over a fresh SQLite
 * store in a scratch directory, an executor over a runtime of its own, and an executor that drops
 * every task unrun (as a stopped runtime does). Test code only. */
#ifndef MORVA_TESTS_C_CAPSULE_ABI_FIXTURE_H
#define MORVA_TESTS_C_CAPSULE_ABI_FIXTURE_H

#include "persist/ffi/capsule_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MorvaCapsuleFixture MorvaCapsuleFixture;

/* Null on failure (the reason on standard error). */
MorvaCapsuleFixture* morva_capsule_fixture_open(void);
void morva_capsule_fixture_close(MorvaCapsuleFixture* fixture);

const MorvaOpCapsule* morva_capsule_fixture_directory(const MorvaCapsuleFixture* fixture);
const MorvaOpCapsule* morva_capsule_fixture_signer(const MorvaCapsuleFixture* fixture);
const MorvaOpCapsule* morva_capsule_fixture_queue(const MorvaCapsuleFixture* fixture);
const MorvaAsyncExecutor* morva_capsule_fixture_executor(const MorvaCapsuleFixture* fixture);
const MorvaAsyncExecutor* morva_capsule_fixture_dropping_executor(const MorvaCapsuleFixture* fixture);

/* Releases the directory capsule's handle as the capsule destructor does; the directory record
 * is gone afterwards (tasks already built keep their own reference). */
void morva_capsule_fixture_release_directory(MorvaCapsuleFixture* fixture);

#ifdef __cplusplus
}
#endif

#endif
