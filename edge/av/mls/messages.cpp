// Encoders and decoders of the group messages. The to-be-signed forms and references are built
// with the same writers as the encodings, so a signature covers exactly the bytes that are sent.
#include "edge/av/mls/messages.hpp"

namespace morva::edge::av::mls {

namespace {

// Turns the group structures into their TLS byte form and back. Each reader takes its fields in
// the order the matching writer puts them, so a change to one side has to be made to the other.
// Readers do not stop at a bad field: they mark the TlsReader as failed, and the public decoders
// hand out a value only when done() holds at the end. Lists go through nested writers and readers,
// and a failure inside a nested reader has to be passed to its parent by hand. The to-be-signed
// functions leave off the structure's own signature, which the encoders then append.
constexpr std::uint8_t SENDER_MEMBER = 1;
constexpr std::uint8_t NODE_LEAF = 1;

// No item count is written. The reader takes items until the nested block is used up, so {1, 3} is
// simply four content bytes.
void write_u16_list(TlsWriter& w, const std::vector<std::uint16_t>& list) {
  w.nested([&](TlsWriter& in) {
    for (std::uint16_t v : list) in.u16(v);
  });
}

std::vector<std::uint16_t> read_u16_list(TlsReader& r) {
  TlsReader in = r.nested();
  std::vector<std::uint16_t> out;
  while (in.ok() && !in.empty()) out.push_back(in.u16());
  // The nested reader keeps its own failure state, so it has to be handed on here. A three-byte
  // block gives one item, then fails on the second read; without this line the list would pass as
  // complete.
  if (!in.ok()) r.fail();
  return out;
}

void write_extensions(TlsWriter& w, const std::vector<Extension>& list) {
  w.nested([&](TlsWriter& in) {
    for (const Extension& e : list) {
      in.u16(e.type);
      in.vec(e.data);
    }
  });
}

std::vector<Extension> read_extensions(TlsReader& r) {
  TlsReader in = r.nested();
  std::vector<Extension> out;
  // A pass either consumes bytes or fails the reader, so the loop ends on any input. Unknown and
  // repeated types are kept in order, which lets a decoded structure encode to the same extensions
  // again.
  while (in.ok() && !in.empty()) {
    Extension e;
    e.type = in.u16();
    e.data = in.vec_bytes();
    out.push_back(std::move(e));
  }
  if (!in.ok()) r.fail();
  return out;
}

// Everything in a leaf except its signature. leaf_tbs and write_leaf both build on this, so the
// signed bytes and the sent bytes cannot drift apart.
void write_leaf_body(TlsWriter& w, const LeafNode& leaf) {
  w.vec(leaf.encryption_key);
  w.vec(leaf.signature_key);
  w.u16(CREDENTIAL_BASIC);
  w.vec(leaf.identity);
  write_u16_list(w, leaf.capabilities.versions);
  write_u16_list(w, leaf.capabilities.cipher_suites);
  write_u16_list(w, leaf.capabilities.extensions);
  write_u16_list(w, leaf.capabilities.proposals);
  write_u16_list(w, leaf.capabilities.credentials);
  w.u8(static_cast<std::uint8_t>(leaf.source));
  // What follows the source byte depends on it: a lifetime for KeyPackage, a parent hash for
  // Commit, nothing for Update. read_leaf branches the same way.
  if (leaf.source == LeafSource::KeyPackage) {
    w.u64(leaf.not_before);
    w.u64(leaf.not_after);
  } else if (leaf.source == LeafSource::Commit) {
    w.vec(leaf.parent_hash);
  }
  write_extensions(w, leaf.extensions);
}

// Checks the form only. Key lengths, the lifetime and the signature are taken as they come, so a
// true result does not mean that the leaf is valid.
bool read_leaf(TlsReader& r, LeafNode& leaf) {
  leaf.encryption_key = r.vec_bytes();
  leaf.signature_key = r.vec_bytes();
  // Only the basic credential's layout is known here, so with another type the bytes that follow
  // could not be split into fields.
  if (r.u16() != CREDENTIAL_BASIC) r.fail();
  leaf.identity = r.vec_bytes();
  leaf.capabilities.versions = read_u16_list(r);
  leaf.capabilities.cipher_suites = read_u16_list(r);
  leaf.capabilities.extensions = read_u16_list(r);
  leaf.capabilities.proposals = read_u16_list(r);
  leaf.capabilities.credentials = read_u16_list(r);
  const std::uint8_t source = r.u8();
  if (source == static_cast<std::uint8_t>(LeafSource::KeyPackage)) {
    leaf.not_before = r.u64();
    leaf.not_after = r.u64();
  } else if (source == static_cast<std::uint8_t>(LeafSource::Commit)) {
    leaf.parent_hash = r.vec_bytes();
  } else if (source != static_cast<std::uint8_t>(LeafSource::Update)) {
    r.fail();
  }
  // An unknown source has already failed the reader, so a leaf holding such a value never leaves
  // the public decoders.
  leaf.source = static_cast<LeafSource>(source);
  leaf.extensions = read_extensions(r);
  leaf.signature = r.vec_bytes();
  return r.ok();
}

bool read_key_package(TlsReader& r, KeyPackage& kp) {
  // Version and suite are read but not compared with the supported ones. A package for another
  // suite still decodes and has to be turned down by validation.
  kp.version = r.u16();
  kp.cipher_suite = r.u16();
  kp.init_key = r.vec_bytes();
  // The result can be dropped because the failure stays in r and the final ok() reports it. The
  // other readers that ignore a bool rely on the same thing.
  read_leaf(r, kp.leaf);
  kp.extensions = read_extensions(r);
  kp.signature = r.vec_bytes();
  return r.ok();
}

void write_hpke(TlsWriter& w, const HpkeCiphertext& c) {
  w.vec(c.kem_output);
  w.vec(c.ciphertext);
}

HpkeCiphertext read_hpke(TlsReader& r) {
  HpkeCiphertext c;
  c.kem_output = r.vec_bytes();
  c.ciphertext = r.vec_bytes();
  return c;
}

// Any type other than Add is written with the body of a Remove, so the caller must have set one of
// these two types.
void write_proposal(TlsWriter& w, const Proposal& p) {
  w.u16(p.type);
  if (p.type == PROPOSAL_ADD) {
    write_key_package(w, p.add);
  } else {
    w.u32(p.removed);
  }
}

bool read_proposal(TlsReader& r, Proposal& p) {
  p.type = r.u16();
  if (p.type == PROPOSAL_ADD) {
    read_key_package(r, p.add);
  } else if (p.type == PROPOSAL_REMOVE) {
    p.removed = r.u32();
  } else {
    r.fail();
  }
  return r.ok();
}

void write_commit(TlsWriter& w, const Commit& c) {
  w.nested([&](TlsWriter& in) {
    for (const Proposal& p : c.proposals) {
      in.u8(1);  // ProposalOrRef: proposal by value
      write_proposal(in, p);
    }
  });
  // The path is optional: a 0 byte ends the commit here, a 1 byte announces the leaf and the
  // nodes.
  w.u8(c.path ? 1 : 0);
  if (!c.path) return;
  write_leaf(w, c.path->leaf);
  w.nested([&](TlsWriter& in) {
    for (const UpdatePathNode& n : c.path->nodes) {
      in.vec(n.encryption_key);
      in.nested([&](TlsWriter& list) {
        for (const HpkeCiphertext& s : n.encrypted_path_secret) write_hpke(list, s);
      });
    }
  });
}

bool read_commit(TlsReader& r, Commit& c) {
  TlsReader proposals = r.nested();
  while (proposals.ok() && !proposals.empty()) {
    if (proposals.u8() != 1) proposals.fail();  // references are never sent
    Proposal p;
    // Only a proposal that was read in full is kept. After a failure the loop condition ends the
    // loop.
    if (read_proposal(proposals, p)) c.proposals.push_back(std::move(p));
  }
  if (!proposals.ok()) r.fail();
  const std::uint8_t has_path = r.u8();
  if (has_path > 1) r.fail();
  // A flag of 0 ends the commit normally. An earlier failure also stops here, before any path is
  // parsed, so c.path stays unset in both cases.
  if (has_path != 1 || !r.ok()) return r.ok();
  UpdatePath path;
  read_leaf(r, path.leaf);
  TlsReader nodes = r.nested();
  while (nodes.ok() && !nodes.empty()) {
    UpdatePathNode n;
    n.encryption_key = nodes.vec_bytes();
    TlsReader list = nodes.nested();
    while (list.ok() && !list.empty()) n.encrypted_path_secret.push_back(read_hpke(list));
    // A failure climbs one level at a time: from this list to nodes, then from nodes to r below.
    // If either step were missing, a truncated ciphertext would go unnoticed.
    if (!list.ok()) nodes.fail();
    path.nodes.push_back(std::move(n));
  }
  if (!nodes.ok()) r.fail();
  c.path = std::move(path);
  return r.ok();
}

bool read_framed_content(TlsReader& r, FramedContent& c) {
  c.group_id = r.vec_bytes();
  c.epoch = r.u64();
  if (r.u8() != SENDER_MEMBER) r.fail();
  c.sender = r.u32();
  c.authenticated_data = r.vec_bytes();
  const std::uint8_t type = r.u8();
  // The cast comes before any check, which is well defined because the enum has a fixed underlying
  // type. Values outside it end in the default case.
  c.content_type = static_cast<ContentType>(type);
  switch (c.content_type) {
    case ContentType::Application:
      c.application_data = r.vec_bytes();
      break;
    case ContentType::Proposal:
      read_proposal(r, c.proposal);
      break;
    case ContentType::Commit:
      read_commit(r, c.commit);
      break;
    default:
      r.fail();
  }
  return r.ok();
}

bool read_context(TlsReader& r, GroupContext& c) {
  c.version = r.u16();
  c.cipher_suite = r.u16();
  c.group_id = r.vec_bytes();
  c.epoch = r.u64();
  c.tree_hash = r.vec_bytes();
  c.confirmed_transcript_hash = r.vec_bytes();
  c.extensions = read_extensions(r);
  return r.ok();
}

bool read_group_info(TlsReader& r, GroupInfo& g) {
  read_context(r, g.context);
  g.extensions = read_extensions(r);
  g.confirmation_tag = r.vec_bytes();
  g.signer = r.u32();
  g.signature = r.vec_bytes();
  return r.ok();
}

}  // namespace

void write_leaf(TlsWriter& w, const LeafNode& leaf) {
  write_leaf_body(w, leaf);
  w.vec(leaf.signature);
}

Bytes leaf_tbs(const LeafNode& leaf, ByteView group_id, std::uint32_t leaf_index) {
  TlsWriter w;
  write_leaf_body(w, leaf);
  // A KeyPackage leaf is signed without a group, so the last two arguments are ignored for it. For
  // the other sources, the same leaf at index 2 and at index 3 gives different bytes, so its
  // signature does not carry over to another place.
  if (leaf.source != LeafSource::KeyPackage) {
    w.vec(group_id);
    w.u32(leaf_index);
  }
  return w.take();
}

Bytes key_package_tbs(const KeyPackage& kp) {
  TlsWriter w;
  w.u16(kp.version);
  w.u16(kp.cipher_suite);
  w.vec(kp.init_key);
  // The leaf goes in with its own signature. It must therefore be signed before the package is,
  // and any later change to the leaf breaks both signatures.
  write_leaf(w, kp.leaf);
  write_extensions(w, kp.extensions);
  return w.take();
}

void write_key_package(TlsWriter& w, const KeyPackage& kp) {
  // Written raw because these bytes are already the front part of the encoding; a length prefix
  // would change the wire form.
  w.raw(key_package_tbs(kp));
  w.vec(kp.signature);
}

Bytes encode_key_package(const KeyPackage& kp) {
  TlsWriter w;
  write_key_package(w, kp);
  return w.take();
}

// Hashes the whole encoding, signature included, so take the reference only once the package is
// signed. Two packages with the same identity but different keys get different references.
Bytes key_package_ref(const KeyPackage& kp) {
  return ref_hash("MLS 1.0 KeyPackage Reference", encode_key_package(kp));
}

void write_context(TlsWriter& w, const GroupContext& c) {
  w.u16(c.version);
  w.u16(c.cipher_suite);
  w.vec(c.group_id);
  w.u64(c.epoch);
  w.vec(c.tree_hash);
  w.vec(c.confirmed_transcript_hash);
  write_extensions(w, c.extensions);
}

Bytes encode_context(const GroupContext& c) {
  TlsWriter w;
  write_context(w, c);
  return w.take();
}

void write_framed_content(TlsWriter& w, const FramedContent& c) {
  w.vec(c.group_id);
  w.u64(c.epoch);
  w.u8(SENDER_MEMBER);
  w.u32(c.sender);
  w.vec(c.authenticated_data);
  w.u8(static_cast<std::uint8_t>(c.content_type));
  // Only the body that content_type selects is written; whatever the other two members hold is
  // ignored.
  switch (c.content_type) {
    case ContentType::Application:
      w.vec(c.application_data);
      break;
    case ContentType::Proposal:
      write_proposal(w, c.proposal);
      break;
    case ContentType::Commit:
      write_commit(w, c.commit);
      break;
  }
}

// Covers the confirmation tag and the signer index, so both must be filled in before signing.
Bytes group_info_tbs(const GroupInfo& g) {
  TlsWriter w;
  write_context(w, g.context);
  write_extensions(w, g.extensions);
  w.vec(g.confirmation_tag);
  w.u32(g.signer);
  return w.take();
}

Bytes encode_group_info(const GroupInfo& g) {
  TlsWriter w;
  w.raw(group_info_tbs(g));
  w.vec(g.signature);
  return w.take();
}

Bytes encode_group_secrets(const GroupSecrets& s) {
  TlsWriter w;
  w.vec(s.joiner_secret.view());
  // A missing path secret is a lone 0 byte. decode_group_secrets accepts 0 or 1 here and nothing
  // else.
  w.u8(s.path_secret ? 1 : 0);
  if (s.path_secret) w.vec(s.path_secret->view());
  w.vec(ByteView{});  // no pre-shared keys
  return w.take();
}

// A tree of n leaves gives 2n - 1 nodes. With leaf A and one blank leaf the content is 1, 1, A,
// then 0 for the parent and 0 for the blank leaf. Blank leaves at the end are written too, which
// keeps the width a power of two as the decoder demands.
Bytes encode_ratchet_tree(const LeafList& leaves) {
  TlsWriter w;
  w.nested([&](TlsWriter& in) {
    // Node array: leaf i at 2i, parents (always blank here) between; the last node is a leaf.
    for (std::size_t i = 0; i < leaves.size(); ++i) {
      if (i > 0) in.u8(0);
      in.u8(leaves[i] ? 1 : 0);
      if (!leaves[i]) continue;
      in.u8(NODE_LEAF);
      write_leaf(in, *leaves[i]);
    }
  });
  return w.take();
}

Bytes encode_message(const MlsMessage& m) {
  TlsWriter w;
  w.u16(PROTOCOL_VERSION);
  // The number comes from the position of the type in the body variant plus one, so reordering the
  // variant would change the wire format.
  w.u16(static_cast<std::uint16_t>(m.wire_format()));
  if (const auto* p = std::get_if<PublicMessage>(&m.body)) {
    write_framed_content(w, p->content);
    w.vec(p->signature);
    // No flag tells whether this tag is there. Both sides work it out from content_type, and
    // decode_message has the same test.
    if (p->content.content_type == ContentType::Commit) w.vec(p->confirmation_tag);
    w.vec(p->membership_tag);
  } else if (const auto* q = std::get_if<PrivateMessage>(&m.body)) {
    w.vec(q->group_id);
    w.u64(q->epoch);
    w.u8(static_cast<std::uint8_t>(q->content_type));
    w.vec(q->authenticated_data);
    w.vec(q->encrypted_sender_data);
    w.vec(q->ciphertext);
  } else if (const auto* wel = std::get_if<Welcome>(&m.body)) {
    w.u16(wel->cipher_suite);
    w.nested([&](TlsWriter& in) {
      for (const EncryptedGroupSecrets& s : wel->secrets) {
        in.vec(s.new_member);
        write_hpke(in, s.encrypted_group_secrets);
      }
    });
    w.vec(wel->encrypted_group_info);
  } else if (const auto* g = std::get_if<GroupInfo>(&m.body)) {
    w.raw(encode_group_info(*g));
  } else {
    write_key_package(w, std::get<KeyPackage>(m.body));
  }
  return w.take();
}

std::optional<KeyPackage> decode_key_package(ByteView in) {
  TlsReader r(in);
  KeyPackage kp;
  if (!read_key_package(r, kp) || !r.done()) return std::nullopt;
  return kp;
}

std::optional<GroupInfo> decode_group_info(ByteView in) {
  TlsReader r(in);
  GroupInfo g;
  if (!read_group_info(r, g) || !r.done()) return std::nullopt;
  return g;
}

std::optional<GroupSecrets> decode_group_secrets(ByteView in) {
  TlsReader r(in);
  GroupSecrets s;
  s.joiner_secret = crypto::SecretBytes(r.vec());
  const std::uint8_t has_path = r.u8();
  if (has_path == 1) {
    s.path_secret = crypto::SecretBytes(r.vec());
  } else if (has_path != 0) {
    r.fail();
  }
  if (!r.vec().empty()) r.fail();  // pre-shared keys are not used
  // Nothing else is checked before this, so done() has to cover earlier failures as well as
  // leftover input.
  if (!r.done()) return std::nullopt;
  return s;
}

std::optional<LeafList> decode_ratchet_tree(ByteView in) {
  TlsReader outer(in);
  // outer spans the whole input and r only the node list inside it. Both are checked at the end: r
  // for a broken node, outer for bytes after the list.
  TlsReader r = outer.nested();
  LeafList leaves;
  std::size_t node = 0;
  for (; r.ok() && !r.empty(); ++node) {
    const std::uint8_t present = r.u8();
    if (node % 2 == 1) {
      if (present != 0) return std::nullopt;  // parent nodes are never set in these groups
      continue;
    }
    if (present == 0) {
      // A blank leaf still takes a slot, so that a position in the list stays equal to the leaf
      // index.
      leaves.emplace_back();
      continue;
    }
    LeafNode leaf;
    if (present != 1 || r.u8() != NODE_LEAF || !read_leaf(r, leaf)) return std::nullopt;
    leaves.emplace_back(std::move(leaf));
  }
  // node now holds the number of nodes read, which is odd when the list ends on a leaf. An empty
  // list leaves it at 0 and is refused here; the power-of-two test below would let it through,
  // since 0 & anything is 0. Five nodes pass this line with three leaves, and 3 & 2 = 2 then
  // refuses them.
  if (!r.ok() || !outer.done() || node % 2 == 0) return std::nullopt;
  // A node array always ends on a leaf and spans a power of two of them.
  if ((leaves.size() & (leaves.size() - 1)) != 0) return std::nullopt;
  return leaves;
}

std::optional<MlsMessage> decode_message(ByteView in) {
  TlsReader r(in);
  if (r.u16() != PROTOCOL_VERSION) return std::nullopt;
  const std::uint16_t format = r.u16();
  MlsMessage m;
  switch (static_cast<WireFormat>(format)) {
    case WireFormat::Public: {
      PublicMessage p;
      // The results of the read functions are ignored throughout this switch; a failure in any of
      // them surfaces at the single done() check after it.
      read_framed_content(r, p.content);
      p.signature = r.vec_bytes();
      if (p.content.content_type == ContentType::Commit) p.confirmation_tag = r.vec_bytes();
      p.membership_tag = r.vec_bytes();
      m.body = std::move(p);
      break;
    }
    case WireFormat::Private: {
      PrivateMessage q;
      q.group_id = r.vec_bytes();
      q.epoch = r.u64();
      const std::uint8_t type = r.u8();
      // The content is encrypted, so no later switch on the type would catch a bad value as
      // read_framed_content does. The range is checked here instead.
      if (type < 1 || type > 3) r.fail();
      q.content_type = static_cast<ContentType>(type);
      q.authenticated_data = r.vec_bytes();
      q.encrypted_sender_data = r.vec_bytes();
      q.ciphertext = r.vec_bytes();
      m.body = std::move(q);
      break;
    }
    case WireFormat::Welcome: {
      Welcome w;
      w.cipher_suite = r.u16();
      TlsReader list = r.nested();
      while (list.ok() && !list.empty()) {
        EncryptedGroupSecrets s;
        s.new_member = list.vec_bytes();
        s.encrypted_group_secrets = read_hpke(list);
        w.secrets.push_back(std::move(s));
      }
      if (!list.ok()) r.fail();
      w.encrypted_group_info = r.vec_bytes();
      m.body = std::move(w);
      break;
    }
    case WireFormat::GroupInfo: {
      GroupInfo g;
      read_group_info(r, g);
      m.body = std::move(g);
      break;
    }
    case WireFormat::KeyPackage: {
      KeyPackage kp;
      read_key_package(r, kp);
      m.body = std::move(kp);
      break;
    }
    default:
      return std::nullopt;
  }
  if (!r.done()) return std::nullopt;
  return m;
}

}  // namespace morva::edge::av::mls
