// The listings per record kind, the keyset pages of the time-listed kinds, the envelope cache,
// and the admission of a delivered envelope through the directory's own puts.
#include "edge/replication/bridge.hpp"

#include "base/byte_strings.hpp"
#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "edge/replication/message_codec.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-verify-core/canonical_json.hpp"
#include "persist/federation/pinned_anchors.hpp"
#include "persist/federation/register.hpp"
#include "persist/federation/signed_envelope_check.hpp"
#include "persist/records/attestations/attestation.hpp"
#include "persist/records/groups/community.hpp"
#include "persist/records/groups/organization.hpp"
#include "persist/records/groups/partner_record.hpp"
#include "persist/records/keys/family.hpp"
#include "persist/records/keys/identity_occurrence.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/records/keys/location_proof.hpp"
#include "persist/records/keys/membership_revocation.hpp"
#include "persist/records/keys/revocation.hpp"

#include <set>

namespace morva::edge::replication {

namespace {

using persist::federation::FederationDirectory;
using persist::federation::ListingCursor;
using wire::EnvelopeKind;
namespace records = persist::records;

std::optional<wire::Digest32> row_hash(const std::string& text) {
  auto decoded = hex_decode_array<32>(text);
  if (!decoded) return std::nullopt;
  return *decoded;
}

// SHA-256 of the signed form's RFC 8785 bytes: both ends compute it from the same form.
template <class Signed>
std::optional<wire::Digest32> canonical_digest(const Signed& signed_form) {
  auto bytes = verify::jcs_canonical_bytes(json::to_value(signed_form));
  if (!bytes) return std::nullopt;
  return crypto::sha256(*bytes);
}

std::size_t since_slot(EnvelopeKind kind) {
  return static_cast<std::size_t>(kind) - static_cast<std::size_t>(EnvelopeKind::Organization);
}

// The envelopes of one listing, each hash once (`seen` spans the whole listing), handed to
// `each` as they are found: a listing holds no more than one envelope's bytes at a time. Without
// `with_bytes` only hashes and positions are taken (nothing is written).
class Collector {
 public:
  using Each = std::function<void(ReplicationBridge::Envelope)>;
  Collector(bool with_bytes, Each each) : with_bytes_(with_bytes), each_(std::move(each)) {}
  void set_with_bytes(bool with_bytes) { with_bytes_ = with_bytes; }
  template <class Wrap, class Row>
  void add(const std::string& row_hash_text, const Timestamp& at, const Row& row, Wrap wrap) {
    auto hash = row_hash(row_hash_text);
    if (!hash || !seen_.insert(*hash).second) return;
    each_({*hash, envelope_seq(at), with_bytes_ ? to_bytes(json::write_compact(wrap(row))) : Bytes{}, where});
  }
  template <class Row, class Wrap>
  void add_rows(const FederationDirectory::Result<std::vector<Row>>& rows, Timestamp Row::* at, Wrap wrap) {
    if (!rows) return;  // an error counts as an empty listing
    for (const Row& row : *rows) add(row.persist_row_hash, row.*at, row, wrap);
  }
  std::size_t where = 0;  // the position listed now: a key of the key kind's list, or a subject

 private:
  bool with_bytes_;
  Each each_;
  std::set<wire::Digest32> seen_;
};

template <class Signed>
auto read_signed(ByteView envelope) {
  return json::read_bytes<Signed>(envelope);
}

}  // namespace

bool is_since_kind(EnvelopeKind kind) {
  return kind == EnvelopeKind::Organization || kind == EnvelopeKind::OrgMembership ||
         kind == EnvelopeKind::PartnerRecord;
}

std::uint64_t envelope_seq(const Timestamp& t) {
  const std::int64_t ms = t.unix_millis();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::vector<wire::Digest32> EnvelopeSource::missing(EnvelopeKind kind,
                                                    const std::vector<wire::EnvelopeRef>& refs) {
  std::set<wire::Digest32> local;
  for (const wire::EnvelopeRef& ref : summary(kind)) local.insert(ref.envelope_hash);
  std::vector<wire::Digest32> want;
  for (const wire::EnvelopeRef& ref : refs)
    if (!local.contains(ref.envelope_hash)) want.push_back(ref.envelope_hash);
  return want;
}

std::optional<wire::Digest32> EnvelopeSource::envelope_hash(EnvelopeKind, ByteView) { return std::nullopt; }

ReplicationBridge::ReplicationBridge(std::shared_ptr<const FederationDirectory> directory,
                                     std::vector<std::string> subjects,
                                     std::optional<std::vector<std::string>> key_publish_set,
                                     std::size_t cache_capacity, std::uint32_t page_limit)
    : directory_(std::move(directory)),
      subjects_(std::move(subjects)),
      key_publish_set_(std::move(key_publish_set)),
      cache_capacity_(std::max<std::size_t>(cache_capacity, 1)),
      page_limit_(std::max<std::uint32_t>(page_limit, 1)) {}

void ReplicationBridge::set_org_admission(OrgAdmissionContext context) {
  std::scoped_lock lock(admission_mutex_);
  org_admission_ = std::move(context);
}

std::vector<ReplicationBridge::Envelope> ReplicationBridge::envelopes(EnvelopeKind kind) const {
  std::vector<Envelope> out;
  walk(kind, true, std::nullopt, [&](Envelope e) { out.push_back(std::move(e)); });
  return out;
}

void ReplicationBridge::walk(EnvelopeKind kind, bool with_bytes, std::optional<std::size_t> only,
                             const std::function<void(Envelope)>& each, bool held,
                             const std::vector<std::string>* over) const {
  Collector c(with_bytes, each);
  const FederationDirectory& d = *directory_;
  const std::vector<std::string>& named =
      kind == EnvelopeKind::Key && key_publish_set_ ? *key_publish_set_ : subjects_;
  std::vector<std::string> with_taken;
  {
    std::scoped_lock lock(taken_mutex_);
    const std::vector<std::string>* taken = nullptr;
    if (kind == EnvelopeKind::Key)
      taken = &taken_keys_;
    else if (held && static_cast<std::size_t>(kind) < wire::TRUST_KIND_COUNT)
      taken = &taken_subjects_[static_cast<std::size_t>(kind)];
    if (taken && !taken->empty()) {
      with_taken.reserve(named.size() + taken->size());
      with_taken = named;
      const std::set<std::string> in_named(named.begin(), named.end());
      for (const std::string& key_id : *taken)
        if (!in_named.contains(key_id)) with_taken.push_back(key_id);
    }
  }
  const std::vector<std::string>& listed = over ? *over : with_taken.empty() ? named : with_taken;
  for (std::size_t i = only.value_or(0); i < listed.size() && (!only || i == *only); ++i) {
    const std::string& s = listed[i];
    c.where = i;
    // In a whole listing, a key taken from a peer is listed by its hash alone: its bytes are read
    // when a peer asks for it.
    c.set_with_bytes(with_bytes && (only || over || i < named.size()));
    switch (kind) {
      case EnvelopeKind::Key: {
        auto found = d.lookup_public_key(s);
        if (!found || !*found) break;
        const records::KeyRecord& key = **found;
        c.add(key.persist_row_hash, key.valid_from, key,
              [](const records::KeyRecord& k) { return records::SignedKeyRecord{k}; });
        break;
      }
      case EnvelopeKind::Attestation: {
        const auto wrap = [](const records::Attestation& a) { return records::SignedAttestation{a}; };
        c.add_rows(d.list_attestations_for(s), &records::Attestation::asserted_at, wrap);
        c.add_rows(d.list_attestations_by(s), &records::Attestation::asserted_at, wrap);
        break;
      }
      case EnvelopeKind::Revocation:
        c.add_rows(d.revocations_for(s), &records::Revocation::revoked_at,
                   [](const records::Revocation& r) { return records::SignedRevocation{r}; });
        break;
      case EnvelopeKind::IdentityOccurrence:
        c.add_rows(d.list_identity_occurrences_for(s), &records::IdentityOccurrence::asserted_at,
                   [](const records::IdentityOccurrence& r) { return records::SignedIdentityOccurrence{r}; });
        break;
      case EnvelopeKind::Family:
        c.add_rows(d.list_families_for_member(s), &records::Family::founded_at,
                   [](const records::Family& r) { return records::SignedFamily{r}; });
        break;
      case EnvelopeKind::Community:
        c.add_rows(d.list_communities_for_member(s), &records::Community::founded_at,
                   [](const records::Community& r) { return records::SignedCommunity{r}; });
        break;
      case EnvelopeKind::IdentityOccurrenceRevocation:
        c.add_rows(d.list_identity_occurrence_revocations_for(s),
                   &records::IdentityOccurrenceRevocation::revoked_at,
                   [](const records::IdentityOccurrenceRevocation& r) {
                     return records::SignedIdentityOccurrenceRevocation{r};
                   });
        break;
      case EnvelopeKind::FamilyMembershipRevocation:
        c.add_rows(d.list_family_membership_revocations_for(s),
                   &records::FamilyMembershipRevocation::removed_at,
                   [](const records::FamilyMembershipRevocation& r) {
                     return records::SignedFamilyMembershipRevocation{r};
                   });
        break;
      case EnvelopeKind::CommunityMembershipRevocation:
        c.add_rows(d.list_community_membership_revocations_for(s),
                   &records::CommunityMembershipRevocation::removed_at,
                   [](const records::CommunityMembershipRevocation& r) {
                     return records::SignedCommunityMembershipRevocation{r};
                   });
        break;
      case EnvelopeKind::LocationProof:
        c.add_rows(d.list_location_proofs_for(s), &records::LocationProof::asserted_at,
                   [](const records::LocationProof& r) { return records::SignedLocationProof{r}; });
        break;
      case EnvelopeKind::Organization:
      case EnvelopeKind::OrgMembership:
      case EnvelopeKind::PartnerRecord:
        return;
    }
  }
}

void ReplicationBridge::locate(EnvelopeKind kind, std::map<wire::Digest32, std::size_t> where) {
  std::scoped_lock lock(cache_mutex_);
  where_[static_cast<std::size_t>(kind)] = std::move(where);
}

ReplicationBridge::Page ReplicationBridge::since_page(EnvelopeKind kind, std::optional<ListingCursor> after,
                                                      std::uint32_t limit) const {
  Page page;
  std::set<wire::Digest32> seen;
  const auto take = [&](const auto& signed_form, const Timestamp& at, const std::string& id) {
    page.last = ListingCursor{at, id};
    ++page.rows;
    auto hash = canonical_digest(signed_form);
    if (!hash || !seen.insert(*hash).second) return;
    page.envelopes.push_back({*hash, envelope_seq(at), to_bytes(json::write_compact(signed_form))});
  };
  switch (kind) {
    case EnvelopeKind::Organization:
      if (auto rows = directory_->list_organizations_since(after, limit))
        for (const records::Organization& o : *rows)
          take(records::SignedOrganization{o}, o.asserted_at, o.attestation_id);
      break;
    case EnvelopeKind::OrgMembership:
      if (auto rows = directory_->list_org_memberships_since(after, limit))
        for (const records::OrgMembership& m : *rows)
          take(records::SignedOrgMembership{m}, m.asserted_at, m.attestation_id);
      break;
    case EnvelopeKind::PartnerRecord:
      if (auto rows = directory_->list_signed_partner_records_since(after, limit))
        for (const records::SignedPartnerRecord& p : *rows)
          take(p, p.partner_record.asserted_at, p.partner_record.attestation_id);
      break;
    default:
      break;
  }
  return page;
}

void ReplicationBridge::remember(EnvelopeKind kind, const wire::Digest32& hash, const Bytes& bytes) {
  std::scoped_lock lock(cache_mutex_);
  auto key = std::make_pair(kind, hash);
  if (cache_.contains(key)) return;
  if (cache_.size() >= cache_capacity_ && !order_.empty()) {
    cache_.erase(order_.front());
    order_.pop_front();
  }
  cache_.emplace(key, bytes);
  order_.push_back(key);
}

std::vector<wire::EnvelopeRef> ReplicationBridge::summary(EnvelopeKind kind) {
  std::vector<wire::EnvelopeRef> refs;
  if (!is_since_kind(kind)) {
    std::map<wire::Digest32, std::size_t> where;
    walk(kind, true, std::nullopt, [&](Envelope e) {
      if (!e.bytes.empty()) remember(kind, e.hash, e.bytes);
      where.emplace(e.hash, e.where);
      refs.push_back({e.hash, e.seq});
    });
    locate(kind, std::move(where));
    return refs;
  }
  std::vector<Envelope> listed;
  {
    std::optional<ListingCursor> after;
    {
      std::scoped_lock lock(page_mutex_);
      after = next_page_[since_slot(kind)];
    }
    Page page = since_page(kind, after, page_limit_);
    {
      // A short page ends the walk: the next call starts again from the beginning.
      std::scoped_lock lock(page_mutex_);
      next_page_[since_slot(kind)] = page.rows < page_limit_ ? std::nullopt : page.last;
    }
    listed = std::move(page.envelopes);
  }
  refs.reserve(listed.size());
  for (Envelope& e : listed) {
    remember(kind, e.hash, e.bytes);
    refs.push_back({e.hash, e.seq});
  }
  return refs;
}

std::optional<std::set<wire::Digest32>> ReplicationBridge::held_keys(
    const std::vector<wire::EnvelopeRef>& refs) {
  std::vector<std::string> asked;
  {
    std::set<wire::Digest32> once;
    for (const wire::EnvelopeRef& ref : refs)
      if (once.insert(ref.envelope_hash).second) asked.push_back(hex_encode(ref.envelope_hash));
  }
  auto rows = directory_->keys_by_row_hash(asked);
  if (!rows) return std::nullopt;  // a directory without the read: judged by the listing
  const std::vector<std::string>& named = key_publish_set_ ? *key_publish_set_ : subjects_;
  const std::set<std::string> in_named(named.begin(), named.end());
  std::set<wire::Digest32> held;
  std::scoped_lock lock(taken_mutex_);
  for (persist::records::KeyRowHash& row : *rows) {
    auto hash = row_hash(row.persist_row_hash);
    if (!hash) continue;
    held.insert(*hash);
    // A peer offers it and the store holds it (taken in an earlier run, or put here): offered on.
    if (!in_named.contains(row.key_id) && taken_index_.insert(row.key_id).second)
      taken_keys_.push_back(std::move(row.key_id));
  }
  return held;
}

std::vector<wire::Digest32> ReplicationBridge::missing(EnvelopeKind kind,
                                                       const std::vector<wire::EnvelopeRef>& refs) {
  if (kind == EnvelopeKind::Key) {
    if (auto held = held_keys(refs)) {
      std::vector<wire::Digest32> want;
      for (const wire::EnvelopeRef& ref : refs)
        if (!held->contains(ref.envelope_hash)) want.push_back(ref.envelope_hash);
      return want;
    }
  }
  if (!is_since_kind(kind)) {
    std::set<wire::Digest32> local;
    walk(kind, false, std::nullopt, [&](Envelope e) { local.insert(e.hash); }, true);
    if (kind != EnvelopeKind::Key) {
      // Taken under the hash the peer named, whatever the row's hash here now (a holder claim is
      // dated by its receipt).
      std::scoped_lock lock(taken_mutex_);
      const auto& taken = taken_hashes_[static_cast<std::size_t>(kind)];
      local.insert(taken.begin(), taken.end());
    }
    std::vector<wire::Digest32> want;
    for (const wire::EnvelopeRef& ref : refs)
      if (!local.contains(ref.envelope_hash)) want.push_back(ref.envelope_hash);
    return want;
  }
  if (refs.empty()) return {};
  // The peer sent one page: only the local rows of its time window can match it.
  std::uint64_t low = refs.front().seq;
  std::uint64_t high = refs.front().seq;
  for (const wire::EnvelopeRef& ref : refs) {
    low = std::min(low, ref.seq);
    high = std::max(high, ref.seq);
  }
  std::set<wire::Digest32> local;
  std::optional<ListingCursor> after;
  // seq 0 also stands for every time before 1970: start from the beginning then.
  if (low > 0)
    after = ListingCursor{Timestamp::from_unix_micros(static_cast<std::int64_t>(low) * 1000 - 1), {}};
  for (;;) {
    Page page = since_page(kind, after, page_limit_);
    bool past = false;
    for (const Envelope& e : page.envelopes) {
      if (e.seq > high) past = true;
      local.insert(e.hash);
    }
    if (past || page.rows < page_limit_ || !page.last) break;
    if (page.last->asserted_at.unix_millis() > static_cast<std::int64_t>(high)) break;
    after = page.last;
  }
  std::vector<wire::Digest32> want;
  for (const wire::EnvelopeRef& ref : refs)
    if (!local.contains(ref.envelope_hash)) want.push_back(ref.envelope_hash);
  return want;
}

std::optional<Bytes> ReplicationBridge::lookup(EnvelopeKind kind, const wire::Digest32& hash) {
  if (is_since_kind(kind)) {
    // A page of a "since" kind is asked for while it is cached; a miss waits for its next turn.
    std::scoped_lock lock(cache_mutex_);
    if (auto it = cache_.find({kind, hash}); it != cache_.end()) return it->second;
    return std::nullopt;
  }
  std::optional<std::size_t> where;
  {
    std::scoped_lock lock(cache_mutex_);
    if (auto it = cache_.find({kind, hash}); it != cache_.end()) return it->second;
    // Evicted or never summarized here: the directory still decides, asked at the key or
    // subject the last summary found it under.
    const auto& located = where_[static_cast<std::size_t>(kind)];
    if (auto at = located.find(hash); at != located.end()) where = at->second;
  }
  if (!where) {
    // Not in the last summary: its position first, writing no envelope on the way.
    walk(kind, false, std::nullopt, [&](Envelope e) {
      if (!where && e.hash == hash) where = e.where;
    });
    if (!where) return std::nullopt;
  }
  std::optional<Bytes> found;
  walk(kind, true, where, [&](Envelope e) {
    if (!found && e.hash == hash) found = std::move(e.bytes);
  });
  return found;
}

std::optional<wire::Digest32> ReplicationBridge::envelope_hash(EnvelopeKind kind, ByteView envelope) {
  const auto digest = [&]<class Signed>(std::type_identity<Signed>) -> std::optional<wire::Digest32> {
    auto s = read_signed<Signed>(envelope);
    return s ? canonical_digest(*s) : std::nullopt;
  };
  switch (kind) {
    case EnvelopeKind::Organization:
      return digest(std::type_identity<records::SignedOrganization>{});
    case EnvelopeKind::OrgMembership:
      return digest(std::type_identity<records::SignedOrgMembership>{});
    case EnvelopeKind::PartnerRecord:
      return digest(std::type_identity<records::SignedPartnerRecord>{});
    default:
      break;
  }
  return envelope_row_hash(envelope);
}

bool ReplicationBridge::took(EnvelopeKind kind, std::vector<std::string> about, bool admitted,
                             ByteView envelope) {
  const auto slot = static_cast<std::size_t>(kind);
  const auto hash = envelope_row_hash(envelope);
  {
    std::scoped_lock lock(taken_mutex_);
    std::erase_if(about,
                  [&](const std::string& key_id) { return taken_subject_index_[slot].contains(key_id); });
  }
  if (!admitted) {
    // Refused: held already when the store lists it under what it is about (the same record
    // delivered again, or put here before); anything else teaches nothing. Under subjects listed
    // already, what the store holds is found by the listing itself.
    if (about.empty() || !hash) return false;
    bool held = false;
    walk(kind, false, std::nullopt, [&](Envelope e) { held = held || e.hash == *hash; }, false, &about);
    if (!held) return false;
  }
  std::scoped_lock lock(taken_mutex_);
  if (hash) taken_hashes_[slot].insert(*hash);
  for (std::string& key_id : about)
    if (taken_subject_index_[slot].insert(key_id).second) taken_subjects_[slot].push_back(std::move(key_id));
  return admitted;
}

bool ReplicationBridge::apply(EnvelopeKind kind, ByteView envelope, std::string_view sender) {
  const FederationDirectory& d = *directory_;
  std::optional<OrgAdmissionContext> admission;
  if (is_since_kind(kind)) {
    std::scoped_lock lock(admission_mutex_);
    admission = org_admission_;
    if (!admission) return false;
  }
  const auto ok = [](const auto& result) { return result.has_value(); };
  switch (kind) {
    case EnvelopeKind::Key: {
      auto s = read_signed<records::SignedKeyRecord>(envelope);
      if (!s) return false;
      // An id its owner did not sign is a label nobody chose: only the owner hands such a record
      // over, so a relay's label never takes the place of the owner's id.
      if (!persist::federation::signs_its_key_id(s->record) && s->record.key_id != sender) return false;
      s->record.from_owner = s->record.key_id == sender;
      std::string key_id = s->record.key_id;
      if (!ok(persist::federation::admit_key_registration(d, std::move(s->record)))) return false;
      std::scoped_lock lock(taken_mutex_);
      if (taken_index_.insert(key_id).second) taken_keys_.push_back(std::move(key_id));
      return true;
    }
    case EnvelopeKind::Attestation: {
      auto s = read_signed<records::SignedAttestation>(envelope);
      if (!s) return false;
      // The peer the transport authenticated is the record's signer: its own hand-over.
      s->from_signer = s->attestation.attesting_key_id == sender;
      std::vector<std::string> about{s->attestation.attesting_key_id, s->attestation.attested_key_id};
      return took(kind, std::move(about), ok(d.put_attestation(std::move(*s))), envelope);
    }
    case EnvelopeKind::Revocation: {
      auto s = read_signed<records::SignedRevocation>(envelope);
      if (!s) return false;
      std::vector<std::string> about{s->revocation.revoked_key_id};
      return took(kind, std::move(about), ok(d.put_revocation(std::move(*s))), envelope);
    }
    // These rows carry no signature of their own: nothing in them proves that whoever wrote them
    // holds the group or identity key they speak for (a family naming its pusher as founder, a
    // removal from a roster), and a node writes them first only on its host's word. A peer's
    // word is not enough, so they are refused whoever delivers them.
    case EnvelopeKind::IdentityOccurrence:
    case EnvelopeKind::Family:
    case EnvelopeKind::Community:
    case EnvelopeKind::IdentityOccurrenceRevocation:
    case EnvelopeKind::FamilyMembershipRevocation:
    case EnvelopeKind::CommunityMembershipRevocation:
      return false;
    case EnvelopeKind::LocationProof: {
      // The store takes a proof only as signed by its subject; it is taken from that subject alone.
      auto s = read_signed<records::SignedLocationProof>(envelope);
      if (!s || s->location_proof.subject_key_id != sender) return false;
      return took(kind, {std::string(sender)}, ok(d.put_location_proof(std::move(s->location_proof))),
                  envelope);
    }
    case EnvelopeKind::Organization: {
      auto s = read_signed<records::SignedOrganization>(envelope);
      return s && ok(persist::federation::admit_organization(d, std::move(*s), admission->key_directory(),
                                                             admission->root_stewards()));
    }
    case EnvelopeKind::OrgMembership: {
      auto s = read_signed<records::SignedOrgMembership>(envelope);
      return s && ok(persist::federation::admit_org_membership(d, std::move(*s), admission->key_directory(),
                                                               admission->root_stewards()));
    }
    case EnvelopeKind::PartnerRecord: {
      auto s = read_signed<records::SignedPartnerRecord>(envelope);
      return s &&
             ok(persist::federation::admit_partner_record(d, std::move(*s), admission->steward_roster()));
    }
  }
  return false;
}

}  // namespace morva::edge::replication
