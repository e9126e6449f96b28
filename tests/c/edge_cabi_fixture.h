/* What the C interface test gets from the edge side: a running edge over a fresh in-memory
 * store, installed where the C interface finds it, with two transports ("mesh", "http") and one
 * canonical bootstrap peer. Test code only. */
#ifndef MORVA_TESTS_C_EDGE_CABI_FIXTURE_H
#define MORVA_TESTS_C_EDGE_CABI_FIXTURE_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MorvaEdgeFixture MorvaEdgeFixture;

/* Null on failure (the reason on standard error). */
MorvaEdgeFixture* morva_edge_fixture_start(const char* bootstrap_key_id);
/* Releases the edge: the C interface no longer reaches it. */
void morva_edge_fixture_stop(MorvaEdgeFixture* fixture);

#ifdef __cplusplus
}
#endif

#endif
