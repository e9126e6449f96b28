// The group key layer of a realtime AV stream: members, epochs and the per-sender chunk keys.
// Reduced from the group messaging design of RFC 9420 to what a stream needs: each member
// brings its own key package (signature key, X25519 and ML-KEM-768 keys, signed by itself), a
// commit adds and removes members and moves the group to the next epoch, a Welcome brings an
// added member into that epoch, and each epoch exports one chunk key per sender.
//
// Epochs: epoch_secret(n+1) = HKDF(epoch_secret(n) || commit_secret, group id, label || n+1). The
// commit secret is fresh per commit and reaches each remaining member sealed under a hybrid
// (X25519 + ML-KEM-768) key agreement with that member's own keys; a removed member never
// receives it, so it cannot follow into later epochs. A Welcome carries the new epoch secret and
// the roster, sealed the same way to the added member alone.
//
// Invariants: no member holds another member's private keys; every commit and Welcome is signed
// by its committer's own key and accepted only from a member of the receiver's current epoch,
// for exactly the next epoch; a roster change that drops the local member is refused unless it
// is the member's own leave; the key of sender s in epoch n is distinct for every (s, n), so two
// senders never share an AES-GCM key and nonce.
// Thread safety: none; the owner serialises calls.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "morva-crypto/primitives.hpp"

namespace morva::edge::av::mls {

using Key32 = std::array<std::uint8_t, 32>;

// What a member publishes about itself; `signature` is its own Ed25519 signature over the rest.
struct KeyPackage {
  std::string key_id;
  Key32 signature_key{};
  Key32 x25519_pub{};
  Bytes mlkem768_pub;  // 1184 bytes
  std::array<std::uint8_t, 64> signature{};
  friend bool operator==(const KeyPackage&, const KeyPackage&) = default;
};

// A member's own secrets: never sent, never held by anyone else.
struct MemberSecrets {
  crypto::Secret<32> signature_seed;
  crypto::Secret<32> x25519_private;
  crypto::Secret<64> mlkem768_private;
};

struct MemberIdentity {
  KeyPackage package;
  MemberSecrets secrets;
};

class GroupError {
 public:
  enum class Kind : std::uint8_t { Malformed, Rejected, NotMember, Refused, Crypto, Inactive };
  GroupError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& message() const { return message_; }

 private:
  Kind kind_;
  std::string message_;
};

template <class T>
using GroupResult = std::expected<T, GroupError>;

// A fresh identity for `key_id`: new keys, a self-signed package.
[[nodiscard]] GroupResult<MemberIdentity> new_member_identity(std::string key_id);
// The package's signature and key lengths. Errors: Rejected.
[[nodiscard]] GroupResult<void> verify_key_package(const KeyPackage& package);

[[nodiscard]] Bytes encode_key_package(const KeyPackage& package);
[[nodiscard]] GroupResult<KeyPackage> decode_key_package(ByteView bytes);

struct CommitOutput {
  Bytes commit;                 // for every remaining member except the committer
  std::vector<Bytes> welcomes;  // one per added member, in the order added
};

class Group {
 public:
  // A new group of one, at epoch 0.
  [[nodiscard]] static GroupResult<Group> create(const Key32& group_id, MemberIdentity self);
  // A member joining from a Welcome addressed to it.
  [[nodiscard]] static GroupResult<Group> join(MemberIdentity self, ByteView welcome);

  // Adds the packages (each verified) and removes the key ids in one commit; applied here at
  // once. Refused: nothing to do, a removal of the local member (use leave), an unknown removal,
  // an add of a current member.
  [[nodiscard]] GroupResult<CommitOutput> commit(const std::vector<KeyPackage>& adds,
                                                 const std::vector<std::string>& removes);
  // The roster made equal to `members`; refused when the list leaves out the local member.
  [[nodiscard]] GroupResult<CommitOutput> set_roster(const std::vector<KeyPackage>& members);
  // The local member leaves: the others get a commit removing it; this group becomes inactive.
  [[nodiscard]] GroupResult<Bytes> leave();
  // Another member's commit for the next epoch. A commit removing the local member makes this
  // group inactive.
  [[nodiscard]] GroupResult<void> process_commit(ByteView commit);

  // The chunk key of `sender` in the current epoch.
  [[nodiscard]] GroupResult<Key32> sender_key(std::string_view sender) const;

  [[nodiscard]] std::uint64_t epoch() const { return epoch_; }
  [[nodiscard]] bool active() const { return active_; }
  [[nodiscard]] std::vector<std::string> members() const;
  [[nodiscard]] const std::string& own_key_id() const { return self_.package.key_id; }

 private:
  Group(Key32 group_id, MemberIdentity self) : group_id_(group_id), self_(std::move(self)) {}

  Key32 group_id_{};
  MemberIdentity self_;
  std::uint64_t epoch_ = 0;
  crypto::Secret<32> epoch_secret_;
  std::map<std::string, KeyPackage> roster_;
  bool active_ = true;
};

}  // namespace morva::edge::av::mls
