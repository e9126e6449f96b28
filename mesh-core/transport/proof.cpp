// Proofs: matching inbound proofs to local receipts, delivering them to local ends, routing them
// back along the link table (checking link-request proofs against the destination's signing key
// first) or the reverse table, and building the proofs of packets that local destinations got.
//
// Invariants: a relayed link is marked validated only by a link-request proof whose signature
// verifies under the signing key of the destination's announce; a proof without such a key is
// dropped, never relayed unchecked. A reverse entry is consumed by the first proof addressed to it.
// Not here: checking proofs of our own receipts (the node core verifies with the identity).
#include "mesh-core/transport/transport.hpp"
#include "mesh-core/transport/transport_log.hpp"

#include <algorithm>

namespace morva::mesh {

using transport_log::hex;
using transport_log::Label;

namespace {

// A bare signature. handle_proof puts the receipt's 32-byte packet hash in front of it before
// reporting it.
constexpr std::size_t IMPLICIT_PROOF_SIZE = 64;
// 64 signature bytes, then 32 bytes that the signature covers. The longer form below adds 3
// signalling bytes, 99 in all; validate_link_proof accepts these two sizes and no other.
constexpr std::size_t LINK_PROOF_SIZE = 96;
constexpr std::size_t LINK_PROOF_WITH_SIGNALLING_SIZE = 99;

// Needs at least 16 bytes of input, because copy_n does not check. Callers here pass a 32-byte
// hash or a payload whose size has already been compared.
Hash16 first16(ByteView bytes) {
  Hash16 out{};
  std::copy_n(bytes.begin(), out.size(), out.begin());
  return out;
}

}  // namespace

// Tries the possible takers in a fixed order and stops at the first that fits: a receipt of this
// node, a local destination, the link table, the reverse table, and last the local host for proofs
// of type Link. A proof that fits none is dropped with a successful result, so the return value
// does not tell whether it was used.
TransportResult Transport::handle_proof(const Packet& packet, InterfaceId interface,
                                        const Hash32& packet_hash, TimeMs now) {
  auto& log = transport_log::core();
  const DestinationHash& destination = packet.destination_hash;
  const ByteView payload = packet.data.as_slice();
  const bool is_lrproof = packet.context == PacketContext::Lrproof;
  log.trace("handling proof dest=<{}> iface={} proof_len={}", hex(destination),
            Label{interface_names_, interface}, payload.size());
  if (is_lrproof) {
    log.debug("LRPROOF arrived dest=<{}> iface={} hops={} proof_len={}", hex(destination),
              Label{interface_names_, interface}, packet.hops, payload.size());
  }

  if (payload.size() == EXPLICIT_PROOF_SIZE) {
    // The explicit form carries the proven packet hash in front, so its first 16 bytes are the
    // receipt key and the packet's destination is not consulted. Without a receipt the proof goes
    // on to the tables below, as it may be meant for another node.
    const Hash16 key = first16(payload);
    if (const PacketReceipt* receipt = storage_->get_receipt(key); receipt != nullptr) {
      log.trace("Proof matched local receipt (explicit format) dest={}", hex(destination));
      events_.push_back(TransportEvent{TransportEvent::ProofReceived{
          Bytes(payload.begin(), payload.end()), key, receipt->destination_hash, receipt->packet_hash}});
      return {};
    }
  } else if (payload.size() == IMPLICIT_PROOF_SIZE) {
    // The implicit form names the proven packet only by its destination, which send_proof sets to
    // the first 16 bytes of that packet's hash.
    const Hash16 key = destination.bytes;
    if (const PacketReceipt* receipt = storage_->get_receipt(key); receipt != nullptr) {
      log.trace("Proof matched local receipt (implicit format) dest={}", hex(destination));
      // Rebuilt as hash, then signature (32 + 64 = 96 bytes), so the event has one layout for both
      // forms. The receipt stays in storage with its status unchanged.
      Bytes explicit_form(receipt->packet_hash.begin(), receipt->packet_hash.end());
      explicit_form.insert(explicit_form.end(), payload.begin(), payload.end());
      events_.push_back(TransportEvent{TransportEvent::ProofReceived{
          std::move(explicit_form), key, receipt->destination_hash, receipt->packet_hash}});
      return {};
    }
  }

  if (local_destinations_.contains(destination)) {
    log.debug("Proof for <{}> delivered to local destination on {}", hex(destination),
              Label{interface_names_, interface});
    storage_->add_packet_hash(packet_hash);
    deliver_locally(packet, interface, std::nullopt);
    return {};
  }

  const bool from_local = from_local_client_interface(interface);
  const LinkId link_id = LinkId::from_destination(destination);
  const LinkEntry* link = storage_->get_link(link_id);
  // A link with a local client on either side is relayed even when enable_transport is off.
  const bool for_local = link != nullptr && (local_client_interfaces_.contains(link->received_interface) ||
                                             local_client_interfaces_.contains(link->next_hop_interface));
  if (!for_local && !config_.enable_transport && !from_local) {
    if (is_lrproof) {
      // The three literals are what the condition above has just established. The proof is not
      // dropped yet: the reverse table and the delivery of Link packets still get their turn.
      log.debug("LRPROOF for <{}> on {}: transport={} from_local={} for_local={}", hex(destination),
                Label{interface_names_, interface}, false, false, false);
    }
  } else if (link == nullptr) {
    if (is_lrproof)
      log.debug("LRPROOF for <{}> on {}: no link_table entry found", hex(destination),
                Label{interface_names_, interface});
  } else {
    if (is_lrproof) {
      log.debug(
          "LRPROOF link_table hit dest=<{}> iface={} hops={} entry(next_hop={} remaining={} recv={} hops={})",
          hex(destination), Label{interface_names_, interface}, packet.hops,
          Label{interface_names_, link->next_hop_interface}, link->remaining_hops,
          Label{interface_names_, link->received_interface}, link->taken_hops);
    }
    InterfaceId out = 0;
    // A proof from the destination's side goes to the initiator's side, and the other way round
    // below. An empty former_next_hop_interface compares unequal to every interface, so it needs
    // no test of its own.
    if (interface == link->next_hop_interface || interface == link->former_next_hop_interface) {
      out = link->received_interface;
      // A differing hop count is only logged; the arrival interface alone decides the direction.
      if (packet.hops != link->remaining_hops) {
        log.warn(
            "LRPROOF hop asymmetry, forwarding anyway (remaining_hops) dest={} packet_hops={} "
            "remaining_hops={}",
            hex(destination), packet.hops, link->remaining_hops);
      }
    } else if (interface == link->received_interface) {
      out = link->next_hop_interface;
      if (packet.hops != link->taken_hops) {
        log.warn("LRPROOF hop asymmetry, forwarding anyway (taken hops) dest={} packet_hops={} entry_hops={}",
                 hex(destination), packet.hops, link->taken_hops);
      }
    } else {
      log.debug("Dropped proof for <{}> on {}, unknown link direction (next_hop={}, recv={})",
                hex(destination), Label{interface_names_, interface},
                Label{interface_names_, link->next_hop_interface},
                Label{interface_names_, link->received_interface});
      // Returns at once, so a proof for a known link is never tried against the reverse table or
      // delivered locally.
      return {};
    }
    // Runs before the entry is touched, so a link-request proof that fails changes neither the
    // entry nor the remembered hashes.
    if (is_lrproof && !validate_link_proof(packet, *link)) return {};

    // This call ends the validity of link, which is why out was read from it beforehand. No null
    // test is needed: the same key was found above and nothing has been removed since.
    LinkEntry* entry = storage_->get_link_mut(link_id);
    if (!entry->validated) {
      entry->validated = true;
      entry->time = now;
      // Proved by the way it went first, before it was sent again: its traffic goes that way.
      if (entry->former_next_hop_interface == interface) entry->next_hop_interface = interface;
      // From here on only next_hop_interface and received_interface count. A later proof over the
      // way given up ends in the unknown-direction branch.
      entry->former_next_hop_interface.reset();
    }
    // A validated link-request proof is remembered too, so its echoes cost no further checks.
    storage_->add_packet_hash(packet_hash);
    log.debug("Proof for <{}> forwarding via link table to {}", hex(destination),
              Label{interface_names_, out});
    return forward_packet(out, interface, packet);
  }

  // A proof of an ordinary packet is addressed to the truncated hash of that packet, so its
  // destination doubles as the reverse-table key.
  const Hash16 reverse_key = destination.bytes;
  const ReverseEntry* reverse = storage_->get_reverse(reverse_key);
  if ((reverse != nullptr && local_client_interfaces_.contains(reverse->received_interface)) ||
      config_.enable_transport || from_local) {
    // Taking yields a copy and ends the validity of reverse, so the condition above has to read
    // that pointer first. The proof must arrive where the packet went out, and returns to where
    // the packet came in.
    const std::optional<ReverseEntry> taken = storage_->take_reverse(reverse_key);
    if (taken && interface == taken->outbound_interface) {
      log.trace("Proof for <{}> forwarding via reverse table to {}", hex(destination),
                Label{interface_names_, taken->received_interface});
      return forward_packet(taken->received_interface, interface, packet);
    }
  }

  if (packet.destination_type == DestinationType::Link) {
    storage_->add_packet_hash(packet_hash);
    deliver_locally(packet, interface, std::nullopt);
  }
  return {};
}

// Checks a link-request proof against the key kept in the link entry. Each failure logs, counts
// one lrproof_invalid drop and returns false. It makes no storage call, so the caller's reference
// to the entry stays valid throughout.
bool Transport::validate_link_proof(const Packet& proof, const LinkEntry& entry) {
  auto& log = transport_log::core();
  const DestinationHash& destination = proof.destination_hash;
  const ByteView payload = proof.data.as_slice();
  // Has to come first: the slices below read up to byte 96 without checking.
  if (payload.size() != LINK_PROOF_SIZE && payload.size() != LINK_PROOF_WITH_SIGNALLING_SIZE) {
    log.warn("Dropped LRPROOF, malformed proof size dest={} len={}", hex(destination), payload.size());
    count_drop(&TransportStats::lrproof_invalid);
    return false;
  }
  if (!entry.destination_signing_key) {
    // Relaying an unchecked proof would let anyone complete (and so hijack) a relayed link.
    log.warn("Dropped LRPROOF, signing key of the link's destination not known link_id={}", hex(destination));
    count_drop(&TransportStats::lrproof_invalid);
    return false;
  }
  const Key32& key = *entry.destination_signing_key;
  auto verifying_key = VerifyingKey::from_bytes(key);
  if (!verifying_key) {
    log.warn("Dropped LRPROOF, malformed Ed25519 key dest={}", hex(destination));
    count_drop(&TransportStats::lrproof_invalid);
    return false;
  }
  // Must equal the signed bytes exactly, in this order: link id (16), payload bytes 64 to 95,
  // signing key (32), then the signalling bytes if present. A 96-byte payload gives 16 + 32 + 32 =
  // 80 bytes, a 99-byte one 83. The key is not part of the payload, so it comes from the entry.
  Bytes signed_data(destination.bytes.begin(), destination.bytes.end());
  signed_data.insert(signed_data.end(), payload.begin() + 64, payload.begin() + 96);
  signed_data.insert(signed_data.end(), key.begin(), key.end());
  signed_data.insert(signed_data.end(), payload.begin() + 96, payload.end());
  if (!verifying_key->verify(signed_data, payload.first(64))) {
    log.warn("Dropped LRPROOF, signature verification failed dest={}", hex(destination));
    count_drop(&TransportStats::lrproof_invalid);
    return false;
  }
  return true;
}

// Signs the packet hash and queues the proof on the given interface, or on the destination's path
// when use_interface is false. The destination serves only for that lookup and the log; a failed
// signature is reported as no_path too.
TransportResult Transport::send_proof(const Hash32& packet_hash, const DestinationHash& destination,
                                      const MeshIdentity& identity, bool use_interface,
                                      InterfaceId interface) {
  auto& log = transport_log::core();
  auto proof = identity.prove_packet(packet_hash);
  if (!proof) return std::unexpected(DestinationSendError::no_path());
  // Addressing the proof to the truncated packet hash lets relays find their reverse entry and the
  // sender its receipt.
  const DestinationHash proven{first16(packet_hash)};
  const Packet packet = Packet::new_proof(proven, *proof);
  log.debug("event=PROOF_GEN for_pkt={} to_dst={}", hex(proven), hex(destination));
  InterfaceId out = interface;
  if (!use_interface) {
    const PathEntry* path = storage_->get_path(destination);
    if (path == nullptr) return std::unexpected(DestinationSendError::no_path());
    out = path->receiving_interface;
  }
  log.debug("event=PROOF_SEND pkt={} iface={}", hex(proven), Label{interface_names_, out});
  // Unlike send_to_destination, this way neither waits for the interface's pacing nor remembers
  // the packet hash.
  return send_packet(out, packet);
}

}  // namespace morva::mesh
