// The attestation and revocation listings on both backends: rows sharing a time page through in
// id order without loss, scoped attestations only for callers they admit, a damaged row left out.
#include "persist/engine/analytics/directory_listings.hpp"

#include "base/json/json.hpp"
#include "base/test_rows.hpp"
#include "persist/store/dual_backend_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morva::persist::engine::analytics {
namespace {
namespace directory_listings_cases {

using store::testing::DualBackends;

// The id is also spelled out as 'node-self' in the SQL text and in the key list below. Changing it
// here alone would leave the handles naming a key that no row mentions.
constexpr std::string_view SELF = "node-self";

// Binds one backend to the engine handles the listings take, and writes rows to it as raw SQL, so
// a test picks each id, time and scope itself. It keeps plain pointers to the directory, which
// must outlive it.
struct Listings {
  // `with_keys`: the two keys the rows name are written (once per backend).
  explicit Listings(federation::FederationDirectory& dir, bool with_keys = true) {
    // The directory has to be one of the two backends: what is not SQLite is taken to be Postgres.
    if (auto* s = dynamic_cast<store::SqliteBackend*>(&dir)) {
      sqlite = s;
      // Aliasing an empty shared_ptr gives a pointer that is non-null but owns nothing, so
      // dropping the handles never deletes the backend, which belongs to the caller.
      handles.backend = std::shared_ptr<store::SqliteBackend>(std::shared_ptr<void>(), s);
    } else {
      pg = dynamic_cast<store::PostgresBackend*>(&dir);
      handles.backend = std::shared_ptr<store::PostgresBackend>(std::shared_ptr<void>(), pg);
    }
    handles.self_key_id = std::string(SELF);
    if (!with_keys) return;
    for (const char* key : {"k-a", "node-self"}) {
      if (sqlite)
        store::testing::insert_fixture_key(*sqlite, key);
      else
        store::testing::insert_fixture_key(*pg, key);
    }
  }

  // `n` (1..9) names the row: its id is a UUID ending in n on both backends, and its content hash.
  static std::string id(int n) { return fmt::format("00000000-0000-4000-8000-00000000000{}", n); }

  // Each row is by 'k-a' about 'node-self', and its content hash is the single byte n: 2 gives
  // '\x02' on Postgres and x'02' on SQLite. Scope and envelope go between single quotes unescaped,
  // so they must not contain one. Braces in the envelope are fine, because fmt does not parse its
  // arguments again.
  void attestation(int n, std::string asserted_at, std::string scope = "federation",
                   std::string envelope = "{}") {
    exec(fmt::format(
        "INSERT INTO {} (attestation_id, attesting_key_id, attested_key_id, attestation_type, "
        "asserted_at, attestation_envelope, original_content_hash, scrub_signature_classical, "
        "scrub_key_id, scrub_timestamp, persist_row_hash, cohort_scope) VALUES ('{}', 'k-a', "
        "'node-self', 'vouch', '{}', '{}', {}, 'sig', 'k-a', '{}', 'h', '{}')",
        pg ? "morvalens.federation_attestations" : "federation_attestations", id(n), stored(asserted_at),
        envelope, pg ? fmt::format("'\\x{:02x}'", n) : fmt::format("x'{:02x}'", n), stored(asserted_at),
        scope));
  }
  // All revocations here carry the same hash and differ only in id and time. The envelope is part
  // of the format string, so its braces are doubled to come out as {}.
  void revocation(int n, std::string revoked_at) {
    exec(fmt::format(
        "INSERT INTO {} (revocation_id, revoked_key_id, revoking_key_id, reason, revoked_at, "
        "effective_at, revocation_envelope, original_content_hash, scrub_signature_classical, "
        "scrub_key_id, scrub_timestamp, persist_row_hash) VALUES ('{}', 'k-a', 'node-self', 'r', "
        "'{}', '{}', '{{}}', {}, 'sig', 'node-self', '{}', 'h')",
        pg ? "morvalens.federation_revocations" : "federation_revocations", id(n), stored(revoked_at),
        stored(revoked_at), pg ? "'\\x00'" : "zeroblob(32)", stored(revoked_at)));
  }

  // Postgres takes the RFC 3339 text as it is, while SQLite gets the backend's own text form of
  // the time. The parse result is used unchecked, so the text must be valid.
  std::string stored(const std::string& text) const {
    return pg ? text : store::sqlite_time_text(*parse_rfc3339(text));
  }
  // A failed ASSERT leaves only this function: the failure is recorded, but the calling test runs
  // on. The connection or lock is released on return, before any listing is read.
  void exec(const std::string& sql) {
    if (pg) {
      auto conn = pg->pool_get();
      ASSERT_TRUE(conn.has_value());
      auto r = (*conn)->execute(sql);
      ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message;
    } else {
      auto conn = sqlite->lock();
      auto r = conn->execute_script(sql);
      ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message;
    }
  }

  // Exactly one of the two pointers is set, and the tests branch on which.
  store::SqliteBackend* sqlite = nullptr;
  store::PostgresBackend* pg = nullptr;
  EngineHandles handles;
};

// Ids are cut to their last character: a UUID has 36, so substr(35) turns the id of row 2 into
// "2". A string shorter than 35 characters would throw, so this fits only the ids made by id().
std::vector<std::string> ids_of(const std::string& page, std::string_view member) {
  auto value = json::parse_text(page);
  EXPECT_TRUE(value.has_value()) << page;
  std::vector<std::string> out;
  for (const auto& item : value->as_object().find("items")->as_array())
    out.emplace_back(item.as_object().find(member)->as_string().substr(35));
  return out;
}

// Walks a listing page by page with `limit`; `next(cursor_json)` reads one page.
template <class Cursor, class Read>
std::vector<std::string> walk(std::int64_t limit, std::string_view member, Read read) {
  std::vector<std::string> seen;
  std::optional<Cursor> cursor;
  // The cap ends the loop if a cursor fails to advance; the repeated ids then fail the caller's
  // comparison.
  for (int i = 0; i < 10; ++i) {
    auto page = read(cursor, limit);
    EXPECT_TRUE(page.has_value());
    if (!page) break;
    for (auto& id : ids_of(*page, member)) seen.push_back(id);
    auto value = json::parse_text(*page);
    // The end is told by a null next_cursor, not by a short or empty page. Otherwise the cursor is
    // read back from the page's JSON, so its written form is tested too.
    const auto* next = value->as_object().find("next_cursor");
    if (next->is_null()) break;
    auto c = json::read_value<Cursor>(*next);
    EXPECT_TRUE(c.has_value());
    cursor = *c;
  }
  return seen;
}

// Four attestations, two sharing a time and one scoped to the node itself.
void four_attestations(Listings& f) {
  f.attestation(1, "2025-01-01T00:00:00Z");
  f.attestation(2, "2025-01-02T00:00:00Z");
  f.attestation(3, "2025-01-02T00:00:00Z");
  // The newest row is the scoped one, so it heads the list for the node itself and is missing for
  // an anonymous caller.
  f.attestation(4, "2025-01-03T00:00:00Z", "self");
}

// No caller means an anonymous read; `ids` is the expected order over all pages joined.
struct AttestationWalkCase {
  std::optional<std::string> caller;
  std::int64_t limit;
  std::vector<std::string> ids;
};

const std::vector<AttestationWalkCase>& attestation_walk_cases() {
  // With limit 2 the node's pages are 4, 3 and 2, 1, so the break falls between the two rows that
  // share a time. A cursor on time alone would lose row 2 or repeat row 3 there.
  static const std::vector<AttestationWalkCase> cases = {
      {std::nullopt, 1, {"3", "2", "1"}},
      {std::string(SELF), 2, {"4", "3", "2", "1"}},
      {std::nullopt, 100, {"3", "2", "1"}},
  };
  return cases;
}

// One set of backends for the table, the keys and four attestations written once on each (the
// rows only read).
class DirectoryListingsAttestationWalks : public store::testing::DualBackendRows<AttestationWalkCase> {};

TEST_P(DirectoryListingsAttestationWalks, AttestationsPageInKeyOrderUnderTheCallersScope) {
  const AttestationWalkCase& c = GetParam();
  backends().on_both([&](federation::FederationDirectory& dir) {
    // Kept in a local because both the keys and the attestations depend on it; a later case on the
    // same backend finds the rows in place and only builds its handles.
    const bool fresh = first_use(&dir);
    Listings f(dir, fresh);
    if (fresh) four_attestations(f);
    EXPECT_EQ(walk<records::AttestationCursor>(c.limit, "attestation_id",
                                               [&](const auto& cursor, std::int64_t limit) {
                                                 return list_attestations(f.handles, {}, cursor, limit,
                                                                          c.caller);
                                               }),
              c.ids);
    // All four rows are about 'node-self', so narrowing to that key must give the same ids.
    EXPECT_EQ(walk<records::AttestationCursor>(c.limit, "attestation_id",
                                               [&](const auto& cursor, std::int64_t limit) {
                                                 return list_attestations_for(f.handles, "node-self", cursor,
                                                                              limit, c.caller);
                                               }),
              c.ids);
  });
}

INSTANTIATE_TEST_SUITE_P(Rows, DirectoryListingsAttestationWalks,
                         ::testing::ValuesIn(attestation_walk_cases()),
                         morva::test::row_names(attestation_walk_cases(), [](const AttestationWalkCase& c) {
                           // The ids are not part of the name, so caller and limit together must
                           // differ from row to row.
                           return c.caller.value_or("(none)") + " limit " + std::to_string(c.limit);
                         }));

TEST(DirectoryListings, AttestationsFilterByDimensionAndRefuseBadCallersAndLimits) {
  DualBackends backends;
  backends.on_both([](federation::FederationDirectory& dir) {
    Listings f(dir);
    four_attestations(f);
    records::AttestationFilter prefix;
    prefix.dimension_prefixes = {"abc"};
    f.attestation(5, "2025-01-04T00:00:00Z", "federation", R"({"dimension":"abc.x"})");
    // Row 6 is the newest and differs from the prefix only in its second character, so a loose
    // match would put it first. The first four rows have no dimension at all.
    f.attestation(6, "2025-01-05T00:00:00Z", "federation", R"({"dimension":"a_c.x"})");
    auto page = list_attestations(f.handles, prefix, std::nullopt, 10, std::nullopt);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(ids_of(*page, "attestation_id"), (std::vector<std::string>{"5"}));
    // An unknown caller gets an error, not an empty page.
    EXPECT_FALSE(list_attestations(f.handles, {}, std::nullopt, 10, "stranger").has_value());
    // Zero is below the allowed range and is refused too, even though no attestation is about
    // 'k-a'.
    EXPECT_FALSE(list_attestations_for(f.handles, "k-a", std::nullopt, 0, std::nullopt).has_value());
  });
}

TEST(DirectoryListings, RevocationsPageThroughTiesAndSkipDamagedRows) {
  DualBackends backends;
  backends.on_both([](federation::FederationDirectory& dir) {
    Listings f(dir);
    f.revocation(1, "2025-02-01T00:00:00Z");
    f.revocation(2, "2025-02-01T00:00:00Z");
    f.revocation(3, "2025-02-02T00:00:00Z");
    auto read = [&](const auto& cursor, std::int64_t limit) {
      return list_revocations(f.handles, {}, cursor, limit, std::nullopt);
    };
    EXPECT_EQ(walk<records::RevocationCursor>(1, "revocation_id", read),
              (std::vector<std::string>{"3", "2", "1"}));
    // A stored envelope that is not JSON fails that row alone (the Postgres column types refuse it).
    if (f.pg) return;
    // The damaged row is the middle one, so the listing has to get past it to reach row 1.
    f.exec(
        "UPDATE federation_revocations SET revocation_envelope = 'not json' WHERE revocation_id = "
        "'00000000-0000-4000-8000-000000000002'");
    EXPECT_EQ(walk<records::RevocationCursor>(100, "revocation_id", read),
              (std::vector<std::string>{"3", "1"}));
    // The first page covers rows 3 and 2 but returns only 3, and must still carry a cursor that
    // leads on to row 1.
    EXPECT_EQ(walk<records::RevocationCursor>(2, "revocation_id", read),
              (std::vector<std::string>{"3", "1"}));
  });
}

// A row an older build stored again under another id, which the upgrade marked with the id of the
// row it copies, is listed once: under the kept id, in the bulk listings of attestations and keys.
TEST(DirectoryListings, ACopyStoredUnderAnotherIdIsListedOnce) {
  DualBackends backends;
  backends.on_both([](federation::FederationDirectory& dir) {
    Listings f(dir);
    f.attestation(1, "2025-01-01T00:00:00Z");
    f.attestation(2, "2025-01-02T00:00:00Z");
    f.attestation(3, "2025-01-02T00:00:00Z");
    const std::string schema = f.pg ? "morvalens." : "";
    // Row 3 becomes the copy of row 2, with its hash and its id as the mark. They share a time and
    // 3 would sort first, so the mark decides which one stays, not the order.
    f.exec(
        fmt::format("UPDATE {}federation_attestations SET original_content_hash = {}, duplicate_of = '{}' "
                    "WHERE attestation_id = '{}'",
                    schema, f.pg ? "'\\x02'" : "x'02'", Listings::id(2), Listings::id(3)));
    if (f.sqlite)
      store::testing::insert_fixture_key(*f.sqlite, "k-copy");
    else
      store::testing::insert_fixture_key(*f.pg, "k-copy");
    f.exec(fmt::format("UPDATE {}federation_keys SET duplicate_of = 'k-a' WHERE key_id = 'k-copy'", schema));

    const std::vector<std::string> kept{"2", "1"};
    auto all = list_attestations(f.handles, {}, std::nullopt, 10, std::nullopt);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(ids_of(*all, "attestation_id"), kept);
    auto about = list_attestations_for(f.handles, "node-self", std::nullopt, 10, std::nullopt);
    ASSERT_TRUE(about.has_value());
    EXPECT_EQ(ids_of(*about, "attestation_id"), kept);
    auto keys = list_federation_keys(f.handles, {}, std::nullopt, 10, std::nullopt);
    ASSERT_TRUE(keys.has_value());
    // Key ids are collected whole here, since "k-a" is far too short for ids_of.
    std::vector<std::string> key_ids;
    auto page = json::parse_text(*keys);
    ASSERT_TRUE(page.has_value()) << *keys;
    for (const auto& item : page->as_object().find("items")->as_array())
      key_ids.emplace_back(item.as_object().find("key_id")->as_string());
    // 'node-self' is written after 'k-a' and is also the greater id, so it comes first.
    EXPECT_EQ(key_ids, (std::vector<std::string>{"node-self", "k-a"}));
  });
}

}  // namespace directory_listings_cases
}  // namespace
}  // namespace morva::persist::engine::analytics
