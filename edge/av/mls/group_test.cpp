#include "edge/av/mls/group.hpp"

#include <gtest/gtest.h>

#include "edge/av/av_frame.hpp"

namespace morva::edge::av::mls {
namespace {

MemberIdentity member(const std::string& id) { return new_member_identity(id).value(); }

const Key32 STREAM = [] {
  Key32 k{};
  k.fill(7);
  return k;
}();

// Sender `from` seals one chunk in its group's current epoch; `to` opens it with what it holds.
std::expected<Bytes, AvFrameError> send_and_open(const Group& from, const Group& to, std::uint64_t seq) {
  const ChunkHeader header{STREAM, from.epoch(), seq, CODEC_AV1_SVC, {1, 0, 0}};
  const AvKey transit{};
  auto sealed =
      seal_av_chunk(Bytes{1, 2, 3}, transit, {}, seq, from.sender_key(from.own_key_id()).value(), header);
  auto key = to.sender_key(from.own_key_id());
  if (!key)
    return std::unexpected(
        AvFrameError::inner(crypto::CryptoError::aes256gcm("decrypt", key.error().message())));
  return open_av_chunk(sealed->to_bytes(), transit, {}, seq, *key);
}

TEST(AvGroup, MembersJoinAndLeaveAndOnlyCurrentMembersOpenFrames) {
  MemberIdentity b_id = member("b"), c_id = member("c"), d_id = member("d");
  const KeyPackage b_pkg = b_id.package, c_pkg = c_id.package, d_pkg = d_id.package;
  Group a = Group::create(STREAM, member("a")).value();

  // Each member brings its own package; the committer never holds their secrets.
  auto first = a.commit({b_pkg, c_pkg}, {});
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->welcomes.size(), 2u);
  Group b = Group::join(std::move(b_id), first->welcomes[0]).value();
  EXPECT_FALSE(Group::join(member("c"), first->welcomes[1]));  // another c: not its package
  Group c = Group::join(std::move(c_id), first->welcomes[1]).value();
  EXPECT_EQ(b.epoch(), 1u);
  EXPECT_EQ(c.members(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(send_and_open(a, b, 0), (Bytes{1, 2, 3}));
  EXPECT_EQ(send_and_open(b, c, 0), (Bytes{1, 2, 3}));
  // Senders have keys of their own: one member's key never opens another's chunk.
  EXPECT_NE(a.sender_key("a").value(), a.sender_key("b").value());

  // d is added: the others follow the commit, d joins from its Welcome.
  auto add_d = a.commit({d_pkg}, {});
  ASSERT_TRUE(add_d);
  ASSERT_TRUE(b.process_commit(add_d->commit));
  ASSERT_TRUE(c.process_commit(add_d->commit));
  Group d = Group::join(std::move(d_id), add_d->welcomes.at(0)).value();
  EXPECT_EQ(send_and_open(d, c, 1), (Bytes{1, 2, 3}));

  // c is removed: it cannot follow, and cannot open what is sealed after.
  auto remove_c = a.commit({}, {"c"});
  ASSERT_TRUE(remove_c);
  ASSERT_TRUE(b.process_commit(remove_c->commit));
  ASSERT_TRUE(d.process_commit(remove_c->commit));
  ASSERT_TRUE(c.process_commit(remove_c->commit));
  EXPECT_FALSE(c.active());
  EXPECT_EQ(send_and_open(a, b, 2), (Bytes{1, 2, 3}));
  EXPECT_EQ(send_and_open(a, d, 2), (Bytes{1, 2, 3}));
  EXPECT_FALSE(send_and_open(a, c, 2));
  EXPECT_EQ(a.members(), (std::vector<std::string>{"a", "b", "d"}));

  // b leaves of its own accord; the rest move on without it.
  auto left = b.leave();
  ASSERT_TRUE(left);
  ASSERT_TRUE(a.process_commit(*left));
  ASSERT_TRUE(d.process_commit(*left));
  EXPECT_EQ(d.members(), (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(send_and_open(d, a, 3), (Bytes{1, 2, 3}));
}

TEST(AvGroup, RefusedChangesAndForgedMessages) {
  MemberIdentity b_id = member("b");
  const KeyPackage b_pkg = b_id.package;
  Group a = Group::create(STREAM, member("a")).value();
  auto added = a.commit({b_pkg}, {});
  Group b = Group::join(std::move(b_id), added->welcomes.at(0)).value();
  const std::uint64_t epoch = a.epoch();

  KeyPackage stripped = member("e").package;
  stripped.mlkem768_pub.clear();
  KeyPackage forged = member("f").package;
  forged.key_id = "g";  // the signature no longer covers it
  struct Case {
    const char* name;
    GroupResult<CommitOutput> result;
    GroupError::Kind kind;
  };
  Case cases[] = {
      {"nothing to do", a.commit({}, {}), GroupError::Kind::Refused},
      {"own removal", a.commit({}, {"a"}), GroupError::Kind::Refused},
      {"roster without self", a.set_roster({b_pkg}), GroupError::Kind::Refused},
      {"unknown removal", a.commit({}, {"zed"}), GroupError::Kind::Refused},
      {"current member added", a.commit({b_pkg}, {}), GroupError::Kind::Refused},
      {"no ML-KEM key", a.commit({stripped}, {}), GroupError::Kind::Rejected},
      {"package not self-signed", a.commit({forged}, {}), GroupError::Kind::Rejected},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(c.result.error().kind(), c.kind) << c.name << ": " << c.result.error().message();
  }
  EXPECT_EQ(a.epoch(), epoch);  // nothing refused moved the group

  auto real = a.commit({member("h").package}, {});
  ASSERT_TRUE(real);
  const std::vector<std::pair<const char*, std::size_t>> flips = {{"header", 10},
                                                                  {"committer", 50},
                                                                  {"body", real->commit.size() / 2},
                                                                  {"signature", real->commit.size() - 1}};
  for (const auto& [name, at] : flips) {
    Bytes tampered = real->commit;
    tampered[at] ^= 1;
    EXPECT_FALSE(b.process_commit(tampered)) << name;
  }
  EXPECT_FALSE(b.process_commit(Bytes(real->commit.begin(), real->commit.begin() + 70)));
  EXPECT_EQ(b.epoch(), epoch);
  ASSERT_TRUE(b.process_commit(real->commit));
  EXPECT_FALSE(b.process_commit(real->commit));  // replayed: not the next epoch any more
}

}  // namespace
}  // namespace morva::edge::av::mls
