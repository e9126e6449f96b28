#include "edge/av/mls/group.hpp"

#include <algorithm>
#include <set>

#include "base/big_endian.hpp"
#include "morva-crypto/hybrid_kex.hpp"

namespace morva::edge::av::mls {

namespace {

constexpr std::string_view COMMIT_MAGIC = "MAVC";
constexpr std::string_view WELCOME_MAGIC = "MAVW";
constexpr std::string_view PACKAGE_MAGIC = "MAVK";
constexpr std::uint8_t VERSION = 1;
constexpr std::string_view EPOCH_LABEL = "morva-av-group/epoch";
constexpr std::string_view SENDER_LABEL = "morva-av-group/sender";
constexpr std::string_view SEAL_LABEL = "morva-av-group/seal";
constexpr std::string_view HYBRID_ALGORITHM = "hybrid-x25519-mlkem768-hkdf-sha256-v1";
constexpr std::size_t MLKEM768_PUB_LEN = 1184;
constexpr std::size_t MAX_LIST = 4096;  // members or secrets in one message

GroupError malformed(std::string what) {
  return {GroupError::Kind::Malformed, "malformed group message: " + what};
}
GroupError rejected(std::string what) {
  return {GroupError::Kind::Rejected, "group message rejected: " + what};
}
GroupError crypto_failed(const crypto::CryptoError& e) {
  return {GroupError::Kind::Crypto, "group crypto: " + e.message()};
}

ByteView view_of(std::string_view s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

void put_bytes(Bytes& out, ByteView b) {
  append_be32(out, static_cast<std::uint32_t>(b.size()));
  out.insert(out.end(), b.begin(), b.end());
}
void put_text(Bytes& out, std::string_view s) { put_bytes(out, view_of(s)); }
void put_raw(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

// Bounds-checked reading of what a peer sent.
struct Reader {
  ByteView in;
  std::size_t at = 0;
  bool ok = true;
  ByteView raw(std::size_t n) {
    if (!ok || in.size() - at < n) {
      ok = false;
      return {};
    }
    ByteView out = in.subspan(at, n);
    at += n;
    return out;
  }
  std::uint32_t u32() {
    ByteView b = raw(4);
    return ok ? (std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3]) : 0;
  }
  std::uint64_t u64() {
    ByteView b = raw(8);
    return ok ? load_be64(b) : 0;
  }
  ByteView bytes() { return raw(u32()); }
  std::string text() {
    ByteView b = bytes();
    return std::string(b.begin(), b.end());
  }
  template <std::size_t N>
  std::array<std::uint8_t, N> fixed() {
    std::array<std::uint8_t, N> out{};
    ByteView b = raw(N);
    if (ok) std::copy(b.begin(), b.end(), out.begin());
    return out;
  }
  bool magic(std::string_view m) {
    ByteView b = raw(m.size() + 1);
    return ok && std::equal(m.begin(), m.end(), b.begin()) && b[m.size()] == VERSION;
  }
  bool done() const { return ok && at == in.size(); }
};

Bytes package_tbs(const KeyPackage& p) {
  Bytes out;
  put_raw(out, view_of(PACKAGE_MAGIC));
  out.push_back(VERSION);
  put_text(out, p.key_id);
  put_raw(out, p.signature_key);
  put_raw(out, p.x25519_pub);
  put_bytes(out, p.mlkem768_pub);
  return out;
}

GroupResult<KeyPackage> read_package(Reader& r) {
  ByteView b = r.bytes();
  if (!r.ok) return std::unexpected(malformed("truncated key package"));
  return decode_key_package(b);
}

struct Sealed {
  std::string recipient;
  Key32 ephemeral{};
  Bytes kem_ciphertext;
  Bytes box;
};

Bytes seal_context(const Key32& group_id, std::uint64_t epoch, std::string_view recipient) {
  Bytes aad;
  put_raw(aad, view_of(SEAL_LABEL));
  put_raw(aad, group_id);
  append_be64(aad, epoch);
  put_text(aad, recipient);
  return aad;
}

GroupResult<Sealed> seal_to(const KeyPackage& to, const Key32& group_id, std::uint64_t epoch,
                            ByteView secret) {
  auto kex = crypto::hybrid_kex_initiate(to.x25519_pub, to.mlkem768_pub);
  if (!kex)
    return std::unexpected(GroupError(GroupError::Kind::Crypto, "group crypto: " + kex.error().message()));
  // The agreed key is fresh per message, so one fixed nonce under it is used once.
  const std::array<std::uint8_t, 12> nonce{};
  auto box =
      crypto::aes256gcm_seal(kex->session_key, nonce, secret, seal_context(group_id, epoch, to.key_id));
  if (!box) return std::unexpected(crypto_failed(box.error()));
  return Sealed{to.key_id, kex->message.x25519_ephemeral_pub, kex->message.mlkem768_ciphertext,
                std::move(*box)};
}

GroupResult<crypto::Secret<32>> open_sealed(const MemberIdentity& self, const Sealed& s,
                                            const Key32& group_id, std::uint64_t epoch) {
  crypto::HybridHandshakeMsg message{std::string(HYBRID_ALGORITHM), s.ephemeral, s.kem_ciphertext};
  auto key = crypto::hybrid_kex_respond(self.secrets.x25519_private, self.secrets.mlkem768_private,
                                        self.package.mlkem768_pub, message);
  if (!key) return std::unexpected(rejected("key agreement failed: " + key.error().message()));
  const std::array<std::uint8_t, 12> nonce{};
  auto secret =
      crypto::aes256gcm_open(*key, nonce, s.box, seal_context(group_id, epoch, self.package.key_id));
  if (!secret || secret->size() != 32) return std::unexpected(rejected("sealed secret does not open"));
  crypto::Secret<32> out(crypto::FixedView<32>(secret->data(), 32));
  crypto::secure_wipe(*secret);
  return out;
}

void put_sealed(Bytes& out, const Sealed& s) {
  put_text(out, s.recipient);
  put_raw(out, s.ephemeral);
  put_bytes(out, s.kem_ciphertext);
  put_bytes(out, s.box);
}

Sealed read_sealed(Reader& r) {
  Sealed s;
  s.recipient = r.text();
  s.ephemeral = r.fixed<32>();
  ByteView ct = r.bytes();
  s.kem_ciphertext.assign(ct.begin(), ct.end());
  ByteView box = r.bytes();
  s.box.assign(box.begin(), box.end());
  return s;
}

GroupResult<crypto::Secret<32>> next_epoch_secret(const crypto::Secret<32>& current, ByteView commit_secret,
                                                  const Key32& group_id, std::uint64_t epoch) {
  Bytes ikm(current.view().begin(), current.view().end());
  ikm.insert(ikm.end(), commit_secret.begin(), commit_secret.end());
  Bytes info(EPOCH_LABEL.begin(), EPOCH_LABEL.end());
  append_be64(info, epoch);
  auto derived = crypto::hkdf_sha256(ikm, group_id, info, 32);
  crypto::secure_wipe(ikm);
  if (!derived) return std::unexpected(crypto_failed(derived.error()));
  return derived->first<32>();
}

GroupResult<std::array<std::uint8_t, 64>> sign(const MemberIdentity& self, ByteView body) {
  auto sig = crypto::ed25519_sign(self.secrets.signature_seed, body);
  if (!sig) return std::unexpected(crypto_failed(sig.error()));
  return *sig;
}

bool signed_by(const Key32& key, ByteView body, ByteView signature) {
  auto ok = crypto::ed25519_verify(key, body, signature);
  return ok && *ok;
}

}  // namespace

GroupResult<MemberIdentity> new_member_identity(std::string key_id) {
  auto seed = crypto::os_random_bytes(32);
  auto x = crypto::x25519::generate_ephemeral_keypair();
  auto kem = crypto::ml_kem::generate_keypair();
  if (!seed) return std::unexpected(crypto_failed(seed.error()));
  if (!x) return std::unexpected(crypto_failed(x.error()));
  if (!kem) return std::unexpected(crypto_failed(kem.error()));
  MemberIdentity id{
      {}, {crypto::Secret<32>(crypto::FixedView<32>(seed->data(), 32)), x->private_key, kem->private_key}};
  crypto::secure_wipe(*seed);
  auto pub = crypto::ed25519_public_from_seed(id.secrets.signature_seed);
  if (!pub) return std::unexpected(crypto_failed(pub.error()));
  id.package = KeyPackage{std::move(key_id), *pub, x->public_key, kem->public_key, {}};
  auto sig = sign(id, package_tbs(id.package));
  if (!sig) return std::unexpected(sig.error());
  id.package.signature = *sig;
  return id;
}

GroupResult<void> verify_key_package(const KeyPackage& p) {
  if (p.key_id.empty()) return std::unexpected(rejected("key package without a key id"));
  if (p.mlkem768_pub.size() != MLKEM768_PUB_LEN)
    return std::unexpected(rejected("key package of " + p.key_id + " lacks an ML-KEM-768 key"));
  if (!signed_by(p.signature_key, package_tbs(p), p.signature))
    return std::unexpected(rejected("key package of " + p.key_id + " is not signed by its own key"));
  return {};
}

Bytes encode_key_package(const KeyPackage& p) {
  Bytes out = package_tbs(p);
  put_raw(out, p.signature);
  return out;
}

GroupResult<KeyPackage> decode_key_package(ByteView bytes) {
  Reader r{bytes};
  KeyPackage p;
  if (!r.magic(PACKAGE_MAGIC)) return std::unexpected(malformed("not a key package"));
  p.key_id = r.text();
  p.signature_key = r.fixed<32>();
  p.x25519_pub = r.fixed<32>();
  ByteView kem = r.bytes();
  p.mlkem768_pub.assign(kem.begin(), kem.end());
  p.signature = r.fixed<64>();
  if (!r.done()) return std::unexpected(malformed("key package length"));
  return p;
}

GroupResult<Group> Group::create(const Key32& group_id, MemberIdentity self) {
  if (auto ok = verify_key_package(self.package); !ok) return std::unexpected(ok.error());
  auto secret = crypto::os_random_bytes(32);
  if (!secret) return std::unexpected(crypto_failed(secret.error()));
  Group g(group_id, std::move(self));
  g.epoch_secret_ = crypto::Secret<32>(crypto::FixedView<32>(secret->data(), 32));
  crypto::secure_wipe(*secret);
  g.roster_.emplace(g.self_.package.key_id, g.self_.package);
  return g;
}

std::vector<std::string> Group::members() const {
  std::vector<std::string> out;
  for (const auto& [id, p] : roster_) out.push_back(id);
  return out;
}

GroupResult<Key32> Group::sender_key(std::string_view sender) const {
  if (!active_)
    return std::unexpected(GroupError(GroupError::Kind::Inactive, "group left or member removed"));
  if (!roster_.contains(std::string(sender)))
    return std::unexpected(GroupError(GroupError::Kind::NotMember, "no member " + std::string(sender)));
  Bytes info(SENDER_LABEL.begin(), SENDER_LABEL.end());
  put_text(info, sender);
  append_be64(info, epoch_);
  auto key = crypto::hkdf_sha256(epoch_secret_, group_id_, info, 32);
  if (!key) return std::unexpected(crypto_failed(key.error()));
  Key32 out{};
  std::copy_n(key->data(), 32, out.begin());
  return out;
}

GroupResult<CommitOutput> Group::commit(const std::vector<KeyPackage>& adds,
                                        const std::vector<std::string>& removes) {
  const auto refused = [](std::string m) {
    return std::unexpected(GroupError(GroupError::Kind::Refused, std::move(m)));
  };
  if (!active_)
    return std::unexpected(GroupError(GroupError::Kind::Inactive, "group left or member removed"));
  if (adds.empty() && removes.empty()) return refused("commit with no roster change");
  std::map<std::string, KeyPackage> next = roster_;
  for (const std::string& id : removes) {
    if (id == own_key_id()) return refused("a commit may not remove the local member; leave instead");
    if (next.erase(id) == 0) return refused("no member " + id + " to remove");
  }
  for (const KeyPackage& p : adds) {
    if (auto ok = verify_key_package(p); !ok) return std::unexpected(ok.error());
    if (!next.emplace(p.key_id, p).second) return refused("member " + p.key_id + " is already in the group");
  }
  const std::uint64_t epoch = epoch_ + 1;
  auto commit_secret = crypto::os_random_bytes(32);
  if (!commit_secret) return std::unexpected(crypto_failed(commit_secret.error()));
  auto secret = next_epoch_secret(epoch_secret_, *commit_secret, group_id_, epoch);
  if (!secret) return std::unexpected(secret.error());

  std::set<std::string> added;
  for (const KeyPackage& p : adds) added.insert(p.key_id);
  Bytes body;
  put_raw(body, view_of(COMMIT_MAGIC));
  body.push_back(VERSION);
  put_raw(body, group_id_);
  append_be64(body, epoch);
  put_text(body, own_key_id());
  append_be32(body, static_cast<std::uint32_t>(adds.size()));
  for (const KeyPackage& p : adds) put_bytes(body, encode_key_package(p));
  append_be32(body, static_cast<std::uint32_t>(removes.size()));
  for (const std::string& id : removes) put_text(body, id);
  std::vector<Sealed> secrets;
  for (const auto& [id, p] : next) {
    if (id == own_key_id() || added.contains(id)) continue;
    auto s = seal_to(p, group_id_, epoch, *commit_secret);
    if (!s) return std::unexpected(s.error());
    secrets.push_back(std::move(*s));
  }
  crypto::secure_wipe(*commit_secret);
  append_be32(body, static_cast<std::uint32_t>(secrets.size()));
  for (const Sealed& s : secrets) put_sealed(body, s);
  auto sig = sign(self_, body);
  if (!sig) return std::unexpected(sig.error());
  CommitOutput out;
  out.commit = body;
  put_raw(out.commit, *sig);

  for (const KeyPackage& p : adds) {
    Bytes w;
    put_raw(w, view_of(WELCOME_MAGIC));
    w.push_back(VERSION);
    put_raw(w, group_id_);
    append_be64(w, epoch);
    put_text(w, own_key_id());
    append_be32(w, static_cast<std::uint32_t>(next.size()));
    for (const auto& [id, member] : next) put_bytes(w, encode_key_package(member));
    auto s = seal_to(p, group_id_, epoch, *secret);
    if (!s) return std::unexpected(s.error());
    put_sealed(w, *s);
    auto wsig = sign(self_, w);
    if (!wsig) return std::unexpected(wsig.error());
    put_raw(w, *wsig);
    out.welcomes.push_back(std::move(w));
  }
  roster_ = std::move(next);
  epoch_ = epoch;
  epoch_secret_ = *secret;
  return out;
}

GroupResult<CommitOutput> Group::set_roster(const std::vector<KeyPackage>& members) {
  std::set<std::string> wanted;
  for (const KeyPackage& p : members) wanted.insert(p.key_id);
  if (!wanted.contains(own_key_id()))
    return std::unexpected(
        GroupError(GroupError::Kind::Refused,
                   "a roster without the local member " + own_key_id() + " is refused; leave instead"));
  std::vector<KeyPackage> adds;
  std::vector<std::string> removes;
  for (const auto& [id, p] : roster_)
    if (!wanted.contains(id)) removes.push_back(id);
  for (const KeyPackage& p : members)
    if (!roster_.contains(p.key_id)) adds.push_back(p);
  return commit(adds, removes);
}

GroupResult<Bytes> Group::leave() {
  if (!active_)
    return std::unexpected(GroupError(GroupError::Kind::Inactive, "group left or member removed"));
  // A leave is a commit removing the committer itself: the others move on without it.
  std::map<std::string, KeyPackage> rest = roster_;
  rest.erase(own_key_id());
  const std::uint64_t epoch = epoch_ + 1;
  auto commit_secret = crypto::os_random_bytes(32);
  if (!commit_secret) return std::unexpected(crypto_failed(commit_secret.error()));
  Bytes body;
  put_raw(body, view_of(COMMIT_MAGIC));
  body.push_back(VERSION);
  put_raw(body, group_id_);
  append_be64(body, epoch);
  put_text(body, own_key_id());
  append_be32(body, 0);
  append_be32(body, 1);
  put_text(body, own_key_id());
  append_be32(body, static_cast<std::uint32_t>(rest.size()));
  for (const auto& [id, p] : rest) {
    auto s = seal_to(p, group_id_, epoch, *commit_secret);
    if (!s) return std::unexpected(s.error());
    put_sealed(body, *s);
  }
  crypto::secure_wipe(*commit_secret);
  auto sig = sign(self_, body);
  if (!sig) return std::unexpected(sig.error());
  put_raw(body, *sig);
  active_ = false;
  return body;
}

GroupResult<void> Group::process_commit(ByteView commit) {
  if (!active_)
    return std::unexpected(GroupError(GroupError::Kind::Inactive, "group left or member removed"));
  if (commit.size() < 64) return std::unexpected(malformed("commit too short"));
  const ByteView body = commit.first(commit.size() - 64);
  Reader r{body};
  if (!r.magic(COMMIT_MAGIC)) return std::unexpected(malformed("not a commit"));
  const Key32 group = r.fixed<32>();
  const std::uint64_t epoch = r.u64();
  const std::string committer = r.text();
  if (!r.ok) return std::unexpected(malformed("truncated commit"));
  if (group != group_id_) return std::unexpected(rejected("commit for another group"));
  if (epoch != epoch_ + 1)
    return std::unexpected(
        rejected("commit for epoch " + std::to_string(epoch) + ", expected " + std::to_string(epoch_ + 1)));
  auto from = roster_.find(committer);
  if (from == roster_.end() || committer == own_key_id())
    return std::unexpected(rejected("committer " + committer + " is not another member"));
  if (!signed_by(from->second.signature_key, body, commit.last(64)))
    return std::unexpected(rejected("commit not signed by " + committer));
  std::map<std::string, KeyPackage> next = roster_;
  const std::uint32_t n_adds = r.u32();
  if (!r.ok || n_adds > MAX_LIST) return std::unexpected(malformed("add count"));
  for (std::uint32_t i = 0; i < n_adds; ++i) {
    auto p = read_package(r);
    if (!p) return std::unexpected(p.error());
    if (auto ok = verify_key_package(*p); !ok) return std::unexpected(ok.error());
    if (!next.emplace(p->key_id, *p).second)
      return std::unexpected(rejected("adds current member " + p->key_id));
  }
  const std::uint32_t n_removes = r.u32();
  if (!r.ok || n_removes > MAX_LIST) return std::unexpected(malformed("remove count"));
  bool removes_me = false;
  for (std::uint32_t i = 0; i < n_removes; ++i) {
    const std::string id = r.text();
    if (!r.ok) return std::unexpected(malformed("truncated removal"));
    if (next.erase(id) == 0) return std::unexpected(rejected("removes non-member " + id));
    removes_me = removes_me || id == own_key_id();
  }
  const std::uint32_t n_secrets = r.u32();
  if (!r.ok || n_secrets > MAX_LIST) return std::unexpected(malformed("secret count"));
  std::optional<Sealed> mine;
  for (std::uint32_t i = 0; i < n_secrets; ++i) {
    Sealed s = read_sealed(r);
    if (!r.ok) return std::unexpected(malformed("truncated secret"));
    if (s.recipient == own_key_id()) mine = std::move(s);
  }
  if (!r.done()) return std::unexpected(malformed("trailing bytes"));
  if (removes_me) {
    active_ = false;  // removed: later epochs are not ours to follow
    return {};
  }
  if (!mine) return std::unexpected(rejected("commit carries no secret for " + own_key_id()));
  auto commit_secret = open_sealed(self_, *mine, group_id_, epoch);
  if (!commit_secret) return std::unexpected(commit_secret.error());
  auto secret = next_epoch_secret(epoch_secret_, *commit_secret, group_id_, epoch);
  if (!secret) return std::unexpected(secret.error());
  roster_ = std::move(next);
  epoch_ = epoch;
  epoch_secret_ = *secret;
  return {};
}

GroupResult<Group> Group::join(MemberIdentity self, ByteView welcome) {
  if (welcome.size() < 64) return std::unexpected(malformed("welcome too short"));
  const ByteView body = welcome.first(welcome.size() - 64);
  Reader r{body};
  if (!r.magic(WELCOME_MAGIC)) return std::unexpected(malformed("not a welcome"));
  const Key32 group = r.fixed<32>();
  const std::uint64_t epoch = r.u64();
  const std::string committer = r.text();
  const std::uint32_t n = r.u32();
  if (!r.ok || n > MAX_LIST) return std::unexpected(malformed("roster count"));
  std::map<std::string, KeyPackage> roster;
  for (std::uint32_t i = 0; i < n; ++i) {
    auto p = read_package(r);
    if (!p) return std::unexpected(p.error());
    if (auto ok = verify_key_package(*p); !ok) return std::unexpected(ok.error());
    roster.emplace(p->key_id, *p);
  }
  Sealed s = read_sealed(r);
  if (!r.done()) return std::unexpected(malformed("truncated welcome"));
  auto from = roster.find(committer);
  if (from == roster.end() || !signed_by(from->second.signature_key, body, welcome.last(64)))
    return std::unexpected(rejected("welcome not signed by a member"));
  auto me = roster.find(self.package.key_id);
  if (me == roster.end() || me->second != self.package || s.recipient != self.package.key_id)
    return std::unexpected(rejected("welcome not addressed to " + self.package.key_id));
  auto secret = open_sealed(self, s, group, epoch);
  if (!secret) return std::unexpected(secret.error());
  Group g(group, std::move(self));
  g.epoch_ = epoch;
  g.epoch_secret_ = *secret;
  g.roster_ = std::move(roster);
  return g;
}

}  // namespace morva::edge::av::mls
