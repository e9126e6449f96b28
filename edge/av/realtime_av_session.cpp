// The session over the group: create and join, each roster change (join, leave, whole roster,
// batch) turned into one commit, peers' commits taken, and the epoch and sender DEKs derived after
// every change. A whole roster is diffed against the group's members into one batch.
#include "edge/av/realtime_av_session.hpp"

#include "base/byte_strings.hpp"
#include "base/try.hpp"

#include <algorithm>
#include <set>

namespace morva::edge::av {

namespace {

// 35 ASCII bytes; every member of a group uses the same.
constexpr std::string_view DEK_LABEL = "morva realtime-av epoch-DEK seed/v1";
// Goes into the exporter with the sender's key id as context, so members of one epoch get
// different keys, and the separate label keeps them apart from the epoch DEK.
constexpr std::string_view SENDER_LABEL = "morva realtime-av sender-DEK/v1";
constexpr std::string_view NOT_JOINED =
    "AvSession used before process_welcome completed the joiner handshake";
// Stops the build when an edit changes the label's length. A change that keeps 35 bytes still
// passes, yet members built with different labels would derive different DEKs from the same group.
static_assert(DEK_LABEL.size() == 35);

using MK = AvMlsError::Kind;

AvMlsError mls_error(MK kind, std::string detail) { return {kind, std::move(detail)}; }

ByteView view_of(std::string_view s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Must pass before package_of() sees the member, because that function dereferences mlkem768_pub
// unchecked when there is no key package. It applies equally to members that bring a package,
// whose advertised key is not otherwise looked at here.
AvResult<void> hndl_check(const Member& m) {
  if (!m.kex_pubkeys.mlkem768_pub)
    return std::unexpected(AvSessionError(mls_error(MK::MlKemMissing, m.key_id)));
  return {};
}

// The package a member published, or its receive-only package from its key-exchange keys.
std::expected<mls::KeyPackage, AvMlsError> package_of(const Member& m) {
  if (!m.key_package) {
    const Bytes& kem = *m.kex_pubkeys.mlkem768_pub;
    // The key comes from the peer's advertisement as bytes of any length, so the size is settled
    // here, before a receive-only package is built from it.
    if (kem.size() != crypto::MLKEM768_PUBLIC_KEY_LEN) {
      return std::unexpected(mls_error(MK::KeyPackage, "ML-KEM-768 public key of " + m.key_id + " is " +
                                                           std::to_string(kem.size()) +
                                                           " bytes, expected 1184"));
    }
    return mls::receive_only_package(m.key_id, m.kex_pubkeys.x25519_pub, kem);
  }
  std::optional<mls::KeyPackage> kp;
  // The framed form is tried first. Bytes that decode as a message of some other type leave kp
  // empty and are not retried as a bare package, so they end in the "does not decode" error.
  if (auto message = mls::decode_message(*m.key_package)) {
    if (const auto* p = std::get_if<mls::KeyPackage>(&message->body)) kp = *p;
  } else {
    kp = mls::decode_key_package(*m.key_package);
  }
  if (!kp)
    return std::unexpected(mls_error(MK::KeyPackage, "key package of " + m.key_id + " does not decode"));
  if (auto ok = mls::validate_key_package(*kp); !ok)
    return std::unexpected(mls_error(MK::KeyPackage, ok.error().message()));
  // The package must name the same member as the roster entry. Leave, Remove and sender_dek()
  // later look members up by this identity, so a package under another id would create a member
  // that its key_id cannot find.
  if (kp->leaf.identity != to_bytes(m.key_id)) {
    return std::unexpected(mls_error(MK::KeyPackage, "key package identity is not " + m.key_id));
  }
  return *kp;
}

std::string group_text(const mls::GroupError& e) { return e.message(); }

}  // namespace

std::string AvMlsError::message() const {
  switch (kind_) {
    case MK::MlKemMissing:
      return "peer " + detail_ + " lacks ML-KEM-768 advertisement; required by ciphersuite 0x004D";
    case MK::CiphersuiteUnavailable:
      return "ciphersuite 0x004D (X-Wing) is not available in this MLS build";
    case MK::GroupCreation:
      return "MLS group creation failed: " + detail_;
    case MK::AddCommit:
      return "MLS Add commit failed: " + detail_;
    case MK::RemoveCommit:
      return "MLS Remove commit failed: " + detail_;
    case MK::MessageProcessing:
      return "MLS message processing failed: " + detail_;
    case MK::WelcomeProcessing:
      return "MLS Welcome processing failed: " + detail_;
    case MK::Wire:
      return "MLS wire deserialize failed: " + detail_;
    case MK::KeyPackage:
      return "MLS KeyPackage build failed: " + detail_;
    case MK::Exporter:
      return "MLS exporter_secret derivation failed: " + detail_;
    case MK::NotACommit:
      return "expected a Commit message, got a different MLS content type";
    case MK::MemberNotFound:
      return "member not found in group: " + detail_;
    case MK::EmptyOps:
      return "commit_batch called with empty ops \u2014 no roster mutation requested";
  }
  // Reached only for a value outside the enumerators, since each of them returns above.
  return detail_;
}

// Starts as Mls and switches to Hndl for a missing ML-KEM key, keeping just the key id. In that
// case mls_ stays empty, so callers must test mls() before reading the inner error; for the other
// kinds it holds the whole wrapped error.
AvSessionError::AvSessionError(AvMlsError e) : kind_(Kind::Mls) {
  if (e.kind() == MK::MlKemMissing) {
    kind_ = Kind::Hndl;
    detail_ = e.detail();  // the key id
    return;
  }
  mls_ = std::move(e);
}

std::string AvSessionError::message() const {
  switch (kind_) {
    case Kind::Hndl:
      return "peer " + detail_ + " lacks ML-KEM-768 \u2014 required by ciphersuite 0x004D (HNDL discipline)";
    case Kind::WelcomeMalformed:
      return "welcome bytes malformed: " + detail_;
    case Kind::NoJoinerMaterial:
      return "joiner has no pre-staged KeyPackage material \u2014 construct via AvSession::new_joiner";
    case Kind::WelcomeRejected:
      return "welcome rejected by MLS layer: " + detail_;
    case Kind::AlreadyInitialized:
      return "session already initialized \u2014 process_welcome is single-shot";
    case Kind::NotJoined:
      return std::string(NOT_JOINED);
    case Kind::LocalRemoval:
      return "roster change would remove the local member " + detail_ + "; only its own leave may";
    case Kind::Mls:
      return "MLS layer error: " + mls_->message();
  }
  return detail_;
}

// Rebuilds the public description from the package, so it cannot disagree with what the joiner
// holds. The init key is split by position: of its 1216 bytes the first 1184 are the ML-KEM key
// and the last 32 the X25519 key.
Member JoinerKeyMaterial::member() const {
  const mls::KeyPackage& kp = material.package;
  Member m;
  m.key_id.assign(kp.leaf.identity.begin(), kp.leaf.identity.end());
  const ByteView init = kp.init_key;
  std::copy_n(init.last(32).begin(), 32, m.kex_pubkeys.x25519_pub.begin());
  const ByteView kem = init.first(crypto::MLKEM768_PUBLIC_KEY_LEN);
  m.kex_pubkeys.mlkem768_pub = Bytes(kem.begin(), kem.end());
  // An empty signature key marks a receive-only member. It gets no key_package, and the adding
  // side then takes the branch of package_of() that builds one from the two key-exchange keys.
  if (!kp.leaf.signature_key.empty()) m.key_package = mls::encode_message(mls::MlsMessage{kp});
  return m;
}

AvResult<JoinerKeyMaterial> mint_joiner_key_material(std::string_view key_id) {
  auto m = mls::mint_member(key_id);
  if (!m) return std::unexpected(AvSessionError(mls_error(MK::KeyPackage, group_text(m.error()))));
  return JoinerKeyMaterial{std::move(*m)};
}

AvResult<JoinerKeyMaterial> joiner_key_material_from_kex(std::string_view key_id,
                                                         crypto::FixedView<32> x25519_private,
                                                         ByteView mlkem768_private) {
  auto m = mls::receive_only_member(key_id, x25519_private, mlkem768_private);
  if (!m) return std::unexpected(AvSessionError(mls_error(MK::KeyPackage, group_text(m.error()))));
  return JoinerKeyMaterial{std::move(*m)};
}

// Checks and decodes every initial member before the group exists, then adds them in one commit so
// that they share one Welcome. The session is a local until the final return, so a failure at any
// step hands nothing half-built to the caller. With no initial members there is no commit and
// welcome stays empty.
AvResult<AvSession::Created> AvSession::create(const StreamId& stream_id, std::string_view own_key_id,
                                               const std::vector<Member>& initial_members) {
  // Runs over the list as given, before duplicates are merged, so an entry without an ML-KEM key
  // fails the call even if a later entry for the same key id would replace it.
  for (const Member& m : initial_members) {
    MORVA_TRY(hndl_check(m));
  }
  auto own = mls::mint_member(own_key_id);
  if (!own)
    return std::unexpected(
        AvSessionError(mls_error(MK::GroupCreation, "own signature key: " + own.error().message())));
  // A later entry for the same key id replaces the earlier one.
  std::vector<const Member*> unique;
  // Holds pointers into initial_members, not copies. The replacement keeps the earlier position:
  // entries A1, B, A2, where A1 and A2 share a key id, become A2, B.
  for (const Member& m : initial_members) {
    auto same =
        std::find_if(unique.begin(), unique.end(), [&](const Member* u) { return u->key_id == m.key_id; });
    if (same != unique.end()) {
      *same = &m;
    } else {
      unique.push_back(&m);
    }
  }
  std::vector<mls::KeyPackage> packages;
  for (const Member* m : unique) {
    auto kp = package_of(*m);
    if (!kp) return std::unexpected(AvSessionError(kp.error()));
    packages.push_back(std::move(*kp));
  }
  auto group = mls::Group::create(std::move(*own));
  if (!group) {
    return std::unexpected(
        AvSessionError(mls_error(MK::GroupCreation, "group construction: " + group.error().message())));
  }
  AvSession session(stream_id);
  std::optional<Bytes> welcome;
  if (!packages.empty()) {
    auto added = group->commit(packages, {});
    if (!added) {
      return std::unexpected(AvSessionError(
          mls_error(MK::GroupCreation, "adding the initial members: " + added.error().message())));
    }
    welcome = std::move(added->welcome);
  }
  session.group_ = std::move(*group);
  // Exported after the commit, because the DEK must belong to the epoch the new members join.
  // Taken earlier, it would be a key of the epoch before them.
  auto dek = session.export_dek();
  MORVA_TRY(dek);
  session.epoch_ = session.group_->epoch();
  return Created{std::move(session), *dek, std::move(welcome)};
}

// The session holds key material but no group, so calls that need the group return NotJoined and
// epoch() reads 0 until process_welcome() succeeds.
AvSession AvSession::new_joiner(const StreamId& stream_id, JoinerKeyMaterial material) {
  AvSession s(stream_id);
  s.joiner_ = std::move(material.material);
  return s;
}

AvResult<EpochDek> AvSession::process_welcome(ByteView welcome) {
  // Tested before joiner_, which a successful join clears; in the other order a second call would
  // report missing material instead of AlreadyInitialized. A session made by create() is refused
  // here too.
  if (group_) return std::unexpected(AvSessionError(AvSessionError::Kind::AlreadyInitialized, ""));
  if (!joiner_) return std::unexpected(AvSessionError(AvSessionError::Kind::NoJoinerMaterial, ""));
  auto message = mls::decode_message(welcome);
  if (!message) {
    return std::unexpected(AvSessionError(AvSessionError::Kind::WelcomeMalformed, "not an MLS message"));
  }
  const auto* w = std::get_if<mls::Welcome>(&message->body);
  if (w == nullptr)
    return std::unexpected(AvSessionError(AvSessionError::Kind::WelcomeMalformed, "not a Welcome"));
  auto group = mls::Group::join(*joiner_, *w);
  if (!group) {
    // Separates bytes that could not be parsed from a well-formed Welcome that this joiner could
    // not use.
    const auto kind = group.error().kind() == mls::GroupError::Kind::Malformed
                          ? AvSessionError::Kind::WelcomeMalformed
                          : AvSessionError::Kind::WelcomeRejected;
    return std::unexpected(AvSessionError(kind, group.error().message()));
  }
  group_ = std::move(*group);
  // Cleared only once the join has succeeded, so after a bad or rejected Welcome joiner_ is still
  // set and the call can be made again with another one.
  joiner_.reset();
  epoch_ = group_->epoch();
  return export_dek();
}

// Precondition: group_ is set, which callers ensure since it is not tested here. The result
// follows the group's current epoch, so it has to be called again after each commit, made or
// received.
AvResult<EpochDek> AvSession::export_dek() const {
  auto secret = group_->export_secret(DEK_LABEL, {}, 32);
  if (!secret) return std::unexpected(AvSessionError(mls_error(MK::Exporter, secret.error().message())));
  // The copy below reads exactly 32 bytes, so a shorter secret must be refused first.
  if (secret->size() != 32) {
    return std::unexpected(
        AvSessionError(mls_error(MK::Exporter, "expected 32 bytes, got " + std::to_string(secret->size()))));
  }
  EpochDek dek{};
  std::copy_n(secret->data(), 32, dek.begin());
  return dek;
}

// Works for the local member's own key id as well as for a peer's: the sender and its receivers
// call it with the same id in the same epoch and get the same key. The key has to be fetched again
// after an epoch change.
AvResult<EpochDek> AvSession::sender_dek(std::string_view sender_key_id) const {
  if (!group_) return std::unexpected(AvSessionError(AvSessionError::Kind::NotJoined, ""));
  // Limits derivation to current members; a sender that has been removed yields MemberNotFound
  // rather than a key.
  if (!group_->find_member(view_of(sender_key_id))) {
    return std::unexpected(AvSessionError(mls_error(MK::MemberNotFound, std::string(sender_key_id))));
  }
  auto secret = group_->export_secret(SENDER_LABEL, view_of(sender_key_id), 32);
  if (!secret) return std::unexpected(AvSessionError(mls_error(MK::Exporter, secret.error().message())));
  EpochDek dek{};
  std::copy_n(secret->data(), 32, dek.begin());
  return dek;
}

AvResult<Bytes> AvSession::seal_application(ByteView data) {
  if (!group_) return std::unexpected(AvSessionError(AvSessionError::Kind::NotJoined, ""));
  auto sealed = group_->seal_application(data);
  if (!sealed)
    return std::unexpected(AvSessionError(mls_error(MK::MessageProcessing, sealed.error().message())));
  return std::move(*sealed);
}

AvResult<std::size_t> AvSession::roster_size() const {
  if (!group_) return std::unexpected(AvSessionError(AvSessionError::Kind::NotJoined, ""));
  return group_->members().size();
}

// Join and Leave commit directly, while SetRoster is reduced to a list of operations and, like
// Batch, ends in commit_batch(). Peers follow by passing the returned commit to process_commit().
AvResult<EpochAdvance> AvSession::advance_epoch(const EpochChange& change) {
  if (!group_) return std::unexpected(AvSessionError(AvSessionError::Kind::NotJoined, ""));
  if (const auto* join = std::get_if<Join>(&change)) {
    MORVA_TRY(hndl_check(join->member));
    auto kp = package_of(join->member);
    if (!kp) return std::unexpected(AvSessionError(kp.error()));
    auto out = group_->commit({*kp}, {});
    if (!out) return std::unexpected(AvSessionError(mls_error(MK::AddCommit, out.error().message())));
    // commit() has already moved group_ forward, so the DEK and the epoch number read here both
    // describe the new epoch and match each other in the result.
    auto dek = export_dek();
    MORVA_TRY(dek);
    epoch_ = group_->epoch();
    return EpochAdvance{epoch_, std::move(out->commit), {std::move(*out->welcome)}, *dek};
  }
  if (const auto* leave = std::get_if<Leave>(&change)) {
    const auto leaf = group_->find_member(view_of(leave->key_id));
    if (!leaf) return std::unexpected(AvSessionError(mls_error(MK::MemberNotFound, leave->key_id)));
    // MLS does not let a member commit its own removal, so the local member's leave takes a
    // separate path. The message from leave() travels in the commit field, and the DEK is absent.
    if (*leaf == group_->own_leaf()) {
      auto out = group_->leave();
      if (!out) return std::unexpected(AvSessionError(mls_error(MK::RemoveCommit, out.error().message())));
      epoch_ = group_->epoch();
      return EpochAdvance{epoch_, std::move(*out), {}, std::nullopt};
    }
    auto out = group_->commit({}, {*leaf});
    if (!out) return std::unexpected(AvSessionError(mls_error(MK::RemoveCommit, out.error().message())));
    auto dek = export_dek();
    MORVA_TRY(dek);
    epoch_ = group_->epoch();
    return EpochAdvance{epoch_, std::move(out->commit), {}, *dek};
  }
  // Compares key ids only. With A, B, C in the group and A, C, D wanted, the operations are Remove
  // B and Add D. A listed member that is already in the group stays as it is, even if its entry
  // now carries different keys.
  if (const auto* roster = std::get_if<SetRoster>(&change)) {
    std::set<std::string> desired;
    for (const Member& m : roster->members) desired.insert(m.key_id);
    std::vector<RosterOp> ops;
    std::set<std::string> current;
    for (const auto& [leaf, identity] : group_->members()) {
      std::string id(identity.begin(), identity.end());
      // The list has to include the local member as well: leaving it out produces a Remove for it,
      // which commit_batch() refuses with LocalRemoval.
      if (!desired.contains(id)) ops.push_back(RosterOp{RosterOp::Kind::Remove, {}, id});
      // Moves id away, so it has to come after the line above, which still reads and copies it.
      current.insert(std::move(id));
    }
    for (const Member& m : roster->members) {
      if (!current.contains(m.key_id)) ops.push_back(RosterOp{RosterOp::Kind::Add, m, {}});
    }
    // A roster equal to the current one is reported as the EmptyOps error, not as a success with
    // an unchanged epoch. Callers that resend whole rosters must expect it.
    if (ops.empty()) return std::unexpected(AvSessionError(mls_error(MK::EmptyOps, "")));
    return commit_batch(ops);
  }
  // The other three alternatives have returned by now, so std::get finds a Batch.
  return commit_batch(std::get<Batch>(change).ops);
}

// Puts all removes and adds into a single commit, so the group moves one epoch however many
// operations there are. Every operation is checked and resolved before commit() is called, so one
// bad entry refuses the whole batch with the group untouched.
AvResult<EpochAdvance> AvSession::commit_batch(const std::vector<RosterOp>& ops) {
  if (!group_) return std::unexpected(AvSessionError(AvSessionError::Kind::NotJoined, ""));
  if (ops.empty()) return std::unexpected(AvSessionError(mls_error(MK::EmptyOps, "")));
  // A pass of its own ahead of the others, so a missing ML-KEM key is reported before any unknown
  // member or bad package, and package_of() below may rely on the key being there.
  for (const RosterOp& op : ops) {
    if (op.kind != RosterOp::Kind::Add) continue;
    MORVA_TRY(hndl_check(op.member));
  }
  std::vector<std::uint32_t> removes;
  for (const RosterOp& op : ops) {
    if (op.kind != RosterOp::Kind::Remove) continue;
    // Resolved against the group as it stands before the commit, whatever the order of ops. Adding
    // X and removing X in one batch therefore fails with MemberNotFound if X is not yet a member.
    const auto leaf = group_->find_member(view_of(op.key_id));
    if (!leaf) return std::unexpected(AvSessionError(mls_error(MK::MemberNotFound, op.key_id)));
    if (*leaf == group_->own_leaf())
      return std::unexpected(AvSessionError(AvSessionError::Kind::LocalRemoval, op.key_id));
    removes.push_back(*leaf);
  }
  std::vector<mls::KeyPackage> adds;
  for (const RosterOp& op : ops) {
    if (op.kind != RosterOp::Kind::Add) continue;
    auto kp = package_of(op.member);
    if (!kp) return std::unexpected(AvSessionError(kp.error()));
    adds.push_back(std::move(*kp));
  }
  auto out = group_->commit(adds, removes);
  if (!out)
    return std::unexpected(
        AvSessionError(mls_error(MK::AddCommit, "building the commit: " + out.error().message())));
  std::vector<Bytes> welcomes;
  // All added members join from the same Welcome, so three adds give three identical copies. A
  // batch of removes alone leaves the list empty.
  if (out->welcome) welcomes.assign(adds.size(), *out->welcome);
  auto dek = export_dek();
  MORVA_TRY(dek);
  epoch_ = group_->epoch();
  return EpochAdvance{epoch_, std::move(out->commit), std::move(welcomes), *dek};
}

AvResult<EpochDek> AvSession::process_commit(ByteView commit) {
  if (!group_) return std::unexpected(AvSessionError(AvSessionError::Kind::NotJoined, ""));
  auto message = mls::decode_message(commit);
  if (!message) {
    return std::unexpected(
        AvSessionError(mls_error(MK::Wire, "commit decode: not an MLS message in its TLS presentation")));
  }
  const mls::WireFormat format = message->wire_format();
  // A commit travels only as a public or a private message. A Welcome or key package decodes
  // without error above, so it has to be turned away here by its wire format.
  if (format != mls::WireFormat::Public && format != mls::WireFormat::Private) {
    return std::unexpected(AvSessionError(mls_error(
        MK::Wire, "not a protocol message: wire format " + std::to_string(static_cast<unsigned>(format)))));
  }
  auto applied = group_->process_commit(*message);
  if (!applied) {
    // Kept apart from other failures so that a caller can tell a message that is simply no commit
    // from a commit that could not be applied.
    if (applied.error().kind() == mls::GroupError::Kind::NotACommit) {
      return std::unexpected(AvSessionError(mls_error(MK::NotACommit, "")));
    }
    return std::unexpected(AvSessionError(mls_error(MK::MessageProcessing, applied.error().message())));
  }
  // The group has moved to the sender's new epoch, so the DEK returned here replaces the previous
  // one, and epoch_ is refreshed to match the group.
  auto dek = export_dek();
  MORVA_TRY(dek);
  epoch_ = group_->epoch();
  return *dek;
}

}  // namespace morva::edge::av
