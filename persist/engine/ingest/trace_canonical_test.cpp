/*
 * Checks the bytes that are signed for a trace and three checks of that signature: the hybrid one,
 * the Ed25519-only one and the dry run through a directory. The parameterised groups read a table
 * of rows built on first use, run one row per test and take the test names from the same table.
 * Shape rows are compared as canonical text. Signature rows build and sign their trace when they
 * run and change it where a refusal is wanted. Some of them carry several defects at once, so that
 * the error that comes back shows which check ran first.
 */
#include "persist/engine/ingest/trace_canonical.hpp"

#include "base/byte_strings.hpp"
#include "base/test_rows.hpp"
#include "persist/engine/ingest/trace_test_support.hpp"
#include "persist/federation/fake_directory_test_support.hpp"
#include "persist/store/record_helpers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace morva::persist::engine {
namespace {

using records::CompleteTrace;
using records::ReasoningEventType;
using records::TraceVerifyError;
using testing::data;
using testing::sample_trace;
using testing::TestAgent;

// Goes through the persist canonical writer whatever the version, 3.0.0 included: the shape rows
// compare members, and the signature rows cover the bytes of the other writer.
std::string canonical_text(const json::Value& v) {
  std::string out;
  json::write_canonical_json(out, v);
  return out;
}

std::string shape_text(const CompleteTrace& t) {
  auto shape = trace_shape_for_version(t);
  if (!shape) return "error: " + shape.error().message();
  return canonical_text(*shape);
}

// Cuts the sample trace to its first component, so that the expected texts hold a single one.
// Without `component_agent` the component has no hash of its own, which is the case where the
// profiled shape falls back to the trace's.
CompleteTrace one_component(std::string_view version, json::Value component_data,
                            std::optional<std::string> component_agent = std::nullopt) {
  CompleteTrace t = sample_trace("tr", version);
  t.components.resize(1);
  t.components[0].data = std::move(component_data);
  t.components[0].agent_id_hash = std::move(component_agent);
  return t;
}

struct ShapeCase {
  const char* name;
  CompleteTrace trace;
  std::string expected;
};

const std::vector<ShapeCase>& shape_cases() {
  // Built once, on the first call. The instantiation calls this function twice, for the values and
  // for their names, and both read the same vector.
  static const std::vector<ShapeCase> cases = [] {
    CompleteTrace no_task = one_component("2.7.0", data(R"({"k":1})"));
    no_task.task_id.reset();
    CompleteTrace profiled = one_component("2.7.9", data("{}"), "own-hash");
    // The fifth value, left empty, is the region: the expected text carries it as
    // `"deployment_region":null`, whereas a trace without a profile has no `deployment_profile`
    // member at all.
    profiled.deployment_profile =
        records::DeploymentProfile{"role", "tmpl", "dom", "type", std::nullopt, "trust"};
    // `b` is null and goes, which empties `a`, which goes too; `e` is an empty list and goes. Only
    // `f` and `keep` remain, as false and 0 are values and not empties.
    CompleteTrace legacy = one_component("2.7.legacy", data(R"({"a":{"b":null},"keep":0,"f":false,"e":[]})"));
    legacy.components[0].timestamp.text = "";
    // The list loses its three elements, then `a` loses the empty list and the component loses its
    // empty `data`. The component itself stays in `components` with the two members it has left.
    CompleteTrace emptied = one_component("2.7.legacy", data(R"({"a":[{},null,""]})"));
    emptied.components[0].timestamp.text = "";
    CompleteTrace no_components = sample_trace("tr", "2.7.legacy");
    no_components.components.clear();

    return std::vector<ShapeCase>{
        {"9-field: no task is null, components without agent hash", no_task,
         R"({"agent_id_hash":"agent-hash","completed_at":"2026-03-01T10:00:02.5Z","components":[{"component_type":"observation","data":{"k":1},"event_type":"THOUGHT_START","timestamp":"2026-03-01T10:00:00Z"}],"started_at":"2026-03-01T10:00:00Z","task_id":null,"thought_id":"thought-1","trace_id":"tr","trace_level":"detailed","trace_schema_version":"2.7.0"})"},
        {"profiled: the component's own hash, a profile without region is null", profiled,
         R"({"agent_id_hash":"agent-hash","completed_at":"2026-03-01T10:00:02.5Z","components":[{"agent_id_hash":"own-hash","component_type":"observation","data":{},"event_type":"THOUGHT_START","timestamp":"2026-03-01T10:00:00Z"}],"deployment_profile":{"agent_role":"role","agent_template":"tmpl","deployment_domain":"dom","deployment_region":null,"deployment_trust_mode":"trust","deployment_type":"type"},"started_at":"2026-03-01T10:00:00Z","task_id":"task-1","thought_id":"thought-1","trace_id":"tr","trace_level":"detailed","trace_schema_version":"2.7.9"})"},
        {"profiled 3.0.0 without a profile: no member, the trace's hash on the component",
         one_component("3.0.0", data("{}")),
         R"({"agent_id_hash":"agent-hash","completed_at":"2026-03-01T10:00:02.5Z","components":[{"agent_id_hash":"agent-hash","component_type":"observation","data":{},"event_type":"THOUGHT_START","timestamp":"2026-03-01T10:00:00Z"}],"started_at":"2026-03-01T10:00:00Z","task_id":"task-1","thought_id":"thought-1","trace_id":"tr","trace_level":"detailed","trace_schema_version":"3.0.0"})"},
        {"legacy: empties pruned depth first, 0 and false kept", legacy,
         R"({"components":[{"component_type":"observation","data":{"f":false,"keep":0},"event_type":"THOUGHT_START"}],"trace_level":"detailed"})"},
        {"legacy: a component emptied of data stays", emptied,
         R"({"components":[{"component_type":"observation","event_type":"THOUGHT_START"}],"trace_level":"detailed"})"},
        {"legacy: no components keeps the empty list", no_components,
         R"({"components":[],"trace_level":"detailed"})"},
        {"2.7.1 is unsupported", one_component("2.7.1", data("{}")),
         "error: unsupported schema version for verify dispatch: 2.7.1"},
        {"a trailing blank is unsupported", one_component("2.7.0 ", data("{}")),
         "error: unsupported schema version for verify dispatch: 2.7.0 "},
        {"case matters", one_component("2.7.LEGACY", data("{}")),
         "error: unsupported schema version for verify dispatch: 2.7.LEGACY"},
        {"the empty text is unsupported", one_component("", data("{}")),
         "error: unsupported schema version for verify dispatch: "},
    };
  }();
  return cases;
}

class TraceShapeRows : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(TraceShapeRows, EachVersionSelectsItsShape) {
  const ShapeCase& c = GetParam();
  EXPECT_EQ(shape_text(c.trace), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, TraceShapeRows, ::testing::ValuesIn(shape_cases()),
                         morva::test::row_names(shape_cases(), &ShapeCase::name));

TEST(TraceShapes, TheStripLeavesAnEmptiedComponentObject) {
  // Removing `c` empties `b` and then `a`, and `t` is an empty string. The value passed in is not
  // itself removed or turned into null: the caller is left with an object of no members.
  json::Value v = data(R"({"a":{"b":{"c":null}},"t":""})");
  store::strip_empty_members(v);
  EXPECT_EQ(canonical_text(v), "{}");
}

struct MajorVersionCase {
  const char* text;
  bool expected;
};

const std::vector<MajorVersionCase>& major_version_cases() {
  // `4294967295` is the largest u32 and `4294967296` overflows it, which counts as no major
  // version rather than a large one. `3` is refused for want of a dot, `.3` and `+.1` for want of
  // digits before it, and `3a.0` because the whole text before the dot must be a number. A leading
  // zero does no harm: `03` is 3.
  static const std::vector<MajorVersionCase> cases = {
      {"3.0.0", true},        {"03.1", true},  {"+3.0", true}, {"10.2", true}, {"2.7.9", false},
      {"3", false},           {"-3.0", false}, {".3", false},  {"+.1", false}, {"4294967296.0", false},
      {"4294967295.0", true}, {"3a.0", false}};
  return cases;
}

class TraceMajorVersionRows : public ::testing::TestWithParam<MajorVersionCase> {};

TEST_P(TraceMajorVersionRows, MajorVersionTest) {
  const MajorVersionCase& c = GetParam();
  EXPECT_EQ(parse_major_version(c.text), c.expected) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Rows, TraceMajorVersionRows, ::testing::ValuesIn(major_version_cases()),
                         morva::test::row_names(major_version_cases(), &MajorVersionCase::text));

TEST(TraceShapes, BothDiagnosticFormsWhateverTheVersion) {
  // `9.9` and the empty text have no shape for verification, yet the diagnostic forms must still
  // come out: the ingest logs them for a failed check, and an unsupported version is one of the
  // causes.
  for (const char* version : {"2.7.0", "9.9", ""}) {
    const CanonicalTraceShapes shapes = canonical_trace_shapes(sample_trace("tr", version));
    for (const std::string& digest : {shapes.nine_field_sha256, shapes.two_field_sha256}) {
      EXPECT_EQ(digest.size(), 64u) << version;
      EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos) << version;
    }
    EXPECT_NE(shapes.nine_field_bytes, shapes.two_field_bytes);
  }
}

// The signers of the signature rows, made once on first use (deterministic seeds).
const TestAgent& agent_a() {
  static const TestAgent agent("agent-a", 7);
  return agent;
}
const TestAgent& agent_b() {
  static const TestAgent agent("agent-b", 9);
  return agent;
}

// A 3.0.0 trace gets text outside ASCII, on which the two canonical writers give different bytes;
// with plain text the row could pass through the wrong writer. Signing comes last, as it covers
// the data.
CompleteTrace hybrid_check_trace(std::string_view version, bool hybrid) {
  CompleteTrace t = sample_trace("tr", version);
  if (version == "3.0.0") t.components[0].data = data(R"({"note":"é naïve ✓"})");
  agent_a().sign(t, hybrid);
  return t;
}

// `row_hybrid` says whether the signer's directory row holds an ML-DSA-65 key, whatever the trace
// itself carries. For a classical-only trace it decides between a mismatch and a pending half.
struct HybridCheckCase {
  const char* name;
  std::function<CompleteTrace()> trace;  // signed when the row runs
  bool row_hybrid;
  std::string expected;  // "verified" or the error's kind token
};

const std::vector<HybridCheckCase>& hybrid_check_cases() {
  static const std::vector<HybridCheckCase> cases = {
      {"hybrid trace, hybrid row", [] { return hybrid_check_trace("2.7.0", true); }, true, "verified"},
      {"3.0.0 over its RFC 8785 bytes", [] { return hybrid_check_trace("3.0.0", true); }, true, "verified"},
      {"legacy shape", [] { return hybrid_check_trace("2.7.legacy", true); }, true, "verified"},
      {"the trace repeats the directory's ML-DSA key",
       [] {
         CompleteTrace own_key = hybrid_check_trace("2.7.0", true);
         own_key.pubkey_ml_dsa_65 = agent_a().ml_dsa_b64;
         return own_key;
       },
       true, "verified"},
      {"the trace names another ML-DSA key",
       [] {
         CompleteTrace foreign_key = hybrid_check_trace("2.7.0", true);
         foreign_key.pubkey_ml_dsa_65 = agent_b().ml_dsa_b64;
         return foreign_key;
       },
       true, "verify_hybrid_pqc_fields_mismatch"},
      {"a self-made ML-DSA pair against a classical row",
       [] {
         // Signed with a key pair of the trace's own making: the directory knows only the Ed25519 half.
         const TestAgent& agent = agent_a();
         const TestAgent& other = agent_b();
         CompleteTrace self_certified = sample_trace("tr");
         agent.sign(self_certified, false);
         Bytes message = agent.canonical(self_certified);
         const auto ed = *crypto::ed25519_sign(agent.seed, message);
         // The ML-DSA-65 half is made over the canonical bytes followed by the Ed25519 signature,
         // which binds the two, so the message is extended before the second signing.
         message.insert(message.end(), ed.begin(), ed.end());
         self_certified.signature_ml_dsa_65 = base64_encode(crypto::mldsa65_sign(*other.ml_dsa, message));
         self_certified.pubkey_ml_dsa_65 = other.ml_dsa_b64;
         return self_certified;
       },
       false, "verify_hybrid_pqc_fields_mismatch"},
      // The row's ML-DSA key is on file: a missing post-quantum half is a mismatch under every
      // policy, not a pending half the policy may accept.
      {"classical-only trace, hybrid row: refused", [] { return hybrid_check_trace("2.7.0", false); }, true,
       "verify_hybrid_pqc_fields_mismatch"},
      {"classical-only trace, classical row: Strict refuses",
       [] { return hybrid_check_trace("2.7.0", false); }, false, "verify_hybrid_pending_rejected"},
      {"3.0.0 signed over the persist writer's bytes",
       [] {
         // 3.0.0 and 2.7.9 share a shape, so the trace is signed over the right members and only
         // the writer is the wrong one. The accented letter is what makes the two outputs differ.
         CompleteTrace writer_bytes_for_3x = sample_trace("tr", "3.0.0");
         writer_bytes_for_3x.components[0].data = data(R"({"note":"é"})");
         std::string text;
         json::write_canonical_json(text, trace_shape_v2_7_9(writer_bytes_for_3x));
         agent_a().sign_bytes(writer_bytes_for_3x, to_bytes(text));
         return writer_bytes_for_3x;
       },
       true, "verify_hybrid_crypto"},
      {"a signed member changed",
       [] {
         CompleteTrace tampered = hybrid_check_trace("2.7.0", true);
         tampered.thought_id = "thought-2";
         return tampered;
       },
       true, "verify_hybrid_crypto"},
  };
  return cases;
}

// The hybrid check against the signer's directory row.
class TraceSignatureHybridRows : public ::testing::TestWithParam<HybridCheckCase> {};

TEST_P(TraceSignatureHybridRows, HybridCheckUsesTheDirectoryKeys) {
  const HybridCheckCase& c = GetParam();
  // The canonicaliser comes from the trace's own version, as in the batch ingest, and the
  // directory row is agent-a's in each case, whichever keys the trace carries.
  const CompleteTrace trace = c.trace();
  auto outcome = verify_trace_signature(trace, trace_canonicalizer(trace.trace_schema_version.text()),
                                        agent_a().key_record(c.row_hybrid),
                                        records::HybridPolicy{records::policy::Strict{}});
  EXPECT_EQ(outcome ? std::string("verified") : std::string(outcome.error().kind_token()), c.expected)
      << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, TraceSignatureHybridRows, ::testing::ValuesIn(hybrid_check_cases()),
                         morva::test::row_names(hybrid_check_cases(), &HybridCheckCase::name));

TEST(TraceSignature, UnsupportedVersionIsACanonicalisationFailure) {
  const TestAgent agent("agent-a", 7);
  CompleteTrace t = sample_trace("tr", "2.7.1");
  // `AAAA` decodes to three bytes, no signature of either kind. The expected text names the
  // version all the same, since the shape is built before the signature is looked at.
  t.signature = "AAAA";
  auto outcome = verify_trace_signature(t, trace_canonicalizer("2.7.1"), agent.key_record(),
                                        records::HybridPolicy{records::policy::Strict{}});
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message(),
            "crypto: canonicalize: unsupported schema version for verify dispatch: 2.7.1");
}

// Turns standard base64 into the URL-safe form without padding. The 64 bytes of a signature take
// 88 characters, the last two of them `=`, so 86 remain.
std::string url_safe_unpadded(std::string b64) {
  std::replace(b64.begin(), b64.end(), '+', '-');
  std::replace(b64.begin(), b64.end(), '/', '_');
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return b64;
}

// The `ü` serves the 3.0.0 row, whose bytes differ between the two writers. The post-quantum half
// is left out because the dry run checks the Ed25519 signature only.
CompleteTrace dry_run_trace(std::string_view version) {
  CompleteTrace t = sample_trace("tr", version);
  t.components[0].data = data(R"({"note":"ü"})");
  agent_a().sign(t, false);
  return t;
}

struct DryRunCase {
  const char* name;
  std::function<CompleteTrace()> trace;  // signed when the row runs
  std::string expected;                  // "ok" or the error text
};

const std::vector<DryRunCase>& dry_run_cases() {
  static const std::vector<DryRunCase> cases = {
      {"standard base64", [] { return dry_run_trace("2.7.0"); }, "ok"},
      {"URL-safe base64 without padding",
       [] {
         CompleteTrace url_safe = dry_run_trace("2.7.0");
         url_safe.signature = url_safe_unpadded(url_safe.signature);
         return url_safe;
       },
       "ok"},
      {"3.0.0 is checked over its RFC 8785 bytes, as the ingest checks it",
       [] { return dry_run_trace("3.0.0"); }, "ok"},
      {"63 bytes",
       [] {
         CompleteTrace short_sig = dry_run_trace("2.7.0");
         // Valid base64 of one byte too few: decoding succeeds and the length check refuses it.
         short_sig.signature = base64_encode(Bytes(63, 1));
         return short_sig;
       },
       "invalid signature encoding: expected 64-byte signature, got 63"},
      {"bad encoding before unsupported version",
       [] {
         CompleteTrace bad_encoding_and_version = dry_run_trace("2.7.0");
         // The 33 in the expected text is the byte value of `!`, found at offset 0. The version is
         // unsupported as well, so the encoding error shows that the signature is decoded first.
         bad_encoding_and_version.signature = "!!";
         bad_encoding_and_version.trace_schema_version = records::TraceSchemaVersion::parse("9.9");
         return bad_encoding_and_version;
       },
       "invalid signature encoding: Invalid symbol 33, offset 0."},
      {"unsupported version",
       [] {
         CompleteTrace unsupported = dry_run_trace("2.7.0");
         unsupported.trace_schema_version = records::TraceSchemaVersion::parse("9.9");
         return unsupported;
       },
       "unsupported schema version for verify dispatch: 9.9"},
      {"a signed member changed",
       [] {
         CompleteTrace tampered = dry_run_trace("2.7.0");
         tampered.trace_id = "other";
         return tampered;
       },
       "signature mismatch"},
  };
  return cases;
}

class TraceDryRunEd25519Rows : public ::testing::TestWithParam<DryRunCase> {};

TEST_P(TraceDryRunEd25519Rows, Ed25519CheckInOrder) {
  const DryRunCase& c = GetParam();
  std::array<std::uint8_t, 32> key{};
  {
    auto decoded = base64_decode(agent_a().ed25519_b64);
    std::copy(decoded->begin(), decoded->end(), key.begin());
  }
  auto checked = verify_trace_ed25519(c.trace(), key);
  EXPECT_EQ(checked ? std::string("ok") : checked.error().message(), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, TraceDryRunEd25519Rows, ::testing::ValuesIn(dry_run_cases()),
                         morva::test::row_names(dry_run_cases(), &DryRunCase::name));

// agent-a's key, agent-old's (expired before `LOOKUP_NOW`) and agent-damaged's (a stored key that
// does not read).
void add_lookup_keys(federation::testing::FakeDirectory& directory) {
  directory.keys.push_back(agent_a().key_record());
  records::KeyRecord expired = TestAgent("agent-old", 3).key_record();
  // This is 100,000,000 seconds before `LOOKUP_NOW`, so the row is found under its id but is no
  // longer in force.
  expired.valid_until = Timestamp::from_unix_seconds(1'700'000'000);
  directory.keys.push_back(expired);
  records::KeyRecord damaged = TestAgent("agent-damaged", 4).key_record();
  // `AAAA` is valid base64 but gives three bytes instead of 32, so the key fails on its length.
  damaged.pubkey_ed25519_base64 = "AAAA";
  directory.keys.push_back(damaged);
}

const Timestamp LOOKUP_NOW = Timestamp::from_unix_seconds(1'800'000'000);

CompleteTrace good_lookup_trace() {
  CompleteTrace good = sample_trace("tr");
  agent_a().sign(good, false);
  return good;
}

// A refusal is the trace's; a directory that cannot be read (or a key row that does not read) is
// the directory's failure, no verdict on the trace.
struct KeyLookupCase {
  const char* name;
  std::function<CompleteTrace()> trace;  // signed when the row runs
  const char* failing;                   // the directory read that fails, if any
  std::string expected;
};

const std::vector<KeyLookupCase>& key_lookup_cases() {
  static const std::vector<KeyLookupCase> cases = {
      {"unknown key before encoding and version",
       [] {
         // Three defects at once: the unknown key is the one reported, so the lookup comes before
         // the signature is decoded and the version is examined.
         CompleteTrace unknown = good_lookup_trace();
         unknown.signature_key_id = "agent-missing";
         unknown.signature = "!!";
         unknown.trace_schema_version = records::TraceSchemaVersion::parse("9.9");
         return unknown;
       },
       nullptr, "verify_unknown_key | unknown signing key id: agent-missing"},
      {"a key past its validity",
       [] {
         CompleteTrace old = good_lookup_trace();
         // Only the id changes, which is not a signed member. An expired key gives the same
         // refusal as an unknown one, so the caller cannot tell the two apart.
         old.signature_key_id = "agent-old";
         return old;
       },
       nullptr, "verify_unknown_key | unknown signing key id: agent-old"},
      {"a stored key that does not read",
       [] {
         CompleteTrace unreadable = good_lookup_trace();
         unreadable.signature_key_id = "agent-damaged";
         return unreadable;
       },
       nullptr,
       "federation_backend | backend: federation_keys.pubkey_ed25519_base64 of agent-damaged does not read "
       "as a 32-byte base64 key"},
      {"the key read fails", good_lookup_trace, "lookup_public_key",
       "federation_backend | backend: lookup_public_key failed"},
      {"the revocation read fails", good_lookup_trace, "revocations_for",
       "federation_backend | backend: revocations_for failed"},
  };
  return cases;
}

class TraceDryRunKeyLookupRows : public ::testing::TestWithParam<KeyLookupCase> {};

TEST_P(TraceDryRunKeyLookupRows, KeyLookupThroughTheDirectory) {
  const KeyLookupCase& c = GetParam();
  federation::testing::FakeDirectory directory;
  add_lookup_keys(directory);
  // The read named here fails for the whole row. In the revocation row the key itself can be read,
  // but a lookup that cannot tell whether it was revoked has to end in an error, not in a usable
  // key.
  if (c.failing != nullptr) directory.failing.insert(c.failing);
  auto checked = verify_trace(directory, c.trace(), LOOKUP_NOW);
  ASSERT_FALSE(checked.has_value()) << c.name;
  // Both alternatives of the error have a kind token and a message, so one visitor covers them.
  // The token in front shows whether the trace was refused or the directory failed.
  const std::string got = std::visit(
      [](const auto& e) { return std::string(e.kind_token()) + " | " + e.message(); }, checked.error());
  EXPECT_EQ(got, c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, TraceDryRunKeyLookupRows, ::testing::ValuesIn(key_lookup_cases()),
                         morva::test::row_names(key_lookup_cases(), &KeyLookupCase::name));

// The rows above expect a failure; this is the accepted case. The expired and damaged keys are in
// the same directory, which shows that they do not disturb the lookup of another signer.
TEST(TraceDryRun, KeyLookupThroughTheDirectory) {
  federation::testing::FakeDirectory directory;
  add_lookup_keys(directory);
  const Timestamp now = LOOKUP_NOW;
  const CompleteTrace good = good_lookup_trace();
  EXPECT_TRUE(verify_trace(directory, good, now).has_value());
}

}  // namespace
}  // namespace morva::persist::engine
