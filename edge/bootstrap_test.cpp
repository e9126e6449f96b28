/*
 * Checks the reseed against a directory that logs its calls, and the address parsing against good
 * and bad entries. The reseed test reuses one directory throughout, so it clears the log and the
 * refusals between its parts; the order of the logged calls is what shows where a reseed stopped.
 */
#include "edge/bootstrap.hpp"

#include "persist/federation/fake_directory_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace morva::edge {
namespace {

namespace ft = persist::federation::testing;
namespace fe = persist::records::federation;

// Records the peer writes; refuses a listed key id with the error given for it.
class PeerDirectory final : public ft::FakeDirectory {
 public:
  // Mutable because the overridden methods are const and still have to log.
  mutable std::vector<std::string> calls;
  // The transparent comparator lets `find` take a string_view key without building a string.
  std::map<std::string, fe::Error, std::less<>> refuse;
  bool alias_fails = false;

  Result<void> add_peer_record(std::string_view key_id, std::string_view pubkey,
                               std::string_view identity_type,
                               std::optional<std::string> transport) const override {
    // Logged before the refusal is looked up, so a refused attempt appears in `calls` too. A
    // missing transport is written as "-".
    calls.push_back(fmt::format("add {} {} {} {}", key_id, pubkey, identity_type, transport.value_or("-")));
    if (auto it = refuse.find(key_id); it != refuse.end()) return std::unexpected(it->second);
    return {};
  }
  Result<void> update_peer_alias(std::string_view key_id, std::optional<std::string> alias) const override {
    calls.push_back(fmt::format("alias {} {}", key_id, alias.value_or("-")));
    if (alias_fails) return std::unexpected(fe::Error(fe::Backend{"down"}));
    return {};
  }
  Result<void> update_peer_notes(std::string_view key_id, std::optional<std::string> notes) const override {
    calls.push_back(fmt::format("notes {} {}", key_id, notes.value_or("-")));
    return {};
  }
};

TEST(BootstrapReseed, WritesInOrderAndStopsAtTheFirstRefusal) {
  PeerDirectory dir;
  EXPECT_TRUE(reseed_canonical_bootstrap_peers(dir, {}));
  EXPECT_TRUE(dir.calls.empty());

  // The alias of b fails, yet its notes are still written and the reseed succeeds. Peer a has
  // neither alias nor description, so it leaves just its add.
  dir.alias_fails = true;  // ignored
  ASSERT_TRUE(reseed_canonical_bootstrap_peers(
      dir, {{"a", "KA", "", std::nullopt, std::nullopt}, {"b", "KB", "bee", "mesh:1", "the b"}}));
  EXPECT_EQ(dir.calls, (std::vector<std::string>{"add a KA agent -", "add b KB agent mesh:1", "alias b bee",
                                                 "notes b the b"}));

  dir.calls.clear();
  dir.refuse.emplace("b", fe::Error(fe::Conflict{"different key"}));
  // c stands after the refused b, so its absence from the log proves that the reseed stopped
  // there.
  auto refused = reseed_canonical_bootstrap_peers(
      dir, {{"a", "KA", "", {}, {}}, {"b", "KB", "", {}, {}}, {"c", "KC", "", {}, {}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), EdgeError::Kind::Persist);
  // The message part is taken from the error itself, while the kind token is spelled out, so a
  // changed token fails the test.
  EXPECT_EQ(refused.error().text(),
            "reseed_canonical_bootstrap_peers: " + fe::Error(fe::Conflict{"different key"}).message() +
                " (kind=federation_conflict)");
  EXPECT_EQ(dir.calls, (std::vector<std::string>{"add a KA agent -", "add b KB agent -"}));

  // An error that wraps another reports the inner kind in its token, here the root mismatch.
  dir.refuse.clear();
  dir.refuse.emplace("a", fe::Error(fe::WitnessAdmit{persist::records::WholenessWitnessError(
                              persist::records::WholenessWitnessError::Kind::RootMismatch)}));
  auto witness = reseed_canonical_bootstrap_peers(dir, {{"a", "KA", "", {}, {}}});
  ASSERT_FALSE(witness);
  EXPECT_TRUE(witness.error().text().ends_with("(kind=witness_admit_root_mismatch)"))
      << witness.error().text();
}

TEST(BootstrapPeers, SocketAddresses) {
  auto both = parse_bootstrap_peers({"127.0.0.1:4242", "[::1]:4242"});
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0], asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 4242));
  EXPECT_EQ((*both)[1], asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 4242));
  EXPECT_TRUE(parse_bootstrap_peers({})->empty());
  // Among these are a name, a missing port, IPv6 without brackets, a port one above 65535, a sign,
  // trailing text and IPv4 in brackets.
  for (const char* bad : {"localhost:4242", "127.0.0.1", "::1:4242", "[::1]", "[::1]4242", "1.2.3.4:65536",
                          "1.2.3.4:-1", "1.2.3.4:", "1.2.3:80", "1.2.3.4:80x", "[1.2.3.4]:80"}) {
    // The bad entry sits between a good one and another bad one: the error must name the middle
    // entry, so parsing got past the first and stopped before the last.
    auto parsed = parse_bootstrap_peers({"10.0.0.1:1", bad, "also-bad"});
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().kind(), EdgeError::Kind::Config);
    EXPECT_EQ(parsed.error().text(),
              fmt::format("bootstrap_peers entry \"{}\" parse: invalid socket address syntax", bad));
  }
  // The entry in its quoted form: a quote, backslash or line break in it is escaped.
  EXPECT_EQ(parse_bootstrap_peers({"a\\b\"\n:1"}).error().text(),
            R"(bootstrap_peers entry "a\\b\"\n:1" parse: invalid socket address syntax)");
  EXPECT_EQ(store_and_forward_over_budget_text(9, 4),
            "envelope too large for store-and-forward: 9 bytes > total budget 4");
}

}  // namespace
}  // namespace morva::edge
