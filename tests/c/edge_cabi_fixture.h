/* What the C interface test gets from the edge side: a running edge over a fresh in-memory
 * store, installed where the C interface finds it, with two transports ("mesh", "http") and one
 * canonical bootstrap peer; or a pair of edges with real mesh transports on loopback, the first
 * installed, the second one it can add as a peer and reach. Test code only. */
#ifndef MORVA_TESTS_C_EDGE_CABI_FIXTURE_H
#define MORVA_TESTS_C_EDGE_CABI_FIXTURE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MorvaEdgeFixture MorvaEdgeFixture;

/* Null on failure (the reason on standard error). */
MorvaEdgeFixture* morva_edge_fixture_start(const char* bootstrap_key_id);
/* The pair: the installed edge dials the other one, whose store already holds the installed
 * edge's key. Null on failure. */
MorvaEdgeFixture* morva_edge_fixture_start_mesh_pair(void);
/* The other edge of a pair: its key id, its Ed25519 key in standard base64 (NUL-terminated,
 * owned by the fixture) and the 16-byte destination it announces. */
const char* morva_edge_fixture_peer_key_id(const MorvaEdgeFixture* fixture);
const char* morva_edge_fixture_peer_pubkey(const MorvaEdgeFixture* fixture);
void morva_edge_fixture_peer_destination(const MorvaEdgeFixture* fixture, uint8_t out[16]);
/* Releases the edges: the C interface no longer reaches them. */
void morva_edge_fixture_stop(MorvaEdgeFixture* fixture);

#ifdef __cplusplus
}
#endif

#endif
