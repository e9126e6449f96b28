// Peer reads and mutations of the C interface. Reads report what the directory holds for the
// peer (trust, liveness, policy, alias, notes); mutations go through the edge's directory handle.
#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "edge/cabi/cabi_wire.hpp"
#include "edge/cabi/edge_slot.hpp"
#include "edge/cabi/peer_forms.hpp"
#include "edge/verify.hpp"

#include <map>
#include <optional>
#include <string>

// The exports are in the global namespace; the names of ours they use:
namespace edge = morva::edge;
namespace json = morva::json;
namespace persist = morva::persist;
using morva::base64_decode;
using morva::base64_encode;
using morva::ByteView;
using morva::Rfc3339Form;
using morva::edge::cabi::CABI_LOG_TARGET;
using morva::edge::cabi::CallError;
using morva::edge::cabi::edge_from_slot;
using morva::edge::cabi::EdgePeer;
using morva::edge::cabi::EdgePeerFilter;
using morva::edge::cabi::FfiError;
using morva::edge::cabi::guarded;
using morva::edge::cabi::lift_bool;
using morva::edge::cabi::lift_text;
using morva::edge::cabi::lift_value;
using morva::edge::cabi::make_buffer;
using morva::edge::cabi::peer_from_metadata;
using morva::edge::cabi::PeerPolicy;
using morva::edge::cabi::read_trust;
using morva::edge::cabi::take_arguments;
using morva::edge::cabi::throw_persist_failure;
using morva::edge::cabi::WireReader;
using morva::edge::cabi::WireWriter;
using morva::edge::cabi::write_edge_peer;
using morva::log::log_event;
using morva::log::LogLevel;

namespace {

namespace rec = persist::records;

std::shared_ptr<const persist::federation::FederationDirectory> directory_of(const edge::Edge& edge) {
  if (!edge.directory()) throw CallError{FfiError::Unsupported};
  return edge.directory();
}

// The stored metadata row of `key_id`, or nothing; a failed read is a Persist failure.
std::optional<rec::PeerMetadataRow> metadata_of(const persist::federation::FederationDirectory& directory,
                                                const std::string& key_id) {
  auto row = directory.peer_metadata_for(key_id);
  if (!row) {
    log_event(CABI_LOG_TARGET, LogLevel::Warn, "peer_metadata_for for peer read",
              {{"error", row.error().message()}, {"key_id", key_id}});
    throw_persist_failure(row.error().message());
  }
  return std::move(*row);
}

EdgePeer peer_record(const edge::Edge& edge, const persist::federation::FederationDirectory& directory,
                     const std::string& key_id, const std::array<std::uint8_t, 32>& key,
                     std::string identity_type) {
  auto meta = metadata_of(directory, key_id);
  auto peer = peer_from_metadata(key_id, base64_encode(ByteView(key)), std::move(identity_type), meta);
  if (!peer) {
    log_event(CABI_LOG_TARGET, LogLevel::Warn, "stored peer policy unreadable",
              {{"error", peer.error().text()}, {"key_id", key_id}});
    // A stored value that does not read: no retry reads it otherwise.
    throw_persist_failure(peer.error().text(), persist::store::BackendCause::store_fault);
  }
  peer->canonical_bootstrap = edge.is_bootstrap_peer(key_id);
  return std::move(*peer);
}

// The refusal of a directory call as the caller sees it (the detail goes to the log only).
[[noreturn]] void refuse(const persist::federation::Error& error) {
  using namespace rec::federation;
  const std::string kind(error.kind_token());
  if (error.is<InvalidArgument>()) {
    log_event(CABI_LOG_TARGET, LogLevel::Warn, "peer mutation invalid argument",
              {{"error", error.message()}, {"kind", kind}});
    throw CallError{FfiError::InvalidArgument};
  }
  if (error.is<Conflict>()) {
    log_event(CABI_LOG_TARGET, LogLevel::Warn, "peer mutation conflict",
              {{"error", error.message()}, {"kind", kind}});
    throw CallError{FfiError::InvalidArgument};
  }
  if (const auto* missing = std::get_if<PeerNotFound>(&error.payload())) {
    log_event(CABI_LOG_TARGET, LogLevel::Debug, "federation peer not found",
              {{"key_id", missing->key_id}, {"kind", kind}});
    throw CallError{FfiError::NotFound};
  }
  if (const auto* held = std::get_if<HardRemoveWithActiveAttestations>(&error.payload())) {
    log_event(CABI_LOG_TARGET, LogLevel::Warn, "hard-remove rejected due to active attestations",
              {{"key_id", held->key_id}, {"attestation_count", held->attestation_count}, {"kind", kind}});
    throw CallError{FfiError::InvalidArgument};
  }
  log_event(CABI_LOG_TARGET, LogLevel::Warn, "peer mutation persist error",
            {{"error", error.message()}, {"kind", kind}});
  throw_persist_failure(error.message());
}

template <class T>
T checked(persist::federation::Result<T> result) {
  if (!result) refuse(result.error());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The stored policy with the caller's four members written over it; other members (such as the
// cohort scope the send path filters on) stay.
json::Value merged_policy(const persist::federation::FederationDirectory& directory,
                          const std::string& key_id, const PeerPolicy& policy) {
  auto meta = checked(directory.peer_metadata_for(key_id));
  json::Object base;
  if (meta && meta->policy_blob && meta->policy_blob->is_object()) base = meta->policy_blob->as_object();
  const json::Value incoming = peer_policy_to_json(policy);
  for (const auto& member : incoming.as_object()) base.insert_or_assign(member.name, member.value);
  return json::Value(std::move(base));
}

PeerPolicy read_policy_arg(WireReader& r) { return read_peer_policy(r); }

std::string read_peer_handle(WireReader& r) { return r.text(); }

}  // namespace

extern "C" {

MorvaEdgeByteBuffer morva_edge_fn_peer_get(MorvaEdgeByteBuffer key_id_buf, MorvaEdgeCallStatus* status) {
  return guarded<MorvaEdgeByteBuffer>(status, [&] {
    auto [raw] = take_arguments(key_id_buf);
    const std::string key_id = lift_text("key_id", std::move(raw));
    auto edge = edge_from_slot();
    auto directory = directory_of(*edge);
    edge::DirectoryVerifier verifier(directory);
    auto key = verifier.lookup_ed25519_pubkey(key_id);
    if (!key) {
      log_event(CABI_LOG_TARGET, LogLevel::Warn, "lookup_public_key for peer_get",
                {{"error", key.error().text()}, {"key_id", key_id}});
      throw_persist_failure(key.error().text());
    }
    WireWriter w;
    w.boolean(key->has_value());
    if (*key) write_edge_peer(w, peer_record(*edge, *directory, key_id, **key, "unknown"));
    return make_buffer(ByteView(w.bytes()));
  });
}

MorvaEdgeByteBuffer morva_edge_fn_peer_list(MorvaEdgeByteBuffer filter_buf, MorvaEdgeCallStatus* status) {
  return guarded<MorvaEdgeByteBuffer>(status, [&] {
    auto [raw] = take_arguments(filter_buf);
    const auto filter = lift_value("filter", raw, [](WireReader& r) -> std::optional<EdgePeerFilter> {
      if (!r.tag()) return std::nullopt;
      return read_peer_filter(r);
    });
    auto edge = edge_from_slot();
    auto directory = directory_of(*edge);
    edge::DirectoryVerifier verifier(directory);
    auto holders = verifier.list_accord_holders();
    if (!holders) {
      log_event(CABI_LOG_TARGET, LogLevel::Warn, "list_accord_holders for peer_list",
                {{"error", holders.error().text()}});
      throw_persist_failure(holders.error().text());
    }
    std::vector<EdgePeer> kept;
    for (const auto& holder : *holders) {
      auto peer = peer_record(*edge, *directory, holder.key_id, holder.ed25519_public_key, "accord_holder");
      if (!filter || filter->matches(peer)) kept.push_back(std::move(peer));
    }
    WireWriter w;
    w.count(kept.size());
    for (const auto& peer : kept) write_edge_peer(w, peer);
    return make_buffer(ByteView(w.bytes()));
  });
}

MorvaEdgeByteBuffer morva_edge_fn_peer_health_summary(MorvaEdgeCallStatus* status) {
  return guarded<MorvaEdgeByteBuffer>(status, [&] {
    auto edge = edge_from_slot();
    std::map<std::string, edge::PeerReachability> best;
    for (auto& entry : edge->reachability().snapshot()) {
      auto it = best.find(entry.peer_key_id);
      if (it == best.end()) {
        best.emplace(entry.peer_key_id, std::move(entry));
      } else if (entry.attempts > it->second.attempts) {
        it->second = std::move(entry);
      }
    }
    WireWriter w;
    w.count(best.size());
    for (const auto& [key_id, entry] : best) {
      w.text(key_id);
      w.f64(entry.ratio());
      w.optional_text(entry.last_ok ? std::optional(to_rfc3339(*entry.last_ok, Rfc3339Form::utc_offset))
                                    : std::nullopt);
      w.optional_text(entry.last_error);
      w.u64(entry.attempts);
      w.u64(entry.successes);
    }
    return make_buffer(ByteView(w.bytes()));
  });
}

MorvaEdgeByteBuffer morva_edge_fn_peer_probe(MorvaEdgeByteBuffer peer, uint64_t /*timeout*/,
                                             MorvaEdgeCallStatus* status) {
  return guarded<MorvaEdgeByteBuffer>(status, [&]() -> MorvaEdgeByteBuffer {
    auto [raw] = take_arguments(peer);
    (void)lift_text("peer", std::move(raw));
    throw CallError{FfiError::NotImplemented};
  });
}

MorvaEdgeByteBuffer morva_edge_fn_peer_add(MorvaEdgeByteBuffer key_id_buf, MorvaEdgeByteBuffer pubkey_buf,
                                           MorvaEdgeByteBuffer transport_identity_buf,
                                           MorvaEdgeByteBuffer policy_buf, MorvaEdgeCallStatus* status) {
  return guarded<MorvaEdgeByteBuffer>(status, [&] {
    auto [key_raw, pub_raw, tid_raw, policy_raw] =
        take_arguments(key_id_buf, pubkey_buf, transport_identity_buf, policy_buf);
    const std::string key_id = lift_text("key_id", std::move(key_raw));
    const std::string pubkey = lift_text("pubkey_ed25519_base64", std::move(pub_raw));
    const auto transport_identity =
        lift_value("transport_identity", tid_raw, [](WireReader& r) { return r.optional_text(); });
    const auto policy = lift_value("policy", policy_raw, [](WireReader& r) {
      return r.tag() ? std::optional(read_policy_arg(r)) : std::nullopt;
    });
    auto edge = edge_from_slot();
    auto directory = directory_of(*edge);
    // A key that does not decode to 32 bytes would be stored and break every later read of it.
    auto decoded = base64_decode(pubkey);
    if (!decoded || decoded->size() != 32) {
      log_event(CABI_LOG_TARGET, LogLevel::Warn, "peer_add with a malformed Ed25519 key",
                {{"key_id", key_id}});
      throw CallError{FfiError::InvalidArgument};
    }
    // With a policy, one directory change: a refused policy leaves no peer behind.
    if (policy) {
      checked(directory->add_peer_record_with_policy(key_id, pubkey, "agent", transport_identity,
                                                     merged_policy(*directory, key_id, *policy)));
    } else {
      checked(directory->add_peer_record(key_id, pubkey, "agent", transport_identity));
    }
    WireWriter w;
    w.text(key_id);
    return make_buffer(ByteView(w.bytes()));
  });
}

void morva_edge_fn_peer_remove(MorvaEdgeByteBuffer handle_buf, int8_t hard_byte,
                               MorvaEdgeCallStatus* status) {
  guarded<void>(status, [&] {
    auto [raw] = take_arguments(handle_buf);
    const std::string key_id = lift_value("handle", raw, read_peer_handle);
    const bool hard = lift_bool("hard", hard_byte);
    auto edge = edge_from_slot();
    if (hard && edge->is_bootstrap_peer(key_id)) {
      log_event(CABI_LOG_TARGET, LogLevel::Warn,
                "peer_remove(hard=true) rejected on canonical bootstrap peer", {{"key_id", key_id}});
      throw CallError{FfiError::CanonicalBootstrapPeer};
    }
    checked(directory_of(*edge)->remove_peer_record(key_id, hard));
  });
}

void morva_edge_fn_peer_set_alias(MorvaEdgeByteBuffer key_id_buf, MorvaEdgeByteBuffer alias_buf,
                                  MorvaEdgeCallStatus* status) {
  guarded<void>(status, [&] {
    auto [key_raw, alias_raw] = take_arguments(key_id_buf, alias_buf);
    const std::string key_id = lift_text("key_id", std::move(key_raw));
    auto alias = lift_value("alias", alias_raw, [](WireReader& r) { return r.optional_text(); });
    auto edge = edge_from_slot();
    checked(directory_of(*edge)->update_peer_alias(key_id, std::move(alias)));
  });
}

void morva_edge_fn_peer_set_notes(MorvaEdgeByteBuffer key_id_buf, MorvaEdgeByteBuffer notes_buf,
                                  MorvaEdgeCallStatus* status) {
  guarded<void>(status, [&] {
    auto [key_raw, notes_raw] = take_arguments(key_id_buf, notes_buf);
    const std::string key_id = lift_text("key_id", std::move(key_raw));
    auto notes = lift_value("notes", notes_raw, [](WireReader& r) { return r.optional_text(); });
    auto edge = edge_from_slot();
    checked(directory_of(*edge)->update_peer_notes(key_id, std::move(notes)));
  });
}

void morva_edge_fn_peer_set_policy(MorvaEdgeByteBuffer handle_buf, MorvaEdgeByteBuffer policy_buf,
                                   MorvaEdgeCallStatus* status) {
  guarded<void>(status, [&] {
    auto [handle_raw, policy_raw] = take_arguments(handle_buf, policy_buf);
    const std::string key_id = lift_value("handle", handle_raw, read_peer_handle);
    const PeerPolicy policy = lift_value("policy", policy_raw, read_policy_arg);
    auto edge = edge_from_slot();
    auto directory = directory_of(*edge);
    checked(directory->update_peer_policy(key_id, merged_policy(*directory, key_id, policy)));
  });
}

void morva_edge_fn_peer_set_trust(MorvaEdgeByteBuffer key_id_buf, MorvaEdgeByteBuffer trust_buf,
                                  MorvaEdgeCallStatus* status) {
  guarded<void>(status, [&] {
    auto [key_raw, trust_raw] = take_arguments(key_id_buf, trust_buf);
    const std::string key_id = lift_text("key_id", std::move(key_raw));
    const auto trust = lift_value("trust", trust_raw, read_trust);
    auto edge = edge_from_slot();
    checked(directory_of(*edge)->update_peer_trust(key_id, trust));
  });
}

}  // extern "C"
