// Edge detection verdicts on both backends: the stored verification flag is the engine's own check
// (a caller's claim is ignored), repeats compare the row hash, and the filtered read.
#include "persist/engine/detection/edge_detection_events.hpp"

#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "persist/engine/keys/federation_keys.hpp"
#include "persist/engine/keys/keys_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace morva::persist::engine::detection {
namespace {
namespace edge_detection_events_cases {

using keys::testing::Registrant;
using records::EdgeDetectionEvent;

// Runs one scenario against both databases: register a signer, store four events of differing
// signature quality, then try row hashes, repeats, an unknown subject and filters. Later steps
// build on the rows left by earlier ones, so their order matters. Observation times are offsets
// from this base, which fixes the order in which reads return the events.
const Timestamp T0 = Timestamp::from_unix_seconds(1'800'000'000);

// Builds an unsigned event: the signature and row hash are not set, and the signer named here is a
// label that this test does not register.
EdgeDetectionEvent verdict(std::string id, std::string subject, Timestamp at = T0,
                           std::string tenant = "default") {
  EdgeDetectionEvent e;
  e.detection_id = std::move(id);
  e.tenant_id = std::move(tenant);
  e.detector_kind = "unconsented_external_probe";
  e.subject_key_id = std::move(subject);
  e.observed_at = at;
  // Mixes integers and fractions, including 1.0, so that the later evidence comparison also covers
  // how numbers survive storage on each database.
  e.evidence = *json::parse_text(R"({"message_count":3,"features_16":[1.0,2.5]})");
  e.severity = "warn";
  e.signing_key_id = "morva-edge::probe-pattern-observer";
  return e;
}

void sign(EdgeDetectionEvent& e, const Registrant& who) {
  // Must come before the form is built, since signing_key_id is among the signed members; setting
  // it afterwards would break the signature.
  e.signing_key_id = who.key_id;
  const Bytes form = *edge_detection_signed_form(e);
  const auto ed = *crypto::ed25519_sign(who.seed, form);
  Bytes bound = form;
  // The ML-DSA signature covers the form followed by the Ed25519 signature, which ties the two
  // halves together. Signing the bare form would not give a valid pair.
  bound.insert(bound.end(), ed.begin(), ed.end());
  e.signature = base64_encode(ed) + "." + base64_encode(crypto::mldsa65_sign(*who.ml_dsa, bound));
}

std::string outcome(const DerivedResult<void>& r) { return r ? "ok" : r.error().message(); }

TEST(EdgeDetectionEvents, VerificationRepeatsAndReadsOnBothBackends) {
  const Registrant edge("edge-node", 0x61);
  keys::testing::DualBackends backends;
  keys::testing::on_both(backends, keys::testing::with_engine_signer, [&](const EngineHandles& h) {
    // The key has to be in the directory before the first put, because verification looks the
    // signer up there.
    ASSERT_TRUE(keys::put_public_key(h, edge.self_row(json::Value(json::Object{}))).has_value());
    const std::string subject = edge.key_id;
    // A failed read is reported and then yields an empty list, so the callback carries on to its
    // own size checks instead of dereferencing an error.
    auto read = [&](records::EdgeEventFilterJson filter = {}) {
      auto rows = get_edge_detection_events(h.backend, filter);
      EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().message());
      return rows ? *rows : std::vector<EdgeDetectionEvent>{};
    };

    // The caller's flag counts for nothing: unsigned, a claimed flag, a tampered member.
    EdgeDetectionEvent unsigned_claim = verdict("00000000-0000-4000-8000-000000000001", subject);
    unsigned_claim.signature_verified = true;
    EdgeDetectionEvent signed_ok =
        verdict("00000000-0000-4000-8000-000000000002", subject, Timestamp::from_unix_seconds(1'800'000'001));
    sign(signed_ok, edge);
    EdgeDetectionEvent tampered =
        verdict("00000000-0000-4000-8000-000000000003", subject, Timestamp::from_unix_seconds(1'800'000'002));
    sign(tampered, edge);
    // Changed after signing, so a well-formed signature by a known key no longer fits the members.
    // The event is still stored, only unverified.
    tampered.severity = "block";
    EdgeDetectionEvent garbled =
        verdict("00000000-0000-4000-8000-000000000004", subject, Timestamp::from_unix_seconds(1'800'000'003));
    // The dot gets this past the split, so it is the base64 decoding that turns it down: the
    // second half, "base64!", contains a character outside the alphabet.
    garbled.signature = "not.base64!";
    garbled.signing_key_id = edge.key_id;
    const struct {
      const EdgeDetectionEvent* event;
      // The cases are listed by rising observation time, from the base to three seconds after it,
      // which is also the read order. That is why rows[i] can be compared with cases[i] below.
      bool stored_verified;
    } cases[] = {{&unsigned_claim, false}, {&signed_ok, true}, {&tampered, false}, {&garbled, false}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.event->detection_id);
      ASSERT_EQ(outcome(put_edge_detection_event(h.backend, *c.event)), "ok");
    }
    auto rows = read();
    // Stops here on a wrong count, since the loop below indexes `cases` by row position.
    ASSERT_EQ(rows.size(), 4u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(rows[i].detection_id);
      EXPECT_EQ(rows[i].signature_verified, cases[i].stored_verified);
      EXPECT_EQ(rows[i].evidence, cases[i].event->evidence);
    }

    // The row hash is stored as given, neither computed nor checked: empty stays empty.
    for (const auto& row : rows) EXPECT_EQ(row.persist_row_hash, "");
    EdgeDetectionEvent hashed = verdict("00000000-0000-4000-8000-000000000005", subject);
    hashed.persist_row_hash = "deadbeef";
    ASSERT_EQ(outcome(put_edge_detection_event(h.backend, hashed)), "ok");
    const auto stored = read();
    // This event shares the base time with the first one, so it sorts second, between ids ending
    // in 1 and 2. It is therefore searched for by id, not by position.
    const auto it = std::find_if(stored.begin(), stored.end(),
                                 [&](const auto& row) { return row.detection_id == hashed.detection_id; });
    ASSERT_NE(it, stored.end());
    EXPECT_EQ(it->persist_row_hash, "deadbeef");

    // Repeats: the same hash changes nothing; another hash under the same id is a conflict; an
    // unknown subject fails.
    EXPECT_EQ(outcome(put_edge_detection_event(h.backend, unsigned_claim)), "ok");
    // Copies the first event, stored with an empty hash, and changes only the hash, so nothing
    // else can cause the conflict.
    EdgeDetectionEvent again = unsigned_claim;
    again.persist_row_hash = "deadbeef";
    EXPECT_EQ(outcome(put_edge_detection_event(h.backend, again)),
              "conflicts with existing row: detection_id 00000000-0000-4000-8000-000000000001 already exists "
              "with different persist_row_hash");
    // The refused put must not have replaced the stored hash. Row 0 is still the first event, as
    // its id precedes the other one at the same time.
    EXPECT_EQ(read()[0].persist_row_hash, "");
    // The event is unsigned, so no signing key is looked up and the error comes from the storing
    // step.
    auto stranger =
        put_edge_detection_event(h.backend, verdict("00000000-0000-4000-8000-000000000009", "nobody"));
    ASSERT_FALSE(stranger.has_value());
    EXPECT_EQ(stranger.error().kind_token(), "derived_backend");

    // The filter: time strictly after, tenant, limit.
    records::EdgeEventFilterJson after;
    // Equals the time of the second event, which a strict comparison leaves out. Only those at two
    // and three seconds remain; an inclusive one would give 3.
    after.recorded_after = Timestamp::from_unix_seconds(1'800'000'001);
    EXPECT_EQ(read(after).size(), 2u);
    records::EdgeEventFilterJson tenant;
    tenant.tenant_id = "elsewhere";
    EXPECT_TRUE(read(tenant).empty());
    records::EdgeEventFilterJson limited;
    // Two events share the earliest time, so the single row returned also shows that the detection
    // id breaks the tie.
    limited.limit = 1;
    limited.peer_key_id = subject;
    ASSERT_EQ(read(limited).size(), 1u);
    EXPECT_EQ(read(limited)[0].detection_id, unsigned_claim.detection_id);
  });
}

}  // namespace edge_detection_events_cases
}  // namespace
}  // namespace morva::persist::engine::detection
