// Signed detection events and calibration bundles on both backends: admission bound to the verified
// bytes, repeats, conflicts, erased events, and the one current bundle.
#include "persist/engine/detection/detection_events.hpp"

#include "base/json/json.hpp"
#include "base/test_rows.hpp"
#include "persist/engine/detection/calibration_bundles.hpp"
#include "persist/engine/detection/edge_detection_events.hpp"
#include "persist/engine/keys/federation_keys.hpp"
#include "persist/engine/keys/keys_test_support.hpp"
#include "persist/store/postgres/pg_conn.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace morva::persist::engine::detection {
namespace {
namespace detection_events_cases {

using keys::testing::Registrant;
using records::CalibrationBundle;
using records::DetectionEvent;

// Signs in the hybrid way the verification expects: Ed25519 over the form, then ML-DSA-65 over the
// form followed by the Ed25519 signature. The form is computed by the caller beforehand, so the
// record must already carry this signer's key id; setting it here does not alter the bytes being
// signed.
template <class Record>
void sign(Record& r, const Registrant& who, Bytes form) {
  r.signing_key_id = who.key_id;
  const auto ed = *crypto::ed25519_sign(who.seed, form);
  Bytes bound = form;
  // The 64 signature bytes are appended to a copy, since form itself must stay unchanged to become
  // canonical_bytes below.
  bound.insert(bound.end(), ed.begin(), ed.end());
  r.ed25519_sig.assign(ed.begin(), ed.end());
  r.ml_dsa_65_sig = crypto::mldsa65_sign(*who.ml_dsa, bound);
  r.canonical_bytes = std::move(form);
}

// A fully signed event whose id, trace, digest and time all derive from n. The same arguments give
// the same canonical_bytes, which the repeat cases need.
DetectionEvent event(const Registrant& who, std::uint8_t n, std::string detector = "probe") {
  DetectionEvent e;
  // The last two characters are a letter for n / 16 and a hex digit for n % 16: n = 1 ends in "a1"
  // and n = 18 in "b2". The letter stays a hex digit up to n = 95; a larger n gives an id that
  // does not parse.
  e.detection_id = *Uuid::parse("00000000-0000-4000-8000-0000000000" + std::string(1, char('a' + n / 16)) +
                                std::string(1, "0123456789abcdef"[n % 16]));
  e.trace_id = "trace-" + std::to_string(n);
  e.body_sha256 = Bytes(32, n);
  e.detector = std::move(detector);
  e.cohort_cell = *json::parse_text(R"({"region":"eu"})");
  e.conformity_payload = *json::parse_text(R"({"score":7})");
  e.lens_core_version = "1.0";
  e.ts = Timestamp::from_unix_seconds(1'800'000'000 + n);
  // Set ahead of the signed form, which includes it. Signing comes last, so a test that changes a
  // member afterwards gets an event that no longer matches its bytes.
  e.signing_key_id = who.key_id;
  sign(e, who, *detection_event_signed_form(e));
  return e;
}

// is_current is part of the signed form, so bundles of one version with different flags have
// different bytes. The corpus argument gives a test another way to get other bytes under the same
// version.
CalibrationBundle bundle(const Registrant& who, std::int32_t version, bool current,
                         std::string corpus = "c1") {
  CalibrationBundle b;
  b.ratchet_calibration_version = version;
  b.projection_version = "crc-v1";
  b.calibrated_at = Timestamp::from_unix_seconds(1'800'000'000);
  b.calibration_corpus_sha256 = std::move(corpus);
  b.calibration_corpus_n = 100;
  b.sample_size_gate = 10;
  b.manifold_threshold_global = 0.5f;
  b.projection_metadata = *json::parse_text(R"({"a":1})");
  b.cohort_centroids = *json::parse_text("[[1,2]]");
  b.is_current = current;
  b.inserted_at = b.calibrated_at;
  b.signing_key_id = who.key_id;
  sign(b, who, *calibration_bundle_signed_form(b));
  return b;
}

// Reduces a result to one text, so that a table can hold an expected success, a refusal token or a
// store error message in the same column.
template <class T>
std::string outcome(const SignedPutResult<T>& r) {
  if (r) return "ok";
  if (const auto* refusal = std::get_if<VerifyRefusal>(&r.error())) return refusal->token;
  return std::get<store::DerivedError>(r.error()).message();
}

// Runs a statement of the test's own on the handles' backend.
void exec(const EngineHandles& h, const std::string& sqlite_sql, const std::string& pg_sql) {
  // The ASSERT lines return from this helper alone; the calling test goes on, with the failure
  // recorded.
  if (is_postgres(h.backend)) {
    auto conn = std::get<std::shared_ptr<store::PostgresBackend>>(h.backend)->pool_get();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE((*conn)->execute(pg_sql).has_value());
  } else {
    auto conn = std::get<std::shared_ptr<store::SqliteBackend>>(h.backend)->lock();
    auto stmt = conn->prepare(sqlite_sql);
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE(stmt->step().has_value());
  }
}

// Registers the signer on each backend before the body runs, so that its signatures can be
// verified there. If the registration fails, the body is skipped for that backend.
void on_both_with(const Registrant& who, const std::function<void(const EngineHandles&)>& body) {
  keys::testing::DualBackends backends;
  keys::testing::on_both(backends, keys::testing::with_engine_signer, [&](const EngineHandles& h) {
    ASSERT_TRUE(keys::put_public_key(h, who.self_row(json::Value(json::Object{}))).has_value());
    body(h);
  });
}

// The cases run in table order against one database, and the later ones depend on the first having
// been stored.
TEST(DetectionEvents, AdmissionBoundToTheSignedBytesOnBothBackends) {
  const Registrant scorer("scorer", 0x71);
  const Registrant stranger("stranger", 0x72);  // never registered
  on_both_with(scorer, [&](const EngineHandles& h) {
    const DetectionEvent first = event(scorer, 1);
    DetectionEvent unbound = event(scorer, 2);
    unbound.severity = records::Severity::critical;  // the signature still verifies, the member is not signed
    // Same n and so the same id as the first event, but properly signed over another detector. It
    // passes every check and fails only against the stored row.
    DetectionEvent rewritten = event(scorer, 1, "rewritten");
    DetectionEvent forged = event(scorer, 3);
    // One flipped bit leaves the length right and the members bound, so the refusal can come only
    // from the signature.
    forged.ed25519_sig[0] ^= 1;
    DetectionEvent short_digest = event(scorer, 4);
    // Signed again after the digest is cut, so the signature and the bound bytes agree with the
    // 31-byte digest and the length check is what stops it.
    short_digest.body_sha256.resize(31);
    sign(short_digest, scorer, *detection_event_signed_form(short_digest));
    const struct {
      const char* name;
      DetectionEvent e;
      std::string expected;
    } cases[] = {
        {"admitted", first, "ok"},
        {"repeated", first, "ok"},
        {"other bytes under a stored id", rewritten,
         "conflicts with existing row: detection_id 00000000-0000-4000-8000-0000000000a1 already exists with "
         "different canonical_bytes"},
        {"members not the signed ones", unbound,
         "invalid argument: detection event canonical_bytes do not match its members"},
        {"signature that does not verify", forged, "verify_hybrid_crypto"},
        {"signer not in the directory", event(stranger, 5), "verify_unknown_key"},
        {"digest of 31 bytes", short_digest, "invalid argument: body_sha256 must be 32 bytes (got 31)"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(outcome(put_detection_event(h.backend, c.e)), c.expected);
    }
    auto all = get_detection_events(h.backend, {});
    ASSERT_TRUE(all.has_value()) << all.error().message();
    // One event after seven puts: the repeat added no row and none of the refused events left one
    // behind.
    ASSERT_EQ(all->size(), 1u);
    // Equality with the event as put shows that the JSON members, the enums, the time and both
    // signatures survive the round trip.
    EXPECT_EQ((*all)[0], first);

    // An erased event is left out of reads and cannot be put again.
    exec(h,
         "UPDATE morvalens_derived_detection_events SET trace_id = NULL, body_sha256 = NULL, canonical_bytes "
         "= "
         "NULL, erased_at = '2026-01-01T00:00:00+00:00'",
         "UPDATE morvalens_derived.detection_events SET trace_id = NULL, body_sha256 = NULL, canonical_bytes "
         "= "
         "NULL, erased_at = now()");
    auto after = get_detection_events(h.backend, {});
    ASSERT_TRUE(after.has_value()) << after.error().message();
    EXPECT_TRUE(after->empty());
    // The very event that was admitted before still passes the signature and length checks; the
    // refusal comes from the stored row, whose bytes are now NULL.
    EXPECT_EQ(outcome(put_detection_event(h.backend, first)),
              "conflicts with existing row: detection_id 00000000-0000-4000-8000-0000000000a1 was erased");
  });
}

// Each step puts one bundle and then asks which version is current, so the table reads as a
// history of the flag.
TEST(CalibrationBundles, OneCurrentAndRepeatsKeepItOnBothBackends) {
  const Registrant scorer("scorer", 0x73);
  on_both_with(scorer, [&](const EngineHandles& h) {
    // Gives -1 when no bundle is current or the read fails, a value that is not among the versions
    // used here.
    auto current = [&]() -> std::int32_t {
      auto got = get_current_calibration_bundle(h.backend);
      EXPECT_TRUE(got.has_value()) << got.error().message();
      return got && *got ? (*got)->ratchet_calibration_version : -1;
    };
    // Version 3 takes the flag from version 1. Putting version 1 again, signed as current, then
    // answers ok because its bytes are already stored, but does not give the flag back. The last
    // step has the same version with another corpus, so it conflicts and leaves 3 current.
    const struct {
      const char* name;
      CalibrationBundle b;
      std::string expected;
      std::int32_t current_after;
    } steps[] = {
        {"first current", bundle(scorer, 1, true), "ok", 1},
        {"a later one not current", bundle(scorer, 2, false), "ok", 1},
        {"a new current replaces it", bundle(scorer, 3, true), "ok", 3},
        {"repeat of the current", bundle(scorer, 3, true), "ok", 3},
        {"repeat of an old one signed current", bundle(scorer, 1, true), "ok", 3},
        {"other bytes under a stored version", bundle(scorer, 1, true, "c2"),
         "conflicts with existing row: ratchet_calibration_version 1 already exists with different "
         "canonical_bytes",
         3},
    };
    for (const auto& s : steps) {
      SCOPED_TRACE(s.name);
      EXPECT_EQ(outcome(put_calibration_bundle(h.backend, s.b)), s.expected);
      EXPECT_EQ(current(), s.current_after);
    }
    // Version 1 was signed with is_current true and now reads false: the flag of a stored row
    // moves with later puts, while the signed bytes stay as they were.
    auto old = get_calibration_bundle_by_version(h.backend, 1);
    ASSERT_TRUE(old.has_value() && *old);
    EXPECT_FALSE((*old)->is_current);
    // An unknown version is a successful read without a bundle, not an error.
    auto missing = get_calibration_bundle_by_version(h.backend, 99);
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(*missing);
  });
}

// Writers on connections of their own (as other processes are) putting current bundles at once:
// on SQLite each put waits its turn and none fails; on Postgres a put that loses the race for the
// one current row fails as the insert's backend error. One bundle is current at the end.
TEST(CalibrationBundles, ConcurrentCurrentPutsFromSeveralConnections) {
  const Registrant scorer("scorer", 0x73);
  constexpr int WRITERS = 4;
  constexpr int PUTS = 10;
  std::vector<CalibrationBundle> bundles;
  // Versions 1 to 40, all claiming to be current, are signed before the threads start, so the
  // threads spend their time on competing puts.
  for (int i = 0; i < WRITERS * PUTS; ++i) bundles.push_back(bundle(scorer, i + 1, true));
  keys::testing::DualBackends backends;
  keys::testing::on_both(backends, keys::testing::with_engine_signer, [&](const EngineHandles& h) {
    ASSERT_TRUE(keys::put_public_key(h, scorer.self_row(json::Value(json::Object{}))).has_value());
    const bool pg = is_postgres(h.backend);
    // The handles are copied and then each gets its own backend. Sharing one would let the lock of
    // that single object put the writers in order, and the test would not reach the contention
    // between connections.
    std::vector<EngineHandles> writers(WRITERS, h);
    for (EngineHandles& w : writers) {
      if (pg)
        w.backend = backends.another_postgres();
      else
        w.backend = backends.another_sqlite();
    }
    // Sized in advance: each thread writes to its own elements and the vector does not grow, so no
    // lock is needed around it.
    std::vector<std::string> outcomes(bundles.size());
    {
      // The threads join when this block ends, so every outcome is written before the loop below
      // reads it.
      std::vector<std::jthread> threads;
      for (int w = 0; w < WRITERS; ++w) {
        // w is captured by value because the loop changes it while earlier threads are running.
        threads.emplace_back([&, w] {
          for (int k = 0; k < PUTS; ++k) {
            // Each writer owns a run of ten indices: writer 2 at k = 3 takes index 23, which is
            // the bundle of version 24.
            const std::size_t n = static_cast<std::size_t>(w * PUTS + k);
            outcomes[n] =
                outcome(put_calibration_bundle(writers[static_cast<std::size_t>(w)].backend, bundles[n]));
          }
        });
      }
    }
    int stored = 0;
    for (const std::string& o : outcomes) {
      if (o == "ok") {
        ++stored;
        continue;
      }
      // Any failure on SQLite fails the test. On Postgres a failure is accepted only if it came
      // from the insert of the bundle.
      EXPECT_TRUE(pg) << o;
      EXPECT_NE(o.find("insert calibration_bundles: "), std::string::npos) << o;
    }
    // How many puts win on Postgres depends on timing, so no exact count is expected.
    EXPECT_GT(stored, 0);
    auto current = get_current_calibration_bundle(h.backend);
    ASSERT_TRUE(current.has_value()) << current.error().message();
    // Which version ends up current is also decided by the race; the test asks only that there is
    // one.
    EXPECT_TRUE(current->has_value());
  });
}

// The signer's key cannot be looked up (its revocations table is gone, as when the server is): a
// signed event, bundle or edge verdict is then the store's failure, which a host retries, never a
// refused signature, and an edge verdict is not stored as unverified.
struct FailedLookupCase {
  const char* name;
  // One signature serves all three kinds of record: the first two build their own from the
  // registrant, and the last uses the verdict signed in the test body.
  std::function<SignedPutResult<void>(const EngineHandles&, const Registrant&,
                                      const records::EdgeDetectionEvent&)>
      put;
};

// A local static is built at the first call, so the list is ready whenever the suite is
// registered, and the values and their names come from the same object.
const std::vector<FailedLookupCase>& failed_lookup_cases() {
  static const std::vector<FailedLookupCase> cases = {
      {"detection event",
       [](const EngineHandles& h, const Registrant& scorer, const records::EdgeDetectionEvent&) {
         return put_detection_event(h.backend, event(scorer, 1));
       }},
      {"calibration bundle",
       [](const EngineHandles& h, const Registrant& scorer, const records::EdgeDetectionEvent&) {
         return put_calibration_bundle(h.backend, bundle(scorer, 1, true));
       }},
      {"edge verdict",
       [](const EngineHandles& h, const Registrant&,
          const records::EdgeDetectionEvent& verdict) -> SignedPutResult<void> {
         // The edge put has a result type of its own. Its error is carried over as a
         // SignedPutError and its value is dropped, so that the test can judge all three alike.
         auto stored = put_edge_detection_event(h.backend, verdict);
         if (!stored) return std::unexpected(SignedPutError(std::move(stored.error())));
         return {};
       }},
  };
  return cases;
}

class DetectionEventsFailedLookup : public ::testing::TestWithParam<FailedLookupCase> {};

// The record in each case is validly signed by a registered key, so the lookup is the only thing
// left that can fail.
TEST_P(DetectionEventsFailedLookup, AFailedKeyLookupIsABackendFailureForEverySignedRecord) {
  const FailedLookupCase& c = GetParam();
  const Registrant scorer("scorer", 0x74);
  on_both_with(scorer, [&](const EngineHandles& h) {
    records::EdgeDetectionEvent verdict;
    verdict.detection_id = "00000000-0000-4000-8000-000000000001";
    verdict.tenant_id = "default";
    verdict.detector_kind = "unconsented_external_probe";
    verdict.subject_key_id = scorer.key_id;
    verdict.observed_at = Timestamp::from_unix_seconds(1'800'000'000);
    verdict.evidence = json::Value(json::Object{});
    verdict.severity = "warn";
    verdict.signing_key_id = scorer.key_id;
    // Taken after every other member of the verdict is set, including signing_key_id; a later
    // change would no longer match the signature.
    const Bytes form = *edge_detection_signed_form(verdict);
    const auto ed = *crypto::ed25519_sign(scorer.seed, form);
    Bytes bound = form;
    bound.insert(bound.end(), ed.begin(), ed.end());
    // A verdict carries both signatures in one text, the Ed25519 half and the ML-DSA-65 half in
    // base64 with a dot between them. As in sign(), the second half also covers the first
    // signature.
    verdict.signature = base64_encode(ed) + "." + base64_encode(crypto::mldsa65_sign(*scorer.ml_dsa, bound));

    // Renamed only now, because the signer had to be registered while the tables were whole.
    exec(h, "ALTER TABLE federation_revocations RENAME TO revocations_gone",
         "ALTER TABLE morvalens.federation_revocations RENAME TO revocations_gone");
    const SignedPutResult<void> put = c.put(h, scorer, verdict);
    ASSERT_FALSE(put.has_value());
    // The type of the error is the point of the test: a VerifyRefusal here would tell a host that
    // the record is bad, when in fact it could not be checked.
    const auto* error = std::get_if<store::DerivedError>(&put.error());
    ASSERT_NE(error, nullptr) << outcome(put);
    EXPECT_EQ(error->kind_token(), "derived_backend") << error->message();
    // The message must name the missing table, which ties the failure to the key lookup and not to
    // some other backend error.
    EXPECT_NE(error->message().find("revocations"), std::string::npos) << error->message();
    // All three kinds are read back whichever one was put, so a record that was stored in spite of
    // the failed lookup would show up.
    auto events = get_detection_events(h.backend, {});
    ASSERT_TRUE(events.has_value()) << events.error().message();
    EXPECT_TRUE(events->empty());
    auto current = get_current_calibration_bundle(h.backend);
    ASSERT_TRUE(current.has_value()) << current.error().message();
    EXPECT_FALSE(current->has_value());
    auto verdicts = get_edge_detection_events(h.backend, {});
    ASSERT_TRUE(verdicts.has_value()) << verdicts.error().message();
    EXPECT_TRUE(verdicts->empty());
  });
}

INSTANTIATE_TEST_SUITE_P(Rows, DetectionEventsFailedLookup, ::testing::ValuesIn(failed_lookup_cases()),
                         morva::test::row_names(failed_lookup_cases(), &FailedLookupCase::name));

}  // namespace detection_events_cases
}  // namespace
}  // namespace morva::persist::engine::detection
