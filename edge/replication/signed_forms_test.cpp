// Every signed kind, in each form this system has signed it in, on both backends, through the host
// put, the C put (the directory capsule's C records, as the edge drives them) and through
// replication between running nodes (each store a node; the row offered by a relaying
// peer whose own store holds whatever it is handed): every stored column of an honest record
// rewritten, left out or added (its id among them), alone and under a fresh id, is refused or
// changes nothing the store holds; the honest record of each form is stored and relayed, an older
// form at its least granting values. The kinds come from the directory's own list, so a kind that
// gains a form of its own fails here until it has a fixture.
#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "edge/replication/bridge.hpp"
#include "edge/replication/message_codec.hpp"
#include "edge/replication/replication_node.hpp"
#include "edge/replication/replication_test_support.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-verify-core/canonical_json.hpp"
#include "morva-verify-core/key_id.hpp"
#include "morva-verify-core/test_support.hpp"
#include "persist/federation/register.hpp"
#include "persist/federation/signed_envelope_check.hpp"
#include "persist/records/attestations/attestation.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/store/dual_backend_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace morva::persist::store {
namespace {
namespace signed_forms_cases {

namespace replication = edge::replication;
using edge::wire::EnvelopeKind;
using federation::FederationDirectory;
using replication::ReplicationBridge;
using replication::ReplicationNode;
using replication::testing::CPuts;
using replication::testing::WritableDirectory;
using testing::DualBackends;
using verify::testing::HybridSigner;
using verify::testing::sign_into;
using Json = json::Value;

const Timestamp T0 = Timestamp::from_unix_seconds(Timestamp::now().unix_seconds() - 3600);
const Timestamp T0_PLUS_DAY = T0.checked_add(Duration::from_secs(86'400)).value();

const HybridSigner& owner() {
  static const HybridSigner s("owner", 0x41);
  return s;
}

// Each older-form key record is a key of its own, its id derived from it.
HybridSigner holder(int n) { return HybridSigner("holder", static_cast<std::uint8_t>(0x60 + n)); }

// ---- the forms ----

// The present form: the owner signs the id and every granting member.
Json signed_key(int n) {
  records::KeyRecord k;
  k.key_id = "subject-" + std::to_string(n);
  k.pubkey_ed25519_base64 = base64_encode(owner().ed_public);
  k.pubkey_ml_dsa_65_base64 = base64_encode(owner().pq_public);
  k.algorithm = "hybrid";
  k.identity_type = "agent";
  k.identity_ref = "ref-" + k.key_id;
  k.valid_from = T0;
  k.valid_until = T0_PLUS_DAY;
  k.registration_envelope = Json(json::Object{{"pubkey_ml_dsa_65_base64", *k.pubkey_ml_dsa_65_base64}});
  federation::add_granted_members(k.registration_envelope, federation::signed_kind("key"),
                                  federation::bound_columns(k));
  k.scrub_key_id = k.key_id;
  k.scrub_timestamp = T0;
  sign_into(owner(), k.registration_envelope, k.original_content_hash, k.scrub_signature_classical,
            k.scrub_signature_pqc);
  return json::to_value(k);
}

// The form a node signed of itself before its granting members were signed: the envelope names
// only the ML-DSA-65 key, the id is derived from the key, and nothing bounds its validity.
Json older_key(int n) {
  const HybridSigner key = holder(n);
  records::KeyRecord k;
  k.key_id = verify::derive_key_id("local", key.ed_public);
  k.pubkey_ed25519_base64 = base64_encode(key.ed_public);
  k.pubkey_ml_dsa_65_base64 = base64_encode(key.pq_public);
  k.algorithm = "hybrid";
  k.identity_type = "agent";
  k.identity_ref = "ref-" + k.key_id;
  k.valid_from = T0;
  k.registration_envelope = Json(json::Object{{"pubkey_ml_dsa_65_base64", *k.pubkey_ml_dsa_65_base64}});
  k.scrub_key_id = k.key_id;
  k.scrub_timestamp = T0;
  sign_into(key, k.registration_envelope, k.original_content_hash, k.scrub_signature_classical,
            k.scrub_signature_pqc);
  return json::to_value(k);
}

records::Attestation attestation_row(int n) {
  records::Attestation a;
  a.attestation_id = fmt::format("00000000-0000-4000-8000-{:012}", n);
  a.attesting_key_id = "owner";
  a.attested_key_id = "peer";
  a.attestation_type = "scores";
  a.asserted_at = T0;
  a.scrub_key_id = "owner";
  a.scrub_timestamp = T0;
  a.cohort_scope = "species";
  return a;
}

Json signed_attestation(int n) {
  records::Attestation a = attestation_row(n);
  a.weight = 0.5;
  a.expires_at = T0_PLUS_DAY;
  a.subject_key_ids = {"peer"};
  a.attestation_envelope = Json(json::Object{{"dimension", "quality:v1"}, {"score", 4}});
  federation::add_granted_members(a.attestation_envelope, federation::signed_kind("attestation"),
                                  federation::bound_columns(a));
  sign_into(owner(), a.attestation_envelope, a.original_content_hash, a.scrub_signature_classical,
            a.scrub_signature_pqc);
  return json::to_value(a);
}

// An attestation signed over a free-form statement, as older emitters signed them.
Json older_attestation(int n) {
  records::Attestation a = attestation_row(n);
  a.attestation_envelope = Json(json::Object{{"kind", "scores"}, {"dimension", "quality:v1"}, {"score", n}});
  sign_into(owner(), a.attestation_envelope, a.original_content_hash, a.scrub_signature_classical,
            a.scrub_signature_pqc);
  return json::to_value(a);
}

// ---- the kinds ----

using Put = std::function<federation::Result<void>(const FederationDirectory&, const Json&)>;

struct Form {
  std::string_view name;
  std::function<Json(int)> honest;
  // What the store must hold of the honest record (checked on the row read back).
  std::function<void(const Json& sent, const Json& stored)> check_stored;
};

// What a relaying peer holds and offers: the row read as its record, in a store that takes
// anything; false when the row does not read as one. `subjects`: the key ids its listings select.
using Hold = std::function<bool(WritableDirectory&, const Json& row, std::vector<std::string>& subjects)>;

struct KindFixture {
  std::string_view id_member;
  std::function<bool(const Json&)> reads;
  Put put;
  EnvelopeKind replicated;
  Hold hold;
  std::function<std::optional<Json>(const FederationDirectory&, std::string_view id)> stored;
  std::function<std::string(const Json& row)> fresh_id;
  std::vector<Form> forms;
  // Values for the optional columns an honest record may leave out.
  std::map<std::string_view, Json> additions;
};

template <class Record, class Call>
Put put_through(Call call) {
  return [call](const FederationDirectory& d, const Json& tree) -> federation::Result<void> {
    auto record = json::read_value<Record>(tree);
    if (!record) return std::unexpected(records::federation::invalid_argument(record.error().text()));
    return call(d, std::move(*record));
  };
}

std::string member(const Json& row, std::string_view name) {
  const Json* value = row.find(name);
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
}

std::string shown(const Json& row, std::string_view name) {
  const Json* value = row.find(name);
  return value == nullptr ? "none" : json::write_compact(*value);
}

void same_as_sent(const Json& sent, const Json& stored) {
  for (std::string_view name : {"identity_ref", "valid_from", "valid_until", "expires_at", "attestation_type",
                                "attested_key_id", "cohort_scope"}) {
    const Json* was = sent.find(name);
    const Json* is = stored.find(name);
    EXPECT_EQ(was == nullptr ? "none" : json::write_compact(*was),
              is == nullptr ? "none" : json::write_compact(*is))
        << name;
  }
}

// A relay offers a row under its row hash, so one that carries none (a record as its owner
// handed it over) is offered under the hash of what it holds.
template <class Record>
void offered_under_its_hash(Record& record) {
  auto given = hex_decode(record.persist_row_hash);
  if (given && given->size() == 32) return;
  if (auto computed = records::compute_row_hash(record)) record.persist_row_hash = std::move(*computed);
}

// Takes what a node's bridge admits and counts it.
class CountingSink final : public replication::EnvelopeSink {
 public:
  explicit CountingSink(std::shared_ptr<ReplicationBridge> bridge) : bridge_(std::move(bridge)) {}
  bool apply(EnvelopeKind kind, ByteView envelope, std::string_view sender) override {
    ++delivered_;
    const bool taken = bridge_->apply(kind, envelope, sender);
    if (taken) ++taken_;
    return taken;
  }
  [[nodiscard]] std::size_t taken() const { return taken_; }
  [[nodiscard]] std::size_t delivered() const { return delivered_; }

 private:
  std::shared_ptr<ReplicationBridge> bridge_;
  std::size_t taken_ = 0;
  std::size_t delivered_ = 0;
};

// A relaying peer takes nothing from the nodes it offers to.
class TakesNothing final : public replication::EnvelopeSink {
 public:
  bool apply(EnvelopeKind, ByteView, std::string_view) override { return false; }
};

// The table's stores as running replication nodes, kept for the whole table, and one relaying
// peer made for each offer: frames go between them with the sender the transport would name.
class Relays {
 public:
  static constexpr const char* RELAY = "relay";

  void add(const std::string& name, const FederationDirectory& store) {
    Node& node = nodes_[name];
    node.store = std::shared_ptr<const FederationDirectory>(std::shared_ptr<void>(), &store);
    node.bridge = std::make_shared<ReplicationBridge>(node.store, std::vector<std::string>{"owner", "peer"});
    node.sink = std::make_shared<CountingSink>(node.bridge);
    node.node = std::make_shared<ReplicationNode>(node.bridge, node.sink, sender_from(name));
    for (EnvelopeKind kind : {EnvelopeKind::Key, EnvelopeKind::Attestation})
      node.node->add_peer(RELAY, kind, replication::CoordinatorRole::Responder);
  }

  // Whether node `to` took what `from` offers of `kind` (records of `subjects`) in one round, the
  // frames sent as `as` (a relaying peer, or the records' owner).
  bool offer(std::shared_ptr<const FederationDirectory> from, std::vector<std::string> subjects,
             EnvelopeKind kind, const std::string& to, const std::string& as = RELAY) {
    auto bridge = std::make_shared<ReplicationBridge>(std::move(from), subjects, subjects);
    relay_ = std::make_shared<ReplicationNode>(bridge, std::make_shared<TakesNothing>(), sender_from(as));
    relay_->add_peer(to, kind, replication::CoordinatorRole::Initiator);
    (void)nodes_.at(to).node->add_peer(as, kind, replication::CoordinatorRole::Responder);
    const std::size_t before = nodes_.at(to).sink->taken();
    relay_->tick();
    while (!in_flight_.empty()) {
      auto [sender, receiver, frame] = std::move(in_flight_.front());
      in_flight_.pop_front();
      if (!nodes_.contains(receiver))
        (void)relay_->receive(sender, frame);
      else
        (void)nodes_.at(receiver).node->receive(sender, frame);
    }
    EXPECT_EQ(relay_->counters().rounds_complete + relay_->counters().rounds_partial, 1u)
        << "the round with " << to << " did not end";
    return nodes_.at(to).sink->taken() > before;
  }

  // How many envelopes node `name` was handed to admit.
  [[nodiscard]] std::size_t delivered(const std::string& name) const {
    return nodes_.at(name).sink->delivered();
  }

  // A row a relaying peer holds as it was handed to it.
  bool offer_row(const KindFixture& f, const Json& row, const std::string& to) {
    auto held = std::make_shared<WritableDirectory>();
    std::vector<std::string> subjects;
    if (!f.hold(*held, row, subjects)) return false;
    return offer(held, std::move(subjects), f.replicated, to);
  }

 private:
  struct Node {
    std::shared_ptr<const FederationDirectory> store;
    std::shared_ptr<ReplicationBridge> bridge;
    std::shared_ptr<CountingSink> sink;
    std::shared_ptr<ReplicationNode> node;
  };
  replication::FrameSender sender_from(const std::string& name) {
    return [this, name](const std::string& to, Bytes frame) -> std::expected<void, edge::TransportError> {
      in_flight_.emplace_back(name, to, std::move(frame));
      return {};
    };
  }

  std::map<std::string, Node> nodes_;
  std::shared_ptr<ReplicationNode> relay_;
  std::deque<std::tuple<std::string, std::string, Bytes>> in_flight_;
};

const std::map<std::string_view, KindFixture>& fixtures() {
  static const std::map<std::string_view, KindFixture> all{
      {"key",
       {"key_id",
        [](const Json& t) { return json::read_value<records::KeyRecord>(t).has_value(); },
        put_through<records::KeyRecord>([](const FederationDirectory& d, records::KeyRecord r) {
          return d.put_public_key(std::move(r));
        }),
        EnvelopeKind::Key,
        [](WritableDirectory& d, const Json& row, std::vector<std::string>& subjects) {
          auto record = json::read_value<records::KeyRecord>(row);
          if (!record) return false;
          subjects = {record->key_id};
          offered_under_its_hash(*record);
          d.keys.push_back(std::move(*record));
          return true;
        },
        [](const FederationDirectory& d, std::string_view id) -> std::optional<Json> {
          auto found = d.lookup_public_key(id);
          EXPECT_TRUE(found.has_value()) << found.error().message();
          if (!found || !*found) return std::nullopt;
          return json::to_value(**found);
        },
        // The same key under another label: a steward's name for a node's key.
        [](const Json& row) {
          return verify::derive_key_id("steward", *base64_decode(member(row, "pubkey_ed25519_base64")));
        },
        {{"signed", signed_key, same_as_sent},
         {"older", older_key,
          [](const Json&, const Json& stored) {
            // No identity binding, and a validity that ends where it starts.
            EXPECT_EQ(member(stored, "identity_ref"), "");
            EXPECT_EQ(member(stored, "valid_until"), member(stored, "valid_from"));
          }}},
        {{"valid_until", Json(to_rfc3339(T0_PLUS_DAY))}, {"roles", Json(json::Array{Json("steward")})}}}},
      {"attestation",
       {"attestation_id",
        [](const Json& t) { return json::read_value<records::Attestation>(t).has_value(); },
        put_through<records::Attestation>([](const FederationDirectory& d, records::Attestation a) {
          return d.put_attestation(records::SignedAttestation{std::move(a)});
        }),
        EnvelopeKind::Attestation,
        [](WritableDirectory& d, const Json& row, std::vector<std::string>& subjects) {
          auto record = json::read_value<records::Attestation>(row);
          if (!record) return false;
          subjects = {record->attesting_key_id};
          offered_under_its_hash(*record);
          d.attestations.push_back(std::move(*record));
          return true;
        },
        [](const FederationDirectory& d, std::string_view id) -> std::optional<Json> {
          auto found = d.get_attestation(id);
          EXPECT_TRUE(found.has_value()) << found.error().message();
          if (!found || !*found) return std::nullopt;
          return json::to_value(**found);
        },
        [](const Json& row) {
          const std::string id = member(row, "attestation_id");
          return id.substr(0, id.size() - 4) + "ffff";
        },
        {{"signed", signed_attestation, same_as_sent},
         {"older", older_attestation,
          [](const Json&, const Json& stored) {
            // Lapsed before it was made, of the type the envelope names.
            EXPECT_EQ(parse_rfc3339(member(stored, "expires_at")), Timestamp::from_unix_seconds(0));
            EXPECT_EQ(member(stored, "attestation_type"), "scores");
          }}},
        {{"weight", Json(0.75)},
         {"expires_at", Json(to_rfc3339(T0_PLUS_DAY))},
         {"subject_key_ids", Json(json::Array{Json("peer")})}}}},
  };
  return all;
}

// Another value of the member's kind: a time years earlier, a number a quarter more, a list with
// a steward in it, a text with something added.
Json rewritten(const Json& value) {
  if (value.is_number()) return Json(*value.as_f64() + 0.25);
  if (value.is_array()) {
    json::Array items = value.as_array();
    items.emplace_back("steward");
    return Json(std::move(items));
  }
  if (value.is_string()) {
    if (auto time = parse_rfc3339(value.as_string()))
      return Json(to_rfc3339(Timestamp::from_unix_seconds(time->unix_seconds() - 3 * 365 * 86'400)));
    return Json(std::string(value.as_string()) + "-forged");
  }
  return Json("forged");
}

// The rewrites of one member: another value, left out, added; each also under a fresh id.
std::vector<Json> rewrites(const KindFixture& f, const Json& honest, std::string_view name) {
  std::vector<Json> out;
  if (const Json* value = honest.find(name)) {
    Json changed = honest;
    changed.as_object().insert_or_assign(name, rewritten(*value));
    out.push_back(std::move(changed));
    Json dropped = honest;
    dropped.as_object().erase(name);
    if (f.reads(dropped)) out.push_back(std::move(dropped));
  } else if (const auto added = f.additions.find(name); added != f.additions.end()) {
    Json with = honest;
    with.as_object().insert_or_assign(name, added->second);
    out.push_back(std::move(with));
  }
  const std::size_t single = out.size();
  for (std::size_t i = 0; i < single; ++i) {
    Json moved = out[i];
    moved.as_object().insert_or_assign(f.id_member, Json(f.fresh_id(honest)));
    out.push_back(std::move(moved));
  }
  return out;
}

// `a` stores the honest records, `b` takes them relayed, `c` is handed the rewrites first.
void check_every_form(DualBackends& from, PostgresBackend* from_pg, const FederationDirectory& a,
                      DualBackends& to, PostgresBackend* to_pg, const FederationDirectory& b,
                      DualBackends& first, PostgresBackend* first_pg, const FederationDirectory& c) {
  Relays relays;
  CPuts c_puts;
  relays.add("a", a);
  relays.add("b", b);
  relays.add("c", c);
  const std::shared_ptr<const FederationDirectory> a_store(std::shared_ptr<void>(), &a);
  for (auto [fixture, pg] : {std::pair{&from, from_pg}, std::pair{&to, to_pg}, std::pair{&first, first_pg}}) {
    for (const char* id : {"owner", "peer"})
      testing::insert_hybrid_key(*fixture, pg, id, base64_encode(owner().ed_public),
                                 base64_encode(owner().pq_public));
  }
  int n = 0;
  for (const federation::SignedKind& kind : federation::signed_kinds()) {
    SCOPED_TRACE(kind.name);
    const auto found = fixtures().find(kind.name);
    if (found == fixtures().end()) {
      // A kind signed in one form only: covered by the granting-member table.
      for (const federation::GrantingMember& m : kind.members)
        EXPECT_EQ(m.when_unsigned, federation::WhenUnsigned::grants_nothing)
            << "the kind has another form and no fixture here: " << m.name;
      continue;
    }
    const KindFixture& f = found->second;
    for (const Form& form : f.forms) {
      SCOPED_TRACE(form.name);
      const Json honest = form.honest(++n);
      const std::string id = member(honest, f.id_member);
      ASSERT_TRUE(f.put(a, honest).has_value());
      const std::optional<Json> stored = f.stored(a, id);
      ASSERT_TRUE(stored.has_value());
      form.check_stored(honest, *stored);
      // Replicated from the store that holds it, it is stored alike.
      const std::vector<std::string> subjects{kind.name == "key" ? id : std::string("owner")};
      // A key record whose envelope does not sign its id is taken from its owner alone.
      const Json* registration = honest.find("registration_envelope");
      const bool owners_only = kind.name == "key" && registration != nullptr && registration->is_object() &&
                               registration->find("key_id") == nullptr;
      if (owners_only) {
        EXPECT_FALSE(relays.offer(a_store, subjects, f.replicated, "b"));
      }
      ASSERT_TRUE(relays.offer(a_store, subjects, f.replicated, "b", owners_only ? id : Relays::RELAY));
      const std::optional<Json> there = f.stored(b, id);
      ASSERT_TRUE(there.has_value());
      EXPECT_EQ(member(*there, "persist_row_hash"), member(*stored, "persist_row_hash"));

      std::vector<std::string_view> names;
      for (const json::Member& m : honest.as_object()) names.push_back(m.name.view());
      for (const auto& [name, value] : f.additions) {
        if (honest.find(name) == nullptr) names.push_back(name);
      }
      // Handed to the store that holds the record and to one that does not hold it yet: what is
      // taken is the record as the owner signed it, under its id.
      for (const auto& [store, holds, node] : {std::tuple{&a, true, "a"}, std::tuple{&c, false, "c"}}) {
        const std::size_t delivered_before = relays.delivered(node);
        for (std::string_view name : names) {
          SCOPED_TRACE(name);
          for (const Json& row : rewrites(f, honest, name)) {
            for (const std::string_view path : {"put", "C put", "replication"}) {
              const bool taken = path == "put"     ? f.put(*store, row).has_value()
                                 : path == "C put" ? f.put(c_puts.of(*store), row).has_value()
                                                   : relays.offer_row(f, row, node);
              if (!taken) continue;
              const std::string row_id = member(row, f.id_member);
              EXPECT_EQ(row_id, id) << path << (holds ? "" : " (first)") << " stored "
                                    << json::write_compact(row);
              const std::optional<Json> now_held = f.stored(*store, row_id);
              ASSERT_TRUE(now_held.has_value()) << path;
              if (holds) {
                EXPECT_EQ(member(*now_held, "persist_row_hash"), member(*stored, "persist_row_hash"))
                    << path << " changed the row with " << json::write_compact(row);
                continue;
              }
              // Taken first, it grants what the honest record grants as stored.
              for (const federation::GrantingMember& granting : kind.members)
                EXPECT_EQ(shown(*now_held, granting.name), shown(*stored, granting.name))
                    << path << " stored first " << json::write_compact(row);
            }
          }
        }
        // The rewrites reached the node's admission: a relay leg that delivers nothing passes all.
        EXPECT_GT(relays.delivered(node), delivered_before + names.size())
            << "rewrites delivered to " << node;
      }
    }
  }
}

TEST(SignedForms, EveryColumnOfEveryFormGrantsOnlyWhatItsOwnerSigned) {
  DualBackends from, to, first;
  {
    SCOPED_TRACE("sqlite");
    check_every_form(from, nullptr, from.sqlite(), to, nullptr, to.sqlite(), first, nullptr, first.sqlite());
  }
  MORVA_PG_BACKEND_OR_SKIP(from, from_pg);
  MORVA_PG_BACKEND_OR_SKIP(to, to_pg);
  MORVA_PG_BACKEND_OR_SKIP(first, first_pg);
  SCOPED_TRACE("postgres");
  check_every_form(from, from_pg, *from_pg, to, to_pg, *to_pg, first, first_pg, *first_pg);
}

}  // namespace signed_forms_cases
}  // namespace
}  // namespace morva::persist::store
