#include "edge/av/mls/group.hpp"

#include <gtest/gtest.h>

namespace morva::edge::av::mls {
namespace {

MemberMaterial member(std::string_view id) { return mint_member(id).value(); }

Welcome welcome_of(const Bytes& bytes) { return std::get<Welcome>(decode_message(bytes).value().body); }

TEST(MlsGroup, TamperedOrMisdirectedMessagesChangeNothing) {
  MemberMaterial b_keys = member("b");
  const KeyPackage b_pkg = b_keys.package;
  Group a = Group::create(member("a")).value();
  auto added = a.commit({b_pkg}, {});
  ASSERT_TRUE(added) << added.error().message();
  // A Welcome opens only for the package it was made for, even under the same key id.
  EXPECT_FALSE(Group::join(member("b"), welcome_of(*added->welcome)));
  Group b = Group::join(std::move(b_keys), welcome_of(*added->welcome)).value();
  EXPECT_EQ(b.epoch(), 1u);

  auto next = a.commit({member("c").package}, {});
  ASSERT_TRUE(next);
  const Bytes& commit = next->commit;
  // Every region of the commit is covered: framing, proposals, path, signature, tags.
  for (std::size_t at : {std::size_t{5}, std::size_t{30}, commit.size() / 3, commit.size() / 2,
                         commit.size() - 40, commit.size() - 1}) {
    Bytes tampered = commit;
    tampered[at] ^= 0x01;
    if (auto m = decode_message(tampered)) {
      EXPECT_FALSE(b.process_commit(*m)) << at;
    }
    EXPECT_EQ(b.epoch(), 1u) << at;
  }
  auto applied = b.process_commit(decode_message(commit).value());
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_FALSE(b.process_commit(decode_message(commit).value()));  // replayed: the epoch moved on
  EXPECT_EQ(b.epoch(), 2u);
  EXPECT_EQ(b.export_secret("x", {}, 32).value(), a.export_secret("x", {}, 32).value());

  // Application messages: each opens once, from its real sender.
  const Bytes sealed = a.seal_application(Bytes{4, 5}).value();
  const MlsMessage m = decode_message(sealed).value();
  auto opened = b.open_application(m);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->first, a.own_leaf());
  EXPECT_EQ(opened->second, (Bytes{4, 5}));
  EXPECT_FALSE(b.open_application(m));
  Bytes flipped = a.seal_application(Bytes{6}).value();
  flipped.back() ^= 1;
  EXPECT_FALSE(b.open_application(decode_message(flipped).value()));
}

TEST(MlsGroup, KeyPackagesAreCheckedAndSurviveTheirWireForm) {
  const KeyPackage good = member("k").package;
  EXPECT_EQ(decode_key_package(encode_key_package(good)), good);
  EXPECT_TRUE(validate_key_package(good));
  EXPECT_TRUE(validate_key_package(receive_only_package("r", Bytes(32, 9), Bytes(1184, 1))));

  KeyPackage renamed = good;
  renamed.leaf.identity = {'z'};
  KeyPackage classical = good;
  classical.init_key.resize(32);
  KeyPackage other_suite = good;
  other_suite.cipher_suite = 1;
  KeyPackage forged_receive_only = receive_only_package("r", Bytes(32, 9), Bytes(1184, 1));
  forged_receive_only.init_key.back() ^= 1;  // its one key must be the published one
  for (const KeyPackage* kp : {&renamed, &classical, &other_suite, &forged_receive_only}) {
    auto r = validate_key_package(*kp);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), GroupError::Kind::Rejected) << r.error().message();
  }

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
