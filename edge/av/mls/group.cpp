// The group's state machine over the wire forms of messages.cpp: the leaves-only ratchet tree and
// its hash, framing and transcript hashes, key packages, the epoch key schedule, commit and its
// processing, and application messages under per-leaf ratchets (a receiver ratchets at most 1024
// generations ahead for one message, so no message can make it derive without bound).
#include "edge/av/mls/group.hpp"

#include "base/byte_strings.hpp"
#include "base/try.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <set>

namespace morva::edge::av::mls {

namespace {

constexpr std::uint32_t MAX_GENERATION_GAP = 1024;  // how far a receiver ratchets ahead for one message
// Fills a secret's place in the key schedule when there is none: the pre-shared key slot extracted
// after the joiner secret in join() and run_schedule(), and the commit secret of a commit without
// an update path.
const Bytes ZERO_SECRET(HASH_LEN, 0);

// The kinds split by cause: Malformed for input that does not parse into the expected form,
// Rejected for input that parses but fails a check, Refused for a request or roster change the
// group does not allow, with its text passed on unprefixed.
GroupError malformed(std::string what) {
  return {GroupError::Kind::Malformed, "malformed group message: " + what};
}
GroupError rejected(std::string what) {
  return {GroupError::Kind::Rejected, "group message rejected: " + what};
}
GroupError refused(std::string what) { return {GroupError::Kind::Refused, std::move(what)}; }
GroupError crypto_failed(const crypto::CryptoError& e) {
  return {GroupError::Kind::Crypto, "group crypto: " + e.message()};
}
GroupError inactive() {
  return {GroupError::Kind::Inactive, "group used after this member left or was removed"};
}

std::string text_of(ByteView b) { return std::string(b.begin(), b.end()); }

Bytes sha256_bytes(ByteView b) {
  const auto d = crypto::sha256(b);
  return Bytes(d.begin(), d.end());
}

template <std::size_t N>
Bytes bytes_of(const std::array<std::uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

// The generation number in wire form. It is the derivation context for a message's key and for the
// step to the next ratchet secret, so sender and receiver must encode it alike.
Bytes u32_bytes(std::uint32_t v) {
  TlsWriter w;
  w.u32(v);
  return w.take();
}

// ---- The ratchet tree, leaves only ----------------------------------------------------------

Bytes hash_subtree(const LeafList& tree, std::uint32_t first, std::uint32_t count) {
  // Halves the range until single leaves remain, so `count` must be a power of two. For a tree of
  // 4, (0,4) splits into (0,2) and (2,2), then into leaves 0 to 3. With a width of 3 both halves
  // would be 1 and leaf 2 would be left out of the hash.
  TlsWriter w;
  if (count == 1) {
    w.u8(1);  // leaf
    w.u32(first);
    // A blank leaf still contributes its index and a 0 byte, so the hash covers the position of
    // the gaps as well as of the members.
    w.u8(tree[first] ? 1 : 0);
    if (tree[first]) write_leaf(w, *tree[first]);
    return sha256_bytes(w.bytes());
  }
  w.u8(2);  // parent, always blank
  w.u8(0);
  w.vec(hash_subtree(tree, first, count / 2));
  w.vec(hash_subtree(tree, first + count / 2, count / 2));
  return sha256_bytes(w.bytes());
}

// Relies on the width rule kept by the two functions below: create() starts at 1, place_leaf()
// doubles and blank_leaf() halves, so the width stays a power of two.
Bytes tree_hash(const LeafList& tree) {
  return hash_subtree(tree, 0, static_cast<std::uint32_t>(tree.size()));
}

// Takes the leftmost blank leaf, and doubles the width when there is none: with leaves 0 and 1
// taken, the tree grows to 4, the new member gets leaf 2 and leaf 3 stays blank. Every member must
// choose the same leaf, or their tree hashes and with them their epoch keys differ.
std::uint32_t place_leaf(LeafList& tree, LeafNode leaf) {
  for (std::uint32_t i = 0; i < tree.size(); ++i) {
    if (!tree[i]) {
      tree[i] = std::move(leaf);
      return i;
    }
  }
  // Taken before the resize, since the old width is the index of the first new leaf.
  const auto at = static_cast<std::uint32_t>(tree.size());
  tree.resize(tree.size() * 2);
  tree[at] = std::move(leaf);
  return at;
}

// Empties one leaf, then drops the right half for as long as it is blank. With members at 0, 1 and
// 2, removing 2 shrinks the width from 4 to 2, while removing 1 leaves it at 4. Remaining members
// keep their indices. The caller must have checked that `leaf` is within the tree.
void blank_leaf(LeafList& tree, std::uint32_t leaf) {
  tree[leaf].reset();
  // Keep the width the smallest power of two that holds the rightmost member.
  while (tree.size() > 1 && std::none_of(tree.begin() + static_cast<std::ptrdiff_t>(tree.size() / 2),
                                         tree.end(), [](const auto& l) { return l.has_value(); })) {
    tree.resize(tree.size() / 2);
  }
}

// One node of a sender's filtered direct path: the level above the leaves and the members of the
// copath subtree that receive its path secret (members added by the same commit get theirs in
// the Welcome instead).
struct PathLevel {
  unsigned level = 0;
  std::vector<std::uint32_t> recipients;
};

// Lists, from the leaves up, the levels at which the sender's sibling subtree holds a member. The
// sender and the receivers both call it on the tree with the proposals applied and with the same
// `added` set, so the levels, and the order of recipients inside each, match the ciphertexts in
// the update path.
std::vector<PathLevel> filtered_path(const LeafList& tree, std::uint32_t sender,
                                     const std::set<std::uint32_t>& added) {
  std::vector<PathLevel> out;
  // The width is a power of two, so its trailing zero bits are its logarithm: width 8 gives 3
  // levels.
  const unsigned depth = static_cast<unsigned>(std::countr_zero(tree.size()));
  for (unsigned level = 1; level <= depth; ++level) {
    const std::uint32_t span = 1u << (level - 1);
    // Flipping the lowest bit of the sender's ancestor index gives the sibling subtree. For sender
    // 5 in a tree of 8, level 1 covers leaf 4, level 2 leaves 6 and 7 ((5 >> 1) ^ 1 = 3, shifted
    // back to 6), and level 3 leaves 0 to 3.
    const std::uint32_t start = ((sender >> (level - 1)) ^ 1u) << (level - 1);
    PathLevel node{level, {}};
    bool resolved = false;
    for (std::uint32_t i = start; i < start + span && i < tree.size(); ++i) {
      if (!tree[i]) continue;
      resolved = true;
      if (!added.contains(i)) node.recipients.push_back(i);
    }
    // A level whose members were all added by this commit stays in the list with no recipients. It
    // still counts as a node of the path and as one derivation step, so dropping it on one side
    // would change the commit secret.
    if (resolved) out.push_back(std::move(node));
  }
  return out;
}

// ---- Framing and transcripts ------------------------------------------------------------------

Bytes framed_tbs(const FramedContent& content, const GroupContext& context, WireFormat format) {
  TlsWriter w;
  w.u16(PROTOCOL_VERSION);
  // The wire format is part of the signed bytes, so a signature made for a private message does
  // not verify on a public one. The context adds the group's state in the epoch the message is
  // sent in, which for a commit is the epoch before the change.
  w.u16(static_cast<std::uint16_t>(format));
  write_framed_content(w, content);
  write_context(w, context);
  return w.take();
}

// AuthenticatedContentTBM; only commits carry a confirmation tag.
Bytes membership_input(const Bytes& tbs, const FramedContent& content, ByteView signature,
                       ByteView confirmation_tag) {
  TlsWriter w;
  w.raw(tbs);
  w.vec(signature);
  if (content.content_type == ContentType::Commit) w.vec(confirmation_tag);
  return w.take();
}

// First half of a transcript step: chains the previous interim hash with the commit and its
// signature. The confirmation tag cannot be included, because it is a MAC over this very hash;
// interim_hash() folds it in afterwards, and the result is the input to the next commit's step.
Bytes confirmed_hash(ByteView interim, const FramedContent& content, ByteView signature) {
  TlsWriter w;
  w.raw(interim);
  // Fixed to the public format because process_commit() refuses commits that arrive as private
  // messages.
  w.u16(static_cast<std::uint16_t>(WireFormat::Public));
  write_framed_content(w, content);
  w.vec(signature);
  return sha256_bytes(w.bytes());
}

Bytes interim_hash(ByteView confirmed, ByteView confirmation_tag) {
  TlsWriter w;
  w.raw(confirmed);
  w.vec(confirmation_tag);
  return sha256_bytes(w.bytes());
}

// Reads just the fields that are set before the content is sealed, so sender and receiver build
// the same bytes from the message. The sender data's version below leaves out authenticated_data.
Bytes private_content_aad(const PrivateMessage& m) {
  TlsWriter w;
  w.vec(m.group_id);
  w.u64(m.epoch);
  w.u8(static_cast<std::uint8_t>(m.content_type));
  w.vec(m.authenticated_data);
  return w.take();
}

Bytes sender_data_aad(const PrivateMessage& m) {
  TlsWriter w;
  w.vec(m.group_id);
  w.u64(m.epoch);
  w.u8(static_cast<std::uint8_t>(m.content_type));
  return w.take();
}

struct AeadKey {
  crypto::Secret<32> key;
  crypto::Secret<12> nonce;
};

// Key and nonce both follow from the inputs alone, so one pair of secret and context must not seal
// two different plaintexts. Callers vary one or the other: the generation for message content, a
// sample of the ciphertext for sender data, and a welcome secret that is new with each epoch.
crypto::CryptoResult<AeadKey> aead_key(ByteView secret, ByteView context) {
  auto key = expand_with_label(secret, "key", context, AEAD_KEY_LEN);
  MORVA_TRY(key);
  auto nonce = expand_with_label(secret, "nonce", context, AEAD_NONCE_LEN);
  MORVA_TRY(nonce);
  return AeadKey{key->first<32>(), nonce->first<12>()};
}

// ---- Key packages ---------------------------------------------------------------------------

LeafNode base_leaf(std::string_view key_id, Bytes encryption_key, Bytes signature_key) {
  // The signature stays empty here: mint_member() fills it in, and a receive-only package keeps it
  // empty as part of its fixed form. The lifetime runs from 0 to the largest value, so it sets no
  // expiry.
  LeafNode leaf;
  leaf.encryption_key = std::move(encryption_key);
  leaf.signature_key = std::move(signature_key);
  leaf.identity.assign(key_id.begin(), key_id.end());
  leaf.source = LeafSource::KeyPackage;
  leaf.not_before = 0;
  leaf.not_after = std::numeric_limits<std::uint64_t>::max();
  return leaf;
}

}  // namespace

// All that a commit replaces, built completely before install() takes it, so a step that fails on
// the way leaves the group in its old epoch.
struct Group::NextEpoch {
  LeafList tree;
  GroupContext context;
  EpochKeys keys;
  Bytes interim;
};

namespace {

crypto::CryptoResult<crypto::SecretBytes> derive(ByteView secret, std::string_view label) {
  return derive_secret(secret, label);
}

}  // namespace

// Makes a member with three separate secrets: one to open its Welcome, one to open path secrets
// sent to its leaf, and a signing seed. The result holds the private parts; only its `package` is
// meant for others.
GroupResult<MemberMaterial> mint_member(std::string_view key_id) {
  auto init = xwing_generate();
  if (!init) return std::unexpected(crypto_failed(init.error()));
  auto leaf_key = xwing_generate();
  if (!leaf_key) return std::unexpected(crypto_failed(leaf_key.error()));
  auto seed = crypto::os_random_bytes(32);
  if (!seed) return std::unexpected(crypto_failed(seed.error()));
  crypto::Secret<32> signature_seed(crypto::FixedView<32>(seed->data(), 32));
  // The plain buffer is wiped as soon as the seed is held in its Secret, ahead of the steps below
  // that can return early.
  crypto::secure_wipe(*seed);
  auto public_key = crypto::ed25519_public_from_seed(signature_seed);
  if (!public_key) return std::unexpected(crypto_failed(public_key.error()));

  MemberMaterial m{{}, init->secret, leaf_key->secret, signature_seed};
  m.package.init_key = init->public_key;
  m.package.leaf = base_leaf(key_id, leaf_key->public_key, bytes_of(*public_key));
  // A key package belongs to no group yet, so the leaf is signed with an empty group id and index
  // 0; validate_key_package() checks it with the same values. The leaf must be signed before the
  // package, whose signed bytes take in the finished leaf.
  auto leaf_sig = sign_with_label(signature_seed, "LeafNodeTBS", leaf_tbs(m.package.leaf, {}, 0));
  if (!leaf_sig) return std::unexpected(crypto_failed(leaf_sig.error()));
  m.package.leaf.signature = std::move(*leaf_sig);
  auto kp_sig = sign_with_label(signature_seed, "KeyPackageTBS", key_package_tbs(m.package));
  if (!kp_sig) return std::unexpected(crypto_failed(kp_sig.error()));
  m.package.signature = std::move(*kp_sig);
  return m;
}

// Builds a package from published keys alone, one X-Wing key serving as both init key and leaf
// key. Nothing random goes in, so whoever adds the member and the member itself, through
// receive_only_member(), arrive at the same package, and join() can find its entry by the
// package's reference.
KeyPackage receive_only_package(std::string_view key_id, ByteView x25519_pub, ByteView mlkem768_pub) {
  KeyPackage kp;
  kp.init_key = xwing_public(mlkem768_pub, x25519_pub);
  kp.leaf = base_leaf(key_id, kp.init_key, {});
  return kp;
}

// The private side of receive_only_package(). The same secret fills the init and the leaf role,
// and the missing signature seed is what makes create(), commit(), leave() and seal_application()
// refuse this member.
GroupResult<MemberMaterial> receive_only_member(std::string_view key_id, crypto::FixedView<32> x25519_private,
                                                ByteView mlkem768_private) {
  auto pair = xwing_from_parts(mlkem768_private, x25519_private);
  if (!pair) return std::unexpected(crypto_failed(pair.error()));
  const ByteView pub = pair->public_key;
  // The combined public key holds the ML-KEM-768 part first and the X25519 part last, while the
  // function takes them in the opposite order.
  MemberMaterial m{receive_only_package(key_id, pub.last(crypto::X25519_KEY_LEN),
                                        pub.first(crypto::MLKEM768_PUBLIC_KEY_LEN)),
                   pair->secret, pair->secret, std::nullopt};
  return m;
}

// Run on the creator's own package and on every added one, by the committer as well as by the
// receivers, through apply_proposals(). The checks must give the same answer everywhere, or
// members would disagree on whether a commit is valid.
GroupResult<void> validate_key_package(const KeyPackage& kp) {
  const std::string who = text_of(kp.leaf.identity);
  if (kp.version != PROTOCOL_VERSION || kp.cipher_suite != CIPHERSUITE) {
    return std::unexpected(rejected("key package of " + who + " is not for ciphersuite 0x004D"));
  }
  if (kp.leaf.identity.empty()) return std::unexpected(rejected("key package without an identity"));
  // Both keys are encrypted to later: the init key for the Welcome, the leaf key for path secrets.
  if (kp.init_key.size() != XWING_PUBLIC_LEN || kp.leaf.encryption_key.size() != XWING_PUBLIC_LEN) {
    return std::unexpected(rejected("key package of " + who + " lacks X-Wing (ML-KEM-768 + X25519) keys"));
  }
  if (kp.leaf.source != LeafSource::KeyPackage) {
    return std::unexpected(rejected("key package of " + who + " has a leaf not made for a key package"));
  }
  if (kp.leaf.signature_key.empty()) {
    // Receive-only: nothing to sign with, and its one key is the member's published one.
    if (!kp.leaf.signature.empty() || !kp.signature.empty() || kp.init_key != kp.leaf.encryption_key) {
      return std::unexpected(rejected("receive-only key package of " + who + " is not in its fixed form"));
    }
    return {};
  }
  // One key must verify both signatures, which shows that the holder of the leaf's signature key
  // made the whole package.
  if (!verify_with_label(kp.leaf.signature_key, "LeafNodeTBS", leaf_tbs(kp.leaf, {}, 0), kp.leaf.signature) ||
      !verify_with_label(kp.leaf.signature_key, "KeyPackageTBS", key_package_tbs(kp), kp.signature)) {
    return std::unexpected(rejected("key package of " + who + " is not signed by its own key"));
  }
  return {};
}

namespace {

// Splits the epoch secret into one secret per purpose, so that handing out or using one does not
// expose another. `init` is the one carried forward: run_schedule() mixes it into the next epoch.
crypto::CryptoResult<EpochKeys> derive_epoch(ByteView epoch_secret) {
  EpochKeys k;
  const std::pair<std::string_view, crypto::SecretBytes*> labels[] = {
      {"init", &k.init},         {"sender data", &k.sender_data}, {"encryption", &k.encryption},
      {"exporter", &k.exporter}, {"confirm", &k.confirmation},    {"membership", &k.membership}};
  for (const auto& [label, out] : labels) {
    auto s = derive(epoch_secret, label);
    MORVA_TRY(s);
    *out = std::move(*s);
  }
  return k;
}

}  // namespace

// Starts a group of one at epoch 0. There is no earlier epoch to derive from, so the epoch secret
// is random; later members receive their secrets through a Welcome.
GroupResult<Group> Group::create(MemberMaterial self) {
  if (!self.signature_seed) return std::unexpected(refused("a receive-only member cannot create a group"));
  MORVA_TRY(validate_key_package(self.package));
  auto group_id = crypto::os_random_bytes(16);
  auto epoch_secret = crypto::os_random_bytes(HASH_LEN);
  if (!group_id) return std::unexpected(crypto_failed(group_id.error()));
  if (!epoch_secret) return std::unexpected(crypto_failed(epoch_secret.error()));
  Group g;
  g.group_id_ = std::move(*group_id);
  // The leaf is taken from the package before `self` is moved away on the next line.
  g.tree_.emplace_back(self.package.leaf);
  g.self_ = std::move(self);
  g.context_ = GroupContext{PROTOCOL_VERSION, CIPHERSUITE, g.group_id_, 0, tree_hash(g.tree_), {}, {}};
  auto keys = derive_epoch(*epoch_secret);
  crypto::secure_wipe(*epoch_secret);
  if (!keys) return std::unexpected(crypto_failed(keys.error()));
  g.keys_ = std::move(*keys);
  // No commit has happened, so the transcript starts from an empty confirmed hash and the
  // confirmation tag over it. The first commit chains onto this value.
  g.interim_hash_ = interim_hash({}, bytes_of(mac(g.keys_.confirmation, {})));
  return g;
}

// Unwraps the Welcome in stages: the init key opens the group secrets, the joiner secret in them
// opens the group info, and the group info supplies the context and the tree. The Group is put
// together only after the tree, the signer, the member's own leaf and the confirmation tag have
// been checked, so a failure leaves nothing half joined.
GroupResult<Group> Group::join(MemberMaterial self, const Welcome& welcome) {
  if (welcome.cipher_suite != CIPHERSUITE)
    return std::unexpected(rejected("Welcome for another ciphersuite"));
  // A Welcome can serve several newcomers at once; the hash reference of the package picks out the
  // entry meant for this one.
  const Bytes ref = key_package_ref(self.package);
  const auto mine = std::find_if(welcome.secrets.begin(), welcome.secrets.end(),
                                 [&](const EncryptedGroupSecrets& s) { return s.new_member == ref; });
  if (mine == welcome.secrets.end())
    return std::unexpected(rejected("Welcome carries no secrets for this member"));
  // The encrypted group info is the context of this decryption, so the secrets open only next to
  // the group info they were sealed with.
  auto opened = decrypt_with_label(self.init_secret, self.package.init_key, "Welcome",
                                   welcome.encrypted_group_info, mine->encrypted_group_secrets);
  if (!opened) return std::unexpected(rejected("group secrets do not open: " + opened.error().message()));
  auto secrets = decode_group_secrets(*opened);
  if (!secrets || secrets->joiner_secret.size() != HASH_LEN)
    return std::unexpected(malformed("group secrets"));

  // The same steps as in run_schedule() from the joiner secret on. The two must stay in line, or a
  // newcomer would end up with other keys than the members who processed the commit.
  const crypto::SecretBytes member = kdf_extract(secrets->joiner_secret, ZERO_SECRET);
  auto welcome_secret = derive(member, "welcome");
  if (!welcome_secret) return std::unexpected(crypto_failed(welcome_secret.error()));
  auto wk = aead_key(*welcome_secret, {});
  if (!wk) return std::unexpected(crypto_failed(wk.error()));
  auto info_bytes = crypto::aes256gcm_open(wk->key, wk->nonce, welcome.encrypted_group_info);
  if (!info_bytes) return std::unexpected(rejected("group info does not open"));
  auto info = decode_group_info(*info_bytes);
  if (!info) return std::unexpected(malformed("group info"));
  const GroupContext& ctx = info->context;
  if (ctx.version != PROTOCOL_VERSION || ctx.cipher_suite != CIPHERSUITE) {
    return std::unexpected(rejected("group info for another version or ciphersuite"));
  }
  const auto ext = std::find_if(info->extensions.begin(), info->extensions.end(),
                                [](const Extension& e) { return e.type == EXTENSION_RATCHET_TREE; });
  if (ext == info->extensions.end()) return std::unexpected(rejected("group info without its ratchet tree"));
  auto tree = decode_ratchet_tree(ext->data);
  if (!tree) return std::unexpected(malformed("ratchet tree"));
  // The context goes into the epoch secret, so tying the tree to the context's hash ensures that
  // the newcomer works on the same roster as the others.
  if (tree_hash(*tree) != ctx.tree_hash)
    return std::unexpected(rejected("ratchet tree does not match its hash"));
  // The signer index comes from the message, so its range and the presence of a leaf are checked
  // before the leaf is read.
  if (info->signer >= tree->size() || !(*tree)[info->signer] ||
      !verify_with_label((*tree)[info->signer]->signature_key, "GroupInfoTBS", group_info_tbs(*info),
                         info->signature)) {
    return std::unexpected(rejected("group info not signed by a member"));
  }
  // Compares the whole leaf, not just the identity: the committer places the package's leaf
  // unchanged, so an altered key or signature counts as not being a member.
  const auto own = std::find_if(tree->begin(), tree->end(), [&](const std::optional<LeafNode>& l) {
    return l && *l == self.package.leaf;
  });
  if (own == tree->end()) return std::unexpected(rejected("ratchet tree does not hold this member"));

  auto epoch_secret = expand_with_label(member, "epoch", encode_context(ctx), HASH_LEN);
  if (!epoch_secret) return std::unexpected(crypto_failed(epoch_secret.error()));
  auto keys = derive_epoch(*epoch_secret);
  if (!keys) return std::unexpected(crypto_failed(keys.error()));
  // The tag can be matched only with the confirmation key derived from this context, so it
  // confirms that the committer and the newcomer reached the same epoch keys.
  const auto tag = mac(keys->confirmation, ctx.confirmed_transcript_hash);
  if (!crypto::constant_time_equal(tag, info->confirmation_tag)) {
    return std::unexpected(rejected("group info confirmation tag does not match"));
  }
  Group g;
  // The index must be computed while `own` still points into the tree, before the tree is moved
  // below.
  g.own_leaf_ = static_cast<std::uint32_t>(own - tree->begin());
  g.group_id_ = ctx.group_id;
  g.epoch_ = ctx.epoch;
  g.tree_ = std::move(*tree);
  g.context_ = ctx;
  g.keys_ = std::move(*keys);
  g.interim_hash_ = interim_hash(ctx.confirmed_transcript_hash, info->confirmation_tag);
  g.self_ = std::move(self);
  return g;
}

namespace {

// Removals, then additions, onto `tree`. Returns the leaves the additions took.
GroupResult<std::set<std::uint32_t>> apply_proposals(LeafList& tree, const std::vector<Proposal>& proposals) {
  // Removals go first so that an addition in the same commit can take a freed leaf: with leaves 0
  // to 3 full, removing 1 and adding one member puts the newcomer at 1 and keeps the width at 4.
  // Naming a leaf twice fails, as it is blank the second time. An error can leave `tree` partly
  // changed, so callers pass a copy.
  for (const Proposal& p : proposals) {
    if (p.type != PROPOSAL_REMOVE) continue;
    if (p.removed >= tree.size() || !tree[p.removed]) {
      return std::unexpected(
          rejected("removal of leaf " + std::to_string(p.removed) + ", which holds no member"));
    }
    blank_leaf(tree, p.removed);
  }
  std::set<std::uint32_t> added;
  for (const Proposal& p : proposals) {
    if (p.type != PROPOSAL_ADD) continue;
    MORVA_TRY(validate_key_package(p.add));
    // Checked against the tree as it stands by now, so one commit may remove a member and add it
    // again under a new package, but two additions with the same identity are refused.
    const bool present = std::any_of(tree.begin(), tree.end(), [&](const std::optional<LeafNode>& l) {
      return l && l->identity == p.add.leaf.identity;
    });
    if (present)
      return std::unexpected(refused("member " + text_of(p.add.leaf.identity) + " is already in the group"));
    added.insert(place_leaf(tree, p.add.leaf));
  }
  return added;
}

}  // namespace

namespace {

// What one epoch change yields. The joiner and welcome secrets are needed just by a committer that
// adds members, to build the Welcome; the rest goes to install() and into the commit message.
struct Schedule {
  GroupContext context;
  EpochKeys keys;
  Bytes confirmation_tag;
  Bytes interim;
  crypto::SecretBytes joiner_secret;
  crypto::SecretBytes welcome_secret;
};

// The one place where an epoch follows from the last, shared by commit(), leave() and
// process_commit(). `current`, `interim` and `init_secret` belong to the epoch being left, `tree`
// to the one being entered. Equal inputs give equal confirmation tags, and the receiver relies on
// that to detect a difference.
GroupResult<Schedule> run_schedule(const LeafList& tree, const GroupContext& current, ByteView interim,
                                   ByteView init_secret, ByteView commit_secret, const FramedContent& content,
                                   ByteView signature) {
  Schedule s;
  s.context = current;
  s.context.epoch = current.epoch + 1;
  s.context.tree_hash = tree_hash(tree);
  s.context.confirmed_transcript_hash = confirmed_hash(interim, content, signature);
  // Encoded after the epoch, tree hash and transcript hash are set, because the joiner and the
  // epoch secret are both expanded with these bytes.
  const Bytes ctx = encode_context(s.context);
  // Mixes the old epoch's init secret with the commit secret, so following a commit takes both
  // membership in the old epoch and, if there is a path, a secret from that path.
  auto joiner = expand_with_label(kdf_extract(init_secret, commit_secret), "joiner", ctx, HASH_LEN);
  if (!joiner) return std::unexpected(crypto_failed(joiner.error()));
  const crypto::SecretBytes member = kdf_extract(*joiner, ZERO_SECRET);
  auto welcome = derive(member, "welcome");
  auto epoch_secret = expand_with_label(member, "epoch", ctx, HASH_LEN);
  if (!welcome) return std::unexpected(crypto_failed(welcome.error()));
  if (!epoch_secret) return std::unexpected(crypto_failed(epoch_secret.error()));
  auto keys = derive_epoch(*epoch_secret);
  if (!keys) return std::unexpected(crypto_failed(keys.error()));
  s.keys = std::move(*keys);
  s.confirmation_tag = bytes_of(mac(s.keys.confirmation, s.context.confirmed_transcript_hash));
  s.interim = interim_hash(s.context.confirmed_transcript_hash, s.confirmation_tag);
  s.joiner_secret = std::move(*joiner);
  s.welcome_secret = std::move(*welcome);
  return s;
}

}  // namespace

// Moves the group to the next epoch and does nothing that reports an error, so callers finish all
// checks first. The ratchets are dropped because they grew from the old encryption secret;
// seal_application() and open_application() start new ones when needed.
void Group::install(NextEpoch next) {
  tree_ = std::move(next.tree);
  context_ = std::move(next.context);
  epoch_ = context_.epoch;
  keys_ = std::move(next.keys);
  interim_hash_ = std::move(next.interim);
  ratchets_.clear();
}

// Builds a commit on copies and switches this member to the new epoch before returning, so the
// message must reach the other members for them to follow. The sender does not feed its own commit
// to process_commit(), which refuses it. The Welcome is set only if somebody was added.
GroupResult<CommitOutput> Group::commit(const std::vector<KeyPackage>& adds,
                                        const std::vector<std::uint32_t>& removes) {
  if (!active_) return std::unexpected(inactive());
  if (!self_.signature_seed) return std::unexpected(refused("a receive-only member cannot commit"));
  if (adds.empty() && removes.empty()) return std::unexpected(refused("commit with no roster change"));
  std::vector<Proposal> proposals;
  for (std::uint32_t leaf : removes) {
    if (leaf == own_leaf_)
      return std::unexpected(refused("a commit may not remove the local member; leave instead"));
    proposals.push_back(Proposal{PROPOSAL_REMOVE, {}, leaf});
  }
  for (const KeyPackage& kp : adds) proposals.push_back(Proposal{PROPOSAL_ADD, kp, 0});
  // A working copy: an error on the way out leaves tree_ as it was.
  LeafList tree = tree_;
  auto added = apply_proposals(tree, proposals);
  MORVA_TRY(added);

  // A fresh leaf key, and a path secret for every remaining member under its own leaf key.
  auto leaf_key = xwing_generate();
  if (!leaf_key) return std::unexpected(crypto_failed(leaf_key.error()));
  // Starts from the current leaf so that identity and signature key stay the same; receivers
  // reject an update path that changes either.
  LeafNode leaf = *tree_[own_leaf_];
  leaf.encryption_key = leaf_key->public_key;
  leaf.source = LeafSource::Commit;
  leaf.not_before = leaf.not_after = 0;
  leaf.parent_hash.clear();
  // Unlike a key package's leaf, this one is signed together with the group id and the leaf index,
  // so it does not verify at another position or in another group.
  auto leaf_sig = sign_with_label(*self_.signature_seed, "LeafNodeTBS", leaf_tbs(leaf, group_id_, own_leaf_));
  if (!leaf_sig) return std::unexpected(crypto_failed(leaf_sig.error()));
  leaf.signature = std::move(*leaf_sig);
  // The index still fits after the removals, because the tree does not shrink past an occupied
  // leaf and this member may not remove itself.
  tree[own_leaf_] = leaf;

  // The context that path secrets are encrypted under has the new epoch and tree hash but the old
  // transcript hash. The new transcript covers the commit, which contains these very ciphertexts,
  // so it cannot be known yet. The tree hash needs the new leaf in place first.
  GroupContext provisional = context_;
  provisional.epoch = epoch_ + 1;
  provisional.tree_hash = tree_hash(tree);
  const Bytes provisional_bytes = encode_context(provisional);
  auto first = crypto::os_random_bytes(HASH_LEN);
  if (!first) return std::unexpected(crypto_failed(first.error()));
  crypto::SecretBytes path_secret(*first);
  crypto::secure_wipe(*first);
  UpdatePath path{leaf, {}};
  // Each level's secret goes to the members of its sibling subtree, then is stepped once for the
  // level above. With sender 0 in a full tree of 4, leaf 1 receives the first secret and leaves 2
  // and 3 the second; leaf 1 steps twice and the others once, and all reach the same commit
  // secret.
  for (const PathLevel& level : filtered_path(tree, own_leaf_, *added)) {
    UpdatePathNode node;
    for (std::uint32_t r : level.recipients) {
      // Parents are blank in this tree, so there is no shared node key, and the secret is sealed
      // once per recipient under its own leaf key.
      auto sealed =
          encrypt_with_label(tree[r]->encryption_key, "UpdatePathNode", provisional_bytes, path_secret);
      if (!sealed) return std::unexpected(crypto_failed(sealed.error()));
      node.encrypted_path_secret.push_back(std::move(*sealed));
    }
    path.nodes.push_back(std::move(node));
    auto up = derive(path_secret, "path");
    if (!up) return std::unexpected(crypto_failed(up.error()));
    path_secret = std::move(*up);
  }
  // After the last level the secret is DeriveSecret(root path secret, "path"): the commit secret.
  const crypto::SecretBytes& commit_secret = path_secret;

  FramedContent content;
  content.group_id = group_id_;
  content.epoch = epoch_;
  content.sender = own_leaf_;
  content.content_type = ContentType::Commit;
  content.commit = Commit{std::move(proposals), std::move(path)};
  // Signed under the current context and epoch, as receivers have not moved yet when they check
  // it.
  const Bytes tbs = framed_tbs(content, context_, WireFormat::Public);
  auto signature = sign_with_label(*self_.signature_seed, "FramedContentTBS", tbs);
  if (!signature) return std::unexpected(crypto_failed(signature.error()));
  auto s = run_schedule(tree, context_, interim_hash_, keys_.init, commit_secret, content, *signature);
  MORVA_TRY(s);

  PublicMessage message{content, *signature, s->confirmation_tag, {}};
  // Uses the old epoch's membership key for the same reason: it is the one that receivers hold.
  message.membership_tag =
      bytes_of(mac(keys_.membership, membership_input(tbs, content, *signature, s->confirmation_tag)));
  CommitOutput out{encode_message(MlsMessage{std::move(message)}), std::nullopt};

  if (!added->empty()) {
    // Describes the new epoch, with the tree attached, since a newcomer has no other source for
    // the roster.
    GroupInfo info{s->context,
                   {Extension{EXTENSION_RATCHET_TREE, encode_ratchet_tree(tree)}},
                   s->confirmation_tag,
                   own_leaf_,
                   {}};
    auto info_sig = sign_with_label(*self_.signature_seed, "GroupInfoTBS", group_info_tbs(info));
    if (!info_sig) return std::unexpected(crypto_failed(info_sig.error()));
    info.signature = std::move(*info_sig);
    auto wk = aead_key(s->welcome_secret, {});
    if (!wk) return std::unexpected(crypto_failed(wk.error()));
    auto sealed_info = crypto::aes256gcm_seal(wk->key, wk->nonce, encode_group_info(info));
    if (!sealed_info) return std::unexpected(crypto_failed(sealed_info.error()));
    Welcome welcome{CIPHERSUITE, {}, std::move(*sealed_info)};
    // Newcomers get the joiner secret and not the epoch keys, and derive these themselves from the
    // context in the group info.
    const Bytes secrets = encode_group_secrets(GroupSecrets{s->joiner_secret, std::nullopt});
    for (const KeyPackage& kp : adds) {
      // Sealed with the encrypted group info as context, so the group info has to be encrypted
      // before this loop.
      auto sealed = encrypt_with_label(kp.init_key, "Welcome", welcome.encrypted_group_info, secrets);
      if (!sealed) return std::unexpected(crypto_failed(sealed.error()));
      welcome.secrets.push_back(EncryptedGroupSecrets{key_package_ref(kp), std::move(*sealed)});
    }
    out.welcome = encode_message(MlsMessage{std::move(welcome)});
  }

  // The first change to the member's state, placed after the last step that can return an error.
  // The new leaf secret must change together with the tree that carries its public key.
  self_.leaf_secret = leaf_key->secret;
  install(NextEpoch{std::move(tree), std::move(s->context), std::move(s->keys), std::move(s->interim)});
  return out;
}

// A commit whose one proposal removes its own sender, sent without an update path, so the commit
// secret is the zero secret; process_commit() recognises this form. It takes effect at once: from
// here on the group answers Inactive, even if the message is not delivered.
GroupResult<Bytes> Group::leave() {
  if (!active_) return std::unexpected(inactive());
  if (!self_.signature_seed) return std::unexpected(refused("a receive-only member cannot commit its leave"));
  FramedContent content;
  content.group_id = group_id_;
  content.epoch = epoch_;
  content.sender = own_leaf_;
  content.content_type = ContentType::Commit;
  content.commit.proposals.push_back(Proposal{PROPOSAL_REMOVE, {}, own_leaf_});
  LeafList tree = tree_;
  blank_leaf(tree, own_leaf_);
  const Bytes tbs = framed_tbs(content, context_, WireFormat::Public);
  auto signature = sign_with_label(*self_.signature_seed, "FramedContentTBS", tbs);
  if (!signature) return std::unexpected(crypto_failed(signature.error()));
  // Run for its confirmation tag, which the remaining members compare with their own result.
  auto s = run_schedule(tree, context_, interim_hash_, keys_.init, ZERO_SECRET, content, *signature);
  MORVA_TRY(s);
  PublicMessage message{content, *signature, s->confirmation_tag, {}};
  message.membership_tag =
      bytes_of(mac(keys_.membership, membership_input(tbs, content, *signature, s->confirmation_tag)));
  active_ = false;
  epoch_ = s->context.epoch;
  keys_ = EpochKeys{};
  ratchets_.clear();
  return encode_message(MlsMessage{std::move(message)});
}

// Takes the next commit from another member. The message must be for this group and the current
// epoch, so commits have to arrive in order. Everything is worked out on copies, and install()
// runs only after the confirmation tag matches.
GroupResult<void> Group::process_commit(const MlsMessage& message) {
  if (!active_) return std::unexpected(inactive());
  if (const auto* priv = std::get_if<PrivateMessage>(&message.body)) {
    if (priv->content_type == ContentType::Commit) {
      return std::unexpected(rejected("commits are accepted as public messages only"));
    }
    // Opened in full so that NotACommit is returned only for a genuine application message.
    // Opening uses up its generation and the plaintext is dropped here, so the same message cannot
    // be opened again afterwards.
    auto opened = open_application(message);
    MORVA_TRY(opened);
    return std::unexpected(GroupError(GroupError::Kind::NotACommit, "not a commit"));
  }
  const auto* pub = std::get_if<PublicMessage>(&message.body);
  if (pub == nullptr) return std::unexpected(malformed("not a protocol message"));
  const FramedContent& content = pub->content;
  if (content.group_id != group_id_) return std::unexpected(rejected("message for another group"));
  if (content.epoch != epoch_) {
    return std::unexpected(rejected("message for epoch " + std::to_string(content.epoch) +
                                    ", the group is at epoch " + std::to_string(epoch_)));
  }
  const std::uint32_t sender = content.sender;
  // The group's own commits are excluded because commit() has already installed their epoch.
  if (sender >= tree_.size() || !tree_[sender] || sender == own_leaf_) {
    return std::unexpected(rejected("sender leaf " + std::to_string(sender) + " is not another member"));
  }
  // The same bytes the sender built under the epoch being left. The membership tag and then the
  // signature must pass before the content type and the proposals are looked at.
  const Bytes tbs = framed_tbs(content, context_, WireFormat::Public);
  const Bytes tag =
      bytes_of(mac(keys_.membership, membership_input(tbs, content, pub->signature, pub->confirmation_tag)));
  if (!crypto::constant_time_equal(tag, pub->membership_tag))
    return std::unexpected(rejected("membership tag"));
  if (!verify_with_label(tree_[sender]->signature_key, "FramedContentTBS", tbs, pub->signature)) {
    return std::unexpected(rejected("signature of leaf " + std::to_string(sender)));
  }
  if (content.content_type != ContentType::Commit) {
    return std::unexpected(GroupError(GroupError::Kind::NotACommit, "not a commit"));
  }
  const Commit& commit = content.commit;
  const auto removes = [&](std::uint32_t leaf) {
    return std::any_of(commit.proposals.begin(), commit.proposals.end(),
                       [&](const Proposal& p) { return p.type == PROPOSAL_REMOVE && p.removed == leaf; });
  };
  const bool sender_leaves = removes(sender);
  const bool removes_me = removes(own_leaf_);
  const bool any_removal = std::any_of(commit.proposals.begin(), commit.proposals.end(),
                                       [](const Proposal& p) { return p.type == PROPOSAL_REMOVE; });
  LeafList tree = tree_;
  auto added = apply_proposals(tree, commit.proposals);
  MORVA_TRY(added);
  // A leaving member's leaf is blank after the proposals, so no path can start from it. Any other
  // removal needs a path, because its fresh secret is what the removed members do not receive.
  if (sender_leaves && commit.path) return std::unexpected(rejected("a leaving member sent an update path"));
  if (!sender_leaves && any_removal && !commit.path)
    return std::unexpected(rejected("a removal without an update path"));

  // Stays zero for a commit without a path, that is, a member leaving or a commit that only adds.
  Bytes commit_secret = ZERO_SECRET;
  if (commit.path && !removes_me) {
    const LeafNode& old = *tree_[sender];
    const LeafNode& leaf = commit.path->leaf;
    // An update path may replace the encryption key but not who the member is, and the new leaf
    // must be signed for this group and this position.
    if (leaf.identity != old.identity || leaf.signature_key != old.signature_key ||
        leaf.source != LeafSource::Commit || leaf.encryption_key.size() != XWING_PUBLIC_LEN ||
        !verify_with_label(leaf.signature_key, "LeafNodeTBS", leaf_tbs(leaf, group_id_, sender),
                           leaf.signature)) {
      return std::unexpected(rejected("update path leaf of " + text_of(old.identity)));
    }
    // Put in place before the tree hash is taken, as commit() did, or the path secrets would not
    // decrypt under the provisional context.
    tree[sender] = leaf;
    GroupContext provisional = context_;
    provisional.epoch = epoch_ + 1;
    provisional.tree_hash = tree_hash(tree);
    const std::vector<PathLevel> levels = filtered_path(tree, sender, *added);
    if (levels.size() != commit.path->nodes.size()) return std::unexpected(rejected("update path length"));
    // The highest bit in which the two indices differ gives the level whose sibling subtree holds
    // this member: for sender 5 and own leaf 6, 101 xor 110 is 011, which is level 2.
    const auto level_of_me = static_cast<unsigned>(std::bit_width(sender ^ own_leaf_));
    std::optional<crypto::SecretBytes> path_secret;
    for (std::size_t j = 0; j < levels.size(); ++j) {
      const auto& secrets = commit.path->nodes[j].encrypted_path_secret;
      if (secrets.size() != levels[j].recipients.size())
        return std::unexpected(rejected("update path node width"));
      if (levels[j].level == level_of_me) {
        const auto& rs = levels[j].recipients;
        const auto at = std::find(rs.begin(), rs.end(), own_leaf_);
        if (at == rs.end()) return std::unexpected(rejected("update path has no secret for this member"));
        // The position among the recipients is also the position of the ciphertext. The own leaf
        // is unchanged by this commit, so the old tree still gives the public key that fits
        // leaf_secret.
        auto opened = decrypt_with_label(self_.leaf_secret, tree_[own_leaf_]->encryption_key,
                                         "UpdatePathNode", encode_context(provisional),
                                         secrets[static_cast<std::size_t>(at - rs.begin())]);
        if (!opened || opened->size() != HASH_LEN)
          return std::unexpected(rejected("path secret does not open"));
        path_secret = std::move(*opened);
      }
      // From this member's level upwards the secret is stepped once per listed level, its own
      // included, which repeats what the sender did and ends at the same commit secret.
      if (path_secret) {
        auto up = derive(*path_secret, "path");
        if (!up) return std::unexpected(crypto_failed(up.error()));
        path_secret = std::move(*up);
      }
    }
    if (!path_secret) return std::unexpected(rejected("update path has no secret for this member"));
    commit_secret.assign(path_secret->view().begin(), path_secret->view().end());
  } else if (commit.path) {
    tree[sender] = commit.path->leaf;
  }

  if (removes_me) {
    // Merged, but there is nothing left to derive: this member cannot follow into the new epoch.
    active_ = false;
    epoch_ += 1;
    keys_ = EpochKeys{};
    ratchets_.clear();
    return {};
  }
  auto s = run_schedule(tree, context_, interim_hash_, keys_.init, commit_secret, content, pub->signature);
  crypto::secure_wipe(commit_secret);
  MORVA_TRY(s);
  // The tag depends on the tree, the transcript and the commit secret, so a match shows that the
  // sender ended in the same state. Without this check a difference would show up later, as
  // messages that do not open.
  if (!crypto::constant_time_equal(s->confirmation_tag, pub->confirmation_tag)) {
    return std::unexpected(rejected("confirmation tag"));
  }
  install(NextEpoch{std::move(tree), std::move(s->context), std::move(s->keys), std::move(s->interim)});
  return {};
}

// Walks from the epoch's encryption secret down to the leaf, reading the index from its top bit:
// leaf 5 (101) in a tree of 8 goes right, left, right. In a tree of 1 the loop does not run. Each
// member can do this for any leaf, so a sender's ratchet needs no message to set it up. The caller
// stores the result.
GroupResult<Group::Ratchet> Group::leaf_ratchet(std::uint32_t leaf) const {
  crypto::SecretBytes secret = keys_.encryption;
  const int depth = std::countr_zero(tree_.size());
  for (int b = depth - 1; b >= 0; --b) {
    const std::string_view side = ((leaf >> b) & 1u) != 0 ? "right" : "left";
    auto next = expand_with_label(
        secret, "tree", ByteView(reinterpret_cast<const std::uint8_t*>(side.data()), side.size()), HASH_LEN);
    if (!next) return std::unexpected(crypto_failed(next.error()));
    secret = std::move(*next);
  }
  auto app = expand_with_label(secret, "application", {}, HASH_LEN);
  if (!app) return std::unexpected(crypto_failed(app.error()));
  return Ratchet{0, std::move(*app)};
}

// Signs the data, seals data and signature under the key of the current generation, then seals the
// sender's leaf and generation separately, so that a receiver can find the right ratchet first.
GroupResult<Bytes> Group::seal_application(ByteView data) {
  if (!active_) return std::unexpected(inactive());
  if (!self_.signature_seed) return std::unexpected(refused("a receive-only member cannot send"));
  // Created on the first message of an epoch, since install() empties the map.
  if (!ratchets_.contains(own_leaf_)) {
    auto r = leaf_ratchet(own_leaf_);
    MORVA_TRY(r);
    ratchets_[own_leaf_] = std::move(*r);
  }
  Ratchet& ratchet = ratchets_[own_leaf_];
  const Bytes generation = u32_bytes(ratchet.generation);
  auto key = aead_key(ratchet.secret, generation);
  auto guard = crypto::os_random_bytes(4);
  if (!key) return std::unexpected(crypto_failed(key.error()));
  if (!guard) return std::unexpected(crypto_failed(guard.error()));

  FramedContent content;
  content.group_id = group_id_;
  content.epoch = epoch_;
  content.sender = own_leaf_;
  content.content_type = ContentType::Application;
  content.application_data.assign(data.begin(), data.end());
  auto signature = sign_with_label(*self_.signature_seed, "FramedContentTBS",
                                   framed_tbs(content, context_, WireFormat::Private));
  if (!signature) return std::unexpected(crypto_failed(signature.error()));
  TlsWriter body;
  body.vec(data);
  body.vec(*signature);

  PrivateMessage m{group_id_, epoch_, ContentType::Application, {}, {}, {}};
  crypto::Secret<12> nonce = key->nonce;
  // The random guard changes the first 4 nonce bytes and travels in the sender data, where the
  // receiver reads it to undo the same step.
  for (std::size_t i = 0; i < 4; ++i) nonce.data()[i] ^= (*guard)[i];
  auto ciphertext = crypto::aes256gcm_seal(key->key, nonce, body.bytes(), private_content_aad(m));
  if (!ciphertext) return std::unexpected(crypto_failed(ciphertext.error()));
  m.ciphertext = std::move(*ciphertext);
  TlsWriter sender_data;
  sender_data.u32(own_leaf_);
  sender_data.u32(ratchet.generation);
  sender_data.raw(*guard);
  // The sender data key depends on the start of the content ciphertext, so the content must be
  // sealed first. A shorter ciphertext is used whole.
  const ByteView sample = ByteView(m.ciphertext).first(std::min(HASH_LEN, m.ciphertext.size()));
  auto sd_key = aead_key(keys_.sender_data, sample);
  if (!sd_key) return std::unexpected(crypto_failed(sd_key.error()));
  auto esd = crypto::aes256gcm_seal(sd_key->key, sd_key->nonce, sender_data.bytes(), sender_data_aad(m));
  if (!esd) return std::unexpected(crypto_failed(esd.error()));
  m.encrypted_sender_data = std::move(*esd);

  // Secret and generation move on together, after both seals have succeeded, so the next message
  // gets a different key.
  auto next = expand_with_label(ratchet.secret, "secret", generation, HASH_LEN);
  if (!next) return std::unexpected(crypto_failed(next.error()));
  ratchet.secret = std::move(*next);
  ratchet.generation += 1;
  return encode_message(MlsMessage{std::move(m)});
}

// Returns the sender's leaf index and the data. The order mirrors sealing: sender data first, to
// learn which ratchet and generation apply, then content, then signature. The stored ratchet
// changes only at the end, so a message that fails any check does not use up a generation.
GroupResult<std::pair<std::uint32_t, Bytes>> Group::open_application(const MlsMessage& message) {
  if (!active_) return std::unexpected(inactive());
  const auto* m = std::get_if<PrivateMessage>(&message.body);
  if (m == nullptr) return std::unexpected(malformed("not a private message"));
  if (m->group_id != group_id_) return std::unexpected(rejected("message for another group"));
  if (m->epoch != epoch_) return std::unexpected(rejected("message for epoch " + std::to_string(m->epoch)));
  if (m->content_type != ContentType::Application)
    return std::unexpected(rejected("private content other than data"));
  const ByteView sample = ByteView(m->ciphertext).first(std::min(HASH_LEN, m->ciphertext.size()));
  auto sd_key = aead_key(keys_.sender_data, sample);
  if (!sd_key) return std::unexpected(crypto_failed(sd_key.error()));
  auto sd = crypto::aes256gcm_open(sd_key->key, sd_key->nonce, m->encrypted_sender_data, sender_data_aad(*m));
  if (!sd) return std::unexpected(rejected("sender data does not open"));
  // Leaf, generation and guard, 4 bytes each, must fill the sender data exactly. `guard` is a view
  // into `sd`, which has to outlive the nonce step below.
  TlsReader sr(*sd);
  const std::uint32_t sender = sr.u32();
  const std::uint32_t generation = sr.u32();
  const ByteView guard = sr.raw(4);
  if (!sr.done()) return std::unexpected(malformed("sender data"));
  if (sender >= tree_.size() || !tree_[sender]) return std::unexpected(rejected("sender is not a member"));

  // Worked on as a copy until the message is accepted. Sending and receiving share one map, so a
  // member's own message is refused as used: seal_application() has already moved past its
  // generation.
  Ratchet ratchet;
  if (auto found = ratchets_.find(sender); found != ratchets_.end()) {
    ratchet = found->second;
  } else {
    auto r = leaf_ratchet(sender);
    MORVA_TRY(r);
    ratchet = std::move(*r);
  }
  // The first test also keeps the subtraction from wrapping. With the ratchet at 5, generations 5
  // to 1029 are accepted, while 4 and 1030 are refused.
  if (generation < ratchet.generation || generation - ratchet.generation > MAX_GENERATION_GAP) {
    return std::unexpected(
        rejected("generation " + std::to_string(generation) + " is used or too far ahead"));
  }
  // Secrets of skipped generations are not kept. If 7 is opened while the ratchet is at 5, the
  // ratchet ends at 8, and a message with generation 6 that arrives later is refused.
  while (ratchet.generation < generation) {
    auto next = expand_with_label(ratchet.secret, "secret", u32_bytes(ratchet.generation), HASH_LEN);
    if (!next) return std::unexpected(crypto_failed(next.error()));
    ratchet.secret = std::move(*next);
    ratchet.generation += 1;
  }
  const Bytes gen = u32_bytes(generation);
  auto key = aead_key(ratchet.secret, gen);
  if (!key) return std::unexpected(crypto_failed(key.error()));
  crypto::Secret<12> nonce = key->nonce;
  for (std::size_t i = 0; i < 4; ++i) nonce.data()[i] ^= guard[i];
  auto body = crypto::aes256gcm_open(key->key, nonce, m->ciphertext, private_content_aad(*m));
  if (!body) return std::unexpected(rejected("private message does not open"));
  TlsReader br(*body);
  Bytes data = br.vec_bytes();
  const ByteView signature = br.vec();
  // Whatever follows the signature counts as padding and must be zero; seal_application() adds
  // none.
  const ByteView padding = br.raw(body->size() - br.offset());
  if (!br.done() || std::any_of(padding.begin(), padding.end(), [](std::uint8_t b) { return b != 0; })) {
    return std::unexpected(malformed("private message content"));
  }
  // The signed content is rebuilt from the opened values and this group's own state, so the
  // signature also confirms the sender index, which every member could have written into the
  // sender data.
  FramedContent content;
  content.group_id = group_id_;
  content.epoch = epoch_;
  content.sender = sender;
  content.content_type = ContentType::Application;
  content.application_data = data;
  if (!verify_with_label(tree_[sender]->signature_key, "FramedContentTBS",
                         framed_tbs(content, context_, WireFormat::Private), signature)) {
    return std::unexpected(rejected("signature of leaf " + std::to_string(sender)));
  }
  // Stored one past the generation just opened, so the same message is refused if it comes again.
  auto next = expand_with_label(ratchet.secret, "secret", gen, HASH_LEN);
  if (!next) return std::unexpected(crypto_failed(next.error()));
  ratchet.secret = std::move(*next);
  ratchet.generation = generation + 1;
  ratchets_[sender] = std::move(ratchet);
  return std::pair{sender, std::move(data)};
}

// Derives first by label, then by the hash of `context`, so a change in either gives an unrelated
// secret. Members in the same epoch get the same bytes for the same arguments, and the value
// changes with the next commit.
GroupResult<crypto::SecretBytes> Group::export_secret(std::string_view label, ByteView context,
                                                      std::size_t n) const {
  if (!active_) return std::unexpected(inactive());
  auto labelled = derive(keys_.exporter, label);
  if (!labelled) return std::unexpected(crypto_failed(labelled.error()));
  const auto context_hash = crypto::sha256(context);
  auto out = expand_with_label(*labelled, "exported", context_hash, n);
  if (!out) return std::unexpected(crypto_failed(out.error()));
  return std::move(*out);
}

// Identities must match byte for byte, length included. At most one leaf matches in a roster built
// by apply_proposals(). The index holds while the member stays; once it is removed, a later
// addition may take the same leaf.
std::optional<std::uint32_t> Group::find_member(ByteView identity) const {
  for (std::uint32_t i = 0; i < tree_.size(); ++i) {
    if (tree_[i] &&
        std::equal(tree_[i]->identity.begin(), tree_[i]->identity.end(), identity.begin(), identity.end())) {
      return i;
    }
  }
  return std::nullopt;
}

// In ascending leaf order with blank leaves skipped, so the indices can have gaps. After leave()
// or a removal of this member it still lists the last tree it held.
std::vector<std::pair<std::uint32_t, Bytes>> Group::members() const {
  std::vector<std::pair<std::uint32_t, Bytes>> out;
  for (std::uint32_t i = 0; i < tree_.size(); ++i) {
    if (tree_[i]) out.emplace_back(i, tree_[i]->identity);
  }
  return out;
}

}  // namespace morva::edge::av::mls
