/* The edge's C interface: blocking calls that reach the one running edge of the process.
 *
 * Ownership: every ByteBuffer comes from this library. A buffer passed as an argument is taken
 * over (released by the library, also when the call fails); a buffer returned (a result or the
 * error_buf of a failed call) belongs to the caller, who frees it once with
 * morva_edge_buffer_free or hands it back as an argument.
 *
 * Status: the caller zeroes its MorvaEdgeCallStatus before each call. Code 0 leaves it untouched;
 * code 1 carries a serialised error (i32 index, i32 length, message bytes; all big-endian);
 * code 2 carries a plain UTF-8 message (an unreadable argument or an internal failure).
 *
 * Values that are not plain numbers travel in one buffer each, big-endian, no padding: strings as
 * i32 length then UTF-8 (a top-level string argument or result is the bare bytes), optionals as
 * a tag byte 0/1, sequences as an i32 count, records field by field, enumerations as an i32 index
 * from 1. Text arguments must be valid UTF-8 without NUL bytes. */
#ifndef MORVA_EDGE_CABI_MORVA_EDGE_H
#define MORVA_EDGE_CABI_MORVA_EDGE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MORVA_EDGE_API __attribute__((visibility("default")))

typedef struct MorvaEdgeByteBuffer {
  uint64_t capacity;
  uint64_t len;
  uint8_t* data;
} MorvaEdgeByteBuffer;

typedef struct MorvaEdgeBorrowedBytes {
  int32_t len;
  const uint8_t* data;
} MorvaEdgeBorrowedBytes;

typedef struct MorvaEdgeCallStatus {
  int8_t code;
  MorvaEdgeByteBuffer error_buf;
} MorvaEdgeCallStatus;

#define MORVA_EDGE_CALL_SUCCESS 0
#define MORVA_EDGE_CALL_ERROR 1
#define MORVA_EDGE_CALL_UNEXPECTED_ERROR 2
#define MORVA_EDGE_CALL_CANCELLED 3

/* Index of the serialised error of a code-1 status. A PERSIST error's message is "persist error: "
 * then "transient: " or "permanent: " (whether a retry can pass), the cause and ": " ("disk_full",
 * "log_held", ...; none for a plain backend failure) and the store's own text. */
enum MorvaEdgeError {
  MORVA_EDGE_NOT_INITIALIZED = 1,
  MORVA_EDGE_NOT_IMPLEMENTED = 2,
  MORVA_EDGE_NOT_FOUND = 3,
  MORVA_EDGE_INVALID_ARGUMENT = 4,
  MORVA_EDGE_INTERNAL = 5,
  MORVA_EDGE_UNSUPPORTED = 6,
  MORVA_EDGE_PERSIST = 7,
  MORVA_EDGE_TRANSPORT = 8,
  MORVA_EDGE_CANONICAL_BOOTSTRAP_PEER = 9
};

/* Peer trust on the wire. */
enum MorvaEdgePeerTrust {
  MORVA_EDGE_TRUST_UNTRUSTED = 1,
  MORVA_EDGE_TRUST_TRUSTED = 2,
  MORVA_EDGE_TRUST_RESTRICTED = 3,
  MORVA_EDGE_TRUST_BLOCKED = 4
};

/* Hosting an edge from C: open the process's engine, start an edge on it, read what a peer needs,
 * stop the edge, close the engine. No Python is involved: link libmorva.so alone.
 *
 * Configuration texts are JSON objects whose names, meanings and defaults are those of the
 * Python `morva_persist.Engine(...)` and `morva_edge.init_edge_runtime(...)` parameters (the
 * README lists them); null is the default, and an unknown name is refused.
 *   engine: "dsn" and "signing_key_id" (required), "local_key_id", "local_key_path",
 *     "local_pqc_key_id", "local_pqc_key_path", "pqc_sweep_on_init", "replication_sweeper_enabled",
 *     "cache_mode", "max_cache_bytes", "cache_ttl_seconds". There is no scrubber: trace batches
 *     above `generic` are stored as received (each logs a warning), and no disk_pressure dict
 *     (the MORVA_PERSIST_DISK_* variables still apply).
 *   edge: "identity_path" (required) and the other init_edge_runtime names; "bootstrap_peers" is
 *     an array of "host:port" texts, "canonical_bootstrap_peers" an array of objects, and
 *     "https_bearer_secret" a text whose UTF-8 bytes are the secret.
 * A failure returns NULL (or an empty buffer) with status code 2 and the reason as the message;
 * the caller frees that buffer with morva_edge_buffer_free.
 *
 * One engine is open per process at a time. A started edge is also the edge the other calls of
 * this header reach (the most recently started one). Stop every edge before closing its engine;
 * both calls take NULL and block until the threads they own have ended. */
typedef struct MorvaEngine MorvaEngine;
typedef struct MorvaEdge MorvaEdge;

MORVA_EDGE_API MorvaEngine* morva_engine_open(const char* config_json, MorvaEdgeCallStatus* status);
MORVA_EDGE_API void morva_engine_close(MorvaEngine* engine);
MORVA_EDGE_API MorvaEdge* morva_edge_start(MorvaEngine* engine, const char* config_json,
                                           MorvaEdgeCallStatus* status);
MORVA_EDGE_API void morva_edge_stop(MorvaEdge* edge);
/* The edge's federation key id (it signs with the engine's local key), UTF-8. */
MORVA_EDGE_API MorvaEdgeByteBuffer morva_edge_signer_key_id(const MorvaEdge* edge,
                                                            MorvaEdgeCallStatus* status);
/* The 16-byte mesh destination the edge announces, as 32 lower-case hex digits; empty without a
 * mesh transport. */
MORVA_EDGE_API MorvaEdgeByteBuffer morva_edge_mesh_dest_hash_hex(const MorvaEdge* edge,
                                                                 MorvaEdgeCallStatus* status);

MORVA_EDGE_API const char* morva_edge_version(void);
MORVA_EDGE_API uint32_t morva_edge_contract_version(void);

MORVA_EDGE_API MorvaEdgeByteBuffer morva_edge_buffer_alloc(uint64_t size, MorvaEdgeCallStatus* status);
MORVA_EDGE_API MorvaEdgeByteBuffer morva_edge_buffer_from_bytes(MorvaEdgeBorrowedBytes bytes,
                                                                MorvaEdgeCallStatus* status);
MORVA_EDGE_API void morva_edge_buffer_free(MorvaEdgeByteBuffer buffer, MorvaEdgeCallStatus* status);
MORVA_EDGE_API MorvaEdgeByteBuffer morva_edge_buffer_reserve(MorvaEdgeByteBuffer buffer, uint64_t additional,
                                                             MorvaEdgeCallStatus* status);

/* Interface metadata read by binding tools. */
MORVA_EDGE_API extern const uint8_t morva_edge_meta_namespace[23];
MORVA_EDGE_API extern const uint8_t morva_edge_meta_definition[34];

/* Futures: no operation is asynchronous today, so no handle is ever handed out. */
typedef void (*MorvaEdgeFutureContinuation)(uint64_t callback_data, int8_t poll_code);
#define MORVA_EDGE_FUTURE_SET(kind, result_type)                                             \
  MORVA_EDGE_API void morva_edge_future_poll_##kind(                                         \
      uint64_t handle, MorvaEdgeFutureContinuation continuation, uint64_t callback_data);    \
  MORVA_EDGE_API void morva_edge_future_cancel_##kind(uint64_t handle);                      \
  MORVA_EDGE_API result_type morva_edge_future_complete_##kind(uint64_t handle,              \
                                                               MorvaEdgeCallStatus* status); \
  MORVA_EDGE_API void morva_edge_future_free_##kind(uint64_t handle);
MORVA_EDGE_FUTURE_SET(u8, uint8_t)
MORVA_EDGE_FUTURE_SET(i8, int8_t)
MORVA_EDGE_FUTURE_SET(u16, uint16_t)
MORVA_EDGE_FUTURE_SET(i16, int16_t)
MORVA_EDGE_FUTURE_SET(u32, uint32_t)
MORVA_EDGE_FUTURE_SET(i32, int32_t)
MORVA_EDGE_FUTURE_SET(u64, uint64_t)
MORVA_EDGE_FUTURE_SET(i64, int64_t)
MORVA_EDGE_FUTURE_SET(f32, float)
MORVA_EDGE_FUTURE_SET(f64, double)
MORVA_EDGE_FUTURE_SET(buffer, MorvaEdgeByteBuffer)
MORVA_EDGE_FUTURE_SET(void, void)
#undef MORVA_EDGE_FUTURE_SET

/* One checksum per operation; a binding compares them with the values it was built for. */
/* clang-format off */
#define MORVA_EDGE_OPERATIONS(X) \
  X(crate_version, 0x3DC1) \
  X(current_ratchet_id, 0x9D93) \
  X(identity_hash, 0xC4EE) \
  X(identity_pubkeys, 0x0A1D) \
  X(last_rotation_at, 0x0793) \
  X(link_count, 0xD65A) \
  X(link_list, 0x082B) \
  X(link_open, 0xAD85) \
  X(link_request, 0x9C7C) \
  X(link_teardown, 0x0A0D) \
  X(metrics_snapshot, 0xB862) \
  X(path_table, 0x1110) \
  X(peer_add, 0xDBA0) \
  X(peer_get, 0x0F2A) \
  X(peer_health_summary, 0x2A7B) \
  X(peer_list, 0x931B) \
  X(peer_probe, 0xE76D) \
  X(peer_remove, 0xEABD) \
  X(peer_set_alias, 0x1275) \
  X(peer_set_notes, 0xE9CE) \
  X(peer_set_policy, 0x04A5) \
  X(peer_set_trust, 0xFB00) \
  X(queue_depth, 0x4ACA) \
  X(recent_errors, 0xA567) \
  X(recent_events, 0x025A) \
  X(routing_announce_table, 0x4BCF) \
  X(routing_blackhole_add, 0x245A) \
  X(routing_blackhole_list, 0x6C3E) \
  X(routing_blackhole_prune_expired, 0xB5AB) \
  X(routing_blackhole_remove, 0x987E) \
  X(routing_path_drop, 0x5868) \
  X(routing_path_drop_via, 0x5CBD) \
  X(routing_path_request, 0x0629) \
  X(routing_path_table, 0x3946) \
  X(routing_path_to, 0xE42F) \
  X(routing_rate_table, 0x7F14) \
  X(routing_reverse_table, 0xC99F) \
  X(routing_transport_id, 0x6785) \
  X(routing_transport_uptime, 0xA553) \
  X(routing_tunnels, 0xDC59) \
  X(transport_add, 0xE906) \
  X(transport_config_blob, 0xA844) \
  X(transport_disable, 0xEFCD) \
  X(transport_enable, 0xAB2A) \
  X(transport_health, 0xA2EC) \
  X(transport_list, 0x5A82) \
  X(transport_remove, 0xEFA6) \
  X(transport_set_mode, 0x7054) \
  X(transport_stats, 0xEA17)
/* clang-format on */

#define MORVA_EDGE_CHECKSUM_DECL(op, value) MORVA_EDGE_API uint16_t morva_edge_checksum_##op(void);
MORVA_EDGE_OPERATIONS(MORVA_EDGE_CHECKSUM_DECL)
#undef MORVA_EDGE_CHECKSUM_DECL

typedef MorvaEdgeByteBuffer MorvaEdgeBuf;
typedef MorvaEdgeCallStatus MorvaEdgeStatus;

/* Identity and version. current_ratchet_id and last_rotation_at: bare text; identity_hash: byte
 * sequence of 16; identity_pubkeys: map of text to byte sequence ("ed25519", "ml_dsa_65"). */
MORVA_EDGE_API MorvaEdgeBuf morva_edge_fn_crate_version(MorvaEdgeStatus* status);
MORVA_EDGE_API MorvaEdgeBuf morva_edge_fn_current_ratchet_id(MorvaEdgeStatus* status);
MORVA_EDGE_API MorvaEdgeBuf morva_edge_fn_last_rotation_at(MorvaEdgeStatus* status);
MORVA_EDGE_API MorvaEdgeBuf morva_edge_fn_identity_hash(MorvaEdgeStatus* status);
MORVA_EDGE_API MorvaEdgeBuf morva_edge_fn_identity_pubkeys(MorvaEdgeStatus* status);

/* Metrics. metrics_snapshot: map text to u64 (counters), map text to f64 (gauges), text
 * (collected at), u64 (window seconds). queue_depth: delivery_class = optional text; result map
 * text to u64 with one entry. recent_errors / recent_events: NotImplemented (no history kept). */
MORVA_EDGE_API MorvaEdgeBuf morva_edge_fn_metrics_snapshot(MorvaEdgeStatus* status);
MORVA_EDGE_API MorvaEdgeBuf morva_edge_fn_queue_depth(MorvaEdgeBuf delivery_class, MorvaEdgeStatus* status);
MORVA_EDGE_API MorvaEdgeBuf morva_edge_fn_recent_errors(MorvaEdgeStatus* status);
MORVA_EDGE_API MorvaEdgeBuf morva_edge_fn_recent_events(MorvaEdgeStatus* status);

/* Peers. EdgePeer carries the stored alias, notes and transport identity in its first three
 * auxiliary texts. key_id, alias and notes texts; handle = PeerHandle record (one string);
 * filter = optional EdgePeerFilter; trust = i32 enumeration.
 * A PeerPolicy is, field by field: subscription_filter (sequence of texts), max_queue_depth (u32;
 * 1000 is the default), ack_timeout_seconds_override (optional u32), priority_class (optional text).
 * peer_add: key_id and pubkey_ed25519_base64 bare texts (the key: 32 bytes in standard base64);
 * transport_identity an optional text, so a tag byte first: 0 for none, or 1, then i32 length and
 * UTF-8; policy an optional PeerPolicy (tag byte, then the record); the result is key_id as a
 * length-prefixed text. peer_set_policy takes a plain PeerPolicy (no tag byte).
 * peer_probe always answers NotImplemented (code 1, "not implemented"): no probe is sent. */
MORVA_EDGE_API MorvaEdgeBuf morva_edge_fn_peer_get(MorvaEdgeBuf key_id, MorvaEdgeStatus* status);
MORVA_EDGE_API MorvaEdgeBuf morva_edge_fn_peer_list(MorvaEdgeBuf filter, MorvaEdgeStatus* status);
MORVA_EDGE_API MorvaEdgeBuf morva_edge_fn_peer_health_summary(MorvaEdgeStatus* status);
MORVA_EDGE_API MorvaEdgeBuf morva_edge_fn_peer_probe(MorvaEdgeBuf peer, uint64_t timeout,
                                                     MorvaEdgeStatus* status);
MORVA_EDGE_API MorvaEdgeBuf morva_edge_fn_peer_add(MorvaEdgeBuf key_id, MorvaEdgeBuf pubkey_ed25519_base64,
                                                   MorvaEdgeBuf transport_identity, MorvaEdgeBuf policy,
                                                   MorvaEdgeStatus* status);
MORVA_EDGE_API void morva_edge_fn_peer_remove(MorvaEdgeBuf handle, int8_t hard, MorvaEdgeStatus* status);
MORVA_EDGE_API void morva_edge_fn_peer_set_alias(MorvaEdgeBuf key_id, MorvaEdgeBuf alias,
                                                 MorvaEdgeStatus* status);
MORVA_EDGE_API void morva_edge_fn_peer_set_notes(MorvaEdgeBuf key_id, MorvaEdgeBuf notes,
                                                 MorvaEdgeStatus* status);
MORVA_EDGE_API void morva_edge_fn_peer_set_policy(MorvaEdgeBuf handle, MorvaEdgeBuf policy,
                                                  MorvaEdgeStatus* status);
MORVA_EDGE_API void morva_edge_fn_peer_set_trust(MorvaEdgeBuf key_id, MorvaEdgeBuf trust,
                                                 MorvaEdgeStatus* status);

/* Links and routing (need the edge's mesh; Unsupported without one, path_table aside). Mesh
 * identifiers (destination_hash, link_id, link_handle, transport_identity_hash, identity_hash)
 * are byte sequences of 16 bytes. link_open: the new link's id; link_list: sequence of LinkInfo
 * (id, remote identity hash, i32 state, u64 age, three optional i64, u32 mtu, u32 mdu, two
 * texts). link_request answers NotImplemented: this edge cannot receive the response. */
MORVA_EDGE_API MorvaEdgeBuf morva_edge_fn_link_open(MorvaEdgeBuf destination_hash, uint64_t timeout_ms,
                                                    MorvaEdgeStatus* status);
MORVA_EDGE_API void morva_edge_fn_link_teardown(MorvaEdgeBuf link_id, MorvaEdgeStatus* status);
MORVA_EDGE_API uint32_t morva_edge_fn_link_count(MorvaEdgeStatus* status);
MORVA_EDGE_API MorvaEdgeBuf morva_edge_fn_link_list(MorvaEdgeStatus* status);
MORVA_EDGE_API MorvaEdgeBuf morva_edge_fn_link_request(MorvaEdgeBuf link_handle, MorvaEdgeBuf path,
                                                       MorvaEdgeBuf data, uint64_t timeout_ms,
                                                       MorvaEdgeStatus* status);

/* Routing views. path_table: sequence of (text peer, text medium, u32 hops, optional text,
 * optional text latest attempt); routing_path_table (max_hops = optional u32) and routing_path_to
 * (optional result): RoutingPathEntry (destination, optional peer key id, u32 hops, text local
 * transport id, text medium, next hop bytes, text observed, text expires); routing_rate_table:
 * (destination, u64 0, u32 violations, optional text blocked until). The reverse, announce and
 * tunnel views answer NotImplemented: the node keeps no such tables. */
MORVA_EDGE_API MorvaEdgeBuf morva_edge_fn_path_table(MorvaEdgeStatus* status);
MORVA_EDGE_API MorvaEdgeBuf morva_edge_fn_routing_path_table(MorvaEdgeBuf max_hops, MorvaEdgeStatus* status);
MORVA_EDGE_API MorvaEdgeBuf morva_edge_fn_routing_path_to(MorvaEdgeBuf destination_hash,
                                                          MorvaEdgeStatus* status);
MORVA_EDGE_API MorvaEdgeBuf morva_edge_fn_routing_rate_table(MorvaEdgeStatus* status);
MORVA_EDGE_API MorvaEdgeBuf morva_edge_fn_routing_reverse_table(MorvaEdgeStatus* status);
MORVA_EDGE_API MorvaEdgeBuf morva_edge_fn_routing_announce_table(MorvaEdgeStatus* status);
MORVA_EDGE_API MorvaEdgeBuf morva_edge_fn_routing_tunnels(MorvaEdgeStatus* status);
MORVA_EDGE_API MorvaEdgeBuf morva_edge_fn_routing_transport_id(MorvaEdgeStatus* status);
MORVA_EDGE_API uint64_t morva_edge_fn_routing_transport_uptime(MorvaEdgeStatus* status);

/* Path control. on_interface: optional text (checked, not used). */
MORVA_EDGE_API void morva_edge_fn_routing_path_drop(MorvaEdgeBuf destination_hash, MorvaEdgeStatus* status);
MORVA_EDGE_API void morva_edge_fn_routing_path_drop_via(MorvaEdgeBuf transport_identity_hash,
                                                        MorvaEdgeStatus* status);
MORVA_EDGE_API void morva_edge_fn_routing_path_request(MorvaEdgeBuf destination_hash,
                                                       MorvaEdgeBuf on_interface, MorvaEdgeStatus* status);

/* Blackhole rules. until: optional RFC 3339 text with an offset; reason: optional text. list:
 * sequence of (identity hash, optional text until, optional text reason, text added, u64 hits). */
MORVA_EDGE_API void morva_edge_fn_routing_blackhole_add(MorvaEdgeBuf identity_hash, MorvaEdgeBuf until,
                                                        MorvaEdgeBuf reason, MorvaEdgeStatus* status);
MORVA_EDGE_API MorvaEdgeBuf morva_edge_fn_routing_blackhole_list(MorvaEdgeStatus* status);
MORVA_EDGE_API void morva_edge_fn_routing_blackhole_remove(MorvaEdgeBuf identity_hash,
                                                           MorvaEdgeStatus* status);
MORVA_EDGE_API uint64_t morva_edge_fn_routing_blackhole_prune_expired(MorvaEdgeStatus* status);

/* Transports. handle = TransportHandle record (u64 id, string kind); spec = two strings. */
MORVA_EDGE_API MorvaEdgeBuf morva_edge_fn_transport_list(MorvaEdgeStatus* status);
MORVA_EDGE_API MorvaEdgeBuf morva_edge_fn_transport_config_blob(MorvaEdgeBuf handle, MorvaEdgeStatus* status);
MORVA_EDGE_API MorvaEdgeBuf morva_edge_fn_transport_health(MorvaEdgeBuf handle, MorvaEdgeStatus* status);
/* The mesh interface numbered handle.id: name, class, status, bool online, optional u64, mode,
 * u64 rx, u64 tx, two optional u32, optional text, six optional f64 (rx and tx bytes/s first). */
MORVA_EDGE_API MorvaEdgeBuf morva_edge_fn_transport_stats(MorvaEdgeBuf handle, MorvaEdgeStatus* status);
MORVA_EDGE_API MorvaEdgeBuf morva_edge_fn_transport_add(MorvaEdgeBuf spec, MorvaEdgeStatus* status);
MORVA_EDGE_API void morva_edge_fn_transport_enable(MorvaEdgeBuf handle, MorvaEdgeStatus* status);
MORVA_EDGE_API void morva_edge_fn_transport_disable(MorvaEdgeBuf handle, MorvaEdgeStatus* status);
MORVA_EDGE_API void morva_edge_fn_transport_remove(MorvaEdgeBuf handle, int8_t drain,
                                                   MorvaEdgeStatus* status);
MORVA_EDGE_API void morva_edge_fn_transport_set_mode(MorvaEdgeBuf handle, MorvaEdgeBuf mode,
                                                     MorvaEdgeStatus* status);

#ifdef __cplusplus
}
#endif

#endif
