// `AvSession`: one participant's group-key holder for one realtime AV stream. It keeps a group
// of ciphersuite 0x004D (edge/av/mls), turns every membership change into one commit that moves
// the group to the next epoch, and derives per epoch the 32-byte epoch DEK that all members share
// (the inner key of AV frame sealing) and, per sender, a sending key of its own.
//
// Invariants: every member to be added advertises an ML-KEM-768 key, checked before any group
// work; members are added only from what they published themselves (their own key package, or
// their key-exchange keys for a receive-only member), so the session never holds another member's
// private keys; a roster change that would drop the local member is refused, except its own
// leave; a refused call leaves the session as it was.
// Thread safety: none; the owner serialises calls.
#pragma once

#include "edge/av/av_frame.hpp"
#include "edge/av/mls/group.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace morva::edge::av {

inline constexpr std::uint16_t MLS_CIPHERSUITE_XWING_ID = mls::CIPHERSUITE;
using EpochDek = AvKey;

struct PeerKexPubkeys {
  std::array<std::uint8_t, 32> x25519_pub{};
  std::optional<Bytes> mlkem768_pub;
};

// A peer to admit. With `key_package` (its own, as an MLS message or bare) it is a full member;
// without, a receive-only member known by its key-exchange keys.
struct Member {
  std::string key_id;
  PeerKexPubkeys kex_pubkeys;
  std::optional<Bytes> key_package;
};

struct RosterOp {
  enum class Kind : std::uint8_t { Add, Remove };
  Kind kind = Kind::Add;
  Member member;       // Add
  std::string key_id;  // Remove
};

struct Join {
  Member member;
};
struct Leave {
  std::string key_id;
};
struct SetRoster {
  std::vector<Member> members;
};
struct Batch {
  std::vector<RosterOp> ops;
};
using EpochChange = std::variant<Join, Leave, SetRoster, Batch>;

struct EpochAdvance {
  std::uint64_t epoch = 0;
  Bytes commit;
  std::vector<Bytes> welcomes;  // one copy of the Welcome per added member
  std::optional<EpochDek> dek;  // none after the local member's own leave
};

class AvMlsError {
 public:
  enum class Kind : std::uint8_t {
    MlKemMissing,
    CiphersuiteUnavailable,
    GroupCreation,
    AddCommit,
    RemoveCommit,
    MessageProcessing,
    WelcomeProcessing,
    Wire,
    KeyPackage,
    Exporter,
    NotACommit,
    MemberNotFound,
    EmptyOps
  };
  AvMlsError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& detail() const { return detail_; }
  [[nodiscard]] std::string message() const;

 private:
  Kind kind_;
  std::string detail_;
};

class AvSessionError {
 public:
  enum class Kind : std::uint8_t {
    Hndl,
    WelcomeMalformed,
    NoJoinerMaterial,
    WelcomeRejected,
    AlreadyInitialized,
    NotJoined,
    LocalRemoval,
    Mls
  };
  AvSessionError(AvMlsError e);  // NOLINT: the wrapping conversion; ML-KEM-missing becomes Hndl
  AvSessionError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::optional<AvMlsError>& mls() const { return mls_; }
  [[nodiscard]] std::string message() const;

 private:
  Kind kind_;
  std::string detail_;
  std::optional<AvMlsError> mls_;
};

template <class T>
using AvResult = std::expected<T, AvSessionError>;

// A joiner's own key package and the private keys behind it.
struct JoinerKeyMaterial {
  mls::MemberMaterial material;
  // What the joiner hands the member that adds it: its key id, key-exchange keys and package.
  [[nodiscard]] Member member() const;
};

// A fresh full member (own signature and X-Wing keys, self-signed package).
[[nodiscard]] AvResult<JoinerKeyMaterial> mint_joiner_key_material(std::string_view key_id);
// A receive-only member from its own federation key-exchange private keys.
[[nodiscard]] AvResult<JoinerKeyMaterial> joiner_key_material_from_kex(std::string_view key_id,
                                                                       crypto::FixedView<32> x25519_private,
                                                                       ByteView mlkem768_private);

class AvSession {
 public:
  struct Created;

  [[nodiscard]] static AvResult<Created> create(const StreamId& stream_id, std::string_view own_key_id,
                                                const std::vector<Member>& initial_members);
  [[nodiscard]] static AvSession new_joiner(const StreamId& stream_id, JoinerKeyMaterial material);
  // Single shot: refused on a session that has a group or has no joiner material.
  [[nodiscard]] AvResult<EpochDek> process_welcome(ByteView welcome);

  [[nodiscard]] AvResult<EpochAdvance> advance_epoch(const EpochChange& change);
  [[nodiscard]] AvResult<EpochAdvance> commit_batch(const std::vector<RosterOp>& ops);
  [[nodiscard]] AvResult<EpochDek> process_commit(ByteView commit);

  // The sending key of `sender_key_id` in the current epoch: a member that seals under its own
  // key never shares a (key, nonce) with another sender choosing the same chunk sequence.
  [[nodiscard]] AvResult<EpochDek> sender_dek(std::string_view sender_key_id) const;
  // An application message (a private message of the group), for what rides beside the frames.
  [[nodiscard]] AvResult<Bytes> seal_application(ByteView data);

  [[nodiscard]] std::uint64_t epoch() const { return epoch_; }
  [[nodiscard]] const StreamId& stream_id() const { return stream_id_; }
  [[nodiscard]] AvResult<std::size_t> roster_size() const;

 private:
  AvSession(const StreamId& stream_id) : stream_id_(stream_id) {}  // NOLINT
  [[nodiscard]] AvResult<EpochDek> export_dek() const;

  std::optional<mls::Group> group_;
  std::optional<mls::MemberMaterial> joiner_;
  StreamId stream_id_{};
  std::uint64_t epoch_ = 0;
};

struct AvSession::Created {
  AvSession session;
  EpochDek dek{};
  // The Welcome of the initial members, when there were any: they join from it.
  std::optional<Bytes> welcome;
};

}  // namespace morva::edge::av
