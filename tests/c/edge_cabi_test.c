/* A C11 program that manages the peers, transports, links, routes and blackhole rules of a
 * running edge and reads its identity and metrics through the edge's C interface only: the
 * header's records, big-endian value forms and status codes. */
#define _POSIX_C_SOURCE 200809L

#include "edge/cabi/morva_edge.h"
#include "tests/c/edge_cabi_fixture.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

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
static void put_bytes(Arg* a, const uint8_t* p, size_t n) {
  put_u32(a, (uint32_t)n);
  memcpy(a->bytes + a->len, p, n);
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

/* Skips one length-prefixed text or byte sequence starting at *at. */
static void skip_sized(const uint8_t* p, size_t* at) { *at += 4 + read_u32(p + *at); }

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

/* Whether routing_path_table lists a path to `destination` named by `peer`. */
static int has_rooted_path(const uint8_t destination[16], const char* peer) {
  MorvaEdgeCallStatus st = {0};
  Arg all = {{0}, 1};
  MorvaEdgeByteBuffer out = morva_edge_fn_routing_path_table(arg(&all), &st);
  CHECK(st.code == 0);
  int found = 0;
  const uint8_t* p = out.data;
  size_t at = 4;
  uint32_t n = out.len >= 4 ? read_u32(p) : 0;
  for (uint32_t i = 0; i < n; ++i) {
    int same = read_u32(p + at) == 16 && memcmp(p + at + 4, destination, 16) == 0;
    skip_sized(p, &at); /* destination */
    int named = 0;
    if (p[at++] == 1) {
      named = read_u32(p + at) == strlen(peer) && memcmp(p + at + 4, peer, strlen(peer)) == 0;
      skip_sized(p, &at);
    }
    at += 4;                                        /* hops */
    for (int k = 0; k < 5; ++k) skip_sized(p, &at); /* local id, medium, next hop, observed, expires */
    if (same && named) found = 1;
  }
  CHECK(at == out.len || n == 0);
  release(out);
  return found;
}

/* Two edges on loopback: add the other as a peer, wait until it is rooted and routed, open a link
 * to it, list and tear the link down, keep a blackhole rule, drop the path. */
static void mesh_pair(void) {
  MorvaEdgeFixture* pair = morva_edge_fixture_start_mesh_pair();
  CHECK(pair != NULL);
  if (pair == NULL) return;
  MorvaEdgeCallStatus st = {0};
  const char* peer = morva_edge_fixture_peer_key_id(pair);
  uint8_t destination[16];
  morva_edge_fixture_peer_destination(pair, destination);

  Arg absent = {{0}, 1};
  release(morva_edge_fn_peer_add(text(peer), text(morva_edge_fixture_peer_pubkey(pair)), arg(&absent),
                                 arg(&absent), &st));
  CHECK(st.code == 0);
  int routed = 0;
  for (int i = 0; i < 200 && !routed; ++i) {
    routed = has_rooted_path(destination, peer);
    if (!routed) {
      struct timespec pause = {0, 50 * 1000 * 1000};
      nanosleep(&pause, NULL);
    }
  }
  CHECK(routed);

  Arg short_hash = {{0}, 0};
  put_bytes(&short_hash, destination, 15);
  release(morva_edge_fn_link_open(arg(&short_hash), 100, &st));
  CHECK(error_of(&st) == MORVA_EDGE_INVALID_ARGUMENT);
  Arg to_peer = {{0}, 0};
  put_bytes(&to_peer, destination, 16);
  MorvaEdgeByteBuffer link = morva_edge_fn_link_open(arg(&to_peer), 5000, &st);
  CHECK(st.code == 0 && link.len == 20 && read_u32(link.data) == 16);
  CHECK(morva_edge_fn_link_count(&st) >= 1);
  MorvaEdgeByteBuffer links = morva_edge_fn_link_list(&st);
  CHECK(st.code == 0 && links.len > 4 && read_u32(links.data) >= 1);
  release(links);
  Arg none = {{0}, 0};
  put_u32(&none, 0);
  /* The other edge serves no request paths: the request is sent and runs out of time. */
  release(morva_edge_fn_link_request(to_buffer(link.data, link.len), text("/status"), arg(&none), 100, &st));
  CHECK(error_of(&st) == MORVA_EDGE_TRANSPORT);
  morva_edge_fn_link_teardown(link, &st); /* the result buffer is handed back */
  CHECK(st.code == 0);

  /* Blackhole rules: kept with their expiry in UTC, refused without an offset. */
  Arg until = {{0}, 0};
  put_u8(&until, 1);
  put_text(&until, "2030-01-01T02:00:00+02:00");
  Arg reason = {{0}, 0};
  put_u8(&reason, 1);
  put_text(&reason, "noisy");
  morva_edge_fn_routing_blackhole_add(arg(&to_peer), arg(&until), arg(&reason), &st);
  CHECK(st.code == 0);
  MorvaEdgeByteBuffer rules = morva_edge_fn_routing_blackhole_list(&st);
  const char* utc = "2030-01-01T00:00:00+00:00";
  CHECK(st.code == 0 && rules.len > 30 && read_u32(rules.data) == 1 && rules.data[24] == 1 &&
        read_u32(rules.data + 25) == strlen(utc) && memcmp(rules.data + 29, utc, strlen(utc)) == 0);
  release(rules);
  Arg bare_date = {{0}, 0};
  put_u8(&bare_date, 1);
  put_text(&bare_date, "2030-01-01");
  morva_edge_fn_routing_blackhole_add(arg(&to_peer), arg(&bare_date), arg(&absent), &st);
  CHECK(error_of(&st) == MORVA_EDGE_INVALID_ARGUMENT);
  morva_edge_fn_routing_blackhole_remove(arg(&to_peer), &st);
  CHECK(st.code == 0);
  CHECK(morva_edge_fn_routing_blackhole_prune_expired(&st) == 0 && st.code == 0);

  /* Transport statistics of the mesh listener; the path dropped. */
  Arg first = {{0}, 0};
  put_u64(&first, 0);
  put_text(&first, "mesh");
  MorvaEdgeByteBuffer stats = morva_edge_fn_transport_stats(arg(&first), &st);
  CHECK(st.code == 0 && stats.len > 4 && memcmp(stats.data + 4, "tcp-server-", 11) == 0);
  release(stats);
  morva_edge_fn_routing_path_drop(arg(&to_peer), &st);
  CHECK(st.code == 0);
  morva_edge_fn_routing_path_drop(arg(&short_hash), &st);
  CHECK(error_of(&st) == MORVA_EDGE_INVALID_ARGUMENT);
  MorvaEdgeByteBuffer rate = morva_edge_fn_routing_rate_table(&st);
  CHECK(st.code == 0 && rate.len >= 4);
  release(rate);
  CHECK(morva_edge_fn_routing_transport_uptime(&st) < 600 && st.code == 0);

  morva_edge_fixture_stop(pair);
  CHECK(morva_edge_fn_link_count(&st) == 0);
  CHECK(error_of(&st) == MORVA_EDGE_NOT_INITIALIZED);
}

int main(void) {
  CHECK(morva_edge_contract_version() == 30);
  CHECK(morva_edge_checksum_peer_add() == 56224);
  CHECK(morva_edge_checksum_routing_path_drop() == 22632);
  CHECK(strcmp(morva_edge_version(), MORVA_EXPECTED_VERSION) == 0);

  MorvaEdgeCallStatus st = {0};
  release(morva_edge_fn_peer_get(text("p1"), &st));
  CHECK(st.code == MORVA_EDGE_CALL_ERROR && st.error_buf.len == 66);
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

  /* Identity and metrics. */
  MorvaEdgeByteBuffer ratchet = morva_edge_fn_current_ratchet_id(&st);
  CHECK(st.code == 0 && ratchet.len == 36 && ratchet.data[14] == '4');
  release(ratchet);
  MorvaEdgeByteBuffer digest = morva_edge_fn_identity_hash(&st);
  CHECK(st.code == 0 && digest.len == 20 && read_u32(digest.data) == 16);
  release(digest);
  MorvaEdgeByteBuffer metrics = morva_edge_fn_metrics_snapshot(&st);
  CHECK(st.code == 0 && metrics.len > 4 && read_u32(metrics.data) == 3);
  release(metrics);
  MorvaEdgeByteBuffer depth = morva_edge_fn_queue_depth(arg(&absent), &st);
  CHECK(st.code == 0 && depth.len == 4 + 4 + 3 + 8 && memcmp(depth.data + 8, "all", 3) == 0);
  release(depth);
  Arg bulk = {{0}, 0};
  put_u8(&bulk, 1);
  put_text(&bulk, "bulk");
  release(morva_edge_fn_queue_depth(arg(&bulk), &st));
  CHECK(error_of(&st) == MORVA_EDGE_INVALID_ARGUMENT);
  release(morva_edge_fn_recent_events(&st));
  CHECK(error_of(&st) == MORVA_EDGE_NOT_IMPLEMENTED);

  morva_edge_fixture_stop(fixture);
  release(morva_edge_fn_peer_get(text("p1"), &st));
  CHECK(error_of(&st) == MORVA_EDGE_NOT_INITIALIZED);

  mesh_pair();

  if (failures != 0) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  return 0;
}
