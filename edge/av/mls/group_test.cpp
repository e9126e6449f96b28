#include "edge/av/mls/group.hpp"

#include "base/test_rows.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace morva::edge::av::mls {
namespace {

MemberMaterial member(std::string_view id) { return mint_member(id).value(); }

Welcome welcome_of(const Bytes& bytes) { return std::get<Welcome>(decode_message(bytes).value().body); }

// Member a's group with b joined at epoch 1, and a's next commit (adding c) not yet seen by b.
class MlsGroupCommit : public ::testing::Test {
 protected:
  void SetUp() override {
    MemberMaterial b_keys = member("b");
    const KeyPackage b_pkg = b_keys.package;
    a.emplace(Group::create(member("a")).value());
    auto added = a->commit({b_pkg}, {});
    ASSERT_TRUE(added) << added.error().message();
    welcome = *added->welcome;
    b.emplace(Group::join(std::move(b_keys), welcome_of(welcome)).value());
    ASSERT_EQ(b->epoch(), 1u);
    auto next = a->commit({member("c").package}, {});
    ASSERT_TRUE(next);
    commit = next->commit;
  }

  std::optional<Group> a;
  std::optional<Group> b;
  Bytes welcome;
  Bytes commit;
};

// A byte of the commit, placed by the commit's size.
struct CommitByte {
  const char* name;
  std::size_t (*at)(std::size_t size);
};

// Every region of the commit is covered: framing, proposals, path, signature, tags.
const std::vector<CommitByte>& commit_bytes() {
  static const std::vector<CommitByte> rows = {
      {"byte 5", [](std::size_t) { return std::size_t{5}; }},
      {"byte 30", [](std::size_t) { return std::size_t{30}; }},
      {"a third in", [](std::size_t size) { return size / 3; }},
      {"halfway", [](std::size_t size) { return size / 2; }},
      {"40 bytes before the end", [](std::size_t size) { return size - 40; }},
      {"last byte", [](std::size_t size) { return size - 1; }},
  };
  return rows;
}

class MlsGroupTamperedCommit : public MlsGroupCommit, public ::testing::WithParamInterface<CommitByte> {};

TEST_P(MlsGroupTamperedCommit, ChangesNothing) {
  const std::size_t at = GetParam().at(commit.size());
  ASSERT_LT(at, commit.size());
  Bytes tampered = commit;
  tampered[at] ^= 0x01;
  if (auto m = decode_message(tampered)) {
    EXPECT_FALSE(b->process_commit(*m));
  }
  EXPECT_EQ(b->epoch(), 1u);
  // The real commit still applies after the tampered one.
  auto applied = b->process_commit(decode_message(commit).value());
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(b->epoch(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Rows, MlsGroupTamperedCommit, ::testing::ValuesIn(commit_bytes()),
                         morva::test::row_names(commit_bytes(), &CommitByte::name));

TEST_F(MlsGroupCommit, MisdirectedOrReplayedMessagesChangeNothing) {
  // A Welcome opens only for the package it was made for, even under the same key id.
  EXPECT_FALSE(Group::join(member("b"), welcome_of(welcome)));

  auto applied = b->process_commit(decode_message(commit).value());
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_FALSE(b->process_commit(decode_message(commit).value()));  // replayed: the epoch moved on
  EXPECT_EQ(b->epoch(), 2u);
  EXPECT_EQ(b->export_secret("x", {}, 32).value(), a->export_secret("x", {}, 32).value());

  // Application messages: each opens once, from its real sender.
  const Bytes sealed = a->seal_application(Bytes{4, 5}).value();
  const MlsMessage m = decode_message(sealed).value();
  auto opened = b->open_application(m);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->first, a->own_leaf());
  EXPECT_EQ(opened->second, (Bytes{4, 5}));
  EXPECT_FALSE(b->open_application(m));
  Bytes flipped = a->seal_application(Bytes{6}).value();
  flipped.back() ^= 1;
  EXPECT_FALSE(b->open_application(decode_message(flipped).value()));
}

// A key package that validation rejects, made from a good one.
struct RejectedPackage {
  const char* name;
  KeyPackage (*make)(const KeyPackage& good);
};

const std::vector<RejectedPackage>& rejected_packages() {
  static const std::vector<RejectedPackage> rows = {
      {"renamed",
       [](const KeyPackage& good) {
         KeyPackage kp = good;
         kp.leaf.identity = {'z'};
         return kp;
       }},
      {"classical init key",
       [](const KeyPackage& good) {
         KeyPackage kp = good;
         kp.init_key.resize(32);
         return kp;
       }},
      {"other cipher suite",
       [](const KeyPackage& good) {
         KeyPackage kp = good;
         kp.cipher_suite = 1;
         return kp;
       }},
      {"forged receive only",
       [](const KeyPackage&) {
         KeyPackage kp = receive_only_package("r", Bytes(32, 9), Bytes(1184, 1));
         kp.init_key.back() ^= 1;  // its one key must be the published one
         return kp;
       }},
  };
  return rows;
}

class MlsGroupRejectedPackage : public ::testing::TestWithParam<RejectedPackage> {};

TEST_P(MlsGroupRejectedPackage, IsRejected) {
  const KeyPackage kp = GetParam().make(member("k").package);
  auto r = validate_key_package(kp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), GroupError::Kind::Rejected) << r.error().message();
}

INSTANTIATE_TEST_SUITE_P(Rows, MlsGroupRejectedPackage, ::testing::ValuesIn(rejected_packages()),
                         morva::test::row_names(rejected_packages(), &RejectedPackage::name));

TEST(MlsGroup, KeyPackagesAreCheckedAndSurviveTheirWireForm) {
  const KeyPackage good = member("k").package;
  EXPECT_EQ(decode_key_package(encode_key_package(good)), good);
  EXPECT_TRUE(validate_key_package(good));
  EXPECT_TRUE(validate_key_package(receive_only_package("r", Bytes(32, 9), Bytes(1184, 1))));

  // Lengths in their shortest form only; nothing may follow the structure.
  const Bytes wire = encode_key_package(good);
  Bytes trailing = wire;
  trailing.push_back(0);
  EXPECT_FALSE(decode_key_package(trailing));
  EXPECT_FALSE(decode_key_package(ByteView(wire).first(wire.size() - 1)));
  const Bytes padded_length{0x40, 0x01, 0xaa};
  TlsReader long_form(padded_length);
  long_form.vec();
  EXPECT_FALSE(long_form.ok());
}

}  // namespace
}  // namespace morva::edge::av::mls
