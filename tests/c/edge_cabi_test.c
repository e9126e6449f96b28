/* A C11 program that manages the peers, transports, links and routes of a running edge through
 * the edge's C interface only: the header's records, big-endian value forms and status codes. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "edge/cabi/morva_edge.h"
#include "tests/c/edge_cabi_fixture.h"

static int failures = 0;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

/* A growing argument, written into a library buffer at the end. */
typedef struct {
  uint8_t bytes[512];
  size_t len;
} Arg;

static void put_u8(Arg* a, uint8_t v) { a->bytes[a->len++] = v; }
static void put_u32(Arg* a, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) put_u8(a, (uint8_t)(v >> shift));
}
static void put_u64(Arg* a, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) put_u8(a, (uint8_t)(v >> shift));
}
static void put_text(Arg* a, const char* s) {
  size_t n = strlen(s);
  put_u32(a, (uint32_t)n);
  memcpy(a->bytes + a->len, s, n);
  a->len += n;
}

static MorvaEdgeByteBuffer to_buffer(const uint8_t* bytes, size_t len) {
  MorvaEdgeCallStatus st = {0};
  MorvaEdgeBorrowedBytes borrowed = {(int32_t)len, bytes};
  MorvaEdgeByteBuffer b = morva_edge_buffer_from_bytes(borrowed, &st);
  CHECK(st.code == 0);
  return b;
}
static MorvaEdgeByteBuffer arg(const Arg* a) { return to_buffer(a->bytes, a->len); }
static MorvaEdgeByteBuffer text(const char* s) { return to_buffer((const uint8_t*)s, strlen(s)); }

static uint32_t read_u32(const uint8_t* p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

static void release(MorvaEdgeByteBuffer b) {
  MorvaEdgeCallStatus st = {0};
  morva_edge_buffer_free(b, &st);
  CHECK(st.code == 0);
}

/* The error index of a code-1 status (0 otherwise); frees the status buffer. */
static int error_of(MorvaEdgeCallStatus* st) {
  int index = 0;
  if (st->code == MORVA_EDGE_CALL_ERROR && st->error_buf.len >= 4) index = (int)read_u32(st->error_buf.data);
  release(st->error_buf);
  st->error_buf.len = st->error_buf.capacity = 0;
  st->error_buf.data = NULL;
  st->code = 0;
  return index;
}

static const char* KEY = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="; /* 32 bytes of 1 */

/* Skips one optional text starting at *at. */
static void skip_optional_text(const uint8_t* p, size_t* at) {
  if (p[(*at)++] == 1) *at += 4 + read_u32(p + *at);
}

/* The trust and active flag of a present peer_get result. */
static int peer_trust(const char* key_id, int* active) {
  MorvaEdgeCallStatus st = {0};
  MorvaEdgeByteBuffer out = morva_edge_fn_peer_get(text(key_id), &st);
  CHECK(st.code == 0);
  int trust = 0;
  if (out.len > 0 && out.data[0] == 1) {
    const uint8_t* p = out.data;
    size_t at = 1;
    for (int i = 0; i < 3; ++i) at += 4 + read_u32(p + at); /* key id, key, identity type */
    *active = p[at++];
    at += 4;                    /* empty auxiliary list */
    skip_optional_text(p, &at); /* alias */
    skip_optional_text(p, &at); /* notes */
    uint32_t filters = read_u32(p + at);
    at += 4;
    for (uint32_t i = 0; i < filters; ++i) at += 4 + read_u32(p + at);
    at += 4;                    /* queue depth */
    if (p[at++] == 1) at += 4;  /* ack time-out */
    skip_optional_text(p, &at); /* priority class */
    trust = (int)read_u32(p + at);
  }
  release(out);
  return trust;
}

int main(void) {
  CHECK(morva_edge_contract_version() == 30);
  CHECK(morva_edge_checksum_peer_add() == 56224);
  CHECK(morva_edge_checksum_routing_path_drop() == 22632);
  CHECK(strcmp(morva_edge_version(), "8.7.1") == 0);

  MorvaEdgeCallStatus st = {0};
  release(morva_edge_fn_peer_get(text("p1"), &st));
  CHECK(st.code == MORVA_EDGE_CALL_ERROR && st.error_buf.len == 67);
  CHECK(error_of(&st) == MORVA_EDGE_NOT_INITIALIZED);

  MorvaEdgeFixture* fixture = morva_edge_fixture_start("boot");
  if (fixture == NULL) return 1;

  /* Peers: add, change trust and alias, read back, refuse a hard removal of the bootstrap peer. */
  Arg absent = {{0}, 1};
  MorvaEdgeByteBuffer handle = morva_edge_fn_peer_add(text("p1"), text(KEY), arg(&absent), arg(&absent), &st);
  CHECK(st.code == 0);
  CHECK(handle.len == 6 && read_u32(handle.data) == 2 && memcmp(handle.data + 4, "p1", 2) == 0);

  Arg blocked = {{0}, 0};
  put_u32(&blocked, MORVA_EDGE_TRUST_BLOCKED);
  morva_edge_fn_peer_set_trust(text("p1"), arg(&blocked), &st);
  CHECK(st.code == 0);
  Arg alias = {{0}, 0};
  put_u8(&alias, 1);
  put_text(&alias, "Ann");
  morva_edge_fn_peer_set_alias(text("p1"), arg(&alias), &st);
  CHECK(st.code == 0);
  int active = 0;
  CHECK(peer_trust("p1", &active) == MORVA_EDGE_TRUST_BLOCKED);
  CHECK(active == 1);

  Arg bad_trust = {{0}, 0};
  put_u32(&bad_trust, 5);
  morva_edge_fn_peer_set_trust(text("p1"), arg(&bad_trust), &st);
  CHECK(st.code == MORVA_EDGE_CALL_UNEXPECTED_ERROR);
  error_of(&st);

  Arg boot = {{0}, 0};
  put_text(&boot, "boot");
  morva_edge_fn_peer_remove(arg(&boot), 1, &st);
  CHECK(error_of(&st) == MORVA_EDGE_CANONICAL_BOOTSTRAP_PEER);

  morva_edge_fn_peer_remove(handle, 0, &st); /* the handle buffer is handed back */
  CHECK(st.code == 0);
  CHECK(peer_trust("p1", &active) == MORVA_EDGE_TRUST_UNTRUSTED);
  CHECK(active == 0);

  /* Transports: two listed, changes refused. */
  MorvaEdgeByteBuffer list = morva_edge_fn_transport_list(&st);
  CHECK(st.code == 0 && list.len >= 4 && read_u32(list.data) == 2);
  release(list);
  Arg mesh = {{0}, 0};
  put_u64(&mesh, 0);
  put_text(&mesh, "mesh");
  morva_edge_fn_transport_disable(arg(&mesh), &st);
  CHECK(error_of(&st) == MORVA_EDGE_NOT_IMPLEMENTED);
  MorvaEdgeByteBuffer health = morva_edge_fn_transport_health(arg(&mesh), &st);
  CHECK(st.code == 0 && health.len > 11 && memcmp(health.data + 4, "unknown", 7) == 0);
  release(health);

  /* Links and routes: this edge runs without a mesh node. */
  CHECK(morva_edge_fn_link_count(&st) == 0);
  CHECK(error_of(&st) == MORVA_EDGE_UNSUPPORTED);
  Arg destination = {{0}, 0};
  put_u32(&destination, 16);
  for (int i = 0; i < 16; ++i) put_u8(&destination, (uint8_t)i);
  morva_edge_fn_routing_path_drop(arg(&destination), &st);
  CHECK(error_of(&st) == MORVA_EDGE_UNSUPPORTED);

  morva_edge_fixture_stop(fixture);
  release(morva_edge_fn_peer_get(text("p1"), &st));
  CHECK(error_of(&st) == MORVA_EDGE_NOT_INITIALIZED);

  if (failures != 0) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  return 0;
}
