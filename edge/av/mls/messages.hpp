// The group messages in their TLS presentation (RFC 9420 sections 6, 7, 10, 12): key packages,
// leaf nodes, proposals (Add, Remove), commits with their update path, public and private
// messages, Welcome, GroupInfo, GroupSecrets and the ratchet tree extension, all wrapped in an
// MLSMessage.
//
// Scope: only what the AV groups use. Senders are members; proposals are Add and Remove carried
// by value; the ratchet tree holds leaves only (parent nodes stay blank), so a tree that carries
// a parent node is refused; pre-shared keys are never used, so GroupSecrets with a PSK list is
// refused. Every decoder reads the whole input as exactly one structure or fails.
#pragma once

#include "base/bytes.hpp"
#include "edge/av/mls/suite.hpp"
#include "edge/av/mls/tls_codec.hpp"

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace morva::edge::av::mls {

enum class ContentType : std::uint8_t { Application = 1, Proposal = 2, Commit = 3 };
enum class WireFormat : std::uint16_t { Public = 1, Private = 2, Welcome = 3, GroupInfo = 4, KeyPackage = 5 };
enum class LeafSource : std::uint8_t { KeyPackage = 1, Update = 2, Commit = 3 };
inline constexpr std::uint16_t CREDENTIAL_BASIC = 1;
inline constexpr std::uint16_t PROPOSAL_ADD = 1;
inline constexpr std::uint16_t PROPOSAL_REMOVE = 3;
inline constexpr std::uint16_t EXTENSION_RATCHET_TREE = 2;

struct Extension {
  std::uint16_t type = 0;
  Bytes data;
  friend bool operator==(const Extension&, const Extension&) = default;
};

struct Capabilities {
  std::vector<std::uint16_t> versions{PROTOCOL_VERSION};
  std::vector<std::uint16_t> cipher_suites{CIPHERSUITE};
  std::vector<std::uint16_t> extensions;
  std::vector<std::uint16_t> proposals;
  std::vector<std::uint16_t> credentials{CREDENTIAL_BASIC};
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

struct LeafNode {
  Bytes encryption_key;  // X-Wing public key
  Bytes signature_key;   // Ed25519; empty for a receive-only member
  Bytes identity;        // basic credential: the member's key id
  Capabilities capabilities;
  LeafSource source = LeafSource::KeyPackage;
  std::uint64_t not_before = 0;  // key_package source
  std::uint64_t not_after = 0;
  Bytes parent_hash;  // commit source
  std::vector<Extension> extensions;
  Bytes signature;
  friend bool operator==(const LeafNode&, const LeafNode&) = default;
};

struct KeyPackage {
  std::uint16_t version = PROTOCOL_VERSION;
  std::uint16_t cipher_suite = CIPHERSUITE;
  Bytes init_key;
  LeafNode leaf;
  std::vector<Extension> extensions;
  Bytes signature;
  friend bool operator==(const KeyPackage&, const KeyPackage&) = default;
};

struct Proposal {
  std::uint16_t type = PROPOSAL_ADD;
  KeyPackage add;             // PROPOSAL_ADD
  std::uint32_t removed = 0;  // PROPOSAL_REMOVE: a leaf index
  friend bool operator==(const Proposal&, const Proposal&) = default;
};

struct UpdatePathNode {
  Bytes encryption_key;
  std::vector<HpkeCiphertext> encrypted_path_secret;
  friend bool operator==(const UpdatePathNode&, const UpdatePathNode&) = default;
};

struct UpdatePath {
  LeafNode leaf;
  std::vector<UpdatePathNode> nodes;
  friend bool operator==(const UpdatePath&, const UpdatePath&) = default;
};

struct Commit {
  std::vector<Proposal> proposals;
  std::optional<UpdatePath> path;
  friend bool operator==(const Commit&, const Commit&) = default;
};

struct FramedContent {
  Bytes group_id;
  std::uint64_t epoch = 0;
  std::uint32_t sender = 0;  // a member's leaf index
  Bytes authenticated_data;
  ContentType content_type = ContentType::Application;
  Bytes application_data;  // Application
  Proposal proposal;       // Proposal
  Commit commit;           // Commit
  friend bool operator==(const FramedContent&, const FramedContent&) = default;
};

struct PublicMessage {
  FramedContent content;
  Bytes signature;
  Bytes confirmation_tag;  // commits only
  Bytes membership_tag;
  friend bool operator==(const PublicMessage&, const PublicMessage&) = default;
};

struct PrivateMessage {
  Bytes group_id;
  std::uint64_t epoch = 0;
  ContentType content_type = ContentType::Application;
  Bytes authenticated_data;
  Bytes encrypted_sender_data;
  Bytes ciphertext;
  friend bool operator==(const PrivateMessage&, const PrivateMessage&) = default;
};

struct EncryptedGroupSecrets {
  Bytes new_member;  // KeyPackageRef
  HpkeCiphertext encrypted_group_secrets;
  friend bool operator==(const EncryptedGroupSecrets&, const EncryptedGroupSecrets&) = default;
};

struct Welcome {
  std::uint16_t cipher_suite = CIPHERSUITE;
  std::vector<EncryptedGroupSecrets> secrets;
  Bytes encrypted_group_info;
  friend bool operator==(const Welcome&, const Welcome&) = default;
};

struct GroupContext {
  std::uint16_t version = PROTOCOL_VERSION;
  std::uint16_t cipher_suite = CIPHERSUITE;
  Bytes group_id;
  std::uint64_t epoch = 0;
  Bytes tree_hash;
  Bytes confirmed_transcript_hash;
  std::vector<Extension> extensions;
  friend bool operator==(const GroupContext&, const GroupContext&) = default;
};

struct GroupInfo {
  GroupContext context;
  std::vector<Extension> extensions;
  Bytes confirmation_tag;
  std::uint32_t signer = 0;
  Bytes signature;
  friend bool operator==(const GroupInfo&, const GroupInfo&) = default;
};

struct GroupSecrets {
  crypto::SecretBytes joiner_secret;
  std::optional<crypto::SecretBytes> path_secret;
};

struct MlsMessage {
  std::variant<PublicMessage, PrivateMessage, Welcome, GroupInfo, KeyPackage> body;
  [[nodiscard]] WireFormat wire_format() const { return static_cast<WireFormat>(body.index() + 1); }
  friend bool operator==(const MlsMessage&, const MlsMessage&) = default;
};

// The leaves of a ratchet tree, blank ones empty; the width is a power of two.
using LeafList = std::vector<std::optional<LeafNode>>;

void write_leaf(TlsWriter& w, const LeafNode& leaf);
// LeafNodeTBS: a commit- or update-sourced leaf also binds the group and its own index.
[[nodiscard]] Bytes leaf_tbs(const LeafNode& leaf, ByteView group_id, std::uint32_t leaf_index);
[[nodiscard]] Bytes key_package_tbs(const KeyPackage& kp);
void write_key_package(TlsWriter& w, const KeyPackage& kp);
[[nodiscard]] Bytes encode_key_package(const KeyPackage& kp);
// KeyPackageRef: RefHash("MLS 1.0 KeyPackage Reference", the encoded key package).
[[nodiscard]] Bytes key_package_ref(const KeyPackage& kp);
void write_context(TlsWriter& w, const GroupContext& context);
[[nodiscard]] Bytes encode_context(const GroupContext& context);
void write_framed_content(TlsWriter& w, const FramedContent& content);
[[nodiscard]] Bytes group_info_tbs(const GroupInfo& info);
[[nodiscard]] Bytes encode_group_info(const GroupInfo& info);
[[nodiscard]] Bytes encode_group_secrets(const GroupSecrets& secrets);
[[nodiscard]] Bytes encode_ratchet_tree(const LeafList& leaves);
[[nodiscard]] Bytes encode_message(const MlsMessage& message);

[[nodiscard]] std::optional<KeyPackage> decode_key_package(ByteView in);
[[nodiscard]] std::optional<GroupInfo> decode_group_info(ByteView in);
[[nodiscard]] std::optional<GroupSecrets> decode_group_secrets(ByteView in);
[[nodiscard]] std::optional<LeafList> decode_ratchet_tree(ByteView in);
[[nodiscard]] std::optional<MlsMessage> decode_message(ByteView in);

}  // namespace morva::edge::av::mls
