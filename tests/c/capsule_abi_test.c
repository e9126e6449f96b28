/* The engine's op capsules driven through their C records only, as a consumer in another module
 * (built by another compiler, in C) drives them: version checks, build_op, spawn on the executor,
 * the one reply through the callback, the null reply of a dropped task, and a task that outlives
 * the capsule's release. */
#include "persist/ffi/capsule_abi.h"

#include "tests/c/capsule_abi_fixture.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Needs no lock: CHECK runs on the main thread only, and the callback does not touch this counter. */
static int failures = 0;

/* A failed check is counted and the run goes on, so one run shows every failure it reaches. The
   loop that runs once makes the macro a single statement, usable after an if without braces. */
#define CHECK(cond, ...)                                      \
  do {                                                        \
    if (!(cond)) {                                            \
      ++failures;                                             \
      fprintf(stderr, "%s:%d: FAILED: ", __FILE__, __LINE__); \
      fprintf(stderr, __VA_ARGS__);                           \
      fputc('\n', stderr);                                    \
    }                                                         \
  } while (0)

/* The callback's context: one reply, copied out of the engine's buffer. */
typedef struct Reply {
  /* Guards the three fields below, because the callback may run on a worker thread while the main
     thread waits. */
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  /* A count rather than a flag, so that a second reply, which would break the contract, can be
     seen. */
  int calls;   /* times the callback ran */
  int is_null; /* the dropped-task answer */
  char* text;
} Reply;

/* Has to finish before build_op is given the pointer, since the callback locks the mutex first. */
static void reply_init(Reply* r) {
  pthread_mutex_init(&r->mutex, NULL);
  pthread_cond_init(&r->cond, NULL);
  r->calls = 0;
  r->is_null = 0;
  r->text = NULL;
}

static void reply_free(Reply* r) {
  free(r->text);
  pthread_cond_destroy(&r->cond);
  pthread_mutex_destroy(&r->mutex);
}

/* The engine's text comes with a length and no promised terminator, so it is copied into length +
   1 bytes and closed with a zero. A null result marks a dropped task and leaves the text unset. */
static void on_reply(void* context, const uint8_t* result, size_t length) {
  Reply* r = (Reply*)context;
  pthread_mutex_lock(&r->mutex);
  ++r->calls;
  if (result == NULL) {
    r->is_null = 1;
  } else {
    /* Frees the text of an earlier call, should the callback run twice; the count still gives that
       away. */
    free(r->text);
    r->text = (char*)malloc(length + 1);
    memcpy(r->text, result, length);
    r->text[length] = '\0';
  }
  /* Sent with the mutex held: the waiter cannot see the new count and destroy the condition
     variable before the broadcast is done. */
  pthread_cond_broadcast(&r->cond);
  pthread_mutex_unlock(&r->mutex);
}

/* Waits at most ten seconds for the reply; 0 when it did not come. */
static int reply_wait(Reply* r) {
  struct timespec until;
  /* pthread_cond_timedwait takes an absolute time, on the real-time clock by default. The deadline
     is computed once, so early wake-ups do not extend it. */
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 10;
  pthread_mutex_lock(&r->mutex);
  /* Tests the count before waiting, so a reply that has already arrived is not missed, and again
     after each wake-up, since a condition variable may wake without cause. A time-out leaves the
     loop. */
  while (r->calls == 0)
    if (pthread_cond_timedwait(&r->cond, &r->mutex, &until) != 0) break;
  int got = r->calls;
  pthread_mutex_unlock(&r->mutex);
  return got;
}

/* One op: build, spawn, wait; the reply text (owned by the caller) or NULL. */
static char* call(const MorvaOpCapsule* capsule, const MorvaAsyncExecutor* executor, const char* op) {
  Reply* r = (Reply*)malloc(sizeof(Reply));
  reply_init(r);
  MorvaTaskOpaque* task =
      capsule->vtable->build_op(capsule->data, (const uint8_t*)op, strlen(op), &on_reply, r);
  /* spawn takes the task over; it is not used here afterwards. */
  executor->vtable->spawn(executor->data, task);
  char* text = NULL;
  /* Exactly one reply counts, so a doubled one is treated as none. Clearing the pointer hands the
     text to the caller and keeps reply_free from freeing it. */
  if (reply_wait(r) == 1 && !r->is_null) {
    text = r->text;
    r->text = NULL;
  }
  reply_free(r);
  free(r);
  return text;
}

/* With prefix_only set, just the first strlen(expected) characters are compared, for errors whose
   remaining wording is not fixed by the test. A dropped task or a missing reply is a failure
   either way. */
static void expect_reply(const MorvaOpCapsule* capsule, const MorvaAsyncExecutor* executor, const char* op,
                         const char* expected, int prefix_only) {
  char* got = call(capsule, executor, op);
  if (got == NULL) {
    CHECK(0, "%s: no reply", op);
    return;
  }
  int same = prefix_only ? strncmp(got, expected, strlen(expected)) == 0 : strcmp(got, expected) == 0;
  CHECK(same, "%s:\n  got      %s\n  expected %s%s", op, got, expected, prefix_only ? "..." : "");
  free(got);
}

int main(void) {
  MorvaCapsuleFixture* f = morva_capsule_fixture_open();
  /* Status 2 tells a setup that did not come up from failed checks, which give 1. */
  if (f == NULL) return 2;
  const MorvaAsyncExecutor* executor = morva_capsule_fixture_executor(f);
  const MorvaOpCapsule* signer = morva_capsule_fixture_signer(f);
  const MorvaOpCapsule* queue = morva_capsule_fixture_queue(f);
  /* The consumer contract: copy data and table out of the record before any other use. */
  MorvaOpCapsule directory = *morva_capsule_fixture_directory(f);

  /* The versions are compared before any op is built, because the rest of a table means what the
     header says only for a matching version. */
  CHECK(
      directory.vtable->abi_version == MORVA_DIRECTORY_ABI_VERSION && directory.vtable->abi_version_high == 0,
      "directory table version");
  CHECK(signer->vtable->abi_version == MORVA_SIGNER_ABI_VERSION, "signer table version");
  CHECK(queue->vtable->abi_version == MORVA_OUTBOUND_QUEUE_ABI_VERSION, "queue table version");
  CHECK(executor->vtable->abi_version == MORVA_ASYNC_EXECUTOR_ABI_VERSION, "executor table version");

  /* Directory operations: accepted and refused, each answered once as JSON text. */
  static const struct {
    /* An op is an object whose single key names the operation, spelled in exact case. Its fields
       may come as an object or as an array in order, so ListAccordHolders takes both {} and [],
       but the bare name as a string is refused. */
    const char* op;
    /* Refusals come back as ordinary replies under "Err". Limits show in the answers too: a
       max_depth of 40 is answered as 16, and the same reachability question gives SignerUnreached
       at depth 0 but NoTrustRoots at depth 3. */
    const char* reply;
    int prefix_only;
  } directory_cases[] = {
      {"{\"LookupPublicKey\":{\"key_id\":\"absent\"}}", "{\"PublicKey\":null}", 0},
      {"{\"ListAccordHolders\":{}}", "{\"KeyRecords\":[]}", 0},
      {"{\"ListAccordHolders\":[]}", "{\"KeyRecords\":[]}", 0},
      {"{\"PeerMetadataFor\":[\"absent\"]}", "{\"PeerMetadata\":null}", 0},
      {"{\"LookupSharedInstanceLease\":{\"instance_name\":\"edge\"}}", "{\"SharedLease\":null}", 0},
      {"{\"ReachableUnderScope\":{\"root\":\"r\",\"signer_key\":\"s\",\"required_scope\":\"x\",\"max_depth\":"
       "0}}",
       "{\"Reachability\":\"SignerUnreached\"}", 0},
      {"{\"ReachableUnderScope\":{\"root\":\"r\",\"signer_key\":\"s\",\"required_scope\":\"x\",\"max_depth\":"
       "3}}",
       "{\"Reachability\":\"NoTrustRoots\"}", 0},
      {"{\"BuildDelegationGraph\":{\"from_key\":\"\",\"max_depth\":3}}",
       "{\"Err\":\"invalid argument: from_key must be non-empty\"}", 0},
      {"{\"BuildDelegationGraph\":{\"from_key\":\"r\",\"max_depth\":40}}",
       "{\"DelegationGraph\":{\"root_key\":\"r\",\"max_depth\":16,\"edges\":[]}}", 0},
      {"{\"VerifyHybridViaDirectory\":{\"canonical_bytes\":[1,2],\"signing_key_id\":\"k\",\"ed25519_sig_"
       "b64\":\"\","
       "\"ml_dsa_65_sig_b64\":null,\"policy\":\"Strict\",\"row_age\":null}}",
       "{\"HybridVerify\":{\"Err\":\"crypto: verify_unknown_key", 1},
      {"{\"EvictFountainContentHardDelete\":{\"content_id\":\"c\",\"corpus_kind\":\"k\"}}", "{\"U64\":0}", 0},
      {"", "{\"Err\":\"directory op parse failure: EOF while parsing a value", 1},
      {"\"ListAccordHolders\"",
       "{\"Err\":\"directory op parse failure: invalid type: unit variant, expected struct variant\"}", 0},
      {"{\"lookuppublickey\":{\"key_id\":\"k\"}}",
       "{\"Err\":\"directory op parse failure: unknown variant `lookuppublickey`", 1},
      {"{\"AcquireSharedInstanceLease\":{\"instance_name\":\"e\",\"owner_pid\":-1,\"owner_hostname\":\"h\"}}",
       "{\"Err\":\"invalid argument: owner_pid must not be negative (got -1)\"}", 0},
  };
  /* The bound comes from the array's size, so a new case needs only its row. */
  for (size_t i = 0; i < sizeof directory_cases / sizeof directory_cases[0]; ++i)
    expect_reply(&directory, executor, directory_cases[i].op, directory_cases[i].reply,
                 directory_cases[i].prefix_only);

  /* A key that does not carry a verifying registration never enters the directory. */
  char* put = call(
      &directory, executor,
      "{\"PutPublicKey\":{\"record\":{\"record\":{\"key_id\":\"k1\",\"pubkey_ed25519_base64\":"
      "\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\",\"algorithm\":\"hybrid\",\"identity_type\":\"user\","
      "\"identity_ref\":\"r\",\"valid_from\":\"2026-01-01T00:00:00Z\",\"registration_envelope\":{},"
      "\"original_content_hash\":\"00\",\"scrub_signature_classical\":\"\",\"scrub_key_id\":\"k1\","
      "\"scrub_timestamp\":\"2026-01-01T00:00:00Z\",\"persist_row_hash\":\"\",\"roles\":[]}}}}");
  /* Only the seven characters that open an error reply are compared. The lookup after it shows
     that the refused record left no row behind. */
  CHECK(put != NULL && strncmp(put, "{\"Err\":", 7) == 0, "unsigned PutPublicKey refused: %s",
        put ? put : "(none)");
  free(put);
  expect_reply(&directory, executor, "{\"LookupPublicKey\":{\"key_id\":\"k1\"}}", "{\"PublicKey\":null}", 0);

  /* Signer and queue capsules through the same records. */
  expect_reply(signer, executor, "{\"KeyId\":{}}", "{\"KeyId\":\"node-c-test\"}", 0);
  expect_reply(signer, executor, "{\"PqcPublicKey\":{}}", "{\"MaybePublicKey\":null}", 0);
  /* This op parses but is turned down by the signer, while the next one is not valid JSON. The
     different wording keeps the two stages apart. */
  expect_reply(signer, executor, "{\"Sign\":{\"data\":[1,2,3]}}", "{\"Err\":\"signer op refused: ", 1);
  expect_reply(signer, executor, "{\"KeyId\"}", "{\"Err\":\"signer op parse failure: ", 1);
  expect_reply(queue, executor, "{\"SweepTtlExpired\":{}}", "{\"Count\":0}", 0);
  expect_reply(queue, executor,
               "{\"OutboundStatusOf\":{\"queue_id\":\"00000000-0000-4000-8000-000000000000\"}}",
               "{\"MaybeRowDetailed\":null}", 0);
  /* The missing field is caught while parsing, before the queue id "q" matters. */
  expect_reply(queue, executor, "{\"MarkReplayResolved\":{\"queue_id\":\"q\"}}",
               "{\"Err\":\"outbound op parse failure: missing field `responder_key_id`", 1);

  /* A task dropped unrun answers once, with the null text, so its context can be freed. */
  {
    Reply r;
    reply_init(&r);
    const MorvaAsyncExecutor* dropping = morva_capsule_fixture_dropping_executor(f);
    const char* op = "{\"ListAccordHolders\":{}}";
    /* The task comes from the real directory capsule; only the executor differs, so the null reply
       is due to the drop alone. */
    MorvaTaskOpaque* task =
        directory.vtable->build_op(directory.data, (const uint8_t*)op, strlen(op), &on_reply, &r);
    dropping->vtable->spawn(dropping->data, task);
    CHECK(reply_wait(&r) == 1 && r.is_null == 1 && r.text == NULL, "dropped task: calls=%d null=%d", r.calls,
          r.is_null);
    reply_free(&r);
  }

  /* A task built before the capsule is released still runs against its own directory reference. */
  {
    Reply r;
    reply_init(&r);
    const char* op = "{\"LookupPublicKey\":{\"key_id\":\"absent\"}}";
    MorvaTaskOpaque* task =
        directory.vtable->build_op(directory.data, (const uint8_t*)op, strlen(op), &on_reply, &r);
    /* The release falls between build and spawn on purpose: the task has to hold what it needs
       already. The copied record's data must not be used for new ops after this line. */
    morva_capsule_fixture_release_directory(f);
    executor->vtable->spawn(executor->data, task);
    CHECK(reply_wait(&r) == 1 && r.text != NULL && strcmp(r.text, "{\"PublicKey\":null}") == 0,
          "task after release: %s", r.text ? r.text : "(none)");
    reply_free(&r);
  }

  /* Closing joins the workers, so every task has answered before the result is reported. */
  morva_capsule_fixture_close(f);
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("capsule ABI: all checks passed\n");
  return 0;
}
