// The signer capsule through its C table: op reading and its refusals, the answers of every op
// with and without a post-quantum signer, a failing signer's text, and the envelope check that
// keeps arbitrary bytes (or another signed form) from ever being signed.
#include "persist/ffi/signer_capsule.hpp"

#include "base/json/json.hpp"
#include "base/test_rows.hpp"
#include "morva-keyring/software_signers.hpp"
#include "morva-verify-core/edge_envelope.hpp"
#include "morva-verify-core/signing_bytes.hpp"
#include "persist/ffi/capsule_replies.hpp"
#include "persist/ffi/executor_capsule.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

namespace morva::persist::ffi {
namespace {
namespace signer_capsule_cases {

namespace sres = records::signer_result;

// The fixed seed gives the same key on every call, and Ed25519 signing is deterministic, so a test
// can sign the same bytes itself and compare whole answers instead of only their shape.
std::shared_ptr<keyring::Ed25519SoftwareSigner> ed25519_signer() {
  auto signer = std::make_shared<keyring::Ed25519SoftwareSigner>("node");
  const Bytes seed(32, 7);
  EXPECT_TRUE(signer->import_key(seed).has_value());
  return signer;
}

// Also seeded, so the key is the same on every call. `from_seed` hands back an expected owning
// pointer, which is moved into the shared pointer type that `SignerParts` takes.
std::shared_ptr<keyring::PqcSigner> ml_dsa_signer() {
  const Bytes seed(32, 9);
  auto signer = keyring::MlDsa65SoftwareSigner::from_seed("node-pq", seed);
  EXPECT_TRUE(signer.has_value());
  return std::shared_ptr<keyring::PqcSigner>(std::move(*signer));
}

// Runs one op through the table on this thread and returns the answer text.
std::string answer(const OpCapsuleHandle& handle, std::string_view op) {
  std::string text;
  TaskOpaque* task = handle.vtable->build_op(
      handle.data, reinterpret_cast<const std::uint8_t*>(op.data()), op.size(),
      [](void* context, const std::uint8_t* result, std::size_t length) {
        // Copies the reply while the callback is still running, so the returned string does not
        // depend on how long the result buffer lives.
        static_cast<std::string*>(context)->assign(reinterpret_cast<const char*>(result), length);
      },
      &text);
  // The callback writes through the address of the local `text`, so the task has to finish before
  // this function returns. Running it here instead of spawning it ensures that.
  run_task(task);
  return text;
}

// An envelope as a sender has it before signing; `extra` adds members.
std::string envelope_text(std::string_view extra = "") {
  // `extra` is pasted just before the closing brace, so a non-empty value has to start with its
  // own comma, as in `,"signature_pqc":"AAAA"`. The body holds a non-ASCII letter on purpose: it
  // makes the canonical bytes differ from a plain compact rewrite, which one of the refusal rows
  // depends on.
  return R"({"edge_schema_version":"v2_0_0","signing_key_id":"node-abc","destination_key_id":"peer-xyz",)"
         R"("message_type":"OpaqueRequest","sent_at":"2026-01-02T03:04:05.5Z",)"
         R"("nonce":[0,16,32,48,64,80,96,112,128,144,160,176,192,208,224,240],)"
         R"("body":{"q":"é","n":1.50},"signature":"")" +
         std::string(extra) + "}";
}
// The bytes a sender signs for that envelope, as the edge computes them.
std::string signing_input(std::string_view extra = "") {
  // Goes through the same reader and the same `envelope_signing_bytes` that the capsule's check
  // uses, so the two cannot drift apart if the canonical form changes. The signature members of
  // the text do not appear in the result; the check would refuse the input if they did.
  const std::string text = envelope_text(extra);
  auto envelope = verify::EdgeEnvelope::from_slice(
      ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  EXPECT_TRUE(envelope.has_value()) << text;
  auto bytes = verify::envelope_signing_bytes(*envelope);
  EXPECT_TRUE(bytes.has_value());
  return std::string(bytes->begin(), bytes->end());
}
// The signing input with one member changed (written in the same canonical form).
std::string with_member(std::string name, json::Value value) {
  // Starts from an accepted input and writes it back canonically, so a refusal is due to the
  // changed member and not to its formatting. An existing name is replaced (`message_type`), a new
  // one is added (`dimension`).
  json::Object members = json::parse_text(signing_input())->as_object();
  members.insert_or_assign(std::move(name), std::move(value));
  std::string out;
  json::write_canonical_json(out, json::Value(std::move(members)));
  return out;
}
// The counterpart of `with_member`: the rest stays canonical, so the reader's complaint about the
// missing field is what the test sees.
std::string without_member(std::string_view name) {
  json::Object members = json::parse_text(signing_input())->as_object();
  members.erase(name);
  std::string out;
  json::write_canonical_json(out, json::Value(std::move(members)));
  return out;
}

// Writes bytes the way the ops carry them, as a JSON array of numbers: "\x01\x02\x03" becomes
// [1,2,3] and an empty input becomes []. The cast matters for bytes from 0x80 up: where char is
// signed, 0xC3 would otherwise come out as -61 instead of 195 and the op would not parse.
std::string byte_array(std::string_view bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ',';
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  return out + "]";
}
// For example, variant "Sign" with the data "{}" gives {"Sign":{"data":[123,125]}}.
std::string op_with_data(std::string_view variant, std::string_view data) {
  return "{\"" + std::string(variant) + "\":{\"data\":" + byte_array(data) + "}}";
}
// Borrows the characters without copying them, so the text has to outlive the view.
ByteView view(std::string_view text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Keeps its own references to the signers it hands to the handle, so a test can compute the
// expected key or signature with the very same signer, and releases the handle when the test's
// scope ends.
struct Capsule {
  std::shared_ptr<keyring::Ed25519SoftwareSigner> classical = ed25519_signer();
  // Stays null unless the constructor is asked for a post-quantum signer; a null here is what
  // makes the capsule answer the PQC ops with null.
  std::shared_ptr<keyring::PqcSigner> pqc;
  OpCapsuleHandle* handle = nullptr;
  explicit Capsule(bool with_pqc) {
    if (with_pqc) pqc = ml_dsa_signer();
    handle = new_signer_ops_handle({"node-abc", classical, pqc});
  }
  ~Capsule() { release_capsule_handle(handle); }
};

TEST(SignerCapsule, AnswersTheReadOnlyOps) {
  Capsule capsule(true);
  const std::string key_id = R"({"KeyId":"node-abc"})";
  // Compares addresses, not contents: a handle points at the one static table rather than at a
  // copy.
  EXPECT_EQ(capsule.handle->vtable, &signer_ops_table());
  EXPECT_EQ(capsule.handle->vtable->abi_version, 1u);
  EXPECT_EQ(capsule.handle->vtable->abi_version_high, 0u);
  EXPECT_EQ(answer(*capsule.handle, R"({"KeyId":{}})"), key_id);
  // Ops without fields take an empty object, an empty array or an object with unknown members, and
  // answer the same for each.
  EXPECT_EQ(answer(*capsule.handle, R"({"KeyId":[]})"), key_id);
  EXPECT_EQ(answer(*capsule.handle, R"({"KeyId":{"x":1}})"), key_id);
  EXPECT_EQ(answer(*capsule.handle, R"({"PublicKey":{}})"),
            to_json(sres::PublicKey{*capsule.classical->public_key()}));
  EXPECT_EQ(answer(*capsule.handle, R"({"PqcPublicKey":[]})"),
            to_json(sres::MaybePublicKey{*capsule.pqc->public_key()}));
}

TEST(SignerCapsule, SignsTheEdgeSigningInputsWithBothHalves) {
  Capsule capsule(true);
  const std::string input = signing_input();
  const Bytes classical = *capsule.classical->sign(view(input));
  EXPECT_EQ(answer(*capsule.handle, op_with_data("Sign", input)), to_json(sres::Signature{classical}));
  // The fields may also come as an array in order, so the byte array is here the first element of
  // an outer array.
  EXPECT_EQ(answer(*capsule.handle, R"({"Sign":[)" + byte_array(input) + "]}"),
            to_json(sres::Signature{classical}));

  // `PqcSign` cuts the last 64 bytes off and checks only what stands before them. The classical
  // signature itself is not verified, which is why the 64 letters in the framed case below are
  // accepted too.
  const std::string bound = input + std::string(classical.begin(), classical.end());
  auto reply = json::parse_text(answer(*capsule.handle, op_with_data("PqcSign", bound)));
  ASSERT_TRUE(reply.has_value());
  const json::Value* signature = reply->find("MaybeSignature");
  ASSERT_NE(signature, nullptr);
  // 3309 bytes is the signature length of ML-DSA-65, and the reply holds one array element per
  // byte.
  EXPECT_EQ(signature->as_array().size(), 3309u);
  // A tagged frame is recognised by its opening tag alone; what follows the tag is not parsed, so
  // the word "fields" will do.
  const std::string framed = std::string(verify::DELIVERY_REFUSAL_TAG) + "fields" + std::string(64, 's');
  EXPECT_TRUE(answer(*capsule.handle, op_with_data("PqcSign", framed)).starts_with(R"({"MaybeSignature":[)"));

  // Builds a 32-element array: one element here and 31 more from the loop.
  std::string digest = ",\"in_reply_to\":[1";
  for (int i = 1; i < 32; ++i) digest += ",1";
  digest += "]";
  // The first three inputs pass through the envelope check, the rest through the tag check.
  // `signature_pqc` is harmless in the envelope text because the signing bytes leave it out. The
  // explicit length 2 is needed because a C string would end at the leading zero byte, and a tag
  // with nothing after it is already enough.
  for (const std::string& other :
       {signing_input(digest), signing_input(R"(,"signature_pqc":"AAAA")"),
        with_member("message_type", "FountainHoldingClaim"),
        std::string(verify::ANNOUNCE_ATTESTATION_TAG) + std::string("\x00\x01", 2),
        std::string(verify::DELIVERY_ATTESTATION_TAG), std::string(verify::ANNOUNCEMENT_ACCORD_TAG) + "x",
        std::string(verify::DELIVERY_REFUSAL_TAG) + "y"}) {
    EXPECT_TRUE(answer(*capsule.handle, op_with_data("Sign", other)).starts_with(R"({"Signature":[)"))
        << other;
  }
}

TEST(SignerCapsule, WithoutPostQuantumSignerThePqcOpsAnswerNull) {
  Capsule capsule(false);
  // The input has to be acceptable even though no signer will see it: the check runs before the
  // test for a missing signer, so other bytes would be answered with Err instead of null. Any 64
  // bytes serve as the signature.
  const std::string input = signing_input() + std::string(64, 'x');
  EXPECT_EQ(answer(*capsule.handle, op_with_data("PqcSign", input)), R"({"MaybeSignature":null})");
  EXPECT_EQ(answer(*capsule.handle, R"({"PqcPublicKey":{}})"), R"({"MaybePublicKey":null})");
}

// `expected_reason` is matched as the beginning of the whole message, refusal prefix included, so
// a row can stop at "not an envelope: " where the reader's own wording follows.
struct SignerRefusalCase {
  const char* name;
  std::string op;
  std::string expected_reason;  // the reason after the refusal prefix
};

const std::vector<SignerRefusalCase>& signer_capsule_refusals_cases() {
  const std::string input = signing_input();
  // Has to match the text that `sign` builds, and the next one that of `pqc_sign`; rewording
  // either message there breaks the rows here.
  const std::string sign_refused =
      "signer op refused: Sign takes only an edge signing input (an envelope's or a tagged frame): ";
  // The last 64 bytes are gone before the check looks: 100 letters leave 36 that are not JSON, a
  // full input without its signature loses its own tail and no longer parses, and the 2 bytes of
  // "{}" already fail the length test.
  const std::string pqc_refused =
      "signer op refused: PqcSign takes only an edge signing input followed by its classical signature: ";
  // Still the same JSON value, with one space after the opening brace, so it passes the reader and
  // only the final byte comparison can refuse it.
  const std::string spaced = "{ " + input.substr(1);
  const std::string raw_utf8 = json::write_compact(*json::parse_text(input));
  // Rows reach different stages of the check: JSON text, object, signature members, envelope
  // reader, and last the comparison with the canonical bytes. The extra `dimension` member gets
  // past the reader but is absent from the recomputed bytes, so it fails at that last stage. A tag
  // that is shifted, unknown or cut short matches no prefix, falls through to the envelope check
  // and ends as "not JSON text".
  static const std::vector<SignerRefusalCase> cases = {
      {"empty message", op_with_data("Sign", ""), sign_refused + "not JSON text"},
      {"arbitrary bytes", op_with_data("Sign", "\x01\x02\x03"), sign_refused + "not JSON text"},
      {"a bare JSON string", op_with_data("Sign", R"("hello")"), sign_refused + "not a JSON object"},
      {"an attestation-like object",
       op_with_data("Sign", R"({"attester_key_id":"node-abc","dimension":"x"})"),
       sign_refused + "not an envelope: missing field `edge_schema_version`"},
      {"a signed envelope", op_with_data("Sign", with_member("signature", "AAAA")),
       sign_refused + "member `signature` is part of a signed envelope, not of its signing input"},
      {"a pqc-signed envelope", op_with_data("Sign", with_member("signature_pqc", "AAAA")),
       sign_refused + "member `signature_pqc` is part of a signed envelope, not of its signing input"},
      {"no body", op_with_data("Sign", without_member("body")),
       sign_refused + "not an envelope: missing field `body`"},
      {"other schema", op_with_data("Sign", with_member("edge_schema_version", "v1_0_0")),
       sign_refused + "not an envelope: "},
      {"unknown message type", op_with_data("Sign", with_member("message_type", "Attestation")),
       sign_refused + "not an envelope: "},
      {"bad time", op_with_data("Sign", with_member("sent_at", "yesterday")),
       sign_refused + "not an envelope: "},
      {"short nonce",
       op_with_data("Sign", with_member("nonce",
                                        [] {
                                          json::Array nonce;
                                          // 15 elements, one fewer than the 16 in `envelope_text`.
                                          for (int i = 0; i < 15; ++i) nonce.push_back(1);
                                          return json::Value(std::move(nonce));
                                        }())),
       sign_refused + "not an envelope: "},
      {"a member no envelope has", op_with_data("Sign", with_member("dimension", "trust")),
       sign_refused + "not the envelope's canonical signing bytes"},
      {"white space", op_with_data("Sign", spaced),
       sign_refused + "not the envelope's canonical signing bytes"},
      {"raw non-ASCII text", op_with_data("Sign", raw_utf8),
       sign_refused + "not the envelope's canonical signing bytes"},
      {"pqc of arbitrary bytes", op_with_data("PqcSign", std::string(100, 'a')),
       pqc_refused + "not JSON text"},
      {"pqc shorter than a signature", op_with_data("PqcSign", "{}"),
       pqc_refused + "shorter than a classical signature"},
      {"pqc of an input without its signature", op_with_data("PqcSign", input),
       pqc_refused + "not JSON text"},
      {"a tag not at the start", op_with_data("Sign", " morva-edge/delivery-attestation/v1"),
       sign_refused + "not JSON text"},
      {"a tag of no edge frame", op_with_data("Sign", "morva-edge/attestation/v1 x"),
       sign_refused + "not JSON text"},
      {"a truncated tag", op_with_data("Sign", "morva-edge/delivery-attestation/v"),
       sign_refused + "not JSON text"},
  };
  return cases;
}

class SignerCapsuleRefusals : public ::testing::TestWithParam<SignerRefusalCase> {};

TEST_P(SignerCapsuleRefusals, RefusesEverythingButAnEdgeSigningInput) {
  const SignerRefusalCase& c = GetParam();
  Capsule capsule(true);
  // Reads the answer back through the result type's own reader, so the test also shows that a
  // refusal is a well-formed reply.
  auto reply = json::read_text<records::SignerOpResult>(answer(*capsule.handle, c.op));
  ASSERT_TRUE(reply.has_value()) << c.name;
  const auto* refused = std::get_if<sres::Err>(&*reply);
  ASSERT_NE(refused, nullptr) << c.name;
  EXPECT_TRUE(refused->message.starts_with(c.expected_reason)) << c.name << ": " << refused->message;
}

// Both calls return the same function-local static vector, so the row names line up with the
// parameters.
INSTANTIATE_TEST_SUITE_P(Rows, SignerCapsuleRefusals, ::testing::ValuesIn(signer_capsule_refusals_cases()),
                         morva::test::row_names(signer_capsule_refusals_cases(), &SignerRefusalCase::name));

TEST(SignerCapsule, RefusesEverythingButAnEdgeSigningInput) {
  const std::string input = signing_input();
  const std::string raw_utf8 = json::write_compact(*json::parse_text(input));
  // Guards the "raw non-ASCII text" row: if the two forms were equal, that row would send a valid
  // input and be signed.
  EXPECT_NE(raw_utf8, input);
}

TEST(SignerCapsule, ARefusalIsAnErrAnswer) {
  Capsule capsule(true);
  // "[1]" is valid JSON but not an object, so it gets past the parser and stops at the next stage.
  // The complete reply is compared here, where the rows look only at the start of the message.
  EXPECT_EQ(
      answer(*capsule.handle, op_with_data("Sign", "[1]")),
      R"({"Err":"signer op refused: Sign takes only an edge signing input (an envelope's or a tagged frame): )"
      R"(not a JSON object"})");
}

struct UnreadableSignerOpCase {
  const char* name;
  std::string op;
};

const std::vector<UnreadableSignerOpCase>& unreadable_signer_op_cases() {
  // An op is an object with exactly one known member, its data an array of numbers from 0 to 255,
  // and nothing may follow it. Each row breaks one of these rules; 256, for instance, is just past
  // the byte range.
  static const std::vector<UnreadableSignerOpCase> cases = {
      {"bare variant name", R"("PublicKey")"},
      {"byte out of range", R"({"Sign":{"data":[256]}})"},
      {"missing data", R"({"Sign":{}})"},
      {"base64 text", R"({"Sign":{"data":"AQI="}})"},
      {"trailing text", R"({"Sign":{"data":[1]}} x)"},
      {"two members", R"({"KeyId":{},"PublicKey":{}})"},
      {"unknown variant", R"({"Decrypt":{}})"},
      {"not JSON", "{"},
  };
  return cases;
}

class SignerCapsuleUnreadableOps : public ::testing::TestWithParam<UnreadableSignerOpCase> {};

// An op that cannot be read still yields a task: `signer_build_op` keeps the failed read, and the
// task reports it as an Err through the usual callback.
TEST_P(SignerCapsuleUnreadableOps, UnreadableOpsAreParseFailures) {
  const UnreadableSignerOpCase& c = GetParam();
  Capsule capsule(true);
  auto reply = json::read_text<records::SignerOpResult>(answer(*capsule.handle, c.op));
  ASSERT_TRUE(reply.has_value()) << c.name;
  const auto* err = std::get_if<sres::Err>(&*reply);
  ASSERT_NE(err, nullptr) << c.name;
  EXPECT_TRUE(err->message.starts_with("signer op parse failure: ")) << c.name << ": " << err->message;
}

INSTANTIATE_TEST_SUITE_P(Rows, SignerCapsuleUnreadableOps, ::testing::ValuesIn(unreadable_signer_op_cases()),
                         morva::test::row_names(unreadable_signer_op_cases(), &UnreadableSignerOpCase::name));

TEST(SignerCapsule, UnreadableOpsAreParseFailures) {
  Capsule capsule(true);
  auto unknown = json::read_text<records::SignerOpResult>(answer(*capsule.handle, R"({"Decrypt":{}})"));
  // The reader's message names the variants it knows, and `run_signer_op` has to pass that text on
  // behind its own prefix.
  EXPECT_NE(std::get<sres::Err>(*unknown).message.find("`Sign`, `PqcSign`, `PublicKey`, `PqcPublicKey`"),
            std::string::npos);
}

TEST(SignerCapsule, AFailingSignerAnswersWithItsOwnText) {
  // No key is imported, so both signing and reading the public key fail inside the signer.
  auto keyless = std::make_shared<keyring::Ed25519SoftwareSigner>("empty");
  OpCapsuleHandle* handle = new_signer_ops_handle({"k", keyless, nullptr});
  // A valid input is needed to get as far as the signer; anything else would be refused first and
  // show the refusal text instead. The expected text is taken from the same signer, so its wording
  // is not fixed here.
  const std::string input = signing_input();
  EXPECT_EQ(answer(*handle, op_with_data("Sign", input)),
            to_json(sres::Err{keyless->sign(view(input)).error().message()}));
  EXPECT_EQ(answer(*handle, R"({"PublicKey":{}})"),
            to_json(sres::Err{keyless->public_key().error().message()}));
  release_capsule_handle(handle);
}

TEST(SignerCapsule, TasksOutliveTheCapsuleAndAnswerOnTheRuntime) {
  auto runtime = Runtime::start({2, "signer-rt"});
  ASSERT_TRUE(runtime.has_value());
  AsyncExecutor* executor = new_async_executor(*runtime);
  auto classical = ed25519_signer();
  OpCapsuleHandle* handle = new_signer_ops_handle({"node-abc", classical, nullptr});
  const std::string op = R"({"KeyId":{}})";
  // Lives on this stack while the callback runs on the runtime, so the test has to wait for the
  // answer before leaving. `set_value` may succeed only once, which means the callback must run
  // exactly once.
  std::promise<std::string> answered;
  TaskOpaque* task = handle->vtable->build_op(
      handle->data, reinterpret_cast<const std::uint8_t*>(op.data()), op.size(),
      [](void* context, const std::uint8_t* result, std::size_t length) {
        static_cast<std::promise<std::string>*>(context)->set_value(
            std::string(reinterpret_cast<const char*>(result), length));
      },
      &answered);
  release_capsule_handle(handle);  // the task keeps its own copy of the parts
  // Spawned only after the handle is released, so the answer can come only from what the task
  // itself holds.
  executor->vtable->spawn(executor->data, task);
  EXPECT_EQ(answered.get_future().get(), R"({"KeyId":"node-abc"})");
  // The earlier handle is already released, so the variable can be reused; the new one is released
  // below, once the blocking call has returned.
  EXPECT_EQ(call_op_blocking(*(handle = new_signer_ops_handle({"again", classical, nullptr})), *executor,
                             R"({"KeyId":[]})"),
            R"({"KeyId":"again"})");
  release_capsule_handle(handle);
  release_capsule_handle(executor);
}

}  // namespace signer_capsule_cases
}  // namespace
}  // namespace morva::persist::ffi
