// Fixture rows in bulk for the tests and benchmarks of the store's bulk writes: one statement per
// table that writes `count` rows of a real row's size on either backend (a recursive series on
// SQLite, generate_series on Postgres). Names and times are bound parameters (?n / $n, listed
// with each statement); only the counts are part of the text. Test and bench code only: no test
// framework here, so the benchmarks include it too.
#pragma once

#include "base/time.hpp"
#include "persist/records/traces/trace_event_page.hpp"

#include <cstdint>
#include <string>

namespace morva::persist::store::testing {

struct BulkSql {
  std::string sqlite;
  std::string postgres;
  [[nodiscard]] const std::string& on(bool pg) const { return pg ? postgres : sqlite; }
};

// SQLite's row source g(n) of n = first .. first + count - 1.
inline std::string sqlite_series(std::int64_t count, std::int64_t first = 0) {
  return "WITH RECURSIVE g(n) AS (SELECT " + std::to_string(first) +
         " UNION ALL SELECT n + 1 FROM g WHERE n < " + std::to_string(first + count - 1) + ") ";
}
inline std::string pg_series(std::int64_t count, std::int64_t first = 0) {
  return " FROM generate_series(" + std::to_string(first) + ", " + std::to_string(first + count - 1) +
         ") AS n";
}

// One event written beside a bulk write: event `i` of `agent`, signed by `key` at `ts`, a trace
// of its own per hundred ("{agent}-{i / 100}").
inline records::TraceEventRow event_beside(const std::string& agent, const std::string& key, int i,
                                           Timestamp ts) {
  records::TraceEventRow row;
  row.trace_id = agent + "-" + std::to_string(i / 100);
  row.thought_id = "thought-" + std::to_string(i);
  row.event_type = records::ReasoningEventType::THOUGHT_START;
  row.ts = ts;
  row.agent_id_hash = agent;
  row.payload = json::Value(json::Object{});
  row.signature = "sig";
  row.signing_key_id = key;
  row.signature_verified = true;
  row.schema_version = "2.7.0";
  row.cohort_scope = "federation";
  return row;
}

// `count` trace events of agent 1 signed by key 2 at time 3, ten to a trace ("{agent}-{n / 10}"),
// payloads of about 600 bytes: past the statement journal's spill and the page cache within a few
// thousand rows.
inline BulkSql trace_event_rows(std::int64_t count) {
  return {sqlite_series(count) +
              "INSERT INTO trace_events (trace_id, thought_id, event_type, ts, agent_id_hash, trace_level, "
              "payload, signature, signing_key_id, schema_version) SELECT ?1 || '-' || (n / 10), 'th' || n, "
              "'THOUGHT_START', ?3, ?1, 'generic', '{\"p\":\"' || hex(randomblob(300)) || '\"}', 'sig', ?2, "
              "'v1' FROM g",
          "INSERT INTO morvalens.trace_events (trace_id, thought_id, event_type, ts, agent_id_hash, "
          "trace_level, payload, signature, signing_key_id, schema_version) SELECT $1 || '-' || (n / 10), "
          "'th' || n, 'THOUGHT_START', $3::timestamptz, $1, 'generic', jsonb_build_object('p', md5(n::text) "
          "|| repeat('x', 560)), 'sig', $2, 'v1'" +
              pg_series(count)};
}

// One LLM call for each trace of trace_event_rows(count): agent 1, time 2.
inline BulkSql llm_call_rows(std::int64_t count) {
  const std::int64_t traces = (count + 9) / 10;
  return {
      sqlite_series(traces) +
          "INSERT INTO trace_llm_calls (trace_id, thought_id, ts, model) SELECT ?1 || '-' || n, 'th', ?2, "
          "'m' FROM g",
      "INSERT INTO morvalens.trace_llm_calls (trace_id, thought_id, ts, model) SELECT $1 || '-' || n, "
      "'th', $2::timestamptz, 'm'" +
          pg_series(traces)};
}

// `count` agent keys "{prefix}{n}" (prefix 1), each its own scrub key, valid until time 2 (an
// empty text: open-ended).
inline BulkSql key_rows(std::int64_t count) {
  return {
      sqlite_series(count) +
          "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, "
          "identity_ref, valid_from, valid_until, registration_envelope, original_content_hash, "
          "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash) SELECT ?1 || n, 'pk', "
          "'hybrid', 'agent', 'ref', '2020-01-01T00:00:00+00:00', NULLIF(?2, ''), json_object('key_id', ?1 "
          "|| n), "
          "zeroblob(32), 'sig', "
          "?1 || n, "
          "'2020-01-01T00:00:00+00:00', 'h' FROM g",
      "INSERT INTO morvalens.federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, "
      "identity_ref, valid_from, valid_until, registration_envelope, original_content_hash, "
      "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash) SELECT $1 || n, 'pk', "
      "'hybrid', 'agent', 'ref', '2020-01-01T00:00:00Z', NULLIF($2, '')::timestamptz, "
      "jsonb_build_object('key_id', $1 || n), '\\x00', 'sig', "
      "$1 || n, "
      "'2020-01-01T00:00:00Z', 'h'" +
          pg_series(count)};
}

// `count` outbound rows from key 1 to key 2 in status 3 ('pending', 'sending', 'awaiting_ack' or
// 'delivered'), enqueued at time 4 with a time to live of 3,600 s; the status's own time (claim
// end, transport delivery, delivery) is time 4 too. Envelopes of 1 KiB; queue ids are UUIDs
// numbered from `first`, so fills with distinct ranges never collide.
inline BulkSql queue_rows(std::int64_t count, std::int64_t first = 0) {
  return {
      sqlite_series(count, first) +
          "INSERT INTO edge_outbound_queue (queue_id, sender_key_id, destination_key_id, message_type, "
          "edge_schema_version, envelope_bytes, body_sha256, body_size_bytes, status, enqueued_at, "
          "next_attempt_after, attempt_count, max_attempts, ttl_seconds, requires_ack, ack_timeout_seconds, "
          "transport_delivered_at, delivered_at, claimed_until, claimed_by) SELECT "
          "printf('00000000-0000-4000-8000-%012d', n), ?1, ?2, 'm', '1', randomblob(1024), "
          "randomblob(32), 1024, ?3, ?4, ?4, CASE WHEN ?3 = 'pending' THEN 0 ELSE 1 END, 5, 3600, "
          "?3 = 'awaiting_ack', CASE WHEN ?3 = 'awaiting_ack' THEN 60 END, CASE WHEN ?3 IN "
          "('awaiting_ack', 'delivered') THEN ?4 END, CASE WHEN ?3 = 'delivered' THEN ?4 END, CASE WHEN "
          "?3 = 'sending' THEN ?4 END, CASE WHEN ?3 = 'sending' THEN 'gone' END FROM g",
      "INSERT INTO morvalens.edge_outbound_queue (queue_id, sender_key_id, destination_key_id, "
      "message_type, edge_schema_version, envelope_bytes, body_sha256, body_size_bytes, status, "
      "enqueued_at, next_attempt_after, attempt_count, max_attempts, ttl_seconds, requires_ack, "
      "ack_timeout_seconds, transport_delivered_at, delivered_at, claimed_until, claimed_by) SELECT "
      "('00000000-0000-4000-8000-' || lpad(n::text, 12, '0'))::uuid, $1, $2, 'm', '1', "
      "decode(repeat(md5(n::text), 64), 'hex'), decode(md5(n::text) || md5(n::text), 'hex'), 1024, $3, "
      "$4::timestamptz, $4::timestamptz, CASE WHEN $3 = 'pending' THEN 0 ELSE 1 END, 5, 3600, $3 = "
      "'awaiting_ack', CASE WHEN $3 = 'awaiting_ack' THEN 60 END, CASE WHEN $3 IN ('awaiting_ack', "
      "'delivered') THEN $4::timestamptz END, CASE WHEN $3 = 'delivered' THEN $4::timestamptz END, CASE "
      "WHEN $3 = 'sending' THEN $4::timestamptz END, CASE WHEN $3 = 'sending' THEN 'gone' END" +
          pg_series(count, first)};
}

// `count` messages of sender 1 to edge "edge-a" taken at time 2 into the durable intake (seqs `first` + 1
// on), each with a waiting event of kind 7 and 1 KiB, or with its event handed over already when text 3 is
// "handed".
inline BulkSql intake_rows(std::int64_t count, std::int64_t first = 0) {
  return {
      sqlite_series(count, first) +
          "INSERT INTO edge_durable_intake (receiver_key_id, sender_key_id, message_id, body_sha256, seq, "
          "taken_at, kind, payload) SELECT 'edge-a', ?1, randomblob(16), randomblob(32), n + 1, ?2, 7, CASE "
          "WHEN ?3 = 'handed' THEN NULL ELSE randomblob(1024) END FROM g",
      "INSERT INTO morvalens.edge_durable_intake (receiver_key_id, sender_key_id, message_id, body_sha256, "
      "seq, taken_at, kind, payload) SELECT 'edge-a', $1, decode(md5(n::text), 'hex'), "
      "decode(md5(n::text) || md5(n::text), 'hex'), n + 1, $2::timestamptz, 7, CASE WHEN $3 = 'handed' THEN "
      "NULL ELSE decode(repeat(md5(n::text), 64), 'hex') END" +
          pg_series(count, first)};
}

// `count` inline blobs of `size` bytes (a multiple of 16), never read, the n-th (n from `first`)
// last read at time 1 plus n seconds; their digests are random (SQLite) or the MD5 of n twice
// (Postgres), so fills of distinct ranges never collide.
inline BulkSql blob_rows(std::int64_t count, std::int64_t first = 0, std::int64_t size = 4096) {
  const std::string bytes = std::to_string(size);
  return {sqlite_series(count, first) +
              "INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, size_bytes, access_count, "
              "last_accessed_at) SELECT randomblob(32), 'inline', randomblob(" +
              bytes + "), " + bytes +
              ", 0, "
              "strftime('%Y-%m-%dT%H:%M:%fZ', ?1, '+' || n || ' seconds') FROM g",
          "INSERT INTO morvalens.federation_blobs (sha256, storage_kind, bytes_inline, size_bytes, "
          "access_count, last_accessed_at) SELECT decode(md5(n::text) || md5(n::text), 'hex'), 'inline', "
          "decode(repeat(md5(n::text), " +
              std::to_string(size / 16) + "), 'hex'), " + bytes +
              ", 0, $1::timestamptz + make_interval(secs => n)" + pg_series(count, first)};
}

// `count` holding claims of key 1 about its own bytes (key 1 also the scrubber), asserted at time
// 2, ids the UUIDs numbered from `first`; each type names 8 hex digits of a digest of its own, so
// the rows spread over the type index as real claims do.
inline BulkSql attestation_rows(std::int64_t count, std::int64_t first = 0) {
  return {
      sqlite_series(count, first) +
          "INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
          "attestation_type, asserted_at, attestation_envelope, original_content_hash, "
          "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash) SELECT "
          "printf('00000000-0000-4000-8000-%012d', n), ?1, ?1, 'holds_bytes:sha256:' || "
          "lower(hex(randomblob(4))), ?2, '{}', zeroblob(32), 'sig', ?1, ?2, 'h' FROM g",
      "INSERT INTO morvalens.federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
      "attestation_type, asserted_at, attestation_envelope, original_content_hash, "
      "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash) SELECT "
      "('00000000-0000-4000-8000-' || lpad(n::text, 12, '0'))::uuid, $1, $1, 'holds_bytes:sha256:' || "
      "substr(md5(n::text), 1, 8), $2::timestamptz, '{}'::jsonb, '\\x00', 'sig', $1, $2::timestamptz, 'h'" +
          pg_series(count, first)};
}

// `count` caller-sealed symbols of 1 KiB (symbol 0 of record n), admitted and last read at time 1
// plus n seconds.
inline BulkSql scope_blob_rows(std::int64_t count) {
  return {
      sqlite_series(count) +
          "INSERT INTO federation_scope_blobs (record_id, symbol_index, nonce, ciphertext, tag, "
          "group_dek_epoch, admitted_at, last_accessed_at) SELECT randomblob(32), 0, randomblob(24), "
          "randomblob(1024), randomblob(16), 1, strftime('%Y-%m-%dT%H:%M:%fZ', ?1, '+' || n || ' seconds'), "
          "strftime('%Y-%m-%dT%H:%M:%fZ', ?1, '+' || n || ' seconds') FROM g",
      "INSERT INTO morvalens.federation_scope_blobs (record_id, symbol_index, nonce, ciphertext, tag, "
      "group_dek_epoch, admitted_at, last_accessed_at) SELECT decode(md5(n::text) || md5(n::text), 'hex'), "
      "0, decode(substr(md5(n::text) || md5(n::text), 1, 48), 'hex'), decode(repeat(md5(n::text), 64), "
      "'hex'), decode(md5(n::text), 'hex'), 1, $1::timestamptz + make_interval(secs => n), $1::timestamptz "
      "+ make_interval(secs => n)" +
          pg_series(count)};
}

// `count` chunks of stream 1 at seq 0 .., unsealed, 1,000 bytes each; the chunk digests are
// random (SQLite) or the MD5 of seq twice (Postgres), the chunks' own rows are not written.
inline BulkSql stream_chunk_rows(std::int64_t count) {
  return {
      sqlite_series(count) +
          "INSERT INTO federation_stream_chunks (stream_id, seq, chunk_sha, size_bytes) SELECT ?1, n, "
          "randomblob(32), 1000 FROM g",
      "INSERT INTO morvalens.federation_stream_chunks (stream_id, seq, chunk_sha, size_bytes) SELECT $1, n, "
      "decode(md5(n::text) || md5(n::text), 'hex'), 1000" +
          pg_series(count)};
}

}  // namespace morva::persist::store::testing
