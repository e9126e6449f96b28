// What an attestation's owner signed decides, and nothing else, on both backends: each form this
// system has signed (the present form with and without its time, an older form naming its type as
// `kind`, a free-form note, the holder claim's own form) put with its type, subject or time moved by
// a relaying peer. The admission walk, the delegation graph and the delegations to a key read what
// the owner signed; a holder claim in its own form is taken whole and dated by its receipt; a repeat
// within a microsecond of what a store keeps is a no-op, and a relay's copy below it stores the
// signed time.
#include "base/ascii.hpp"
#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "morva-verify-core/test_support.hpp"
#include "persist/federation/admission/admission_checks.hpp"
#include "persist/federation/signed_envelope_check.hpp"
#include "persist/federation/topology.hpp"
#include "persist/records/attestations/attestation.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/store/directory/pqc/directory_pqc_completion_test_support.hpp"
#include "persist/store/dual_backend_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace morva::persist::store {
namespace {
namespace signed_terms_cases {

using records::Attestation;
using records::SignedAttestation;
using testing::DualBackends;
using verify::testing::HybridSigner;

const Timestamp T0 = Timestamp::from_unix_seconds(1'767'225'600);  // 2026-01-01T00:00:00Z
Timestamp at(std::int64_t seconds) { return Timestamp::from_unix_seconds(T0.unix_seconds() + seconds); }

const HybridSigner& signer(std::string_view key_id) {
  static const HybridSigner owner("owner", 0x31), wanda("wanda", 0x32), victor("victor", 0x33);
  if (key_id == "wanda") return wanda;
  if (key_id == "victor") return victor;
  return owner;
}

void register_keys(const federation::FederationDirectory& directory) {
  for (const auto& [key_id, type] : {std::pair{"owner", "user"}, {"wanda", "agent"}, {"victor", "agent"}}) {
    const HybridSigner& s = signer(key_id);
    records::KeyRecord k;
    k.key_id = key_id;
    k.pubkey_ed25519_base64 = base64_encode(s.ed_public);
    k.pubkey_ml_dsa_65_base64 = base64_encode(s.pq_public);
    k.algorithm = "hybrid";
    k.identity_type = type;
    k.identity_ref = std::string("ref-") + key_id;
    k.valid_from = T0;
    k.registration_envelope =
        json::Value(json::Object{{"pubkey_ml_dsa_65_base64", *k.pubkey_ml_dsa_65_base64}});
    k.scrub_signature_classical = "sig";
    k.scrub_key_id = key_id;
    k.scrub_timestamp = T0;
    federation::add_granted_members(k.registration_envelope, federation::signed_kind("key"),
                                    federation::bound_columns(k));
    auto stored = directory.put_public_key(k);
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
  }
}

// The forms an owner has signed an attestation in.
enum class Form {
  present,          // every granting member and the time
  present_untimed,  // every granting member, not the time (an earlier build of the present form)
  older,            // the body alone, its type as `kind`
};

Attestation row_of(int n, std::string type, std::string subject, Timestamp asserted, json::Object body) {
  Attestation a;
  a.attestation_id = testing::uuid_n(n);
  a.attesting_key_id = "owner";
  a.attested_key_id = std::move(subject);
  a.attestation_type = std::move(type);
  a.asserted_at = asserted;
  a.scrub_key_id = "owner";
  a.scrub_timestamp = asserted;
  a.attestation_envelope = json::Value(std::move(body));
  return a;
}

// Signs the row's envelope in the form, by the owner.
Attestation signed_in(Form form, Attestation a) {
  if (form != Form::older) {
    federation::add_granted_members(a.attestation_envelope, federation::signed_kind("attestation"),
                                    federation::bound_columns(a));
    if (form == Form::present)
      a.attestation_envelope.as_object().insert_or_assign("asserted_at", to_rfc3339(a.asserted_at));
  }
  verify::testing::sign_into(signer(a.attesting_key_id), a.attestation_envelope, a.original_content_hash,
                             a.scrub_signature_classical, a.scrub_signature_pqc);
  return a;
}

json::Object delegation_body(std::string_view delegate) {
  return json::Object{{"kind", "delegates_to"},
                      {"dimension", "self:delegates_to:v1"},
                      {"delegate_key_id", std::string(delegate)},
                      {"scope", json::Value(json::Array{json::Value("s")})},
                      {"sub_delegation", true}};
}
json::Object withdrawal_body(std::string_view target) {
  return json::Object{{"kind", "withdraws"},
                      {"references_attestation_id", std::string(target)},
                      {"references_attestation_type", "delegates_to"}};
}
Attestation grant(Form form, int n, std::string_view delegate, Timestamp when) {
  return signed_in(form, row_of(n, "delegates_to", std::string(delegate), when, delegation_body(delegate)));
}
Attestation withdrawal(Form form, int n, std::string_view delegate, std::string_view target, Timestamp when) {
  return signed_in(form, row_of(n, "withdraws", std::string(delegate), when, withdrawal_body(target)));
}

federation::Result<void> put(const federation::FederationDirectory& d, Attestation a) {
  return d.put_attestation(SignedAttestation{std::move(a)});
}

void each_backend(const std::function<void(const federation::FederationDirectory&)>& body) {
  DualBackends backends;
  {
    SCOPED_TRACE("sqlite");
    register_keys(backends.sqlite());
    body(backends.sqlite());
  }
  if (PostgresBackend* pg = backends.postgres()) {
    SCOPED_TRACE("postgres");
    register_keys(*pg);
    body(*pg);
  }
}

bool reachable(const federation::FederationDirectory& d, std::string_view target) {
  auto answer = federation::reachable_under_scope(d, "owner", target, "s", 4, at(100'000));
  EXPECT_TRUE(answer.has_value()) << answer.error().message();
  return answer.value_or(false);
}

// The delegation graph's edges from the owner: (delegate, withdrawn).
std::vector<std::pair<std::string, bool>> drawn(const federation::FederationDirectory& d) {
  auto graph = federation::build_delegation_graph(d, "owner", 1);
  EXPECT_TRUE(graph.has_value()) << graph.error().message();
  std::vector<std::pair<std::string, bool>> edges;
  if (graph)
    for (const auto& edge : graph->edges) edges.emplace_back(edge.to_key, edge.withdrawn_by.has_value());
  std::sort(edges.begin(), edges.end());
  return edges;
}

std::size_t delegations_to(const federation::FederationDirectory& d, std::string_view key) {
  auto listed = d.delegations_to(key);
  EXPECT_TRUE(listed.has_value()) << listed.error().message();
  return listed ? listed->size() : 0;
}

// ---- a member nobody signed takes nothing away ----

TEST(SignedTerms, AWithdrawalOrSubjectNobodySignedEndsNoDelegation) {
  each_backend([](const federation::FederationDirectory& d) {
    ASSERT_TRUE(put(d, grant(Form::present, 1, "wanda", at(10))).has_value());
    ASSERT_TRUE(reachable(d, "wanda"));
    struct Relayed {
      const char* what;
      Attestation row;
      bool stored;
    };
    // The owner's note with its type set to withdraws.
    Attestation note = row_of(2, "withdraws", "wanda", at(20),
                              json::Object{{"dimension", "note:v1"}, {"text", "about victor"}});
    // The owner's older withdrawal of a grant to victor, moved onto wanda.
    Attestation other = withdrawal(Form::older, 3, "victor", testing::uuid_n(90), at(20));
    other.attested_key_id = "wanda";
    // A present-form withdrawal about victor, moved onto wanda.
    Attestation moved = withdrawal(Form::present, 4, "victor", testing::uuid_n(91), at(20));
    moved.attested_key_id = "wanda";
    // A present-form withdrawal of another grant, signed before its time was, re-dated past the grant.
    Attestation untimed = withdrawal(Form::present_untimed, 5, "wanda", testing::uuid_n(92), at(5));
    untimed.asserted_at = at(30);
    std::vector<Relayed> relayed;
    relayed.push_back({"a note typed as a withdrawal", signed_in(Form::older, note), false});
    relayed.push_back({"an older withdrawal moved to another delegate", other, true});
    relayed.push_back({"a present withdrawal moved to another delegate", moved, false});
    relayed.push_back({"an untimed withdrawal of another grant, re-dated", untimed, true});
    for (Relayed& r : relayed) {
      SCOPED_TRACE(r.what);
      auto stored = put(d, r.row);
      EXPECT_EQ(stored.has_value(), r.stored) << (stored ? "stored" : stored.error().message());
      EXPECT_TRUE(reachable(d, "wanda"));
      EXPECT_EQ(drawn(d), (std::vector<std::pair<std::string, bool>>{{"wanda", false}}));
    }
  });
}

// ---- the owner's signed order decides, never the row's ----

TEST(SignedTerms, GrantWithdrawalAndRenewalFollowTheOrderTheOwnerSigned) {
  each_backend([](const federation::FederationDirectory& d) {
    const Attestation granted = grant(Form::present, 11, "wanda", at(10));
    const Attestation withdrawn = withdrawal(Form::present, 12, "wanda", granted.attestation_id, at(20));
    const Attestation renewed = grant(Form::present, 13, "wanda", at(30));
    // Each moved a second either way, or past the others, is not the record signed.
    for (const Attestation& honest : {granted, withdrawn, renewed}) {
      for (std::int64_t shift : {-25, -1, 1, 25}) {
        Attestation shifted = honest;
        shifted.asserted_at = at(honest.asserted_at.unix_seconds() - T0.unix_seconds() + shift);
        EXPECT_FALSE(put(d, shifted).has_value()) << honest.attestation_id << " moved " << shift;
      }
    }
    // The withdrawal before its grant is in the store: it names the grant, so it ends that one only.
    ASSERT_TRUE(put(d, withdrawn).has_value());
    ASSERT_TRUE(put(d, renewed).has_value());
    EXPECT_TRUE(reachable(d, "wanda"));
    ASSERT_TRUE(put(d, granted).has_value());
    EXPECT_TRUE(reachable(d, "wanda"));
    EXPECT_EQ(drawn(d), (std::vector<std::pair<std::string, bool>>{{"wanda", false}, {"wanda", true}}));
    EXPECT_EQ(delegations_to(d, "wanda"), 2u);

    // A retraction that names no grant ends those signed at or before it; an untimed grant cannot
    // show it came later, whatever its row says, and an untimed retraction ends no timed grant.
    Attestation recant = row_of(14, "recants", "victor", at(50), json::Object{{"kind", "recants"}});
    ASSERT_TRUE(put(d, signed_in(Form::present, recant)).has_value());
    Attestation old_grant = grant(Form::present_untimed, 15, "victor", at(10));
    old_grant.asserted_at = at(90);
    ASSERT_TRUE(put(d, old_grant).has_value());
    EXPECT_FALSE(reachable(d, "victor"));
    ASSERT_TRUE(put(d, grant(Form::present, 16, "victor", at(60))).has_value());
    EXPECT_TRUE(reachable(d, "victor"));
  });
}

// ---- a type or subject nobody signed lists and draws nothing ----

TEST(SignedTerms, AnOlderFormIsListedAndDrawnOnlyAsWhatItSigns) {
  each_backend([](const federation::FederationDirectory& d) {
    // A note typed by the row as a delegation to wanda: refused, it signs no type.
    Attestation note = row_of(21, "delegates_to", "wanda", at(10), json::Object{{"dimension", "note:v1"}});
    auto refused = put(d, signed_in(Form::older, note));
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message().find("signs no type"), std::string::npos)
        << refused.error().message();
    // A `kind` other than the row's type: refused, never stored as the row's.
    Attestation scores = row_of(22, "delegates_to", "wanda", at(10), json::Object{{"kind", "scores"}});
    EXPECT_FALSE(put(d, signed_in(Form::older, scores)).has_value());
    // An older delegation to victor stored about wanda: refused, it names its delegate.
    Attestation to_victor = grant(Form::older, 23, "victor", at(10));
    to_victor.attested_key_id = "wanda";
    EXPECT_FALSE(put(d, to_victor).has_value());
    EXPECT_EQ(delegations_to(d, "wanda"), 0u);
    EXPECT_TRUE(drawn(d).empty());
    // As its owner signed it, it is one to victor (lapsed, so the walk takes nothing from it).
    Attestation honest = grant(Form::older, 24, "victor", at(10));
    ASSERT_TRUE(put(d, honest).has_value());
    EXPECT_EQ(delegations_to(d, "victor"), 1u);
    EXPECT_EQ(drawn(d), (std::vector<std::pair<std::string, bool>>{{"victor", false}}));
    EXPECT_FALSE(reachable(d, "victor"));
  });
}

// ---- the holder claim's own form is taken whole ----

TEST(SignedTerms, AHolderClaimInItsOwnFormIsStoredAsSigned) {
  const std::string digest(64, 'a');
  const auto claim = [&](int n) {
    Attestation a = row_of(n, "holds_bytes:sha256:aaaaaaaa", "owner", at(10),
                           json::Object{{"evidence_refs", json::Value(json::Array{json::Value(digest)})},
                                        {"kind", "holds_bytes"}});
    return a;
  };
  each_backend([&](const federation::FederationDirectory& d) {
    struct Case {
      const char* what;
      std::function<void(Attestation&)> rewrite;
    };
    const Case rewrites[] = {
        {"another dimension", [](Attestation& a) { a.attestation_type = "holds_bytes:sha256:bbbbbbbb"; }},
        {"the bare kind", [](Attestation& a) { a.attestation_type = "holds_bytes"; }},
        {"another holder", [](Attestation& a) { a.attested_key_id = "wanda"; }},
        {"an end", [](Attestation& a) { a.expires_at = at(20); }},
        {"a scope", [](Attestation& a) { a.cohort_scope = "family"; }},
        {"a weight", [](Attestation& a) { a.weight = 2.0; }},
        {"subjects", [](Attestation& a) { a.subject_key_ids = {"wanda"}; }},
    };
    int n = 40;
    for (const Case& c : rewrites) {
      SCOPED_TRACE(c.what);
      Attestation a = claim(++n);
      c.rewrite(a);
      EXPECT_FALSE(put(d, signed_in(Form::older, a)).has_value());
    }
    const Attestation honest = signed_in(Form::older, claim(50));
    const Timestamp received = Timestamp::now();
    ASSERT_TRUE(put(d, honest).has_value());
    auto held = d.get_attestation(honest.attestation_id);
    ASSERT_TRUE(held.has_value() && held->has_value());
    EXPECT_EQ((*held)->attestation_type, "holds_bytes:sha256:aaaaaaaa");
    EXPECT_EQ((*held)->expires_at, std::nullopt);
    // It signs no time: it is dated by this node's receipt, never by the row it came in.
    EXPECT_GE((*held)->asserted_at.unix_micros(), received.unix_micros() - 1);
    EXPECT_TRUE(put(d, honest).has_value());
    // Each announcement of the claim is a row of its own, as on its holder's store.
    Attestation announced_again = honest;
    announced_again.attestation_id = testing::uuid_n(51);
    EXPECT_TRUE(put(d, announced_again).has_value());
  });
}

// The same claim arriving many times at once, as replication from several peers does: each
// arrival is a receipt of it, and none fails because another was recorded meanwhile.
TEST(SignedTerms, OneHolderClaimArrivingManyTimesAtOnceIsTakenEachTime) {
  const std::string digest(64, 'c');
  Attestation claim = row_of(70, "holds_bytes:sha256:cccccccc", "owner", at(10),
                             json::Object{{"evidence_refs", json::Value(json::Array{json::Value(digest)})},
                                          {"kind", "holds_bytes"}});
  claim = signed_in(Form::older, claim);
  each_backend([&](const federation::FederationDirectory& d) {
    constexpr int THREADS = 8, PUTS = 40;
    std::atomic<int> failed{0};
    std::mutex first_mutex;
    std::string first_failure;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < PUTS; ++i) {
          auto stored = put(d, claim);
          if (stored) continue;
          failed.fetch_add(1);
          std::scoped_lock lock(first_mutex);
          if (first_failure.empty()) first_failure = stored.error().message();
        }
      });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failed.load(), 0) << first_failure;
    auto held = d.get_attestation(claim.attestation_id);
    ASSERT_TRUE(held.has_value() && held->has_value());
  });
}

// ---- a repeat is a no-op whatever the store keeps below the microsecond ----

TEST(SignedTerms, ARepeatOfTimesBelowTheMicrosecondIsANoOp) {
  each_backend([](const federation::FederationDirectory& d) {
    for (int n = 0; n < 10; ++n) {
      SCOPED_TRACE(n);
      // 0.5 to 0.95 of a microsecond past a whole one: Postgres rounds these up.
      const Timestamp when =
          *Timestamp::from_unix(T0.unix_seconds() + n, 16'746'542'500u % 1'000'000'000u + 50u * n);
      Attestation a =
          row_of(60 + n, "scores", "wanda", when, json::Object{{"kind", "scores"}, {"dimension", "q:v1"}});
      a.expires_at = *Timestamp::from_unix(T0.unix_seconds() + 86'400 + n, 999'999'999u - 40u * n);
      for (Form form : {Form::present, Form::present_untimed}) {
        Attestation unsigned_row = a;
        unsigned_row.attestation_id = testing::uuid_n(60 + n + (form == Form::present ? 0 : 100));
        const Attestation signed_row = signed_in(form, unsigned_row);
        ASSERT_TRUE(put(d, signed_row).has_value());
        auto again = put(d, signed_row);
        EXPECT_TRUE(again.has_value()) << again.error().message();
        // And the row as this store keeps it, relayed back to it, is the same record.
        auto held = d.get_attestation(signed_row.attestation_id);
        ASSERT_TRUE(held.has_value() && held->has_value());
        auto relayed = put(d, **held);
        EXPECT_TRUE(relayed.has_value()) << relayed.error().message();
      }
    }
  });
}

// ---- a row keeps the time its owner signed, to the nanosecond ----

TEST(SignedTerms, ARelaysCopyBelowTheMicrosecondNeitherMovesTheRowNorRefusesItsOwner) {
  each_backend([](const federation::FederationDirectory& d) {
    int n = 0;
    for (std::uint32_t signed_nanos : {0u, 123'456'789u, 999'999'500u}) {
      for (std::int64_t moved : {600, 999, -600, -999}) {
        SCOPED_TRACE(std::to_string(signed_nanos) + " moved " + std::to_string(moved));
        const Timestamp when = *Timestamp::from_unix(T0.unix_seconds() + 100 + n, signed_nanos);
        Attestation owner =
            signed_in(Form::present, row_of(200 + n++, "scores", "wanda", when,
                                            json::Object{{"kind", "scores"}, {"dimension", "q:v1"}}));
        Attestation relayed = owner;
        const auto shifted = moved > 0 ? when.checked_add(Duration::from_nanos(moved))
                                       : when.checked_sub(Duration::from_nanos(-moved));
        relayed.asserted_at = *shifted;
        relayed.scrub_timestamp = *shifted;
        ASSERT_TRUE(put(d, relayed).has_value());
        auto own = put(d, owner);
        EXPECT_TRUE(own.has_value()) << own.error().message();
        auto held = d.get_attestation(owner.attestation_id);
        ASSERT_TRUE(held.has_value() && held->has_value());
        EXPECT_EQ((*held)->asserted_at, when) << to_rfc3339((*held)->asserted_at);
        EXPECT_TRUE(put(d, relayed).has_value());
        EXPECT_TRUE(put(d, **held).has_value());
      }
    }
  });
}

// ---- an id its owner signed is stored as signed ----

// Postgres keeps an id as a UUID in its one text form: an id signed in another form, or that is no
// UUID, would be stored there altered from what its owner signed (so that no store takes the row
// back from it) or refused there alone. Every store refuses it alike, and stores nothing.
TEST(SignedTerms, AnIdItsOwnerSignedIsStoredInTheFormItWasSigned) {
  each_backend([](const federation::FederationDirectory& d) {
    int n = 0;
    // Each form of the id of row `n`: the canonical one is taken, no other.
    const struct {
      const char* form;
      std::function<std::string(const std::string& canonical)> spelt;
    } forms[] = {
        {"lower case, hyphenated", [](const std::string& id) { return id; }},
        {"upper case",
         [](const std::string& id) {
           std::string upper = id;
           std::ranges::transform(upper, upper.begin(), to_ascii_upper);
           return upper;
         }},
        {"in braces", [](const std::string& id) { return "{" + id + "}"; }},
        {"no hyphens",
         [](std::string id) {
           std::erase(id, '-');
           return id;
         }},
        {"a URN", [](const std::string& id) { return "urn:uuid:" + id; }},
        {"no UUID", [](const std::string&) { return std::string("not-a-uuid"); }},
    };
    for (const auto& f : forms) {
      SCOPED_TRACE(f.form);
      const bool canonical = std::string_view(f.form) == "lower case, hyphenated";
      for (Form form : {Form::present, Form::present_untimed}) {
        Attestation a = row_of(300 + n, "scores", "wanda", at(400 + n),
                               json::Object{{"kind", "scores"}, {"dimension", "q:v1"}});
        a.attestation_id = f.spelt("1b4e28ba-2fa1-41d2-883f-" + testing::uuid_n(n++).substr(24));
        const Attestation owned = signed_in(form, a);
        auto put_once = put(d, owned);
        EXPECT_EQ(put_once.has_value(), canonical) << (put_once ? "" : put_once.error().message());
        if (!canonical) {
          if (put_once) continue;
          EXPECT_TRUE(put_once.error().is<records::federation::InvalidArgument>())
              << put_once.error().message();
          EXPECT_NE(put_once.error().message().find("attestation_id"), std::string::npos);
          auto listed = d.list_attestations_by("owner");
          ASSERT_TRUE(listed.has_value());
          EXPECT_TRUE(std::ranges::none_of(*listed, [&](const Attestation& held) {
            return held.attestation_envelope == owned.attestation_envelope;
          }));
          continue;
        }
        auto held = d.get_attestation(a.attestation_id);
        ASSERT_TRUE(held.has_value() && held->has_value());
        EXPECT_EQ((*held)->attestation_id, a.attestation_id);
        // The row as this store keeps it is the record its owner signed.
        auto again = put(d, **held);
        EXPECT_TRUE(again.has_value()) << again.error().message();
      }
    }
  });
}

}  // namespace signed_terms_cases
}  // namespace
}  // namespace morva::persist::store
