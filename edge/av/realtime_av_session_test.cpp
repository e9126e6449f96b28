/*
 * Runs whole AvSession groups in one process: members hand each other Welcomes and commits as
 * bytes, and frames sealed under one member's key are opened under another's. The first test
 * follows a single group from epoch 1 to epoch 4, so its steps build on each other: the members
 * that remain take in each commit before the next one is made. The second test gathers refusals,
 * checks that the epoch has not moved, then goes on with the same sessions to a batch, a replayed
 * commit and a joiner that has no Welcome yet. The helpers build key material, join a session and
 * pass one chunk through both seal layers.
 */
#include "edge/av/realtime_av_session.hpp"

#include <gtest/gtest.h>

namespace morva::edge::av {
namespace {

const StreamId STREAM = [] {
  StreamId s{};
  s.fill(7);
  return s;
}();

// `value()` throws when minting fails, so a test stops there and never runs on with empty
// material.
JoinerKeyMaterial full(std::string_view id) { return mint_joiner_key_material(id).value(); }

// A receive-only member: known to the committer only by its own key-exchange keys.
struct KexMember {
  // The private side, moved into the joiner's session; `member` is the public side that the
  // committer is given.
  JoinerKeyMaterial material;
  Member member;
};
// Both halves come from the same two key pairs, so a Welcome made for `member` can be opened with
// `material`.
KexMember kex_only(std::string_view id) {
  auto x = crypto::x25519::generate_ephemeral_keypair().value();
  auto kem = crypto::ml_kem::generate_keypair().value();
  Member m{std::string(id), {x.public_key, kem.public_key}, std::nullopt};
  return {joiner_key_material_from_kex(id, x.private_key, kem.private_key).value(), m};
}

// Takes the material by value because the session becomes its owner. Comparing with `expected`
// shows that the Welcome led to the same key the committer got.
AvSession joined(JoinerKeyMaterial material, const Bytes& welcome, const EpochDek& expected) {
  AvSession s = AvSession::new_joiner(STREAM, std::move(material));
  auto dek = s.process_welcome(welcome);
  EXPECT_TRUE(dek) << dek.error().message();
  EXPECT_EQ(*dek, expected);
  return s;
}

// One chunk sealed by a member under `dek` and opened by another with what it holds.
std::expected<Bytes, AvFrameError> frame(const EpochDek& seal_dek, std::uint64_t epoch,
                                         const EpochDek& open_dek, std::uint64_t seq) {
  // `seq` serves both as the chunk's number and as the link counter. Transit key, link and counter
  // are the same for sealing and opening, so the outer layer matches and a difference between the
  // two deks shows up in the inner layer.
  const ChunkHeader header{STREAM, epoch, seq, CODEC_AV1_SVC, {1, 0, 0}};
  const AvKey transit{};
  const Bytes link{'l'};
  auto sealed = seal_av_chunk(Bytes{1, 2, 3}, transit, link, seq, seal_dek, header);
  return open_av_chunk(sealed->to_bytes(), transit, link, seq, open_dek);
}

TEST(AvSession, MembersJoinLeaveAndOnlyCurrentMembersOpenFrames) {
  JoinerKeyMaterial b_keys = full("b");
  KexMember c = kex_only("c");
  auto created = AvSession::create(STREAM, "a", {b_keys.member(), c.member});
  ASSERT_TRUE(created) << created.error().message();
  // Only the session is moved out; `created->dek` and `created->welcome` are still read below.
  AvSession a = std::move(created->session);
  const EpochDek dek1 = created->dek;
  // Adding the initial members already takes one commit, hence epoch 1. A group created without
  // peers stays at 0, as the next test shows.
  EXPECT_EQ(a.epoch(), 1u);
  EXPECT_EQ(a.roster_size().value(), 3u);
  // The initial members bring their own keys and join from the creation's Welcome.
  ASSERT_TRUE(created->welcome);
  // One Welcome serves both joiners, whether they came with full material or with key-exchange
  // keys alone.
  AvSession b = joined(std::move(b_keys), *created->welcome, dek1);
  AvSession cs = joined(std::move(c.material), *created->welcome, dek1);
  EXPECT_EQ(frame(dek1, 1, dek1, 0), (Bytes{1, 2, 3}));

  // d is added; everyone lands on the same epoch and key.
  JoinerKeyMaterial d_keys = full("d");
  auto add_d = a.advance_epoch(Join{d_keys.member()});
  ASSERT_TRUE(add_d) << add_d.error().message();
  ASSERT_EQ(add_d->welcomes.size(), 1u);
  const EpochDek dek2 = *add_d->dek;
  // Present members follow through the commit, while d, who was not in the group before, comes in
  // through the Welcome. The committer a has already moved on by making the commit.
  EXPECT_EQ(b.process_commit(add_d->commit).value(), dek2);
  EXPECT_EQ(cs.process_commit(add_d->commit).value(), dek2);
  AvSession d = joined(std::move(d_keys), add_d->welcomes[0], dek2);
  EXPECT_EQ(d.epoch(), 2u);
  EXPECT_EQ(d.roster_size().value(), 4u);
  EXPECT_NE(dek2, dek1);

  // Each sender has a key of its own, the same at every member.
  EXPECT_EQ(a.sender_dek("b").value(), d.sender_dek("b").value());
  EXPECT_NE(a.sender_dek("a").value(), a.sender_dek("b").value());
  // Sealed with b's own sender key and opened with the copy that c derived, so a member known only
  // by its key-exchange keys can still read the others.
  EXPECT_EQ(frame(b.sender_dek("b").value(), 2, cs.sender_dek("b").value(), 1), (Bytes{1, 2, 3}));

  // b (not the creator) removes c. c is evicted and cannot open what is sealed after.
  auto remove_c = b.advance_epoch(Leave{"c"});
  ASSERT_TRUE(remove_c) << remove_c.error().message();
  const EpochDek dek3 = *remove_c->dek;
  EXPECT_EQ(a.process_commit(remove_c->commit).value(), dek3);
  EXPECT_EQ(d.process_commit(remove_c->commit).value(), dek3);
  // c is handed the commit that removes it. The failure comes at the exporter secret, since a
  // removed member gets no secrets for the new epoch.
  auto evicted = cs.process_commit(remove_c->commit);
  ASSERT_FALSE(evicted);
  // `rfind` with position 0 can match only at the start, so this is a prefix test; the text after
  // the prefix is left open.
  EXPECT_EQ(evicted.error().message().rfind("MLS layer error: MLS exporter_secret derivation failed: ", 0),
            0u)
      << evicted.error().message();
  EXPECT_EQ(frame(dek3, 3, dek3, 2), (Bytes{1, 2, 3}));
  // dek2 is the last key c held. The outer layer still opens, so the refusal has to come from the
  // inner one, which the kind below confirms.
  auto shut_out = frame(dek3, 3, dek2, 2);
  ASSERT_FALSE(shut_out);
  EXPECT_EQ(shut_out.error().kind(), AvFrameError::Kind::InnerAead);
  EXPECT_EQ(a.roster_size().value(), 3u);

  // d leaves of its own accord; the others follow without it.
  auto left = d.advance_epoch(Leave{"d"});
  ASSERT_TRUE(left) << left.error().message();
  // The leaver gets a commit to hand out but no key, as it has no part in the epoch that follows.
  EXPECT_FALSE(left->dek);
  const EpochDek dek4 = a.process_commit(left->commit).value();
  EXPECT_EQ(b.process_commit(left->commit).value(), dek4);
  EXPECT_EQ(a.roster_size().value(), 2u);
  // One epoch for each commit: creation 1, d added 2, c removed 3, d gone 4.
  EXPECT_EQ(a.epoch(), 4u);
}

TEST(AvSession, RefusalsLeaveTheSessionAsItWas) {
  // With no peers there is nothing to commit: epoch 0, a roster of one and no Welcome.
  auto solo = AvSession::create(STREAM, "a", {});
  ASSERT_TRUE(solo);
  EXPECT_EQ(solo->session.epoch(), 0u);
  EXPECT_EQ(solo->session.roster_size().value(), 1u);
  EXPECT_FALSE(solo->welcome);

  Member stripped = full("e").member();
  stripped.kex_pubkeys.mlkem768_pub.reset();
  // One peer without the ML-KEM key refuses the whole creation, although b, listed first, is
  // complete. The message names the peer at fault.
  auto hndl = AvSession::create(STREAM, "a", {kex_only("b").member, stripped});
  ASSERT_FALSE(hndl);
  EXPECT_EQ(hndl.error().message(),
            "peer e lacks ML-KEM-768 \u2014 required by ciphersuite 0x004D (HNDL discipline)");

  JoinerKeyMaterial b_keys = full("b");
  auto created = AvSession::create(STREAM, "a", {b_keys.member()});
  ASSERT_TRUE(created);
  AvSession a = std::move(created->session);
  AvSession b = joined(std::move(b_keys), *created->welcome, created->dek);
  // Same stream id but a group of its own, so its commit is well formed and yet does not belong to
  // a's group.
  AvSession other = std::move(AvSession::create(STREAM, "x", {}).value().session);
  auto foreign = other.advance_epoch(Join{kex_only("y").member});
  const Bytes app = b.seal_application(Bytes{9}).value();
  Member forged = full("f").member();
  forged.key_id = "g";  // the package names f

  struct Case {
    const char* name;
    AvResult<EpochAdvance> result;
    std::string message;
  };
  // The calls run here, top to bottom, all on the same session; the loop below only reads their
  // results. "roster unchanged" passes members with empty keys and still yields no operations, so
  // the comparison goes by key id.
  Case cases[] = {
      {"unknown leave", a.advance_epoch(Leave{"zed"}), "MLS layer error: member not found in group: zed"},
      {"roster unchanged", a.advance_epoch(SetRoster{{Member{"a", {}, {}}, Member{"b", {}, {}}}}),
       "MLS layer error: commit_batch called with empty ops \u2014 no roster mutation requested"},
      {"roster without self", a.advance_epoch(SetRoster{{Member{"b", {}, {}}}}),
       "roster change would remove the local member a; only its own leave may"},
      {"batch removing self", a.commit_batch({RosterOp{RosterOp::Kind::Remove, {}, "a"}}),
       "roster change would remove the local member a; only its own leave may"},
      {"empty batch", a.commit_batch({}),
       "MLS layer error: commit_batch called with empty ops \u2014 no roster mutation requested"},
      {"package of another", a.advance_epoch(Join{forged}),
       "MLS layer error: MLS KeyPackage build failed: key package identity is not g"},
      {"current member again", a.advance_epoch(Join{kex_only("b").member}),
       "MLS layer error: MLS Add commit failed: member b is already in the group"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(c.result.error().message(), c.message) << c.name;
  }
  // Checked after all the refusals, so one that had advanced the epoch would show here.
  EXPECT_EQ(a.epoch(), 1u);

  struct CommitCase {
    const char* name;
    Bytes bytes;
    std::string prefix;
  };
  // Each input gets one stage further than the one before: bytes that do not decode, a message of
  // the wrong type, a protocol message that holds no commit, and a commit from a different group.
  const CommitCase commits[] = {
      {"no MLS message", Bytes{1, 2, 3}, "MLS layer error: MLS wire deserialize failed: commit decode: "},
      {"a Welcome", *created->welcome,
       "MLS layer error: MLS wire deserialize failed: not a protocol message: "},
      {"application data", app,
       "MLS layer error: expected a Commit message, got a different MLS content type"},
      {"another group", foreign->commit, "MLS layer error: MLS message processing failed: "},
  };
  for (const CommitCase& c : commits) {
    auto r = a.process_commit(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message().rfind(c.prefix, 0), 0u) << c.name << ": " << r.error().message();
  }
  EXPECT_EQ(a.epoch(), 1u);

  // Two additions in one batch: one Welcome, a copy for each.
  auto batch = a.commit_batch({RosterOp{RosterOp::Kind::Add, kex_only("p").member, {}},
                               RosterOp{RosterOp::Kind::Add, kex_only("q").member, {}}});
  ASSERT_TRUE(batch) << batch.error().message();
  ASSERT_EQ(batch->welcomes.size(), 2u);
  EXPECT_EQ(batch->welcomes[0], batch->welcomes[1]);
  ASSERT_TRUE(b.process_commit(batch->commit));
  // b reached epoch 2 with the first delivery, and the commit was made in epoch 1, so the second
  // delivery is refused and the epoch stays at 2.
  auto replay = b.process_commit(batch->commit);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().message().rfind("MLS layer error: MLS message processing failed: ", 0), 0u);
  EXPECT_EQ(b.epoch(), 2u);

  // A joiner before its Welcome answers only its cached fields; a Welcome is taken once.
  JoinerKeyMaterial late = full("late");
  AvSession waiting = AvSession::new_joiner(STREAM, std::move(late));
  const std::string not_joined = "AvSession used before process_welcome completed the joiner handshake";
  EXPECT_EQ(waiting.advance_epoch(Leave{"a"}).error().message(), not_joined);
  EXPECT_EQ(waiting.process_commit(batch->commit).error().message(), not_joined);
  EXPECT_EQ(waiting.roster_size().error().message(), not_joined);
  EXPECT_EQ(waiting.epoch(), 0u);
  EXPECT_EQ(waiting.stream_id(), STREAM);
  // A single zero byte does not decode, whereas the batch's Welcome decodes but was made for p and
  // q, not for this joiner. The second answer is not AlreadyInitialized, so a failed Welcome does
  // not use up the session's one join.
  EXPECT_EQ(waiting.process_welcome(Bytes{0}).error().kind(), AvSessionError::Kind::WelcomeMalformed);
  EXPECT_EQ(waiting.process_welcome(batch->welcomes[0]).error().kind(),
            AvSessionError::Kind::WelcomeRejected);
  // b joined by Welcome at the start of this test, so it turns down another before it matters whom
  // that one is for.
  EXPECT_EQ(b.process_welcome(batch->welcomes[0]).error().kind(), AvSessionError::Kind::AlreadyInitialized);
}

}  // namespace
}  // namespace morva::edge::av
