// The federation-key operations on both backends: writes accepted and refused by the directory's
// gates and by the registration gate, the reads, and the post-quantum fill-in, which completes
// the engine's own row and never another key's (nor lets a caller attach a key to one).
#include "persist/engine/keys/federation_keys.hpp"

#include "base/json/json.hpp"
#include "morva-verify-core/key_id.hpp"
#include "persist/engine/keys/keys_test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace morva::persist::engine::keys {
namespace {
namespace federation_keys_cases {

using testing::DualBackends;
using testing::Registrant;

// Runs the key operations against both backends through on_both, with Registrant building signed
// rows from fixed seeds. The first test feeds one table of records to either put_public_key or
// register_federation_key and compares the error's kind token, reading accepted rows back. The
// second adds a runtime and a local signer to the handles, so that a put can start the detached
// fill-in, and polls for its result. The last checks the ownership test alone, without a backend.
// Rows stay in a backend from one case to the next, so the order of the table matters.
json::Value envelope(std::string_view text) { return *json::parse_text(text); }

// Adds a keyring signer but no local signer, so put_public_key finds nothing to fill in with and
// returns false for each accepted row.
EngineHandles plain(EngineHandles handles) {
  auto signer = testing::ed25519_signer("engine-key", 0x11);
  handles.signer = signer;
  handles.signing_key_id = "engine-key";
  return handles;
}

// The first case must stay first: it stores steward-1, which the conflict case then collides with
// and the register cases need as a known signer.
TEST(FederationKeys, WritesThroughTheGates) {
  const Registrant steward("steward-1", 0x31);
  const Registrant agent("agent-1", 0x32);
  struct Case {
    std::string name;
    // A factory and not a finished record, so each backend run builds its own row and the changes
    // made inside a case never carry over.
    std::function<records::KeyRecord()> record;
    bool registration;     // through register_federation_key
    std::string expected;  // kind token, empty when accepted
  };
  const std::vector<Case> cases = {
      {"put: self-signed hybrid row", [&] { return steward.self_row(envelope(R"({"k":"steward-1"})")); },
       false, ""},
      {"put: hybrid-pending row whose signature would not verify",
       [&] {
         auto r = agent.self_row(envelope(R"({"k":"agent-1"})"), false);
         // Sixty-four bytes is the right length for an Ed25519 signature, so the row is well
         // formed but cannot verify. Its acceptance shows that a put stores a pending row without
         // verifying that signature; the register cases are stricter.
         r.scrub_signature_classical = base64_encode(Bytes(64, 1));
         return r;
       },
       false, ""},
      {"put: algorithm in another case",
       [&] {
         auto r = steward.self_row(envelope("{}"));
         r.key_id = "other";
         // The envelope's key_id follows the row's, so that a disagreement between the two is not
         // what gets the row refused.
         r.registration_envelope.as_object().insert_or_assign("key_id", json::Value("other"));
         r.algorithm = "Hybrid";
         return r;
       },
       false, "federation_invalid_argument"},
      {"put: a 33-byte key",
       [&] {
         auto r = steward.self_row(envelope("{}"));
         r.key_id = "long";
         // An Ed25519 public key has 32 bytes, so this is valid base64 that decodes to one byte
         // too many.
         r.pubkey_ed25519_base64 = base64_encode(Bytes(33, 2));
         return r;
       },
       false, "federation_invalid_argument"},
      {"put: the same key id with other content",
       [&] { return steward.self_row(envelope(R"({"k":"changed"})")); }, false, "federation_conflict"},
      {"put: an accord holder without evidence",
       [&] {
         auto r = Registrant("holder", 0x33).self_row(envelope("{}"));
         r.identity_type = "accord_holder";
         // Row and envelope must name the same identity type for the refusal to be about the
         // missing evidence.
         r.registration_envelope.as_object().insert_or_assign("identity_type", json::Value("accord_holder"));
         return r;
       },
       false, "federation_accord_holder_requires_attestation_evidence"},
      {"register: a row signed by a registered signer",
       [&] {
         // The child only supplies its public keys; the signature is made by steward-1, whose row
         // is already stored.
         const Registrant child("child-1", 0x34);
         return steward.sign_row("child-1", child.ed25519_b64, child.ml_dsa_b64, envelope(R"({"c":1})"));
       },
       true, ""},
      {"register: without its post-quantum half",
       [&] {
         // The child's ML-DSA-65 key is left out and the signature is classical only. A put takes
         // such a pending row, while registration refuses it.
         const Registrant child("child-2", 0x35);
         return steward.sign_row("child-2", child.ed25519_b64, std::nullopt, envelope(R"({"c":2})"), false);
       },
       true, "federation_signature_invalid"},
      {"register: signer not registered",
       [&] {
         // The stranger's signature is genuine, but its key was never written to the directory, so
         // there is nothing to check it against.
         const Registrant stranger("stranger", 0x36);
         const Registrant child("child-3", 0x37);
         return stranger.sign_row("child-3", child.ed25519_b64, child.ml_dsa_b64, envelope("{}"));
       },
       true, "federation_signature_invalid"},
      {"register: upper-case content hash",
       [&] {
         const Registrant child("child-4", 0x38);
         auto r = steward.sign_row("child-4", child.ed25519_b64, child.ml_dsa_b64, envelope(R"({"c":4})"));
         // Only the hex letters change, so the hash names the same bytes and is refused for its
         // spelling alone. The cast to unsigned char is needed because toupper is undefined for
         // negative char values.
         for (auto& c : r.original_content_hash)
           c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return r;
       },
       true, "federation_signature_invalid"},
  };
  DualBackends backends;
  testing::on_both(backends, plain, [&](const EngineHandles& handles) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto record = c.record();
      federation::Result<void> outcome;
      if (c.registration) {
        // The record is passed by value, so this copy stays whole for the comparison with the
        // stored row below.
        outcome = register_federation_key(handles, record);
      } else {
        auto put = put_public_key(handles, record);
        if (put) {
          EXPECT_FALSE(*put) << "no fill-in without a local ML-DSA-65 key";
        }
        // Drops the bool of a successful put, so that both entry points can be judged by the same
        // checks below.
        outcome = put ? federation::Result<void>() : std::unexpected(std::move(put.error()));
      }
      if (c.expected.empty()) {
        ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
        auto stored = lookup_public_key(handles, record.key_id);
        ASSERT_TRUE(stored.has_value() && stored->has_value());
        EXPECT_EQ((*stored)->pubkey_ed25519_base64, record.pubkey_ed25519_base64);
      } else {
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().kind_token(), c.expected) << outcome.error().message();
      }
    }
    // A repeat of an identical record (another row hash given) is accepted and changes nothing.
    auto again = steward.self_row(envelope(R"({"k":"steward-1"})"));
    again.persist_row_hash = "whatever";
    EXPECT_TRUE(put_public_key(handles, again).has_value());
    // An id the directory does not hold is a successful read with an empty optional, not an error.
    EXPECT_EQ(lookup_public_key(handles, "nobody").value(), std::nullopt);
    auto by_identity = lookup_keys_for_identity(handles, "ref-steward-1");
    ASSERT_TRUE(by_identity.has_value());
    // One row and no more: the repeat above added no second one, and the refused variants built
    // from the steward's row left nothing under its identity.
    ASSERT_EQ(by_identity->size(), 1u);
    EXPECT_EQ(by_identity->front().key_id, "steward-1");
    EXPECT_TRUE(lookup_keys_for_identity(handles, "no-such-identity")->empty());
  });
}

// Polls until the row's post-quantum half is set, or gives up after a few seconds.
bool wait_for_pqc(const EngineHandles& handles, const std::string& key_id) {
  // 200 tries with 20 ms between them give about 4 seconds. A failed read counts as not yet filled
  // and is tried again.
  for (int i = 0; i < 200; ++i) {
    auto row = lookup_public_key(handles, key_id);
    if (row && *row && (*row)->scrub_signature_pqc) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(FederationKeys, FillInCompletesOnlyTheEnginesOwnRow) {
  // Without a runtime in the handles put_public_key would start no fill-in, even for the engine's
  // own row.
  auto runtime = Runtime::start({.workers = 1, .thread_name = "keys-test"});
  ASSERT_TRUE(runtime.has_value());
  auto keyring_signer = testing::ed25519_signer("engine-key", 0x11);
  auto local = testing::local_signer(keyring_signer, true);
  // The own row is stored under this derived id, not under the plain name "engine-key"; a row with
  // the plain name would not count as the engine's.
  const std::string own_id = verify::derive_key_id(local->key_id(), local->public_key());
  const Registrant engine_key(own_id, 0x11);  // the same Ed25519 seed as the keyring signer
  const Registrant foreign("foreign-1", 0x41);

  DualBackends backends;
  testing::on_both(
      backends,
      [&](EngineHandles h) {
        h.signer = keyring_signer;
        h.signing_key_id = "engine-key";
        h.local_signer = local;
        h.runtime = *runtime;
        return h;
      },
      [&](const EngineHandles& handles) {
        // Built without a post-quantum half, so that the fill-in has something to complete.
        auto own = engine_key.self_row(envelope(R"({"own":true})"), false);
        EXPECT_TRUE(is_engine_own_key_row(handles, own));
        auto started = put_public_key(handles, own);
        ASSERT_TRUE(started.has_value()) << started.error().message();
        EXPECT_TRUE(*started);
        // Must be fatal: the fill-in runs on another thread, and the checks below make sense only
        // once it has written its half.
        ASSERT_TRUE(wait_for_pqc(handles, own_id));
        auto filled = **lookup_public_key(handles, own_id);
        EXPECT_EQ(filled.pubkey_ml_dsa_65_base64, *local->local_pqc_public_key().value());

        // Another key's row, and a row under the engine's id with another Ed25519 key.
        for (auto record :
             {foreign.self_row(envelope(R"({"f":1})"), false),
              foreign.sign_row("impostor", foreign.ed25519_b64, std::nullopt, envelope("{}"), false)}) {
          if (record.key_id == "impostor") {
            // The new id begins with the engine's whole id but is not equal to it, so a prefix
            // match would be wrong here. The envelope changes after signing, which a put accepts
            // for a pending row.
            record.key_id = own_id + "-x";
            record.registration_envelope.as_object().insert_or_assign("key_id", json::Value(record.key_id));
          }
          EXPECT_FALSE(is_engine_own_key_row(handles, record));
          auto put = put_public_key(handles, record);
          ASSERT_TRUE(put.has_value()) << put.error().message();
          EXPECT_FALSE(*put) << record.key_id;
        }
        // No waiting is needed: the put returned false, so no job exists that could still change
        // this row.
        auto row = **lookup_public_key(handles, "foreign-1");
        EXPECT_FALSE(row.scrub_signature_pqc.has_value());
        EXPECT_FALSE(row.pubkey_ml_dsa_65_base64.has_value());

        // A third party's ML-DSA-65 half over foreign-1's envelope and classical signature verifies
        // under its own key, so it proves nothing about foreign-1: refused, the row stays pending.
        const Registrant mallory("mallory", 0x42);
        // The post-quantum half signs the canonical envelope followed by the raw classical
        // signature, which ties the two signatures together. The stored signature is base64 and
        // has to be decoded first.
        Bytes bound = *verify::jcs_canonical_bytes(row.registration_envelope);
        const Bytes classical = *base64_decode(row.scrub_signature_classical);
        bound.insert(bound.end(), classical.begin(), classical.end());
        const std::string half = base64_encode(crypto::mldsa65_sign(*mallory.ml_dsa, bound));
        auto attached = attach_key_pqc_signature(handles, "foreign-1", mallory.ml_dsa_b64, half);
        ASSERT_FALSE(attached.has_value());
        // The text tells the two refusals apart: this one comes from the ownership check, before
        // the offered ML-DSA-65 key is compared at all.
        EXPECT_EQ(
            attached.error().message(),
            "invalid argument: attach_key_pqc_signature: federation_keys row foreign-1 is not this node's "
            "own key; only its own rows are completed here");
        EXPECT_EQ(**lookup_public_key(handles, "foreign-1"), row);
      });
}

// Needs no backend, because the ownership check reads only the local signer and the record.
TEST(FederationKeys, OwnRowNeedsTheLocalSignersKey) {
  auto keyring_signer = testing::ed25519_signer("engine-key", 0x11);
  auto local = testing::local_signer(keyring_signer, true);
  const std::string own_id = verify::derive_key_id(local->key_id(), local->public_key());
  EngineHandles handles;
  handles.signer = keyring_signer;
  handles.local_signer = local;
  auto row = Registrant(own_id, 0x11).self_row(json::Value(json::Object{}), false);
  EXPECT_TRUE(is_engine_own_key_row(handles, row));
  // The id still matches, so the false result below can only come from the key comparison.
  row.pubkey_ed25519_base64 = Registrant("x", 0x12).ed25519_b64;
  EXPECT_FALSE(is_engine_own_key_row(handles, row));
  handles.local_signer = nullptr;
  EXPECT_FALSE(
      is_engine_own_key_row(handles, Registrant(own_id, 0x11).self_row(json::Value(json::Object{}))));
}

}  // namespace federation_keys_cases
}  // namespace
}  // namespace morva::persist::engine::keys
