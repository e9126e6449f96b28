// One member's view of a group in the manner of RFC 9420, reduced to what a realtime AV stream
// needs: members join from their own key packages, a commit adds and removes members with an
// update path that gives every remaining member a fresh commit secret, the key schedule of
// section 8 runs per epoch (joiner, epoch, welcome, exporter, confirmation and membership
// secrets), Welcomes bring added members in, and application messages travel as private
// messages under the secret tree of section 9.
//
// Invariants: no member ever holds another member's private keys (a committer adds only key
// packages it was given); every commit is checked against the current epoch, its membership tag,
// its sender's signature and its confirmation tag before anything changes, and a refused message
// changes nothing; a commit from this member never removes it (its own leave is `leave`); a
// removed member cannot derive the next epoch, since the commit secret reaches remaining members
// only, each under its own leaf key.
// Reductions: the ratchet tree keeps leaves only, so each commit encrypts its path secret to every
// remaining member (fine for small groups); no pre-shared keys, no external joins, no proposals by
// reference, no key rotation of a member's signature key.
// Thread safety: none; the owner serialises calls.
#pragma once

#include "base/bytes.hpp"
#include "edge/av/mls/messages.hpp"
#include "edge/av/mls/suite.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morva::edge::av::mls {

class GroupError {
 public:
  enum class Kind : std::uint8_t { Malformed, Rejected, NotACommit, Inactive, Refused, Crypto };
  GroupError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& message() const { return message_; }

 private:
  Kind kind_;
  std::string message_;
};

template <class T>
using GroupResult = std::expected<T, GroupError>;

// The secrets derived from one epoch secret.
struct EpochKeys {
  crypto::SecretBytes init, sender_data, encryption, exporter, confirmation, membership;
};

// What a member holds to be added and to join: its key package and the private keys behind it.
struct MemberMaterial {
  KeyPackage package;
  XWingPrivate init_secret;                          // behind package.init_key
  XWingPrivate leaf_secret;                          // behind package.leaf.encryption_key
  std::optional<crypto::Secret<32>> signature_seed;  // none for a receive-only member
};

// A fresh member: its own Ed25519 key and two X-Wing keys, the package signed by itself.
[[nodiscard]] GroupResult<MemberMaterial> mint_member(std::string_view key_id);
// A receive-only member known by its published key-exchange keys alone: it can be added and can
// follow the group, but never commits or sends. Its package carries no signature key.
[[nodiscard]] KeyPackage receive_only_package(std::string_view key_id, ByteView x25519_pub,
                                              ByteView mlkem768_pub);
// The same member's own side, from its private key-exchange keys.
[[nodiscard]] GroupResult<MemberMaterial> receive_only_member(std::string_view key_id,
                                                              crypto::FixedView<32> x25519_private,
                                                              ByteView mlkem768_private);
// Version, suite, key shapes and both signatures (or the receive-only shape). Errors: Rejected.
[[nodiscard]] GroupResult<void> validate_key_package(const KeyPackage& kp);

struct CommitOutput {
  Bytes commit;                  // MLSMessage (public message)
  std::optional<Bytes> welcome;  // MLSMessage, one for all added members
};

class Group {
 public:
  // A new group of one at epoch 0; `self` must be able to sign.
  [[nodiscard]] static GroupResult<Group> create(MemberMaterial self);
  // Joins from a Welcome that carries secrets for `self`'s key package.
  [[nodiscard]] static GroupResult<Group> join(MemberMaterial self, const Welcome& welcome);

  // One commit adding `adds` and removing the members at `removes` (leaf indices), applied here
  // at once. Refused: nothing to do, removing the local member, a blank or unknown leaf, a package
  // whose identity is already a member, a receive-only local member.
  [[nodiscard]] GroupResult<CommitOutput> commit(const std::vector<KeyPackage>& adds,
                                                 const std::vector<std::uint32_t>& removes);
  // The local member's own removal; the group here becomes inactive. Until a remaining member
  // commits again the leaver could still derive that one next epoch.
  [[nodiscard]] GroupResult<Bytes> leave();
  // Another member's commit for this epoch. A commit that removes the local member is applied
  // and leaves this group inactive. Non-commit content that verifies: NotACommit.
  [[nodiscard]] GroupResult<void> process_commit(const MlsMessage& message);

  [[nodiscard]] GroupResult<Bytes> seal_application(ByteView data);
  // The sender's leaf and the data of a private application message.
  [[nodiscard]] GroupResult<std::pair<std::uint32_t, Bytes>> open_application(const MlsMessage& message);

  // MLS-Exporter (section 8.5). Errors: Inactive once the member left or was removed.
  [[nodiscard]] GroupResult<crypto::SecretBytes> export_secret(std::string_view label, ByteView context,
                                                               std::size_t n) const;

  [[nodiscard]] std::optional<std::uint32_t> find_member(ByteView identity) const;
  // (leaf index, identity) of every member, the local one included, in leaf order.
  [[nodiscard]] std::vector<std::pair<std::uint32_t, Bytes>> members() const;
  [[nodiscard]] std::uint64_t epoch() const { return epoch_; }
  [[nodiscard]] bool active() const { return active_; }
  [[nodiscard]] std::uint32_t own_leaf() const { return own_leaf_; }
  [[nodiscard]] const Bytes& group_id() const { return group_id_; }

 private:
  struct Ratchet {
    std::uint32_t generation = 0;
    crypto::SecretBytes secret;
  };
  struct NextEpoch;

  Group() = default;
  void install(NextEpoch next);
  [[nodiscard]] GroupResult<Ratchet> leaf_ratchet(std::uint32_t leaf) const;

  MemberMaterial self_;
  Bytes group_id_;
  std::uint64_t epoch_ = 0;
  LeafList tree_;
  std::uint32_t own_leaf_ = 0;
  EpochKeys keys_;
  GroupContext context_;
  Bytes interim_hash_;
  std::map<std::uint32_t, Ratchet> ratchets_;  // next application generation per sender
  bool active_ = true;
};

}  // namespace morva::edge::av::mls
