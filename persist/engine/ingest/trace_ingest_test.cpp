// Signed trace batch ingest on both backends: what is stored for an admitted batch, and every
// refusal, each leaving nothing of its batch behind.
#include "persist/engine/ingest/trace_ingest.hpp"

#include "base/byte_strings.hpp"
#include "base/test_rows.hpp"
#include "morva-keyring/software_signers.hpp"
#include "persist/engine/ingest/trace_test_support.hpp"
#include "persist/federation/fake_directory_test_support.hpp"
#include "persist/records/keys/family.hpp"
#include "persist/store/dual_backend_test_support.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/traces/trace_component_digests.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace morva::persist::engine {
namespace {

using records::CompleteTrace;
using records::ReasoningEventType;
using store::PgParam;
using store::PostgresBackend;
using store::SqliteBackend;
using store::SqliteValue;
using testing::batch_body;
using testing::data;
using testing::sample_trace;
using testing::TestAgent;

// Serves as valid_from for the registered keys and as the time in the family records. It lies in
// the past (November 2023), so a key is in force at the current time unless valid_until or a
// revocation ends it.
const Timestamp T0 = Timestamp::from_unix_seconds(1'700'000'000);

// The engine's keyring signer, counting its calls; it fails while `failing` is set.
class CountingSigner final : public keyring::HardwareSigner {
 public:
  // The seed is fixed, so each instance holds the same key pair and a signature can be checked
  // against the public key of any of them. The import is checked with EXPECT because gtest's
  // ASSERT macros return from the function, which a constructor does not allow.
  CountingSigner() : inner_("engine") {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(0x42);
    EXPECT_TRUE(inner_.import_key(seed).has_value());
  }
  crypto::ClassicalAlgorithm algorithm() const override { return inner_.algorithm(); }
  keyring::HardwareType hardware_type() const override { return inner_.hardware_type(); }
  keyring::KeyringResult<Bytes> public_key() const override { return inner_.public_key(); }
  keyring::KeyringResult<Bytes> sign(ByteView message) const override {
    // Counted before the failure check, so a signing that fails still counts as a call. The row
    // "the signer fails" relies on this: it expects calls above zero together with a sign_keyring
    // error.
    ++calls;
    if (failing)
      return std::unexpected(keyring::KeyringError(keyring::KeyringError::Kind::SigningFailed, "token gone"));
    return inner_.sign(message);
  }
  keyring::KeyringResult<keyring::PlatformAttestation> attestation() const override {
    return inner_.attestation();
  }
  keyring::KeyringResult<void> generate_key(const keyring::KeyGenConfig& config) override {
    return inner_.generate_key(config);
  }
  keyring::KeyringResult<bool> key_exists(std::string_view alias) const override {
    return inner_.key_exists(alias);
  }
  keyring::KeyringResult<void> delete_key(std::string_view alias) override {
    return inner_.delete_key(alias);
  }
  std::string alias() const override { return inner_.alias(); }
  keyring::StorageDescriptor storage_descriptor() const override { return inner_.storage_descriptor(); }

  // Mutable because sign is const in the interface, and atomic so that counting does not depend on
  // which thread the ingest signs from.
  mutable std::atomic<int> calls{0};
  // A plain bool read on each sign call, so set it before the ingest starts. It affects sign
  // alone: public_key and the other methods keep answering from the inner signer.
  bool failing = false;

 private:
  keyring::Ed25519SoftwareSigner inner_;
};

// Lets a test give the scrubber as a lambda. The lambda edits the batch in place and returns the
// number of fields it claims to have changed, or an error. The claim is passed on unchecked, so a
// test can alter a trace and still report 0.
class FunctionScrubber final : public Scrubber {
 public:
  using Body = std::function<std::expected<std::uint64_t, ScrubError>(records::BatchEnvelope&)>;
  explicit FunctionScrubber(Body body) : body_(std::move(body)) {}
  std::expected<std::uint64_t, ScrubError> scrub(records::BatchEnvelope& batch) const override {
    return body_(batch);
  }

 private:
  Body body_;
};

// One trace_events row in a form both backends can fill, so the same assertions run on either.
// scrub_timestamp keeps the text form of its own backend: compare it between rows of one backend,
// not across the two.
struct StoredEvent {
  std::string trace_id;
  std::optional<std::string> cohort_target_id;
  std::string verification_source;
  bool signature_verified = false;
  bool pii_scrubbed = false;
  std::string original_content_hash;
  std::string scrub_signature;
  std::string scrub_key_id;
  std::string scrub_timestamp;
};

// One backend's fixtures and reads, in the backend's own SQL.
struct SqliteSide {
  SqliteBackend& backend;
  void exec(const std::string& sql, std::vector<SqliteValue> params) {
    // The lock is held until the function returns. The statement is declared after it and so is
    // destroyed first, while the connection is still held.
    auto conn = backend.lock();
    auto stmt = conn->prepare(sql);
    ASSERT_TRUE(stmt.has_value()) << stmt.error().message;
    ASSERT_TRUE(store::bind_values(*stmt, params).has_value());
    // A single step runs an INSERT to completion. A failed ASSERT here leaves exec alone; the
    // calling fixture goes on to its next statement.
    auto done = stmt->step();
    ASSERT_TRUE(done.has_value()) << done.error().message;
  }
  // The algorithm column says 'hybrid' for every key, also when `hybrid` is false; what marks a
  // classical-only key is its NULL ML-DSA column. An empty valid_until leaves the key without an
  // end. The key names itself as scrub_key_id, so no other key has to be registered before it.
  void register_key(const TestAgent& a, bool hybrid, std::optional<Timestamp> valid_until = std::nullopt) {
    exec(
        "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, "
        "identity_type, identity_ref, valid_from, valid_until, registration_envelope, original_content_hash, "
        "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash) VALUES (?1, ?2, ?3, "
        "'hybrid', "
        "'agent', 'ref', ?4, ?5, json_object('key_id', ?1), zeroblob(32), 'sig', ?1, ?4, 'h')",
        {a.key_id, a.ed25519_b64, hybrid ? SqliteValue(a.ml_dsa_b64) : SqliteValue(),
         store::sqlite_time_text(T0), store::sqlite_time_value(valid_until)});
  }
  // The key revokes itself, effective at `from`, so a time in the past makes the revocation count
  // at once. The row id is 'rev-' plus the key id, which means a second call for one key would
  // repeat the id.
  void revoke(const std::string& key_id, Timestamp from) {
    exec(
        "INSERT INTO federation_revocations (revocation_id, revoked_key_id, revoking_key_id, revoked_at, "
        "effective_at, revocation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
        "scrub_timestamp, persist_row_hash) VALUES ('rev-' || ?1, ?1, ?1, ?2, ?2, '{}', zeroblob(32), 'sig', "
        "?1, ?2, "
        "'h')",
        {key_id, store::sqlite_time_text(from)});
  }
  // Rows come back in event_id order, and the tests index into them on that basis: with two events
  // a trace, stored[2] is the first event of the second trace. The prefix is compared with substr,
  // not LIKE, so '%' and '_' in it stand for themselves. A short prefix matches widely: "no-1"
  // would also find "no-10".
  std::vector<StoredEvent> events(const std::string& prefix) {
    auto conn = backend.lock();
    auto stmt = conn->prepare(
        "SELECT trace_id, cohort_target_id, verification_source, signature_verified, pii_scrubbed, "
        "original_content_hash, scrub_signature, scrub_key_id, scrub_timestamp FROM trace_events WHERE "
        "substr(trace_id, 1, length(?1)) = ?1 ORDER BY event_id");
    EXPECT_TRUE(stmt.has_value());
    EXPECT_TRUE(stmt->bind_text(1, prefix).has_value());
    std::vector<StoredEvent> out;
    while (stmt->step().value_or(false)) {
      StoredEvent e;
      e.trace_id = stmt->column_text(0);
      // NULL becomes an empty optional, which keeps a row without a target apart from one whose
      // target is an empty string.
      if (!stmt->column_is_null(1)) e.cohort_target_id = std::string(stmt->column_text(1));
      e.verification_source = stmt->column_text(2);
      e.signature_verified = stmt->column_int64(3) == 1;
      e.pii_scrubbed = stmt->column_int64(4) == 1;
      e.original_content_hash = stmt->column_text(5);
      e.scrub_signature = stmt->column_text(6);
      e.scrub_key_id = stmt->column_text(7);
      e.scrub_timestamp = stmt->column_text(8);
      out.push_back(std::move(e));
    }
    return out;
  }
  std::int64_t llm_calls(const std::string& prefix) {
    auto conn = backend.lock();
    auto stmt =
        conn->prepare("SELECT COUNT(*) FROM trace_llm_calls WHERE substr(trace_id, 1, length(?1)) = ?1");
    EXPECT_TRUE(stmt.has_value());
    EXPECT_TRUE(stmt->bind_text(1, prefix).has_value());
    // COUNT(*) yields one row even when nothing matches, so a step without a row here means the
    // query failed.
    EXPECT_TRUE(stmt->step().value_or(false));
    return stmt->column_int64(0);
  }
};

// The Postgres counterpart of SqliteSide. The method names and signatures the test bodies use must
// stay the same on both, because the bodies are generic lambdas compiled once for each side.
struct PgSide {
  PostgresBackend& backend;
  store::PgResult exec(const std::string& sql, std::vector<PgParam> params) {
    auto conn = backend.pool_get();
    EXPECT_TRUE(conn.has_value());
    auto r = (*conn)->execute(sql, params);
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message);
    // The result is moved out of the local expected, since `*r` is an lvalue and would otherwise
    // be copied. The pooled connection is let go when exec returns, before the caller reads the
    // rows.
    return std::move(*r);
  }
  // Writes the same columns as the SQLite version. The cast in `$1::text` is needed because
  // jsonb_build_object takes arguments of any type, so Postgres could not infer the parameter's
  // type from that use.
  void register_key(const TestAgent& a, bool hybrid, std::optional<Timestamp> valid_until = std::nullopt) {
    exec(
        "INSERT INTO morvalens.federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, "
        "algorithm, "
        "identity_type, identity_ref, valid_from, valid_until, registration_envelope, original_content_hash, "
        "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash) VALUES ($1, $2, $3, "
        "'hybrid', "
        "'agent', 'ref', $4, $5, jsonb_build_object('key_id', $1::text), decode(repeat('00', 32), 'hex'), "
        "'sig', $1, $4, 'h')",
        {PgParam::text(a.key_id), PgParam::text(a.ed25519_b64),
         hybrid ? PgParam::text(a.ml_dsa_b64) : PgParam::null(), PgParam::text(to_rfc3339(T0)),
         valid_until ? PgParam::text(to_rfc3339(*valid_until)) : PgParam::null()});
  }
  // Same meaning as in SqliteSide, but the insert names no revocation_id and leaves that column to
  // the table.
  void revoke(const std::string& key_id, Timestamp from) {
    exec(
        "INSERT INTO morvalens.federation_revocations (revoked_key_id, revoking_key_id, revoked_at, "
        "effective_at, "
        "revocation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
        "scrub_timestamp, "
        "persist_row_hash) VALUES ($1, $1, $2, $2, '{}', decode(repeat('00', 32), 'hex'), 'sig', $1, $2, "
        "'h')",
        {PgParam::text(key_id), PgParam::text(to_rfc3339(from))});
  }
  std::vector<StoredEvent> events(const std::string& prefix) {
    auto r = exec(
        "SELECT trace_id, cohort_target_id, verification_source, signature_verified::text, "
        "pii_scrubbed::text, "
        "original_content_hash, scrub_signature, scrub_key_id, scrub_timestamp::text FROM "
        "morvalens.trace_events "
        "WHERE left(trace_id, length($1)) = $1 ORDER BY event_id",
        {PgParam::text(prefix)});
    std::vector<StoredEvent> out;
    for (int i = 0; i < r.rows(); ++i) {
      StoredEvent e;
      e.trace_id = r.text(i, 0);
      if (!r.is_null(i, 1)) e.cohort_target_id = std::string(r.text(i, 1));
      e.verification_source = r.text(i, 2);
      // The query casts the booleans to text, and Postgres spells that cast 'true' or 'false'.
      // Without the cast the text form of a boolean would be 't' or 'f', and this comparison would
      // fail for verified rows.
      e.signature_verified = r.text(i, 3) == "true";
      e.pii_scrubbed = r.text(i, 4) == "true";
      e.original_content_hash = r.text(i, 5);
      e.scrub_signature = r.text(i, 6);
      e.scrub_key_id = r.text(i, 7);
      e.scrub_timestamp = r.text(i, 8);
      out.push_back(std::move(e));
    }
    return out;
  }
  std::int64_t llm_calls(const std::string& prefix) {
    auto r = exec("SELECT COUNT(*) FROM morvalens.trace_llm_calls WHERE left(trace_id, length($1)) = $1",
                  {PgParam::text(prefix)});
    return std::stoll(std::string(r.text(0, 0)));
  }
};

// Call this before signing: the component becomes part of what the signature covers, so adding it
// afterwards would make verification fail. It yields an event row as well as an LLM call row.
CompleteTrace with_llm_call(CompleteTrace t) {
  t.components.push_back(testing::component(
      ReasoningEventType::LLM_CALL, "2026-03-01T10:00:01.500Z",
      data(R"({"attempt_index":0,"handler_name":"dma","service_name":"llm","duration_ms":12.5,"status":"ok",)"
           R"("parent_event_type":"DMA_RESULTS","parent_attempt_index":0})")));
  return t;
}

// The agents a batch may be signed by, and the engine's pipeline with its counting signer.
class TraceIngestAgents {
 public:
  TraceIngestAgents() {
    pipeline_.scrubber = std::make_shared<NullScrubber>();
    // The pipeline shares this one signer object, so calls made by an ingest show up in signer_,
    // and signer_->public_key() is the key that checks the stored scrub signatures.
    pipeline_.signer = signer_;
    pipeline_.signing_key_id = "engine-key";
  }

  // The agents every case may sign as, the engine's key and its family, on one backend.
  template <class Side>
  void fixtures(Side side) const {
    side.register_key(hybrid_, true);
    side.register_key(classical_, false);
    // The key ended a minute ago by the current clock, because validity is judged at the time of
    // the ingest. The same offset is used for the revocation below. A fixed date for `now` would
    // not do, as verify_batch reads the real time.
    side.register_key(expired_, true, Timestamp::from_unix_seconds(Timestamp::now().unix_seconds() - 60));
    side.register_key(revoked_, true);
    side.revoke(revoked_.key_id, Timestamp::from_unix_seconds(Timestamp::now().unix_seconds() - 60));
    // engine_ has the id "engine-key", the same as the pipeline's signing_key_id, so the engine is
    // a known key and can be a family member. Its key pair is built apart from signer_, so check
    // scrub signatures against signer_ and not against this record.
    side.register_key(engine_, true);
    // The two family ids are registered as keys first, and the families stored under those ids
    // afterwards. Keep that order.
    for (const char* id : {"fam-agent", "fam-engine"}) side.register_key(TestAgent(id, 0x55), false);
    const auto family = [](std::string id, std::string member) {
      return records::Family{std::move(id),
                             "household",
                             {records::FamilyMember{std::move(member), T0, std::nullopt}},
                             T0,
                             "quorum:2/3",
                             true,
                             "caller-hash"};
    };
    // Each family has a single member: the agent in fam-agent, the engine in fam-engine. Keeping
    // them apart lets row "no-12" show that the engine's membership does not admit a trace signed
    // by the agent.
    ASSERT_TRUE(side.backend.put_family(family("fam-agent", hybrid_.key_id)).has_value());
    ASSERT_TRUE(side.backend.put_family(family("fam-engine", engine_.key_id)).has_value());
  }

  // `body` on SQLite, then on Postgres when a test cluster is configured; the fixtures are written
  // first on a backend that `fresh(&backend)` says has none yet.
  template <class Fresh, class Body>
  void on_both(store::testing::DualBackends& b, Fresh fresh, Body body) const {
    {
      SCOPED_TRACE("sqlite");
      SqliteSide side{b.sqlite()};
      if (fresh(&b.sqlite())) fixtures(side);
      body(side);
    }
    PostgresBackend* pg = b.postgres();
    if (pg == nullptr) {
      // A missing backend is a skip only when no DSN is set. With a DSN set it fails the test, so
      // a broken cluster does not pass for an absent one. By then the SQLite half has run, and a
      // failure there outranks the skip in gtest's result.
      ASSERT_TRUE(store::testing::pg_test_dsn().empty()) << "Postgres test backend could not be made";
      GTEST_SKIP() << "MORVA_TEST_PG_DSN is not set: Postgres half skipped";
    }
    SCOPED_TRACE("postgres");
    PgSide side{*pg};
    if (fresh(pg)) fixtures(side);
    body(side);
  }

  // With `hybrid` false the trace carries just the Ed25519 signature. Signing is the last step
  // here, so a change to a signed member of the returned trace breaks its signature; tests that
  // need other content edit a sample_trace and sign it themselves.
  CompleteTrace signed_by(const TestAgent& agent, std::string trace_id, bool hybrid = true,
                          std::string_view version = "2.7.0") const {
    CompleteTrace t = sample_trace(std::move(trace_id), version);
    agent.sign(t, hybrid);
    return t;
  }

  TestAgent hybrid_{"agent-hybrid", 1};
  TestAgent classical_{"agent-classical", 2};
  TestAgent expired_{"agent-expired", 3};
  TestAgent revoked_{"agent-revoked", 4};
  TestAgent engine_{"engine-key", 5};
  // Left out of fixtures on purpose of the lookup: its traces are well signed, but the directory
  // has no key under this id.
  TestAgent stranger_{"agent-stranger", 6};
  std::shared_ptr<CountingSigner> signer_ = std::make_shared<CountingSigner>();
  IngestPipeline pipeline_;
};

class TraceIngestTest : public ::testing::Test, protected TraceIngestAgents {
 protected:
  // `body` on SQLite, then on Postgres, each with the fixtures written afresh.
  template <class Body>
  void on_both(Body body) {
    // gtest builds a new fixture object, and with it a new b_, for each test, so there is nothing
    // to remember between calls and the answer is simply true.
    TraceIngestAgents::on_both(b_, [](const void*) { return true; }, std::move(body));
  }

  store::testing::DualBackends b_;
};

TEST_F(TraceIngestTest, AnAdmittedBatchIsStoredWithItsProvenance) {
  on_both([&](auto side) {
    const auto& backend = side.backend;
    std::vector<CompleteTrace> traces;
    traces.push_back(signed_by(hybrid_, "ok-1"));
    CompleteTrace jcs = sample_trace("ok-2", "3.0.0");
    // The non-ASCII text has to survive parsing and canonicalisation unchanged, or the signature
    // made over it on the next line would no longer verify.
    jcs.components[1].data = data(R"({"attempt_index":0,"note":"naïve ✓"})");
    hybrid_.sign(jcs);
    traces.push_back(jcs);
    CompleteTrace with_call = with_llm_call(sample_trace("ok-3"));
    hybrid_.sign(with_call);
    traces.push_back(with_call);
    const std::string body = batch_body(traces);

    auto summary = ingest_batch(backend, pipeline_, to_bytes(body));
    ASSERT_TRUE(summary.has_value()) << summary.error().message();
    // Three traces give 2 + 2 + 3 = 7 events, since the LLM call component is stored as an event
    // too and adds one row to the calls table. In field order: 3 envelopes, 7 inserted, 0
    // conflicted, 1 call, 0 scrubbed fields, 3 signatures.
    EXPECT_EQ(*summary, (BatchSummary{3, 7, 0, 1, 0, 3}));

    const auto stored = side.events("ok-");
    ASSERT_EQ(stored.size(), 7u);
    const std::string received =
        store::component_digest(store::component_canonical_data(traces[0].components[0].data));
    EXPECT_EQ(stored[0].original_content_hash, received);
    auto engine_key = signer_->public_key();
    for (const StoredEvent& e : stored) {
      EXPECT_EQ(e.verification_source, "persist");
      EXPECT_TRUE(e.signature_verified);
      EXPECT_FALSE(e.pii_scrubbed);
      EXPECT_EQ(e.scrub_key_id, "engine-key");
      // One scrub time is taken for the batch, not one for each row.
      EXPECT_EQ(e.scrub_timestamp, stored[0].scrub_timestamp);
    }
    // The engine signs the canonical content itself, not its digest. Nothing was scrubbed here, so
    // the content signed is the content received.
    const std::string canonical = store::component_canonical_data(traces[0].components[0].data);
    EXPECT_TRUE(
        crypto::ed25519_verify(*engine_key, to_bytes(canonical), *base64_decode(stored[0].scrub_signature))
            .value_or(false));
    EXPECT_EQ(side.llm_calls("ok-"), 1);

    // The same batch again: every event conflicts and no LLM call is stored twice.
    auto again = ingest_batch(backend, pipeline_, to_bytes(body));
    ASSERT_TRUE(again.has_value()) << again.error().message();
    // The signatures are checked again, hence 3 in the last place, while the 7 events move from
    // inserted to conflicted. The summary has no conflict count for LLM calls, so the row count
    // below shows that the call was not doubled.
    EXPECT_EQ(*again, (BatchSummary{3, 0, 7, 0, 0, 3}));
    EXPECT_EQ(side.llm_calls("ok-"), 1);
  });
}

TEST_F(TraceIngestTest, RowsTakeTheSignersCohortAndTheScrubbedContent) {
  on_both([&](auto side) {
    const auto& backend = side.backend;
    CompleteTrace self_row = sample_trace("co-self");
    self_row.cohort_scope = "self";
    // A self row ignores the target it claims: the stored target is the signer's own identity, as
    // the check on stored[0] shows.
    self_row.cohort_target_id = "someone-else";
    hybrid_.sign(self_row);
    CompleteTrace family_row = sample_trace("co-family");
    family_row.cohort_scope = "family";
    family_row.cohort_target_id = "fam-agent";
    hybrid_.sign(family_row);
    // A copy, so that pipeline_ keeps its NullScrubber.
    IngestPipeline scrubbing = pipeline_;
    scrubbing.scrubber = std::make_shared<FunctionScrubber>([](records::BatchEnvelope& batch) {
      // Only the first component of the first trace changes. That sets stored[0] apart from
      // stored[1], its neighbour in the same trace, and shows that pii_scrubbed is decided for
      // each component and not for the batch.
      batch.events[0].trace.components[0].data = data(R"({"attempt_index":0,"note":"[redacted]"})");
      return std::expected<std::uint64_t, ScrubError>(1);
    });
    auto summary = ingest_batch(backend, scrubbing, to_bytes(batch_body({self_row, family_row})));
    ASSERT_TRUE(summary.has_value()) << summary.error().message();
    EXPECT_EQ(summary->scrubbed_fields, 1u);

    const auto stored = side.events("co-");
    ASSERT_EQ(stored.size(), 4u);
    // No occurrence names the signer, so its own key is its identity.
    EXPECT_EQ(stored[0].cohort_target_id, hybrid_.key_id);
    EXPECT_EQ(stored[2].cohort_target_id, "fam-agent");
    EXPECT_TRUE(stored[0].pii_scrubbed);
    EXPECT_FALSE(stored[1].pii_scrubbed);
    // The hash is of the content as received, while the signature below covers the scrubbed
    // content, so one row ties the two together.
    EXPECT_EQ(stored[0].original_content_hash,
              store::component_digest(store::component_canonical_data(self_row.components[0].data)));
    const std::string scrubbed =
        store::component_canonical_data(data(R"({"attempt_index":0,"note":"[redacted]"})"));
    EXPECT_TRUE(crypto::ed25519_verify(*signer_->public_key(), to_bytes(scrubbed),
                                       *base64_decode(stored[0].scrub_signature))
                    .value_or(false));
  });
}

TEST_F(TraceIngestTest, AVerifiedBatchIsStoredWithoutASecondCheck) {
  on_both([&](auto side) {
    const auto& backend = side.backend;
    const std::string body = batch_body({signed_by(hybrid_, "edge-1")});
    auto verdict = verify_batch(backend, to_bytes(body));
    ASSERT_TRUE(verdict.has_value()) << verdict.error().message();
    EXPECT_EQ(verdict->signatures_verified(), 1u);
    auto summary = ingest_verified_batch(backend, pipeline_, to_bytes(body), *verdict);
    ASSERT_TRUE(summary.has_value()) << summary.error().message();
    // One trace with two events; the last field is 0 because this call checked no signature. That
    // count also guarantees that the loop below has rows to look at.
    EXPECT_EQ(*summary, (BatchSummary{1, 2, 0, 0, 0, 0}));
    for (const StoredEvent& e : side.events("edge-")) {
      EXPECT_EQ(e.verification_source, "edge");
      EXPECT_TRUE(e.signature_verified);
    }
    // A verdict covers its own bytes only.
    const std::string other = batch_body({signed_by(hybrid_, "edge-2")});
    auto refused = ingest_verified_batch(backend, pipeline_, to_bytes(other), *verdict);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind_token(), "pipeline_verdict_mismatch");
    EXPECT_TRUE(side.events("edge-2").empty());
  });
}

// A signer's key is read from the directory once a batch, however many of its traces it holds.
TEST_F(TraceIngestTest, EachSignerIsReadOncePerBatch) {
  federation::testing::FakeDirectory directory;
  directory.keys = {hybrid_.key_record(), engine_.key_record()};
  // The agent signs the first, third and fourth trace, with the engine's in between, so
  // remembering just the previous signer would read the agent's key twice. All four signatures are
  // still checked.
  const std::string body = batch_body({signed_by(hybrid_, "once-1"), signed_by(engine_, "once-2"),
                                       signed_by(hybrid_, "once-3"), signed_by(hybrid_, "once-4")});
  auto verdict = verify_batch(directory, to_bytes(body));
  ASSERT_TRUE(verdict.has_value()) << verdict.error().message();
  EXPECT_EQ(verdict->signatures_verified(), 4u);
  const auto reads_of = [&](const std::string& read) { return std::ranges::count(directory.reads, read); };
  EXPECT_EQ(reads_of("lookup_public_key(agent-hybrid)"), 1);
  EXPECT_EQ(reads_of("lookup_public_key(engine-key)"), 1);
}

// The rows are filled by position, so a new field belongs at the end and needs a default, or the
// existing rows shift.
struct RefusalCase {
  const char* name;
  std::function<std::string(const TraceIngestAgents&)> body;  // the batch, trace ids starting "no-"
  std::string kind_token;
  std::string message;  // the start of the error's text
  // Left empty, the detail is not compared at all; it does not mean that the error has none.
  std::optional<std::string> detail = std::nullopt;
  // This pins the order of the steps. Parse, verify and scrub refusals come before signing and
  // expect false; scope and storage refusals come after it and expect true.
  bool signs = false;  // whether the engine's signer was reached
  // Runs once for each backend, on that run's own pipeline copy and signer, so its changes do not
  // reach other rows.
  std::function<void(IngestPipeline&, CountingSigner&)> setup = nullptr;
};

// The table is built on first use inside the function, so it is ready when gtest registers the
// suite during static initialisation, and both users of it see the same rows in the same order.
const std::vector<RefusalCase>& refusal_cases() {
  using Make = std::function<CompleteTrace(const TraceIngestAgents&)>;
  const auto one = [](Make make) {
    // Captured by value, as are the helpers' other arguments: the returned lambda lives on in the
    // static table after this call's locals are gone.
    return [make](const TraceIngestAgents& a) { return batch_body({make(a)}); };
  };
  const auto scoped = [](std::string id, std::string scope, std::optional<std::string> target) {
    return [id, scope, target](const TraceIngestAgents& a) {
      CompleteTrace t = sample_trace(id);
      t.cohort_scope = scope;
      t.cohort_target_id = target;
      // Signed after the scope is set, so the trace passes verification and the refusal comes from
      // admission or the store.
      a.hybrid_.sign(t);
      return batch_body({t});
    };
  };
  const auto scrubbing = [](FunctionScrubber::Body body) {
    return
        [body](IngestPipeline& p, CountingSigner&) { p.scrubber = std::make_shared<FunctionScrubber>(body); };
  };
  static const std::vector<RefusalCase> cases = {
      {"a body that is not JSON", [](const TraceIngestAgents&) { return std::string("{\"events\":"); },
       "schema_malformed_json", "schema: "},
      {"the second trace's signer is unknown",
       [](const TraceIngestAgents& a) {
         // The first trace is valid by itself. The "no-" check at the end therefore also shows
         // that a good trace is not stored when a later one in its batch fails.
         return batch_body({a.signed_by(a.hybrid_, "no-1a"), a.signed_by(a.stranger_, "no-1b")});
       },
       "verify_unknown_key", "verify: unknown signing key id: agent-stranger"},
      {"a key past its validity",
       one([](const TraceIngestAgents& a) { return a.signed_by(a.expired_, "no-2"); }), "verify_unknown_key",
       "verify: unknown signing key id: agent-expired"},
      {"a revoked key", one([](const TraceIngestAgents& a) { return a.signed_by(a.revoked_, "no-3"); }),
       "verify_unknown_key", "verify: unknown signing key id: agent-revoked"},
      {"an Ed25519-only trace",
       one([](const TraceIngestAgents& a) { return a.signed_by(a.classical_, "no-4", false); }),
       "verify_hybrid_required",
       "verify: hybrid required: classical-only trace rejected at admission (trace-tier hard cut)"},
      {"the trace brings an ML-DSA key of its own", one([](const TraceIngestAgents& a) {
         CompleteTrace t = a.signed_by(a.hybrid_, "no-5");
         // Swapped after signing. The key in the trace must agree with the directory's; it does
         // not take its place.
         t.pubkey_ml_dsa_65 = a.stranger_.ml_dsa_b64;
         return t;
       }),
       "verify_hybrid_failed", "verify: hybrid verify failed: verify_hybrid_pqc_fields_mismatch"},
      {"an ML-DSA half for a classical-only key", one([](const TraceIngestAgents&) {
         CompleteTrace t = sample_trace("no-6");
         const TestAgent self_made("agent-classical", 2);  // the registered Ed25519 key, its own ML-DSA pair
         self_made.sign(t, true);
         // The directory holds no ML-DSA key for this signer, and one supplied by the trace does
         // not fill the gap, even though its Ed25519 half is the registered one.
         t.pubkey_ml_dsa_65 = self_made.ml_dsa_b64;
         return t;
       }),
       "verify_hybrid_failed", "verify: hybrid verify failed: verify_hybrid_pqc_fields_mismatch"},
      {"a signed member changed", one([](const TraceIngestAgents& a) {
         CompleteTrace t = a.signed_by(a.hybrid_, "no-7");
         // Both keys still match the directory, so this gets past the field comparison and fails
         // in the signature check itself, hence the different token from the two rows above.
         t.components[0].data = data(R"({"attempt_index":0,"note":"changed"})");
         return t;
       }),
       "verify_hybrid_failed", "verify: hybrid verify failed: verify_hybrid_crypto"},
      {"the scrubber fails", one([](const TraceIngestAgents& a) { return a.signed_by(a.hybrid_, "no-8"); }),
       "scrub_external", "scrub: scrubber raised: host said no", std::nullopt, false,
       scrubbing([](records::BatchEnvelope&) {
         return std::expected<std::uint64_t, ScrubError>(
             std::unexpected(ScrubError::external("host said no")));
       })},
      {"the scrubber swaps the signer",
       one([](const TraceIngestAgents& a) { return a.signed_by(a.hybrid_, "no-9"); }), "scrub_external",
       "scrub: scrubber raised: scrubber altered signature_key_id of a verified trace — rejected",
       std::nullopt, false, scrubbing([](records::BatchEnvelope& batch) {
         // "engine-key" is a registered key, so the refusal is for the change itself and not for
         // an unknown signer.
         batch.events[0].trace.signature_key_id = "engine-key";
         return std::expected<std::uint64_t, ScrubError>(1);
       })},
      {"the scrubber moves a row into another cohort",
       one([](const TraceIngestAgents& a) { return a.signed_by(a.hybrid_, "no-10"); }), "scrub_external",
       "scrub: scrubber raised: scrubber altered cohort_scope of a verified trace — rejected", std::nullopt,
       false, scrubbing([](records::BatchEnvelope& batch) {
         batch.events[0].trace.cohort_scope = "family";
         // Reports 0 changed fields although it changed one: the alteration is found by comparing
         // the trace, not by trusting the count.
         return std::expected<std::uint64_t, ScrubError>(0);
       })},
      {"the signer fails", one([](const TraceIngestAgents& a) { return a.signed_by(a.hybrid_, "no-11"); }),
       "sign_keyring", "sign: Signing failed: token gone", std::nullopt, true,
       [](IngestPipeline&, CountingSigner& s) { s.failing = true; }},
      // The engine belongs to fam-engine; the signer does not, so the engine's membership admits nothing.
      {"a family row in the engine's family, not the signer's", scoped("no-12", "family", "fam-engine"),
       "write_scope_refused", "scope: ", "scope_no_family_membership", true},
      {"a family row without a target", scoped("no-13", "family", std::nullopt), "write_scope_refused",
       "scope: ", "scope_no_family_membership", true},
      {"a community row without a target", scoped("no-14", "community", std::nullopt), "write_scope_refused",
       "scope: ", "scope_no_community_membership", true},
      {"a scope the table does not hold", scoped("no-15", "galaxy", std::nullopt), "store_backend",
       "store: backend: insert trace_events: ", std::nullopt, true},
  };
  return cases;
}

// One set of backends for the whole table, the agents' keys written once on each.
class TraceIngestRefusals : public store::testing::DualBackendRows<RefusalCase> {
 protected:
  // The base makes the shared backends first; teardown runs in the opposite order.
  static void SetUpTestSuite() {
    DualBackendRows::SetUpTestSuite();
    agents_ = std::make_unique<TraceIngestAgents>();
  }
  static void TearDownTestSuite() {
    agents_.reset();
    DualBackendRows::TearDownTestSuite();
  }

  static inline std::unique_ptr<TraceIngestAgents> agents_;
};

TEST_P(TraceIngestRefusals, EveryRefusalStoresNothing) {
  const RefusalCase& c = GetParam();
  const TraceIngestAgents& agents = *agents_;
  // Backends outlive a single row here, so first_use lets the fixtures run once on each. Writing
  // them for every row would insert the same key ids again.
  agents.on_both(backends(), &first_use, [&](auto side) {
    IngestPipeline pipeline = agents.pipeline_;
    // A new signer for each row and backend, so its count starts at zero and a `failing` flag set
    // by one row does not carry over.
    auto signer = std::make_shared<CountingSigner>();
    pipeline.signer = signer;
    if (c.setup) c.setup(pipeline, *signer);
    const std::string body = c.body(agents);
    auto result = ingest_batch(side.backend, pipeline, to_bytes(body));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind_token(), c.kind_token);
    EXPECT_EQ(result.error().message().substr(0, c.message.size()), c.message);
    if (c.detail) {
      EXPECT_EQ(result.error().detail(), c.detail);
    }
    // Checked both ways: a refusal that should come before signing fails the test if the signer
    // was called.
    EXPECT_EQ(signer->calls > 0, c.signs);
    // The prefix covers the ids of the whole table, and the rows share a database, so a trace
    // wrongly stored by one row also shows up in the rows run after it.
    EXPECT_TRUE(side.events("no-").empty());
    EXPECT_EQ(side.llm_calls("no-"), 0);
  });
}

INSTANTIATE_TEST_SUITE_P(Rows, TraceIngestRefusals, ::testing::ValuesIn(refusal_cases()),
                         morva::test::row_names(refusal_cases(), &RefusalCase::name));

}  // namespace
}  // namespace morva::persist::engine
