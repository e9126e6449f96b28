#include "edge/replication/bridge.hpp"

#include <set>

#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "persist/records/attestations/attestation.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/records/keys/revocation.hpp"

namespace morva::edge::replication {

namespace {

using wire::EnvelopeKind;
namespace records = persist::records;

std::optional<wire::Digest32> row_hash(const std::string& text) {
  auto decoded = hex_decode_array<32>(text);
  if (!decoded) return std::nullopt;
  return *decoded;
}

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

std::uint64_t envelope_seq(const Timestamp& t) {
  const std::int64_t ms = t.unix_millis();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

ReplicationBridge::ReplicationBridge(
    std::shared_ptr<const persist::federation::FederationDirectory> directory,
    std::vector<std::string> subjects, std::optional<std::vector<std::string>> key_publish_set,
    std::size_t cache_capacity)
    : directory_(std::move(directory)),
      subjects_(std::move(subjects)),
      key_publish_set_(std::move(key_publish_set)),
      cache_capacity_(std::max<std::size_t>(cache_capacity, 1)) {}

std::vector<ReplicationBridge::Envelope> ReplicationBridge::envelopes(EnvelopeKind kind) const {
  std::vector<Envelope> out;
  std::set<wire::Digest32> seen;
  const auto add = [&](const std::string& hash_text, const Timestamp& at, std::string json_text) {
    auto hash = row_hash(hash_text);
    if (!hash || !seen.insert(*hash).second) return;
    out.push_back({*hash, envelope_seq(at), text_bytes(json_text)});
  };
  switch (kind) {
    case EnvelopeKind::Key:
      for (const std::string& key_id : key_publish_set_ ? *key_publish_set_ : subjects_) {
        auto found = directory_->lookup_public_key(key_id);
        if (!found || !*found) continue;
        const records::KeyRecord& key = **found;
        add(key.persist_row_hash, key.valid_from, json::write_compact(records::SignedKeyRecord{key}));
      }
      break;
    case EnvelopeKind::Attestation:
      for (const std::string& subject : subjects_) {
        for (auto listing : {&persist::federation::FederationDirectory::list_attestations_for,
                             &persist::federation::FederationDirectory::list_attestations_by}) {
          auto rows = ((*directory_).*listing)(subject);
          if (!rows) continue;
          for (const records::Attestation& a : *rows)
            add(a.persist_row_hash, a.asserted_at, json::write_compact(records::SignedAttestation{a}));
        }
      }
      break;
    case EnvelopeKind::Revocation:
      for (const std::string& subject : subjects_) {
        auto rows = directory_->revocations_for(subject);
        if (!rows) continue;
        for (const records::Revocation& r : *rows)
          add(r.persist_row_hash, r.revoked_at, json::write_compact(records::SignedRevocation{r}));
      }
      break;
    default:
      break;
  }
  return out;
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
  for (Envelope& e : envelopes(kind)) {
    remember(kind, e.hash, e.bytes);
    refs.push_back({e.hash, e.seq});
  }
  return refs;
}

std::optional<Bytes> ReplicationBridge::lookup(EnvelopeKind kind, const wire::Digest32& hash) {
  {
    std::scoped_lock lock(cache_mutex_);
    if (auto it = cache_.find({kind, hash}); it != cache_.end()) return it->second;
  }
  // Evicted or never summarized here: the directory still decides.
  for (Envelope& e : envelopes(kind)) {
    if (e.hash == hash) return std::move(e.bytes);
  }
  return std::nullopt;
}

bool ReplicationBridge::apply(EnvelopeKind kind, ByteView envelope) {
  switch (kind) {
    case EnvelopeKind::Key: {
      auto signed_form = json::read_bytes<records::SignedKeyRecord>(envelope);
      return signed_form && directory_->put_public_key(std::move(signed_form->record)).has_value();
    }
    case EnvelopeKind::Attestation: {
      auto signed_form = json::read_bytes<records::SignedAttestation>(envelope);
      return signed_form && directory_->put_attestation(std::move(*signed_form)).has_value();
    }
    case EnvelopeKind::Revocation: {
      auto signed_form = json::read_bytes<records::SignedRevocation>(envelope);
      return signed_form && directory_->put_revocation(std::move(*signed_form)).has_value();
    }
    default:
      return false;
  }
}

}  // namespace morva::edge::replication
