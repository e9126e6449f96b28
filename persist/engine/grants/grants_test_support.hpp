// Test support for the trace erasures and the page read: stored trace events, LLM calls and
// detection rows written straight into either backend, and whole-row snapshots of a table for
// before/after comparisons. Test code only.
#pragma once

#include "base/encoding.hpp"
#include "persist/engine/engine_handles.hpp"
#include "persist/store/bulk_rows_test_support.hpp"
#include "persist/store/dual_backend_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace morva::persist::engine::grants::testing {

using store::PgParam;
using store::PostgresBackend;
using store::testing::DualBackends;

// One backend of the fixture and its raw statements: `pg` null means SQLite.
struct Raw {
  DualBackends& b;
  PostgresBackend* pg = nullptr;

  // Runs one fixture statement: `sqlite` with ?n, `postgres` with $n, both bound to `params`.
  void exec(const std::string& sqlite, const std::string& postgres,
            const std::vector<std::string>& params) const {
    b.exec_on(pg != nullptr, sqlite, postgres, params);
  }

  [[nodiscard]] BackendDispatch backend() const {
    if (pg != nullptr) return std::shared_ptr<PostgresBackend>(std::shared_ptr<void>(), pg);
    return std::shared_ptr<store::SqliteBackend>(std::shared_ptr<void>(), &b.sqlite());
  }

  // A trace event; `event_type` other than a known one makes a row the decoders refuse.
  void event(const std::string& agent, const std::string& key, const std::string& trace,
             const std::string& thought, const std::string& event_type = "THOUGHT_START") const {
    exec(
        "INSERT INTO trace_events (trace_id, thought_id, event_type, ts, agent_id_hash, trace_level, "
        "payload, "
        "signature, signing_key_id, schema_version) VALUES (?1, ?2, ?3, '2026-01-02T03:04:05+00:00', ?4, "
        "'generic', "
        "'{\"n\":1}', 'sig', ?5, 'v1')",
        "INSERT INTO morvalens.trace_events (trace_id, thought_id, event_type, ts, agent_id_hash, "
        "trace_level, "
        "payload, signature, signing_key_id, schema_version) VALUES ($1, $2, $3, '2026-01-02T03:04:05Z', $4, "
        "'generic', '{\"n\":1}', 'sig', $5, 'v1')",
        {trace, thought, event_type, agent, key});
  }

  void llm_call(const std::string& trace) const {
    exec(
        "INSERT INTO trace_llm_calls (trace_id, thought_id, ts, model) VALUES (?1, 'th', "
        "'2026-01-02T03:04:05+00:00', 'm')",
        "INSERT INTO morvalens.trace_llm_calls (trace_id, thought_id, ts, model) VALUES ($1, 'th', "
        "'2026-01-02T03:04:05Z', 'm')",
        {trace});
  }

  // `n` events of `agent` under key `key` at `ts`, ten to a trace with one LLM call each, with
  // payloads of a real trace's size: deleting them rewrites far more pages than any journal
  // threshold.
  void many_events(const std::string& agent, const std::string& key, std::int64_t n,
                   const std::string& ts = "2026-01-02T03:04:05+00:00") const {
    const store::testing::BulkSql events = store::testing::trace_event_rows(n);
    exec(events.sqlite, events.postgres, {agent, key, ts});
    const store::testing::BulkSql calls = store::testing::llm_call_rows(n);
    exec(calls.sqlite, calls.postgres, {agent, ts});
  }

  // The bytes of SQLite's free pages: what the last deletes wrote through the statement journal.
  [[nodiscard]] std::int64_t freed_bytes() const {
    auto conn = b.sqlite().lock();
    std::int64_t out = 1;
    for (const char* pragma : {"PRAGMA freelist_count", "PRAGMA page_size"}) {
      auto stmt = conn->prepare(pragma);
      EXPECT_TRUE(stmt.has_value() && stmt->step().value_or(false));
      if (stmt) out *= stmt->column_int64(0);
    }
    return out;
  }

  // A detection of `trace`; `erased_at` set makes it an earlier tombstone that kept its trace id.
  void detection(const std::string& detection_id, const std::string& trace,
                 const std::string& erased_at = "") const {
    const std::string sqlite_erased = erased_at.empty() ? "NULL" : "'" + erased_at + "'";
    exec(
        "INSERT INTO morvalens_derived_detection_events (detection_id, trace_id, body_sha256, detector, "
        "severity, "
        "cohort_cell, conformity_variant, conformity_payload, lens_core_version, "
        "ratchet_calibration_version, "
        "canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, ts, erased_at) VALUES (?1, ?2, "
        "zeroblob(32), "
        "'det', 'info', '{}', 'numeric', '{}', '1', 1, x'01', zeroblob(64), zeroblob(3309), 'k', "
        "'2026-01-02T03:04:05+00:00', " +
            sqlite_erased + ")",
        "INSERT INTO morvalens_derived.detection_events (detection_id, trace_id, body_sha256, detector, "
        "severity, "
        "cohort_cell, conformity_variant, conformity_payload, lens_core_version, "
        "ratchet_calibration_version, "
        "canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, erased_at) VALUES ($1::uuid, $2, "
        "decode(repeat('00', 32), 'hex'), 'det', 'info', '{}', 'numeric', '{}', '1', 1, '\\x01', "
        "decode(repeat('00', 64), 'hex'), decode(repeat('00', 3309), 'hex'), 'k', " +
            (erased_at.empty() ? std::string("NULL") : "'" + erased_at + "'") + ")",
        {detection_id, trace});
  }

  // An agent key row: identity_type 'agent', identity_ref `agent`.
  void agent_key(const std::string& key_id, const std::string& agent) const {
    if (pg != nullptr)
      store::testing::insert_fixture_key(*pg, key_id, "agent");
    else
      store::testing::insert_fixture_key(b.sqlite(), key_id, "agent");
    exec("UPDATE federation_keys SET identity_ref = ?2 WHERE key_id = ?1",
         "UPDATE morvalens.federation_keys SET identity_ref = $2 WHERE key_id = $1", {key_id, agent});
  }

  // A bare attestation (its own signed content) and a bare revocation naming the given keys (ids are
  // UUID texts).
  void attestation(const std::string& id, const std::string& attesting, const std::string& attested) const {
    exec(
        "INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
        "attestation_type, "
        "asserted_at, attestation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
        "scrub_timestamp, persist_row_hash) VALUES (?1, ?2, ?3, 'vouches_for', '2025-01-01T00:00:00+00:00', "
        "'{}', "
        "randomblob(32), 'sig', ?2, '2025-01-01T00:00:00+00:00', 'h')",
        "INSERT INTO morvalens.federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
        "attestation_type, asserted_at, attestation_envelope, original_content_hash, "
        "scrub_signature_classical, "
        "scrub_key_id, scrub_timestamp, persist_row_hash) VALUES ($1::uuid, $2, $3, 'vouches_for', now(), "
        "'{}', "
        "decode(md5($1::uuid::text), 'hex'), 'sig', $2, now(), 'h')",
        {id, attesting, attested});
  }
  void revocation(const std::string& id, const std::string& revoked, const std::string& revoking) const {
    exec(
        "INSERT INTO federation_revocations (revocation_id, revoked_key_id, revoking_key_id, revoked_at, "
        "effective_at, revocation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
        "scrub_timestamp, persist_row_hash) VALUES (?1, ?2, ?3, '2025-01-01T00:00:00+00:00', "
        "'2025-01-01T00:00:00+00:00', '{}', zeroblob(32), 'sig', ?3, '2025-01-01T00:00:00+00:00', 'h')",
        "INSERT INTO morvalens.federation_revocations (revocation_id, revoked_key_id, revoking_key_id, "
        "revoked_at, "
        "effective_at, revocation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
        "scrub_timestamp, persist_row_hash) VALUES ($1::uuid, $2, $3, now(), now(), '{}', '\\x00', 'sig', "
        "$3, "
        "now(), 'h')",
        {id, revoked, revoking});
  }

  // Every row of `table` (SQLite name; Postgres `pg_table`) matching `where`, each rendered whole
  // (every column and its stored value), in `order`.
  [[nodiscard]] std::vector<std::string> rows(const std::string& table, const std::string& pg_table,
                                              const std::string& where, const std::string& order) const {
    std::vector<std::string> out;
    if (pg != nullptr) {
      auto conn = pg->pool_get();
      EXPECT_TRUE(conn.has_value());
      if (!conn) return out;
      auto r = (*conn)->execute("SELECT row_to_json(t)::text FROM " + pg_table + " t WHERE " + where +
                                " ORDER BY " + order);
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
      if (!r) return out;
      for (int i = 0; i < r->rows(); ++i) out.emplace_back(r->text(i, 0));
      return out;
    }
    auto conn = b.sqlite().lock();
    auto stmt = conn->prepare("SELECT * FROM " + table + " WHERE " + where + " ORDER BY " + order);
    EXPECT_TRUE(stmt.has_value()) << (stmt ? "" : stmt.error().message);
    if (!stmt) return out;
    for (;;) {
      auto row = stmt->step();
      EXPECT_TRUE(row.has_value());
      if (!row || !*row) return out;
      std::string text;
      for (int c = 0; c < stmt->column_count(); ++c) {
        text += std::string(stmt->column_name(c)) + "=" + std::to_string(stmt->column_type(c)) + ":";
        text +=
            stmt->column_type(c) == 4 ? hex_encode(stmt->column_blob(c)) : std::string(stmt->column_text(c));
        text += ";";
      }
      out.push_back(std::move(text));
    }
  }

  [[nodiscard]] std::int64_t count(const std::string& table, const std::string& pg_table,
                                   const std::string& where) const {
    return static_cast<std::int64_t>(rows(table, pg_table, where, "1").size());
  }
};

// Runs `body` on SQLite, then on Postgres (skipped without a test cluster).
inline void on_both(DualBackends& b, const std::function<void(const Raw&)>& body) {
  {
    SCOPED_TRACE("sqlite");
    body(Raw{b, nullptr});
  }
  PostgresBackend* pg = b.postgres();
  if (pg == nullptr) {
    ASSERT_TRUE(store::testing::pg_test_dsn().empty()) << "Postgres test backend could not be made";
    GTEST_SKIP() << "MORVA_TEST_PG_DSN is not set: Postgres half skipped";
  }
  SCOPED_TRACE("postgres");
  body(Raw{b, pg});
}

}  // namespace morva::persist::engine::grants::testing
