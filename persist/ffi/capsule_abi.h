/* The C-ABI records of the engine's op capsules, for consumers written in C or built apart from
 * the engine. The C++ declarations (op_capsule.hpp) are checked against these layouts.
 *
 * Capsule pointer -> MorvaCapsulePayload {handle, owned name (null), its length (0)}.
 * Op handle       -> MorvaOpCapsule {data, table}; table {abi_version u32 + 4 zero bytes,
 *                    build_op, drop}. The directory, outbound-queue and signer capsules all
 *                    announce version 1.
 * Executor        -> MorvaAsyncExecutor {data, table}; table {abi_version u64 = 1, spawn, drop}.
 *
 * One operation: build_op(data, text, length, callback, context) reads the op text at once (the
 * caller may free it on return) and gives a task; spawn(executor data, task) takes the task over
 * and runs it on the engine's workers. The callback is called exactly once, on a worker thread,
 * with the reply text (valid only during the call), or with a null text and length 0 when the
 * task is dropped unrun; the context is the callback's to free. */
#ifndef MORVA_PERSIST_FFI_CAPSULE_ABI_H
#define MORVA_PERSIST_FFI_CAPSULE_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*MorvaOpReplyCallback)(void* context, const uint8_t* result, size_t length);

typedef struct MorvaTaskVtable {
  void (*run)(void* data);
  void (*drop)(void* data);
} MorvaTaskVtable;

typedef struct MorvaTaskOpaque {
  void* data;
  const MorvaTaskVtable* vtable;
} MorvaTaskOpaque;

typedef struct MorvaOpCapsuleTable {
  uint32_t abi_version;
  uint32_t abi_version_high;
  MorvaTaskOpaque* (*build_op)(void* data, const uint8_t* op, size_t op_length, MorvaOpReplyCallback callback,
                               void* context);
  void (*drop)(void* data);
} MorvaOpCapsuleTable;

typedef struct MorvaOpCapsule {
  void* data;
  const MorvaOpCapsuleTable* vtable;
} MorvaOpCapsule;

typedef struct MorvaAsyncExecutorTable {
  uint64_t abi_version;
  void (*spawn)(void* data, MorvaTaskOpaque* task);
  void (*drop)(void* data);
} MorvaAsyncExecutorTable;

typedef struct MorvaAsyncExecutor {
  void* data;
  const MorvaAsyncExecutorTable* vtable;
} MorvaAsyncExecutor;

typedef struct MorvaCapsulePayload {
  void* handle;
  char* owned_name;
  size_t owned_name_length;
} MorvaCapsulePayload;

#define MORVA_DIRECTORY_ABI_VERSION 1u
#define MORVA_OUTBOUND_QUEUE_ABI_VERSION 1u
#define MORVA_SIGNER_ABI_VERSION 1u
#define MORVA_ASYNC_EXECUTOR_ABI_VERSION 1u

#ifdef __cplusplus
}
#endif

#endif
