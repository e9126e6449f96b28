// Link traffic inside the node core: the dispatch of received link packets by type and context,
// link requests (responder side), link and delivery proofs, link control (keepalive, close, RTT),
// plain data, identification, cache requests, resource transfers both ways, channel messages,
// and requests and responses; plus the host's send operations on links.
//
// Invariants: nothing received is answered to the peer on failure; a rejected packet is a log
// line and a return; a resource cancel acts only after its packet decrypted under the link key
// and named the transfer; a responder link whose proof cannot be built is removed at once.
// Not here: timers (node.cpp), routing (transport), packet layouts (link/, resource/).
#include "base/byte_strings.hpp"
#include "base/log.hpp"
#include "base/saturating.hpp"
#include "base/try.hpp"
#include "mesh-core/node/node.hpp"
#include "mesh-core/node/node_log.hpp"
#include "mesh-core/random.hpp"
#include "mesh-core/resource/msgpack.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace morva::mesh {

using node_log::hex;
using node_log::Label;

namespace node_log {

const char* context_name(PacketContext context) {
  // The switch has no default, which lets the compiler warn when a new context is added without a
  // name. The names are string literals, so the returned pointer stays valid for the whole run.
  switch (context) {
    case PacketContext::None:
      return "None";
    case PacketContext::Resource:
      return "Resource";
    case PacketContext::ResourceAdv:
      return "ResourceAdv";
    case PacketContext::ResourceReq:
      return "ResourceReq";
    case PacketContext::ResourceHmu:
      return "ResourceHmu";
    case PacketContext::ResourcePrf:
      return "ResourcePrf";
    case PacketContext::ResourceIcl:
      return "ResourceIcl";
    case PacketContext::ResourceRcl:
      return "ResourceRcl";
    case PacketContext::CacheRequest:
      return "CacheRequest";
    case PacketContext::Request:
      return "Request";
    case PacketContext::Response:
      return "Response";
    case PacketContext::PathResponse:
      return "PathResponse";
    case PacketContext::Command:
      return "Command";
    case PacketContext::CommandStatus:
      return "CommandStatus";
    case PacketContext::Channel:
      return "Channel";
    case PacketContext::Keepalive:
      return "Keepalive";
    case PacketContext::LinkIdentify:
      return "LinkIdentify";
    case PacketContext::LinkClose:
      return "LinkClose";
    case PacketContext::LinkProof:
      return "LinkProof";
    case PacketContext::Lrrtt:
      return "Lrrtt";
    case PacketContext::Lrproof:
      return "Lrproof";
  }
  // Reached when the value matches no enumerator, as can happen with an enum that was cast from a
  // byte.
  return "Unknown";
}

}  // namespace node_log

namespace {

using node_log::context_name;

// The packet builders of Link take the context as a plain byte, so each call here passes its
// enumerator through this cast.
constexpr std::uint8_t ctx(PacketContext c) { return static_cast<std::uint8_t>(c); }

// (stale + floor(4 × rtt_s) + 5) × 1000: the inactivity time-out the establishment lines show.
TimeMs inactivity_timeout_ms(const Link& link) {
  // A link without a measured round trip counts as 0 seconds. The floor applies after the
  // multiplication: with an RTT of 0.7 s and a stale time of 720 s, 2.8 becomes 2 and the result
  // is (720 + 2 + 5) × 1000 = 727000 ms.
  const double rtt_s = link.rtt_us ? static_cast<double>(*link.rtt_us) / 1000000.0 : 0.0;
  return sat_mul(link.stale_time_s + static_cast<std::uint64_t>(std::floor(rtt_s * 4.0)) + 5, 1000);
}

Hash16 path_hash_of(std::string_view path) {
  // The hash covers the bytes of the path as they are, with no normalising, so "/a" and "/a/" are
  // different requests. Only the first 16 of the 32 digest bytes are kept. send_request puts this
  // value on the wire and handle_request_packet looks its handler up by it, so handlers must be
  // registered under the same hash.
  const auto digest =
      crypto::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(path.data()), path.size()));
  Hash16 out{};
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

// The part size and link MDU of a link; packets never exceed the 500-byte buffers.
std::size_t part_size(const Link& link) { return resource_sdu(std::min<std::size_t>(link.mtu, MTU)); }

// The plaintext of a link data packet, decrypted in the packet's own payload buffer and handed
// on as it is (no second buffer); an inline payload is decrypted into a fresh one.
std::expected<Bytes, LinkError> decrypt_payload(const Link& link, Packet& packet) {
  // An inline payload has no heap buffer to reuse. A token shorter than the IV also takes the
  // ordinary path, since the subspan below would start beyond its end.
  Bytes* token = packet.data.heap_bytes();
  if (token == nullptr || token->size() < TOKEN_IV_SIZE) return link.decrypt(packet.data.as_slice());
  // The plaintext is written into the same buffer from TOKEN_IV_SIZE on, over the ciphertext it
  // comes from, and then moved to the front.
  auto length = link.decrypt(*token, std::span(*token).subspan(TOKEN_IV_SIZE));
  MORVA_TRY(length);
  // Source and target overlap as soon as the plaintext is longer than the IV, so this has to be
  // memmove and not memcpy.
  std::memmove(token->data(), token->data() + TOKEN_IV_SIZE, *length);
  token->resize(*length);
  // The buffer leaves the packet here. After a successful call the caller must not read
  // packet.data again; handle_link_data takes its packet hash from the raw bytes for that reason.
  return std::move(*token);
}

}  // namespace

// ---- Dispatch ----------------------------------------------------------------------------------------

void Node::handle_link_packet(Packet& packet, ByteView raw, TimeMs now_ms, InterfaceId interface) {
  // The type chooses the handler: data goes on to a second dispatch by context, proofs and
  // requests have their own methods, and an announce has no meaning on a link and is dropped.
  switch (packet.packet_type) {
    case PacketType::Data:
      handle_link_data_packet(packet, raw, now_ms);
      return;
    case PacketType::Announce:
      return;
    case PacketType::LinkRequest:
      handle_link_request(packet, raw, interface);
      return;
    case PacketType::Proof:
      handle_link_proof(packet, raw, now_ms, interface);
      return;
  }
}

// ---- Link requests (responder) -------------------------------------------------------------------------

void Node::handle_link_request(const Packet& packet, ByteView raw, InterfaceId interface) {
  // Checks run from cheap to costly: destination, duplicate, the limits for the source, and then
  // parsing and key work. Once these pass, the link is stored, its proof is built, and the proof
  // is sent. If the proof fails, the stored link is taken out again, so no half-made link stays
  // behind.
  auto& log = node_log::links();
  const DestinationHash dest_hash = packet.destination_hash;
  const Destination* dest = destination(dest_hash);
  // Only inbound destinations end links here.
  if (dest == nullptr || dest->direction != DestinationDirection::In) {
    log.trace("Link request ignored, destination does not accept links dest={}", hex(dest_hash));
    return;
  }
  // The id is derived from the bytes of the request itself, so a repeated copy of the same request
  // finds the link that the first copy created.
  const LinkId id = Link::link_id_from_packet(raw);
  if (NodeLink* existing = link_exact(id)) {
    // While the link still waits for its initiator, a repeat suggests that the proof got lost, and
    // the stored one is sent again without new key work. In a later phase the repeat is stale and
    // ignored.
    if (existing->state.phase != LinkState::Phase::PendingIncoming) {
      log.trace("Link request ignored, link already exists link={}", hex(id));
      return;
    }
    if (!existing->link.stored_proof_packet) return;
    const Bytes proof = *existing->link.stored_proof_packet;
    if (!existing->attached_interface) {
      log.warn("Cannot re-send proof: no attached interface link={}", hex(id));
      return;
    }
    log.debug("Re-sending proof for duplicate link request link={}", hex(id));
    if (auto sent = transport_->send_on_interface(*existing->attached_interface, proof); !sent) {
      log.debug("proof re-send failed e={}", sent.error().message());
    }
    return;
  }
  const IngressSource source = transport_->ingress_source(interface);
  // Local client interfaces skip both limits. For the others the share check comes first, so a
  // request refused there does not reach admit_unfinished_link, and either refusal happens before
  // any key exchange is computed.
  if (!transport_->local_client_interfaces().contains(interface)) {
    if (incoming_over_share(source)) {
      log.trace("Link request refused, its source holds its share of unfinished links dest={}",
                hex(dest_hash));
      transport_->count_link_request_over_share();
      return;
    }
    if (!transport_->admit_unfinished_link(interface, now_ms())) {
      log.trace("Link request refused, its source left too many links unfinished dest={}", hex(dest_hash));
      return;
    }
  }
  // Stays empty when the transport knows no hardware MTU for the interface, and Link is then told
  // nothing about it.
  std::optional<std::uint32_t> mtu;
  if (auto it = transport_->interface_hw_mtu().find(interface); it != transport_->interface_hw_mtu().end()) {
    mtu = it->second;
  }
  auto created = Link::handle_link_request_data(packet.data.as_slice(), id, dest_hash, *random_, mtu,
                                                spare_responder_keys_);
  if (!created) {
    // The sender's fault, and its choice how often: summarised per source.
    const std::string* address = std::get_if<std::string>(&source);
    const std::string sender =
        address ? *address : fmt::format("{}", Label{transport_->interface_names(), interface});
    morva::log::log_summarised(log.name(), morva::log::LogLevel::Info, "malformed_link_request", sender,
                               "Dropped malformed link request, failed to parse",
                               {{"link", fmt::format("{}", hex(id))}});
    return;
  }
  NodeLink node_link;
  node_link.link = std::move(*created);
  node_link.attached_interface = interface;
  node_link.link.set_keepalive_interval(settings_.keepalive_interval);
  // The hop count is the sender's to write: what it makes this end wait for is capped at the
  // longest path the transport relays over.
  node_link.link.hops = std::min(packet.hops, transport_->config().max_hops);
  // Runs before the insert, so the new link is not yet among the links it works on.
  make_room_for_incoming(source);
  links_.insert_or_assign(id, std::move(node_link));
  // The link id now counts as a local destination. This entry and the one in links_ belong
  // together, and the failure path below removes both.
  transport_->local_destinations().insert(id.as_destination());
  log.debug("Incoming link request <{}> for <{}> accepted on {}", hex(id), hex(dest_hash),
            Label{transport_->interface_names(), interface});
  log.debug("LINK_REQUEST_RX link={} dest={} t_ms={} hops={} iface={}", hex(id), hex(dest_hash), now_ms(),
            packet.hops, Label{transport_->interface_names(), interface});

  // Every accepted request is answered at once.
  NodeLink* accepted = link_exact(id);
  // Starts out as an error, so an unsuccessful lookup runs into the same clean-up as a failed
  // proof. Past that check `accepted` cannot be null, because the error is replaced only where the
  // pointer was tested.
  std::expected<Bytes, LinkError> proof = std::unexpected(LinkError(LinkError::Kind::NotFound));
  TimeMs proof_sent_at = 0;
  if (accepted != nullptr) {
    if (!dest->identity) {
      proof = std::unexpected(LinkError(LinkError::Kind::DestinationNotRegistered));
    } else {
      // Taken before signing. The pending state starts from this moment, so the time spent
      // building the proof counts as waiting time.
      proof_sent_at = now_ms();
      accepted->link.proof_strategy = dest->proof_strategy;
      // Kept only if the identity can sign. This copy is the first choice of key when
      // handle_link_data and prove_channel_packet later confirm packets on the link.
      if (dest->identity->has_private_key()) accepted->owner_identity = *dest->identity;
      proof = accepted->link.prove_link_request(*dest->identity, accepted->link.mtu, LINK_MODE_AES256_CBC);
    }
  }
  if (!proof) {
    log.debug("auto-accept: establishment proof send failed e={} link={}", proof.error().message(), hex(id));
    // Nothing would ever time it out: a link without a proof cannot complete.
    links_.erase(id);
    transport_->local_destinations().erase(id.as_destination());
    return;
  }
  // Stored before sending, so that a repeated request can be answered from it even when this send
  // fails.
  accepted->link.store_proof_packet(*proof);
  accepted->state = LinkState::pending_incoming(proof_sent_at);
  // The matching unindex_unfinished call comes when the RTT packet of the initiator completes the
  // handshake in handle_link_data_packet.
  index_unfinished(id, *accepted, source);
  log.debug("LINK_PROOF_TX link={} dest={} t_ms={} proof_len={}", hex(id), hex(dest_hash), proof_sent_at,
            proof->size());
  if (accepted->attached_interface) {
    // A failed send is only logged. The link stays pending, and a repeat of the request triggers
    // another attempt with the stored proof.
    if (auto sent = transport_->send_on_interface(*accepted->attached_interface, *proof); !sent) {
      log.debug("send_on_interface failed e={}", sent.error().message());
    }
  } else {
    transport_->broadcast(*proof);
  }
}

// ---- Proofs --------------------------------------------------------------------------------------------

void Node::handle_link_proof(const Packet& packet, ByteView, TimeMs now_ms, InterfaceId interface) {
  // Three kinds of proof arrive here. One of explicit size without a context confirms a channel
  // message, one with the ResourcePrf context confirms an outgoing resource, and what remains is
  // taken as the answer to a link request of this side. The order of the checks keeps the first
  // two away from the handshake code.
  auto& log = node_log::links();
  const LinkId id = LinkId::from_destination(packet.destination_hash);
  const ByteView payload = packet.data.as_slice();
  log.debug("handle_link_proof: link=<{}> context={} proof_len={} iface={}", hex(id),
            context_name(packet.context), payload.size(), interface);

  if (payload.size() == EXPLICIT_PROOF_SIZE && packet.context == PacketContext::None) {
    // The proof begins with the 32-byte hash of the packet it confirms, while receipts are looked
    // up by the first 16 bytes of that hash.
    Hash16 truncated{};
    std::copy_n(payload.begin(), truncated.size(), truncated.begin());
    log.debug("link_mgr: data proof received proof_hash={} truncated={} link={} receipts={}",
              node_log::Hex{payload.first(32)}, node_log::Hex{truncated}, hex(id), channel_receipts_.size());
    auto receipt = channel_receipts_.find(truncated);
    if (!receipt) {
      log.debug("link_mgr: data proof — no matching receipt receipts={}", channel_receipts_.size());
      return;
    }
    // A receipt of another link is left where it is, so the right proof can still arrive for it.
    if (receipt->first != id) {
      log.debug("link_mgr: data proof — link_id mismatch");
      return;
    }
    // The signature is checked while the receipt is still stored, and take follows only on
    // success. The other way round, a proof that fails the check would use up the receipt and the
    // genuine one would find nothing.
    const NodeLink* node_link = link_exact(id);
    if (node_link == nullptr || !node_link->link.validate_packet_proof(payload, receipt->second)) {
      log.debug("link_mgr: data proof — signature validation failed");
      return;
    }
    confirm_rtt_by_inbound(id);
    auto sequence = channel_receipts_.take(truncated);
    if (!sequence) return;
    log.debug("link_mgr: data proof validated — delivered receipts={}", channel_receipts_.size());
    // The parameter now_ms hides the member function of that name, so the call needs `this->`.
    const TimeMs now = this->now_ms();
    // The channel is told the sequence number together with the current round-trip time. The host
    // learns of the delivery through the event, which carries the hash of the packet and not its
    // sequence.
    if (NodeLink* current = link_exact(id); current != nullptr && current->link.channel) {
      current->link.channel->on_delivered(*sequence, now, current->link.rtt_ms());
    }
    push_event(node_event::LinkDeliveryConfirmed{id, receipt->second});
    return;
  }

  log.debug("LINK_PROOF_RX link={} t_ms={} proof_len={} iface={}", hex(id), now_ms, payload.size(),
            interface);
  if (packet.context == PacketContext::ResourcePrf) {
    handle_resource_proof(id, payload);
    return;
  }
  NodeLink* node_link = link_exact(id);
  if (node_link == nullptr) {
    // A proof may come after this side dropped the link. answered_after_giving_up sees it first,
    // and the miss is logged only when that call returns false.
    if (answered_after_giving_up(id, payload, now_ms)) return;
    log.debug("handle_link_proof: link <{}> not found in self.links ({} links tracked)", hex(id),
              links_.size());
    return;
  }
  // A second copy of the proof ends here, because establishing the link replaces the pending
  // state. Without this check the copy would run the whole establishment again.
  if (node_link->state.phase != LinkState::Phase::PendingOutgoing) {
    log.debug("handle_link_proof: link <{}> phase={}, expected PendingOutgoing", hex(id),
              node_link->state.debug_text());
    return;
  }
  Link& link = node_link->link;
  if (link.status != LinkStatus::Pending || !link.initiator) {
    log.debug("handle_link_proof: link <{}> state={} initiator={}, expected Pending+initiator", hex(id),
              link_status_name(link.status), link.initiator);
    return;
  }
  node_link->attached_interface = interface;
  if (auto valid = link.handle_proof(payload); !valid) {
    log.debug("handle_link_proof: link <{}> proof verification failed, closing", hex(id));
    // Two requests may be under way for the same purpose. A bad proof then ends only this one and
    // the host is not told of a closed connection, whereas a link that is no twin is removed and
    // reported.
    if (node_link->twin_of) {
      link_death(id, LinkCloseReason::InvalidProof);  // the other request still waits
      return;
    }
    // Both values are copied out first, since `link` refers into the entry that forget_link
    // removes.
    const bool initiator = link.initiator;
    const DestinationHash destination = link.destination_hash;
    forget_link(id);
    finish_link_close(id, LinkCloseReason::InvalidProof, initiator, destination);
    return;
  }
  const std::uint64_t now_s = now_ms / 1000;
  // Measured from the moment stored in the pending state, so this must come before the state is
  // reset. A request at 10000 ms answered at 10350 ms gives 350 ms. If the clock did not advance
  // or went back, the result is 0 instead of a wrapped unsigned value, and rtt_us is left as it
  // was.
  const TimeMs rtt_ms = now_ms > node_link->state.at_ms ? now_ms - node_link->state.at_ms : 0;
  if (rtt_ms > 0) link.rtt_us = sat_mul(rtt_ms, 1000);
  // The first of two requests proved carries the link; the other is dropped.
  if (node_link->twin_of) {
    settle_twin(id);
  } else if (node_link->twin) {
    // The reference is cleared before the other request is dropped, so this link no longer points
    // at an id that is gone.
    const LinkId twin = *node_link->twin;
    node_link->twin.reset();
    drop_unheard(twin);
  }
  unschedule_hedge(id, *node_link);
  record_link_rtt(link.destination_hash, link.hops, rtt_ms);
  unindex_unfinished(id, *node_link);
  settled_links_.insert(id);
  // Replaces the pending state along with its start time, so nothing after this line can measure
  // from that time.
  node_link->state = LinkState{};
  retry_budget_.erase(id);
  link.update_keepalive_from_rtt(static_cast<double>(rtt_ms) / 1000.0);
  node_link->established_at_s = now_s;
  node_link->touch_inbound(now_s);
  path_asks_.erase(link.destination_hash);  // the path it went by works
  log.debug("Link <{}> established with RTT {}ms", hex(id), rtt_ms);
  log.debug(
      "LINK_ESTAB link={} rtt_ms={} keepalive_s={} stale_s={} inactivity_timeout_ms={} hops={} "
      "initiator=true",
      hex(id), link.rtt_ms(), link.keepalive_s, link.stale_time_s, inactivity_timeout_ms(link), link.hops);
  // The peer is told at least half a second: 350 ms measured goes out as 0.5, 1200 ms as 1.2. The
  // value kept on this side is not raised.
  auto rtt_packet =
      link.build_rtt_packet(*random_, static_cast<double>(std::max<TimeMs>(rtt_ms, 500)) / 1000.0);
  if (!rtt_packet) {
    log.warn("handle_link_proof: link <{}> established but build_rtt_packet failed: {}", hex(id),
             rtt_packet.error().message());
    // This end is already established, so the event and the waiting send go ahead even though the
    // peer gets no RTT packet now.
    push_event(node_event::LinkEstablished{id, true});
    run_established_send(id);
    return;
  }
  node_link->rtt_sent_at_ms = now_ms;
  ++node_link->rtt_send_count;
  // Must be pushed before run_established_send, which searches the queued events for this one to
  // mark a failed send on it.
  push_event(node_event::LinkEstablished{id, true});
  // The RTT packet goes out ahead of anything that run_established_send sends. The responder
  // completes its handshake on it, and its identify and resource handlers ignore packets until the
  // link is active.
  send_link_or_destination(id, *rtt_packet);
  run_established_send(id);
}

// ---- Data routing --------------------------------------------------------------------------------------

void Node::handle_link_data_packet(Packet& packet, ByteView raw, TimeMs now_ms) {
  // Dispatch takes two steps. The first switch handles the contexts that steer the link itself,
  // which are keepalive, close and RTT, and returns from each. Everything else is logged as
  // activity and handed to a handler that checks the link status on its own.
  auto& log = node_log::links();
  const LinkId id = LinkId::from_destination(packet.destination_hash);
  const std::uint64_t now_s = now_ms / 1000;
  NodeLink* node_link = link_exact(id);
  // Has to come before the dispatch: the data, channel and resource handlers accept only Active
  // links, so the packet that ends the silence would otherwise be thrown away.
  if (node_link != nullptr && node_link->link.status == LinkStatus::Stale) {
    node_link->link.status = LinkStatus::Active;
    node_link->touch_inbound(now_s);
    push_event(node_event::LinkRecovered{id});
    log.debug("link_mgr: recovered from stale link={}", hex(id));
  }
  if (node_link == nullptr) {
    log.trace("Link data packet for unknown link, ignoring link={}", hex(id));
    return;
  }
  confirm_rtt_by_inbound(id);
  const ByteView payload = packet.data.as_slice();
  switch (packet.context) {
    case PacketContext::Keepalive: {
      node_link->touch_inbound(now_s);
      Link& link = node_link->link;
      // The roles are not symmetric. The initiator counts only 0xFE, the responder answers only
      // 0xFF, so an answer cannot set off another answer and the exchange stops after one round.
      if (!is_active_or_stale(link.status) || payload.size() != 1) return;
      if (link.initiator) {
        if (payload[0] != 0xFE) return;
        // The counter stops at its maximum instead of wrapping to 0.
        if (node_link->keepalives_acked != std::numeric_limits<std::uint64_t>::max())
          ++node_link->keepalives_acked;
        log.debug("LINK_ACTIVITY link={} kind=keepalive_resp t_ms={} keepalives_sent={} keepalives_acked={}",
                  hex(id), now_ms, node_link->keepalives_sent, node_link->keepalives_acked);
        return;
      }
      if (payload[0] != 0xFF) return;
      send_link_or_destination(id, link.build_keepalive_packet());
      return;
    }
    case PacketContext::LinkClose: {
      Link& link = node_link->link;
      // A close packet that Link does not accept changes nothing. After an accepted one the role
      // and the destination are copied, because forget_link removes the entry that `link` refers
      // into.
      if (!link.handle_close_packet(payload)) return;
      log.debug("Link <{}> closed by peer", hex(id));
      const bool initiator = link.initiator;
      const DestinationHash destination = link.destination_hash;
      forget_link(id);
      finish_link_close(id, LinkCloseReason::PeerClosed, initiator, destination);
      return;
    }
    case PacketContext::Lrrtt: {
      Link& link = node_link->link;
      // Only a responder still in its handshake takes this packet, which the initiator builds in
      // handle_link_proof. A copy that arrives in another status is ignored, so the establishment
      // is not reported twice.
      if (link.status != LinkStatus::Handshake || link.initiator) return;
      auto rtt = link.handle_rtt_packet(payload);
      if (!rtt) return;
      link.update_keepalive_from_rtt(*rtt);
      node_link->established_at_s = now_s;
      node_link->touch_inbound(now_s);
      // Tells the transport that a request it let through in handle_link_request was completed, so
      // its source is no longer charged with an abandoned one. The source is read before
      // unindex_unfinished is given the link.
      if (node_link->unfinished_source) transport_->unfinished_link_finished(*node_link->unfinished_source);
      unindex_unfinished(id, *node_link);
      settled_links_.insert(id);
      node_link->state = LinkState{};
      log.debug("Link <{}> established (responder), RTT {:.3f}s", hex(id), *rtt);
      log.debug(
          "LINK_ESTAB link={} rtt_ms={} keepalive_s={} stale_s={} inactivity_timeout_ms={} hops={} "
          "initiator=false",
          hex(id), link.rtt_ms(), link.keepalive_s, link.stale_time_s, inactivity_timeout_ms(link),
          link.hops);
      // No waiting send is started here, unlike on the initiator side, because when_established
      // turns responder links away.
      push_event(node_event::LinkEstablished{id, false});
      return;
    }
    default:
      break;
  }
  log.debug("LINK_ACTIVITY link={} kind=data t_ms={} ctx={}", hex(id), now_ms, context_name(packet.context));
  // `raw` goes to the handlers that need the hash of the packet as it travelled: requests derive
  // their id from it, data and channel messages are proved by it. A context without a case of its
  // own is treated as plain data.
  switch (packet.context) {
    case PacketContext::Resource:
      handle_resource_part(id, packet, now_ms, now_s);
      return;
    case PacketContext::ResourceAdv:
      handle_resource_advertisement(id, packet, now_ms, now_s);
      return;
    case PacketContext::ResourceReq:
      handle_resource_request(id, packet, now_ms, now_s);
      return;
    case PacketContext::ResourceHmu:
      handle_resource_hmu(id, packet, now_s);
      return;
    case PacketContext::ResourceIcl:
      // True ends the transfer this side is receiving. The ResourceRcl case passes false, which
      // ends the one it is sending.
      handle_resource_cancel(id, packet, true);
      return;
    case PacketContext::ResourceRcl:
      handle_resource_cancel(id, packet, false);
      return;
    case PacketContext::CacheRequest:
      handle_cache_request(id, packet, now_s);
      return;
    case PacketContext::Request:
      handle_request_packet(id, packet, raw, now_s);
      return;
    case PacketContext::Response:
      handle_response_packet(id, packet, now_s);
      return;
    case PacketContext::Channel:
      handle_channel_packet(id, packet, raw, now_ms, now_s);
      return;
    case PacketContext::LinkIdentify:
      handle_link_identify(id, packet, now_s);
      return;
    default:
      handle_link_data(id, packet, raw, now_s);
      return;
  }
}

// ---- Plain data, identification, cache requests -------------------------------------------------------

void Node::handle_link_data(const LinkId& id, Packet& packet, ByteView raw, std::uint64_t now_s) {
  auto& log = node_log::links();
  NodeLink* node_link = link_exact(id);
  if (node_link == nullptr) {
    log.trace("Data packet for unknown link, ignoring link={}", hex(id));
    return;
  }
  if (node_link->link.status != LinkStatus::Active) {
    log.trace("Data packet for non-active link, ignoring link={}", hex(id));
    return;
  }
  node_link->touch_inbound(now_s);
  // Decrypts in the packet's own buffer and takes it over, so from here on only `raw` still holds
  // the packet.
  auto plaintext = decrypt_payload(node_link->link, packet);
  if (!plaintext) {
    log.debug("Plain data packet decryption failed link={}", hex(id));
    return;
  }
  // The packet hash is only needed for a proof: links that prove nothing skip it.
  const std::uint8_t strategy = node_link->link.proof_strategy;
  // 0x22 leaves the decision to the host through an event, 0x21 sends no proof, and any other
  // value has the packet proved at once. With 0x22 the host sees the proof request before the data
  // event of the same packet.
  if (strategy == 0x22) {
    push_event(node_event::LinkProofRequested{id, Packet::packet_hash(raw)});
  } else if (strategy != 0x21) {
    // The identity of the destination signs if it holds a private key, otherwise the key of the
    // link itself. With neither, no proof is sent, but the data is still delivered.
    std::optional<SigningKey> key;
    if (node_link->owner_identity) key = node_link->owner_identity->signing_key();
    if (!key && node_link->link.own_signing_key) key = node_link->link.own_signing_key;
    if (key) {
      if (auto proof = node_link->link.prove_packet(*key, Packet::packet_hash(raw))) {
        send_link_or_destination(id, *proof);
      }
    }
  }
  push_event(node_event::LinkDataReceived{id, std::move(*plaintext)});
}

void Node::handle_link_identify(const LinkId& id, const Packet& packet, std::uint64_t now_s) {
  // Lets the initiator tell the responder who it is. The plaintext holds 64 bytes of public keys
  // and then a signature, and the identity is attached to the link only after the signature has
  // been verified against those same keys.
  auto& log = node_log::links();
  NodeLink* node_link = link_exact(id);
  if (node_link == nullptr) return;
  if (node_link->link.initiator) {
    log.debug("LinkIdentify rejected: we are initiator link={}", hex(id));
    return;
  }
  if (node_link->link.status != LinkStatus::Active) return;
  node_link->touch_inbound(now_s);
  auto plaintext = node_link->link.decrypt(packet.data.as_slice());
  if (!plaintext) {
    log.debug("LinkIdentify decryption failed link={}", hex(id));
    return;
  }
  // The exact length makes both slices below valid: the first 64 bytes and whatever follows them.
  if (plaintext->size() != LINK_IDENTIFY_PLAINTEXT_SIZE) {
    log.debug("LinkIdentify rejected: wrong plaintext length link={} len={}", hex(id), plaintext->size());
    return;
  }
  const ByteView keys = ByteView(*plaintext).first(64);
  auto identity = MeshIdentity::from_public_key_slice(keys);
  if (!identity) {
    log.debug("LinkIdentify rejected: invalid public key link={} e={}", hex(id), identity.error().message());
    return;
  }
  // The signed bytes are the link id followed by the keys. With the id included, an identification
  // made for one link does not verify on another.
  Bytes signed_data(id.bytes.begin(), id.bytes.end());
  append(signed_data, keys);
  if (!identity->verify(signed_data, ByteView(*plaintext).subspan(64))) {
    log.debug("LinkIdentify rejected: invalid signature link={}", hex(id));
    return;
  }
  // Computed before the identity is moved into the link, since the strategy lookup and the event
  // both need it afterwards.
  const Hash16 identity_hash = identity->identity_hash();
  log.debug("Link peer identified link={} identity={}", hex(id), hex(identity_hash));
  if (NodeLink* current = link_exact(id)) {
    current->link.set_remote_identity(std::move(*identity));
    // The strategy may depend on who the peer is, so it is asked again now that this is known. An
    // empty answer keeps the strategy the link already had.
    if (identified_strategy_) {
      if (auto strategy = identified_strategy_(identity_hash))
        current->link.resource_strategy = static_cast<std::uint8_t>(*strategy);
    }
  }
  push_event(node_event::LinkIdentified{id, identity_hash});
}

void Node::handle_cache_request(const LinkId& id, const Packet& packet, std::uint64_t now_s) {
  auto& log = node_log::links();
  NodeLink* node_link = link_exact(id);
  if (node_link == nullptr) return;
  node_link->touch_inbound(now_s);
  const ByteView payload = packet.data.as_slice();
  if (payload.size() != 32) {
    log.debug("CacheRequest with invalid length link={} len={}", hex(id), payload.size());
    return;
  }
  Hash32 hash{};
  std::copy(payload.begin(), payload.end(), hash.begin());
  // The key is the hash of a proof packet, as stored by send_resource_proof. This lets a sender
  // whose proof got lost ask for it again without repeating the transfer.
  const Bytes* cached = node_link->link.cached_resource_proof(hash);
  if (cached == nullptr) {
    log.debug("CacheRequest for unknown hash link={} hash={}", hex(id), node_log::hex32(hash));
    return;
  }
  node_link->last_outbound_s = now_s;
  log.debug("Re-sending cached resource proof link={}", hex(id));
  // Copied because `cached` points into the link, and sending works on the node that owns it.
  const Bytes copy = *cached;
  send_link_or_destination(id, copy);
}

// ---- Incoming resources ------------------------------------------------------------------------------

bool Node::fits_resource_budget(const NodeLink& receiver, const ResourceAdvertisement& advertisement) const {
  // Links without an interface share one source, as links from one place do.
  auto source_of = [&](const NodeLink& node_link) -> std::optional<IngressSource> {
    // An empty result compares equal to another empty one, and that is what puts links without an
    // interface into one group.
    if (!node_link.attached_interface) return std::nullopt;
    return transport_->ingress_source(*node_link.attached_interface);
  };
  const std::optional<IngressSource> source = source_of(receiver);
  std::uint64_t from_source = 0;
  std::uint64_t in_all = 0;
  for (const auto& [id, node_link] : settled()) {
    // What waits for its assembly holds its parts until then.
    std::uint64_t charge = 0;
    // A resource handed out for assembly has left the incoming_resource slot but still occupies
    // memory, so both places are summed.
    for (const auto& [hash, held] : node_link.assembling) charge = sat_add(charge, held);
    if (node_link.link.incoming_resource)
      charge = sat_add(charge, node_link.link.incoming_resource->memory_charge());
    if (charge == 0) continue;
    in_all = sat_add(in_all, charge);
    if (source_of(node_link) == source) from_source = sat_add(from_source, charge);
  }
  // Reckoned from the part count and size announced in the advertisement, before any memory is
  // taken for the transfer.
  const std::uint64_t wanted =
      IncomingResource::memory_charge(advertisement.num_parts, advertisement.transfer_size);
  // Both limits are inclusive. With a budget of 100 per source and 60 in use, a transfer of 40
  // fits and one of 41 does not. Saturating addition matters here: the announced sizes come from
  // the peer, and a wrapped sum would look small and pass.
  return sat_add(from_source, wanted) <= settings_.incoming_resource_budget_per_source &&
         sat_add(in_all, wanted) <= settings_.incoming_resource_budget;
}

ResourceStrategy Node::resource_strategy_now(Link& link) const {
  // Asked again for every advertisement, because the host's answer for an identity can change
  // while the link is open. The latest answer is written to the link and stays in force when a
  // later lookup returns nothing.
  if (identified_strategy_ && link.remote_identity) {
    if (auto strategy = identified_strategy_(link.remote_identity->identity_hash()))
      link.resource_strategy = static_cast<std::uint8_t>(*strategy);
  }
  return static_cast<ResourceStrategy>(link.resource_strategy);
}

bool Node::links_known_peer(const NodeLink& node_link) const {
  if (node_link.state.phase != LinkState::Phase::Established) return false;
  const Link& link = node_link.link;
  // A link opened from this end counts as known without an identification. On an incoming link the
  // peer must have identified itself, and the host must accept its resources outright.
  if (link.initiator) return true;
  if (!identified_strategy_ || !link.remote_identity) return false;
  // A strategy that leaves the resource to the host (AcceptApp) is the host still deciding who the
  // peer is: not known yet.
  const auto strategy = identified_strategy_(link.remote_identity->identity_hash());
  return strategy.has_value() && *strategy == ResourceStrategy::AcceptAll;
}

// Sends up to two packets. The reason travels as a response whose request id is the first 16 bytes
// of the resource hash; the sender finds no such request and keeps the text in
// handle_response_packet. The cancel then names the full hash and ends the transfer. A reason that
// is empty or too long is left out, and the cancel goes all the same.
void Node::refuse_advertisement(const LinkId& id, NodeLink& node_link, const Hash32& resource_hash,
                                std::uint64_t now_s, std::string_view reason) {
  // The reason first, so that it is there when the cancel ends the sender's transfer.
  if (!reason.empty() && reason.size() <= MAX_REFUSAL_REASON_BYTES) {
    Bytes payload;
    msgpack::write_array_header(payload, 2);
    msgpack::write_bin(payload, ByteView(resource_hash.data(), 16));
    msgpack::write_str(payload, reason);
    if (auto told = node_link.link.build_data_packet(payload, ctx(PacketContext::Response), *random_))
      send_link_or_destination(id, std::move(*told));
  }
  if (auto cancel = node_link.link.build_data_packet(ByteView(resource_hash.data(), resource_hash.size()),
                                                     ctx(PacketContext::ResourceRcl), *random_)) {
    node_link.last_outbound_s = now_s;
    send_link_or_destination(id, std::move(*cancel));
  }
}

// Decides on an offered transfer by the strategy of the link: refuse it, leave it to the host, or
// start receiving. An advertisement that does not decrypt or parse gets no answer, since there is
// no hash that a refusal could name.
void Node::handle_resource_advertisement(const LinkId& id, const Packet& packet, TimeMs now_ms,
                                         std::uint64_t now_s) {
  auto& log = node_log::links();
  NodeLink* node_link = link_exact(id);
  if (node_link == nullptr || node_link->link.status != LinkStatus::Active) return;
  node_link->touch_inbound(now_s);
  Link& link = node_link->link;
  // A link receives one resource at a time, and an offer still waiting for the host occupies the
  // same place. One that is being assembled does not: its slot is already empty, so the next offer
  // can come in meanwhile.
  if (link.incoming_resource || link.pending_advertisement) {
    log.debug("Resource ADV on link with active resource, ignoring");
    return;
  }
  auto plaintext = link.decrypt(packet.data.as_slice());
  if (!plaintext) {
    log.debug("Resource ADV decryption failed");
    return;
  }
  auto advertisement = ResourceAdvertisement::unpack(*plaintext);
  if (!advertisement) {
    log.debug("Resource ADV parse failed");
    return;
  }
  switch (resource_strategy_now(link)) {
    case ResourceStrategy::AcceptNone:
      log.trace("Resource ADV rejected (strategy=AcceptNone)");
      refuse_advertisement(id, *node_link, advertisement->resource_hash, now_s);
      break;
    case ResourceStrategy::AcceptApp:
      // The event is built before the advertisement is moved into the link, since it reads from
      // it. The host replies through answer_advertisement.
      push_event(node_event::ResourceAdvertised{id, advertisement->resource_hash,
                                                advertisement->transfer_size, advertisement->data_size});
      link.set_pending_advertisement(std::move(*advertisement));
      break;
    default:
      take_advertisement(id, *node_link, std::move(*advertisement), now_ms, now_s);
      break;
  }
  refresh_pending_requests(id, now_ms);
}

// Checks the budget, sets up the receiving side and asks for the first parts. When the budget or
// the setup fails, the sender is told, so it need not wait for its own timeout.
void Node::take_advertisement(const LinkId& id, NodeLink& node_link, ResourceAdvertisement advertisement,
                              TimeMs now_ms, std::uint64_t now_s) {
  auto& log = node_log::links();
  Link& link = node_link.link;
  if (!fits_resource_budget(node_link, advertisement)) {
    log.debug("Resource ADV refused: unfinished incoming resources at their memory budget link={}", hex(id));
    refuse_advertisement(id, node_link, advertisement.resource_hash, now_s);
    return;
  }
  const std::size_t sdu = part_size(link);
  auto created = IncomingResource::from_advertisement(advertisement, link.mdu(), sdu, now_ms,
                                                      settings_.resource_size_limit);
  if (!created) {
    log.debug("Failed to create IncomingResource: {}", created.error().message());
    refuse_advertisement(id, node_link, advertisement.resource_hash, now_s);
    return;
  }
  // `created` pairs the new resource with the bytes of its first request. The resource is stored
  // only after that request was packed, so a failure here leaves the link free for another offer.
  auto request = link.build_data_packet(created->second, ctx(PacketContext::ResourceReq), *random_);
  if (!request) {
    log.debug("Failed to build REQ packet: {}", request.error().message());
    return;
  }
  // Read before the resource is moved into the link, because the event at the end needs it.
  const Hash32 hash = created->first.resource_hash();
  link.set_incoming_resource(std::move(created->first));
  node_link.last_outbound_s = now_s;
  send_link_or_destination(id, *request);
  push_event(node_event::ResourceTransferStarted{id, hash, false});
}

NodeOutput Node::answer_advertisement(const LinkId& link_id, const Hash32& resource_hash, bool take,
                                      std::string_view reason) {
  // The host may hold an id that now stands for another link, so it is resolved before the exact
  // lookup. The other host operations do the same.
  const LinkId id = resolve_alias(link_id);
  NodeLink* node_link = link_exact(id);
  if (node_link == nullptr || node_link->link.status != LinkStatus::Active) return process_transport_events();
  Link& link = node_link->link;
  // The hash must match the waiting offer. A late answer to an offer that has since gone or been
  // replaced then does nothing, and the host just gets whatever output was pending.
  if (!link.pending_advertisement || link.pending_advertisement->resource_hash != resource_hash)
    return process_transport_events();
  // Taken out of the link before it is acted on, so the offer is used up even when
  // take_advertisement refuses it, and the same answer given twice has no second effect.
  ResourceAdvertisement advertisement = std::move(*link.pending_advertisement);
  link.pending_advertisement.reset();
  const TimeMs now_ms = clock_();
  const std::uint64_t now_s = now_ms / 1000;
  if (take) {
    take_advertisement(id, *node_link, std::move(advertisement), now_ms, now_s);
    refresh_pending_requests(id, now_ms);
  } else {
    refuse_advertisement(id, *node_link, resource_hash, now_s, reason);
  }
  return process_transport_events();
}

void Node::handle_resource_part(const LinkId& id, const Packet& packet, TimeMs now_ms, std::uint64_t now_s) {
  auto& log = node_log::links();
  NodeLink* node_link = link_exact(id);
  if (node_link == nullptr || node_link->link.status != LinkStatus::Active) return;
  node_link->touch_inbound(now_s);
  Link& link = node_link->link;
  if (!link.incoming_resource) {
    log.debug("Resource data but no incoming resource");
    return;
  }
  // The resource is moved out for the duration of the call. Each outcome other than Complete must
  // put it back, or the transfer would vanish without an event.
  IncomingResource resource = std::move(*link.incoming_resource);
  link.clear_incoming_resource();
  // Parts are slices of a body that was encrypted as a whole, so they go in without a link
  // decrypt. The key comes into play when the complete body is assembled.
  PartOutcome outcome = resource.receive_part(packet.data.as_slice(), now_ms);
  switch (outcome.kind) {
    case PartOutcome::Kind::Nothing:
      link.set_incoming_resource(std::move(resource));
      break;
    case PartOutcome::Kind::Ignored:
      link.set_incoming_resource(std::move(resource));
      log.trace("Received resource part with no matching hash");
      break;
    case PartOutcome::Kind::Request: {
      // Progress and the event are taken from the resource before it is moved back into the link.
      const float progress = resource.progress();
      auto request = link.build_data_packet(outcome.request, ctx(PacketContext::ResourceReq), *random_);
      const node_event::ResourceProgress event{
          id, resource.resource_hash(), progress, resource.transfer_size(), resource.data_size(), false};
      link.set_incoming_resource(std::move(resource));
      push_event(event);
      // If the request could not be packed, the transfer stays in place and has merely asked for
      // nothing more at this point.
      if (request) {
        node_link->last_outbound_s = now_s;
        send_link_or_destination(id, *request);
      } else {
        log.debug("Resource REQ packet build failed on link {}: {}", hex(id), request.error().message());
      }
      break;
    }
    case PartOutcome::Kind::Complete: {
      // By the larger of the sizes: decompression costs by what it makes. One behind another on
      // its link goes the same way, so that the link's completions keep their order.
      if (assembler_ && (std::max(resource.transfer_size(), resource.data_size()) >= assemble_apart_from_ ||
                         !node_link->assembling.empty())) {
        // Keeps the memory charge on the link while the body is assembled elsewhere, so
        // fits_resource_budget still counts it. finish_assembly removes the entry by its hash.
        node_link->assembling.emplace_back(resource.resource_hash(), resource.memory_charge());
        // The job carries the link id, the resource and the key, so it does not need the link
        // while it runs. The empty last field is where the result goes before the job returns
        // through finish_assembly.
        assembler_(ResourceAssembly{id, std::move(resource), link.derived_key, std::nullopt});
        break;
      }
      ByteView key;
      if (link.derived_key) key = *link.derived_key;
      auto assembled = resource.assemble(key);
      complete_incoming(id, *node_link, resource, std::move(assembled), now_s);
      break;
    }
  }
  refresh_pending_requests(id, now_ms);
}

// The common end of a received resource, whether it was assembled on the spot or apart. A failed
// assembly yields a failure event and no proof. When only the proof cannot be built, the data is
// intact and still reaches the host.
void Node::complete_incoming(const LinkId& id, NodeLink& node_link, const IncomingResource& resource,
                             std::expected<AssembledResource, ResourceError> assembled, std::uint64_t now_s) {
  auto& log = node_log::links();
  Link& link = node_link.link;
  if (!assembled) {
    log.debug("Resource assembly failed: {}", assembled.error().message());
    push_event(node_event::ResourceFailed{id, resource.resource_hash(), assembled.error(), false});
    return;
  }
  if (auto proof = resource.prove(); !proof) {
    log.debug("Failed to build resource proof: {}", proof.error().message());
  } else if (link.status == LinkStatus::Active) {
    Bytes proof_packet = link.build_proof_packet(*proof, ctx(PacketContext::ResourcePrf));
    // With held proofs the sender is not yet told of success. The host releases the proof with
    // prove_resource, or drops it with refuse_resource, after it has dealt with the data.
    if (settings_.hold_resource_proofs) {
      node_link.held_resource_proofs.insert_or_assign(resource.resource_hash(), std::move(proof_packet));
    } else {
      send_resource_proof(id, node_link, proof_packet, now_s);
    }
  }
  node_event::ResourceCompleted completed;
  completed.link_id = id;
  completed.resource_hash = resource.resource_hash();
  completed.data = std::move(assembled->payload);
  completed.metadata = std::move(assembled->metadata);
  completed.is_sender = false;
  completed.segment_index = resource.segment_index();
  completed.total_segments = resource.total_segments();
  push_event(std::move(completed));
}

NodeOutput Node::finish_assembly(ResourceAssembly done) {
  // The link may have closed while the assembly ran. A result without its link or without its
  // entry is dropped, with no event.
  NodeLink* node_link = link_exact(done.link_id);
  if (node_link != nullptr) {
    auto& assembling = node_link->assembling;
    auto it = std::ranges::find(assembling, done.resource.resource_hash(),
                                &std::pair<Hash32, std::uint64_t>::first);
    if (it != assembling.end()) {
      // Removed before completion, which releases the memory charge whether the assembly succeeded
      // or failed.
      assembling.erase(it);
      std::expected<AssembledResource, ResourceError> assembled =
          std::unexpected(ResourceError::Kind::InvalidRequest);  // never run
      // An empty result keeps the InvalidRequest error set above, so a job that was returned
      // undone is reported as a failed transfer.
      if (done.assembled) assembled = std::move(*done.assembled);
      complete_incoming(done.link_id, *node_link, done.resource, std::move(assembled), now_ms() / 1000);
    }
  }
  return process_transport_events();
}

// Caches the packet under its own hash before sending it, and handle_cache_request can then repeat
// it if it gets lost. Immediate and held proofs both go out through here.
void Node::send_resource_proof(const LinkId& id, NodeLink& node_link, const Bytes& proof_packet,
                               std::uint64_t now_s) {
  node_link.link.cache_resource_proof(Packet::packet_hash(proof_packet), proof_packet);
  node_link.last_outbound_s = now_s;
  send_link_or_destination(id, proof_packet);
}

NodeOutput Node::prove_resource(const LinkId& link_id, const Hash32& resource_hash) {
  const LinkId id = resolve_alias(link_id);
  if (NodeLink* node_link = link_exact(id)) {
    // Extracting removes the held proof whatever the status of the link, so a second call finds
    // nothing and sends nothing. An inactive link gets no packet.
    if (auto held = node_link->held_resource_proofs.extract(resource_hash);
        !held.empty() && node_link->link.status == LinkStatus::Active) {
      send_resource_proof(id, *node_link, held.mapped(), clock_() / 1000);
    }
  }
  return process_transport_events();
}

NodeOutput Node::refuse_resource(const LinkId& link_id, const Hash32& resource_hash,
                                 std::string_view reason) {
  const LinkId id = resolve_alias(link_id);
  // The erase stands before the status check, so the proof is discarded even if the link is no
  // longer active and prove_resource cannot send it afterwards. When nothing was held, no refusal
  // is sent either.
  if (NodeLink* node_link = link_exact(id); node_link != nullptr &&
                                            node_link->held_resource_proofs.erase(resource_hash) > 0 &&
                                            node_link->link.status == LinkStatus::Active) {
    // The receiver's cancel: the sender fails the transfer at once instead of waiting out its proof.
    refuse_advertisement(id, *node_link, resource_hash, clock_() / 1000, reason);
  }
  return process_transport_events();
}

void Node::handle_resource_hmu(const LinkId& id, const Packet& packet, std::uint64_t now_s) {
  auto& log = node_log::links();
  NodeLink* node_link = link_exact(id);
  if (node_link == nullptr || node_link->link.status != LinkStatus::Active) return;
  node_link->touch_inbound(now_s);
  Link& link = node_link->link;
  auto plaintext = link.decrypt(packet.data.as_slice());
  if (!plaintext) {
    log.debug("Resource HMU decryption failed");
    return;
  }
  if (!link.incoming_resource) {
    log.debug("Resource HMU but no incoming resource");
    return;
  }
  // Works on the resource in its slot, unlike handle_resource_part, so an early return leaves the
  // transfer in place.
  auto request = link.incoming_resource->handle_hmu(*plaintext);
  if (!request) {
    log.debug("Resource HMU processing failed: {}", request.error().message());
    return;
  }
  // The update was taken, but nothing needs to be asked for yet.
  if (request->empty()) return;
  if (auto packet_bytes = link.build_data_packet(*request, ctx(PacketContext::ResourceReq), *random_)) {
    node_link->last_outbound_s = now_s;
    send_link_or_destination(id, *packet_bytes);
  }
}

// Serves both directions: `incoming_half` says whether the cancel concerns what this side receives
// or what it sends. A cancel that does not decrypt or names another transfer is dropped without a
// log line.
void Node::handle_resource_cancel(const LinkId& id, const Packet& packet, bool incoming_half) {
  NodeLink* node_link = link_exact(id);
  if (node_link == nullptr) return;
  Link& link = node_link->link;
  // A cancel ends a transfer only when it is authentic and names that transfer; the link id
  // travels in the clear, so anyone on the path could otherwise cancel.
  auto plaintext = link.decrypt(packet.data.as_slice());
  if (!plaintext) return;
  if (incoming_half) {
    if (!link.incoming_resource || !link.incoming_resource->handle_cancel(*plaintext)) return;
    // Copied before the slot is cleared, since the event still has to name the transfer.
    const Hash32 hash = link.incoming_resource->resource_hash();
    link.clear_incoming_resource();
    push_event(node_event::ResourceFailed{id, hash, ResourceError::Kind::Cancelled, false});
    return;
  }
  if (!link.outgoing_resource || !link.outgoing_resource->handle_cancel(*plaintext)) return;
  const Hash32 hash = link.outgoing_resource->resource_hash;
  link.clear_outgoing_resource();
  std::string reason;
  // The reason arrived earlier as a response and is used only if it belongs to this transfer. It
  // is cleared either way, so a later transfer cannot inherit it.
  if (node_link->outgoing_refusal && node_link->outgoing_refusal->first == hash)
    reason = std::move(node_link->outgoing_refusal->second);
  node_link->outgoing_refusal.reset();
  push_event(node_event::ResourceFailed{id, hash, ResourceError::Kind::Cancelled, true, std::move(reason)});
}

// ---- Outgoing resources ------------------------------------------------------------------------------

void Node::handle_resource_request(const LinkId& id, const Packet& packet, TimeMs now_ms,
                                   std::uint64_t now_s) {
  auto& log = node_log::links();
  NodeLink* node_link = link_exact(id);
  if (node_link == nullptr || node_link->link.status != LinkStatus::Active) return;
  node_link->touch_inbound(now_s);
  Link& link = node_link->link;
  auto plaintext = link.decrypt(packet.data.as_slice());
  if (!plaintext) {
    log.debug("Resource REQ decryption failed");
    return;
  }
  if (!link.outgoing_resource) {
    log.debug("Resource REQ but no outgoing resource");
    return;
  }
  OutgoingResource& resource = *link.outgoing_resource;
  auto answer = resource.handle_request(*plaintext, now_ms);
  // All packets are built before the first is sent. If the hashmap update cannot be packed, none
  // of the requested parts go out and the peer has to ask again.
  std::vector<Bytes> packets;
  std::optional<ResourceError> error;
  if (!answer) {
    error = answer.error();
  } else {
    for (std::size_t index : answer->part_indexes) {
      // build_packet and not build_data_packet: the parts were encrypted with the whole body when
      // the resource was created, while the hashmap update is encrypted here as a packet of its
      // own.
      packets.push_back(link.build_packet(resource.parts[index], ctx(PacketContext::Resource)));
    }
    if (answer->hashmap_update) {
      auto hmu = link.build_data_packet(*answer->hashmap_update, ctx(PacketContext::ResourceHmu), *random_);
      if (hmu) {
        packets.push_back(std::move(*hmu));
      } else {
        error = ResourceError(ResourceError::Kind::LinkNotActive);
      }
    }
  }
  if (error) {
    log.debug("Resource handle_request failed: {}", error->message());
    return;
  }
  const float progress = resource.progress();
  // Full progress is not reported, because having sent everything is not success. Completion is
  // announced once the proof of the receiver is valid.
  if ((resource.status == OutgoingStatus::Transferring || resource.status == OutgoingStatus::AwaitingProof) &&
      progress < 1.0f) {
    push_event(node_event::ResourceProgress{id, resource.resource_hash, progress, resource.transfer_size,
                                            resource.data_size, true});
  }
  for (Bytes& bytes : packets) send_link_or_destination(id, std::move(bytes));
  // Looked up again, since the pointer from the start of the method was taken before the sends.
  if (NodeLink* current = link_exact(id)) current->last_outbound_s = now_s;
}

void Node::handle_resource_proof(const LinkId& id, ByteView proof) {
  auto& log = node_log::links();
  NodeLink* node_link = link_exact(id);
  if (node_link == nullptr) return;
  Link& link = node_link->link;
  if (!link.outgoing_resource) {
    log.debug("Resource proof but no outgoing resource");
    return;
  }
  // Moved out and cleared before the check, so a proof that fails also ends the transfer and the
  // link can take a new outgoing resource in both cases.
  OutgoingResource resource = std::move(*link.outgoing_resource);
  link.clear_outgoing_resource();
  if (auto valid = resource.handle_proof(proof); !valid) {
    log.debug("Resource proof validation failed: {}", valid.error().message());
    node_event::ResourceFailed failed{id, resource.resource_hash, valid.error(), true};
    // Lets the host tell a failure after all parts were sent, when the receiver may have the data,
    // from one partway through.
    failed.all_sent = resource.all_sent();
    push_event(std::move(failed));
    return;
  }
  node_event::ResourceCompleted completed;
  completed.link_id = id;
  completed.resource_hash = resource.resource_hash;
  completed.is_sender = true;
  push_event(std::move(completed));
  // Set by run_established_send for links opened just to deliver one resource. The completion
  // event is queued first, so the host sees the delivery before the close.
  if (node_link->close_once_proved) close_known_link(id);
}

// ---- Channels ----------------------------------------------------------------------------------------

void Node::handle_channel_packet(const LinkId& id, const Packet& packet, ByteView raw, TimeMs now_ms,
                                 std::uint64_t now_s) {
  auto& log = node_log::links();
  NodeLink* node_link = link_exact(id);
  if (node_link == nullptr) {
    log.trace("Channel packet for unknown link, ignoring link={}", hex(id));
    return;
  }
  if (node_link->link.status != LinkStatus::Active) {
    log.trace("Channel packet for non-active link, ignoring link={}", hex(id));
    return;
  }
  node_link->touch_inbound(now_s);
  auto plaintext = node_link->link.decrypt(packet.data.as_slice());
  if (!plaintext) {
    log.debug("Channel packet decryption failed link={}", hex(id));
    return;
  }
  Channel& channel = node_link->link.channel_mut();
  const Hash32 packet_hash = Packet::packet_hash(raw);
  // Proofs are collected and sent at the very end, after the last use of the references into the
  // link and its channel.
  std::vector<Bytes> proofs;
  auto outcome = channel.on_message(*plaintext);
  if (!outcome) {
    // A message dropped for lack of room is not proved, so the sender does not take it as
    // delivered.
    if (outcome.error().kind() == ChannelError::Kind::RxRingFull) {
      ++channel_rx_dropped_;
      // The first drop is logged at once, later ones at most every five seconds with a running
      // count. After a warning at 10000 ms, a drop at 14999 is only counted, and one at 15000 is
      // logged and resets the count. The inner min keeps the unsigned difference at 0 if the clock
      // went back.
      if (channel_rx_warned_at_ms_ == 0 || now_ms - std::min(now_ms, channel_rx_warned_at_ms_) >= 5000) {
        log.warn("link_mgr: channel rx_ring full — {} messages dropped in last {}s (cap={})",
                 channel_rx_dropped_, (now_ms - std::min(now_ms, channel_rx_warned_at_ms_)) / 1000,
                 CHANNEL_RX_RING_LIMIT);
        channel_rx_dropped_ = 0;
        channel_rx_warned_at_ms_ = now_ms;
      }
    } else {
      log.debug("link_mgr: channel receive failed e={}", outcome.error().message());
    }
  } else {
    switch (outcome->kind) {
      case ReceiveOutcome::Kind::InOrder: {
        // The log line comes before the event because the event moves the data out of the message.
        ChannelMessage& message = *outcome->message;
        log.debug("link_mgr: channel message received (in-order) seq={} msgtype={} len={}", message.sequence,
                  message.msgtype, message.data.size());
        push_event(
            node_event::MessageReceived{id, message.msgtype, message.sequence, std::move(message.data)});
        if (auto proof = prove_channel_packet(*node_link, packet_hash)) proofs.push_back(std::move(*proof));
        break;
      }
      case ReceiveOutcome::Kind::Buffered: {
        log.debug("link_mgr: channel message buffered (out-of-order)");
        if (plaintext->size() >= 4) {
          // Bytes 2 and 3 of the plaintext hold the sequence number big-endian: 0x01 0x02 is 258.
          // The packet hash is kept under it, because the proof is due only when the gap before
          // this message is filled and the message is handed over.
          const auto sequence = static_cast<std::uint16_t>(((*plaintext)[2] << 8) | (*plaintext)[3]);
          node_link->buffered_channel_hashes[sequence] = packet_hash;
        }
        break;
      }
      case ReceiveOutcome::Kind::Duplicate:
        // A duplicate of a delivered message means that the proof may have been lost, so it is
        // sent again. A repeat of one that is still buffered gets none, since that message has not
        // been delivered yet.
        if (auto proof = prove_channel_packet(*node_link, packet_hash)) proofs.push_back(std::move(*proof));
        break;
      case ReceiveOutcome::Kind::AlreadyBuffered:
        break;
    }
  }
  // Hands over the buffered messages that are now in order. If 5 was missing while 6 and 7 waited,
  // the arrival of 5 delivers 5 above and 6 and 7 here, each proved with the hash of its own
  // packet.
  for (ChannelMessage& message : channel.drain_ready()) {
    std::optional<Hash32> stored;
    if (auto it = node_link->buffered_channel_hashes.find(message.sequence);
        it != node_link->buffered_channel_hashes.end()) {
      stored = it->second;
      node_link->buffered_channel_hashes.erase(it);
    }
    push_event(node_event::MessageReceived{id, message.msgtype, message.sequence, std::move(message.data)});
    if (stored) {
      if (auto proof = prove_channel_packet(*node_link, *stored)) proofs.push_back(std::move(*proof));
    }
  }
  for (const Bytes& proof : proofs) send_link_or_destination(id, proof);
}

// Picks its key as handle_link_data does: the owner identity first, then the link's own key. An
// empty result means only that no proof goes out; the message has been passed to the host
// regardless.
std::optional<Bytes> Node::prove_channel_packet(const NodeLink& node_link, const Hash32& packet_hash) {
  auto& log = node_log::links();
  std::optional<SigningKey> key;
  if (node_link.owner_identity) key = node_link.owner_identity->signing_key();
  if (!key && node_link.link.own_signing_key) key = node_link.link.own_signing_key;
  if (!key) {
    log.warn("link_mgr: channel proof skipped — no signing key link={}", hex(node_link.link.link_id));
    return std::nullopt;
  }
  auto proof = node_link.link.prove_packet(*key, packet_hash);
  if (!proof) {
    log.warn("link_mgr: channel proof build failed hash={} link={} error={}", node_log::hex32(packet_hash),
             hex(node_link.link.link_id), proof.error().message());
    return std::nullopt;
  }
  log.debug("link_mgr: channel proof generated hash={} link={} proof_len={}", node_log::hex32(packet_hash),
            hex(node_link.link.link_id), proof->size());
  return std::move(*proof);
}

// ---- Requests and responses --------------------------------------------------------------------------

void Node::handle_request_packet(const LinkId& id, const Packet& packet, ByteView raw, std::uint64_t now_s) {
  auto& log = node_log::links();
  NodeLink* node_link = link_exact(id);
  if (node_link == nullptr || node_link->link.status != LinkStatus::Active) return;
  node_link->touch_inbound(now_s);
  auto plaintext = node_link->link.decrypt(packet.data.as_slice());
  if (!plaintext) {
    log.debug("Request packet decryption failed link={}", hex(id));
    return;
  }
  // The id is the truncated hash of the packet, which send_request computes from the same bytes.
  // Neither side has to transmit it with the request.
  const Hash16 request_id = Packet::truncated_hash(raw);
  msgpack::Reader reader(*plaintext);
  // 0x93 is the msgpack header of a three-element array: a float64 timestamp, the 16-byte path
  // hash and one arbitrary value. Other array encodings are refused, and the elements must come in
  // this order.
  if (reader.peek() != std::optional<std::uint8_t>(0x93)) {
    log.debug("Request: invalid array header link={}", hex(id));
    return;
  }
  (void)reader.read_array_header();
  auto timestamp = reader.read_f64();
  if (!timestamp) {
    log.debug("Request: invalid timestamp link={}", hex(id));
    return;
  }
  auto path_hash_bytes = reader.read_bin();
  if (!path_hash_bytes) {
    log.debug("Request: invalid path_hash link={}", hex(id));
    return;
  }
  if (path_hash_bytes->size() != 16) {
    log.debug("Request: path_hash wrong length link={} len={}", hex(id), path_hash_bytes->size());
    return;
  }
  // The value stays in its encoded form, so decoding it is left to the host.
  auto data = reader.read_value_slice();
  if (!data) {
    log.debug("Request: invalid data value link={}", hex(id));
    return;
  }
  Hash16 path_hash{};
  std::copy(path_hash_bytes->begin(), path_hash_bytes->end(), path_hash.begin());
  auto handler = request_handlers_.find(path_hash);
  if (handler == request_handlers_.end()) {
    log.trace("Request: no handler for path_hash, dropping link={} path_hash={}", hex(id), hex(path_hash));
    return;
  }
  // Handlers are found by path alone, so this check stops a request that came in over a link to a
  // different destination.
  if (handler->second.destination_hash != node_link->link.destination_hash) {
    log.debug("Request: destination mismatch, dropping link={}", hex(id));
    return;
  }
  switch (handler->second.policy) {
    case RequestPolicy::AllowNone:
      log.trace("Request: AllowNone policy, dropping link={}", hex(id));
      return;
    case RequestPolicy::AllowList: {
      // The peer must have identified itself on this link before the request. One without an
      // identity is dropped like one that is not on the list.
      const auto& identity = node_link->link.remote_identity;
      if (!identity || std::ranges::find(handler->second.allowed_identities, identity->identity_hash()) ==
                           handler->second.allowed_identities.end()) {
        log.debug("Request: identity not in allow list, dropping link={}", hex(id));
        return;
      }
      break;
    }
    case RequestPolicy::AllowAll:
      break;
  }
  Bytes value;
  // A lone msgpack nil is what send_request writes when there is no data, and it is turned back
  // into an empty value here.
  if (!(data->size() == 1 && (*data)[0] == 0xC0)) value.assign(data->begin(), data->end());
  push_event(node_event::RequestReceived{id, request_id, handler->second.path, path_hash, std::move(value),
                                         *timestamp});
}

void Node::handle_response_packet(const LinkId& id, const Packet& packet, std::uint64_t now_s) {
  auto& log = node_log::links();
  NodeLink* node_link = link_exact(id);
  if (node_link == nullptr || node_link->link.status != LinkStatus::Active) return;
  node_link->touch_inbound(now_s);
  auto plaintext = node_link->link.decrypt(packet.data.as_slice());
  if (!plaintext) {
    log.debug("Response packet decryption failed link={}", hex(id));
    return;
  }
  msgpack::Reader reader(*plaintext);
  // 0x92 is the msgpack header of a two-element array: the 16-byte request id, then the answer as
  // one encoded value.
  if (reader.peek() != std::optional<std::uint8_t>(0x92)) {
    log.debug("Response: invalid array header link={}", hex(id));
    return;
  }
  (void)reader.read_array_header();
  auto request_id_bytes = reader.read_bin();
  if (!request_id_bytes) {
    log.debug("Response: invalid request_id link={}", hex(id));
    return;
  }
  if (request_id_bytes->size() != 16) {
    log.debug("Response: request_id wrong length link={} len={}", hex(id), request_id_bytes->size());
    return;
  }
  auto data = reader.read_value_slice();
  if (!data) {
    log.debug("Response: invalid response data link={}", hex(id));
    return;
  }
  Hash16 request_id{};
  std::copy(request_id_bytes->begin(), request_id_bytes->end(), request_id.begin());
  auto pending = pending_requests_.find(request_id);
  // The id alone is not enough: the answer must come over the link that carried the request.
  if (pending == pending_requests_.end() || pending->second.link_id != id) {
    // A receiver's refusal reason for the resource this side is sending: kept for its cancel.
    const auto& outgoing = node_link->link.outgoing_resource;
    msgpack::Reader reason_reader(*data);
    // The counterpart of refuse_advertisement, where the id field holds the first 16 bytes of the
    // resource hash. The text is only stored, and handle_resource_cancel passes it on when the
    // cancel for the same transfer arrives. A value that is no string, or is empty or too long,
    // falls through and is ignored.
    if (outgoing && std::equal(request_id.begin(), request_id.end(), outgoing->resource_hash.begin())) {
      if (auto reason = reason_reader.read_str();
          reason && !reason->empty() && reason->size() <= MAX_REFUSAL_REASON_BYTES) {
        node_link->outgoing_refusal.emplace(outgoing->resource_hash, std::string(*reason));
        return;
      }
    }
    log.trace("Response: no pending request found, ignoring link={} request_id={}", hex(id), hex(request_id));
    return;
  }
  // Removed before the event, so a second copy of the response finds nothing pending and the host
  // gets one answer per request.
  pending_requests_.erase(pending);
  push_event(node_event::ResponseReceived{id, request_id, Bytes(data->begin(), data->end())});
}

void Node::refresh_pending_requests(const LinkId& id, TimeMs now_ms) {
  // Restarts the waiting time of the requests on this link. Advertisements and parts call it, so a
  // long incoming transfer does not push the requests that wait beside it into their timeout.
  for (auto& [request_id, request] : pending_requests_) {
    if (request.link_id == id) request.sent_at_ms = now_ms;
  }
}

// ---- Host send operations -----------------------------------------------------------------------------

namespace {

using RequestResult = std::expected<NodeLink*, LinkRequestError>;

}  // namespace

std::expected<std::pair<Hash16, NodeOutput>, LinkRequestError> Node::send_request(
    const LinkId& link_id, std::string_view path, std::optional<ByteView> data,
    std::optional<TimeMs> timeout_ms) {
  const LinkId id = resolve_alias(link_id);
  NodeLink* node_link = link_exact(id);
  if (node_link == nullptr) return std::unexpected(LinkRequestError::Kind::LinkNotFound);
  if (node_link->link.status != LinkStatus::Active)
    return std::unexpected(LinkRequestError::Kind::LinkNotActive);
  const Hash16 path_hash = path_hash_of(path);
  const TimeMs now = now_ms();
  Bytes payload;
  msgpack::write_array_header(payload, 3);
  // The time is sent in seconds as a float64: 1500 ms becomes 1.5.
  msgpack::write_f64(payload, static_cast<double>(now) / 1000.0);
  msgpack::write_bin(payload, path_hash);
  if (data) {
    // Appended as it is, so the caller must pass exactly one encoded msgpack value. The receiving
    // side reads a single value in this place.
    append(payload, *data);
  } else {
    msgpack::write_nil(payload);
  }
  // A request must fit into one packet; it is refused here and not split or turned into a
  // resource.
  if (payload.size() > node_link->link.mdu())
    return std::unexpected(LinkRequestError::Kind::PayloadExceedsMdu);
  auto packet = node_link->link.build_data_packet(payload, ctx(PacketContext::Request), *random_);
  if (!packet) return std::unexpected(LinkRequestError::Kind::PacketEncryptionFailed);
  // Can only be computed from the finished packet, because the id is the hash of the bytes that go
  // out.
  const Hash16 request_id = Packet::truncated_hash(*packet);
  const std::uint64_t rtt6 = sat_mul(node_link->link.rtt_ms(), 6);
  // Without a timeout from the caller it is six round trips plus 11250 ms: an RTT of 200 ms gives
  // 1200 + 11250 = 12450 ms. The comparison avoids an overflow in the addition and uses the
  // largest time instead.
  const TimeMs timeout = timeout_ms.value_or(
      rtt6 > std::numeric_limits<TimeMs>::max() - 11250 ? std::numeric_limits<TimeMs>::max() : rtt6 + 11250);
  // Entered before the packet is sent, so the request is on record by the time an answer can be
  // handled.
  pending_requests_.insert_or_assign(request_id, PendingRequest{id, request_id, now, timeout});
  send_link_or_destination(id, *packet);
  return std::pair{request_id, process_transport_events()};
}

std::expected<NodeOutput, LinkRequestError> Node::send_response(const LinkId& link_id,
                                                                const Hash16& request_id,
                                                                std::optional<ByteView> data) {
  const LinkId id = resolve_alias(link_id);
  NodeLink* node_link = link_exact(id);
  if (node_link == nullptr) return std::unexpected(LinkRequestError::Kind::LinkNotFound);
  if (node_link->link.status != LinkStatus::Active)
    return std::unexpected(LinkRequestError::Kind::LinkNotActive);
  Bytes payload;
  msgpack::write_array_header(payload, 2);
  // The id is the one from the RequestReceived event, and the peer matches it against its pending
  // requests. As in send_request, the data must already be one encoded msgpack value.
  msgpack::write_bin(payload, request_id);
  if (data) {
    append(payload, *data);
  } else {
    msgpack::write_nil(payload);
  }
  if (payload.size() > node_link->link.mdu())
    return std::unexpected(LinkRequestError::Kind::PayloadExceedsMdu);
  auto packet = node_link->link.build_data_packet(payload, ctx(PacketContext::Response), *random_);
  if (!packet) return std::unexpected(LinkRequestError::Kind::PacketEncryptionFailed);
  send_link_or_destination(id, *packet);
  return process_transport_events();
}

// Sends the bytes without a context, so they reach handle_link_data on the other side. Unlike
// send_channel_message it registers no receipt, and data larger than the MDU is refused and not
// split.
std::expected<NodeOutput, LinkRequestError> Node::send_link_data(const LinkId& link_id, ByteView data) {
  const LinkId id = resolve_alias(link_id);
  NodeLink* node_link = link_exact(id);
  if (node_link == nullptr) return std::unexpected(LinkRequestError::Kind::LinkNotFound);
  if (node_link->link.status != LinkStatus::Active)
    return std::unexpected(LinkRequestError::Kind::LinkNotActive);
  if (data.size() > node_link->link.mdu()) return std::unexpected(LinkRequestError::Kind::PayloadExceedsMdu);
  auto packet = node_link->link.build_data_packet(data, ctx(PacketContext::None), *random_);
  if (!packet) return std::unexpected(LinkRequestError::Kind::PacketEncryptionFailed);
  send_link_or_destination(id, std::move(*packet));
  return process_transport_events();
}

// Needs neither a link nor a key, so the costly work on the data can be done ahead of time.
// EstablishedSend::make uses this before its link exists.
std::expected<ResourceBody, ResourceError> make_resource_body(ByteView data,
                                                              const ResourceSendOptions& options) {
  OutgoingResourceOptions resource_options;
  resource_options.metadata = options.metadata;
  resource_options.compress = options.compress;
  return ResourceBody::make(data, resource_options);
}

// Common precondition for sending a resource: an active link with a key, which start_resource
// dereferences unchecked, and no other outgoing transfer in progress.
std::expected<NodeLink*, ResourceError> Node::link_for_new_resource(const LinkId& id) {
  NodeLink* node_link = link_exact(id);
  if (node_link == nullptr || node_link->link.status != LinkStatus::Active || !node_link->link.derived_key) {
    return std::unexpected(ResourceError::Kind::LinkNotActive);
  }
  if (node_link->link.outgoing_resource) return std::unexpected(ResourceError::Kind::TransferInProgress);
  return node_link;
}

std::expected<std::pair<Hash32, NodeOutput>, ResourceError> Node::send_resource(
    const LinkId& link_id, ByteView data, const ResourceSendOptions& options) {
  // The link is checked before the body is made, so an unusable link does not cost the compression
  // of the data. start_resource makes the same check again, as it has other callers.
  MORVA_TRY(link_for_new_resource(resolve_alias(link_id)));
  auto body = make_resource_body(data, options);
  MORVA_TRY(body);
  return send_resource(link_id, *body);
}

std::expected<std::pair<Hash32, NodeOutput>, ResourceError> Node::send_resource(const LinkId& link_id,
                                                                                const ResourceBody& body) {
  auto hash = start_resource(resolve_alias(link_id), body);
  MORVA_TRY(hash);
  return std::pair{*hash, process_transport_events()};
}

// Encrypts the body for this link and offers it to the peer; the parts go out later, when
// handle_resource_request is asked for them. It returns the hash without collecting transport
// output, which is left to the caller, so run_established_send can use it in the middle of a step.
std::expected<Hash32, ResourceError> Node::start_resource(const LinkId& id, const ResourceBody& body) {
  auto usable = link_for_new_resource(id);
  MORVA_TRY(usable);
  NodeLink* node_link = *usable;
  Link& link = node_link->link;
  const TimeMs now = now_ms();
  // Default options are enough because metadata and compression were already settled when the body
  // was made.
  auto resource = OutgoingResource::create(*link.derived_key, body, OutgoingResourceOptions{},
                                           part_size(link), *random_, now);
  MORVA_TRY(resource);
  auto packet =
      link.build_data_packet(resource->packed_advertisement, ctx(PacketContext::ResourceAdv), *random_);
  // The resource is not stored yet at this point, so a failure leaves the link free for another
  // attempt.
  if (!packet) return std::unexpected(ResourceError::Kind::LinkNotActive);
  const Hash32 hash = resource->resource_hash;
  link.set_outgoing_resource(std::move(*resource));
  node_link->last_outbound_s = now / 1000;
  send_link_or_destination(id, *packet);
  push_event(node_event::ResourceTransferStarted{id, hash, true});
  return hash;
}

std::expected<std::pair<std::uint16_t, NodeOutput>, ChannelError> Node::send_channel_message(
    const LinkId& link_id, std::uint16_t msgtype, ByteView data) {
  const LinkId id = resolve_alias(link_id);
  NodeLink* node_link = link_exact(id);
  if (node_link == nullptr || node_link->link.status != LinkStatus::Active) {
    // A missing or inactive link is also reported as Busy, so the caller cannot tell these from a
    // channel that has no room.
    return std::unexpected(ChannelError::Kind::Busy);
  }
  Link& link = node_link->link;
  const TimeMs now = now_ms();
  // `sent` pairs the sequence number that the channel assigned with the encoded message.
  auto sent = link.channel_mut().send(msgtype, data, now, link.mdu());
  MORVA_TRY(sent);
  auto packet = link.build_data_packet(sent->second, ctx(PacketContext::Channel), *random_);
  if (!packet) return std::unexpected(ChannelError::Kind::TooLarge);
  // Registered under the finished packet before it is sent. handle_link_proof finds the receipt by
  // the packet hash and leads it back to this link and sequence number.
  channel_receipts_.register_receipt(*packet, id, sent->first, now);
  send_link_or_destination(id, *packet);
  return std::pair{sent->first, process_transport_events()};
}

std::expected<NodeOutput, LinkError> Node::identify(const LinkId& link_id, const MeshIdentity& identity) {
  const LinkId id = resolve_alias(link_id);
  NodeLink* node_link = link_exact(id);
  if (node_link == nullptr) return std::unexpected(LinkError::Kind::NotFound);
  // Identifying runs from initiator to responder only, and handle_link_identify on the other end
  // rejects the reverse.
  if (!node_link->link.initiator || node_link->link.status != LinkStatus::Active) {
    return std::unexpected(LinkError::Kind::InvalidState);
  }
  auto packet = node_link->link.build_identify_packet(identity, *random_);
  MORVA_TRY(packet);
  send_link_or_destination(id, *packet);
  return process_transport_events();
}

std::expected<EstablishedSend, ResourceError> EstablishedSend::make(MeshIdentity identity, Bytes data,
                                                                    bool compress) {
  EstablishedSend send(std::move(identity), std::move(data));
  ResourceSendOptions options;
  options.compress = compress;
  // Uses send.data, since the parameter was moved into `send` above and no longer holds the bytes.
  auto body = make_resource_body(send.data, options);
  MORVA_TRY(body);
  send.body = std::move(*body);
  return send;
}

// The initiator's link while pending or active, before any established send began: `place`
// puts what waits for the proof (false when its slot is taken), run at once on an active link.
template <class Place>
std::expected<NodeOutput, LinkError> Node::when_established(const LinkId& link_id, Place place) {
  const LinkId id = resolve_alias(link_id);
  NodeLink* node_link = link_exact(id);
  if (node_link == nullptr) return std::unexpected(LinkError::Kind::NotFound);
  const Link& link = node_link->link;
  const bool pending = node_link->state.phase == LinkState::Phase::PendingOutgoing;
  // The order of the conditions matters: `place` changes the link, so it stands last and runs only
  // if everything else holds. An outcome that has not been collected blocks a new send, which
  // keeps it from being overwritten.
  if (!link.initiator || node_link->established_send || node_link->established_send_outcome ||
      (!pending && link.status != LinkStatus::Active) || !place(*node_link)) {
    return std::unexpected(LinkError::Kind::InvalidState);
  }
  // On a pending link nothing more happens now, and handle_link_proof runs what was placed once
  // the proof has arrived.
  if (!pending) run_established_send(id);
  return process_transport_events();
}

// Its callback always succeeds, because when_established has already turned down a link on which a
// send is waiting.
std::expected<NodeOutput, LinkError> Node::send_when_established(const LinkId& link_id,
                                                                 EstablishedSend send) {
  return when_established(link_id, [&send](NodeLink& node_link) {
    node_link.established_send.emplace(std::move(send));
    return true;
  });
}

// Must be called ahead of send_when_established on the same link, because when_established refuses
// once a send has been placed. The early identify then takes the place of the one the send would
// make.
std::expected<NodeOutput, LinkError> Node::identify_when_established(const LinkId& link_id,
                                                                     MeshIdentity identity) {
  return when_established(link_id, [&identity](NodeLink& node_link) {
    // One identification per link: a second is refused whether the first still waits or has
    // already been sent.
    if (node_link.established_identify || node_link.identify_sent) return false;
    node_link.established_identify.emplace(std::move(identity));
    return true;
  });
}

// Hands the result out once. Clearing it also makes room for another send_when_established on the
// link.
std::optional<EstablishedSendOutcome> Node::take_established_send(const LinkId& link_id) {
  NodeLink* node_link = find_link(link_id);
  if (node_link == nullptr || !node_link->established_send_outcome) return std::nullopt;
  std::optional<EstablishedSendOutcome> outcome = std::move(node_link->established_send_outcome);
  node_link->established_send_outcome.reset();
  return outcome;
}

// Runs what was placed on the link: first a separate identify, then the send with its resource.
// Each is moved out and cleared before use, so calling this again does not repeat it, and with
// nothing placed it does nothing.
void Node::run_established_send(const LinkId& id) {
  NodeLink* node_link = link_exact(id);
  if (node_link == nullptr) return;
  if (node_link->established_identify) {
    const MeshIdentity identity = std::move(*node_link->established_identify);
    node_link->established_identify.reset();
    // Set even when the packet could not be built. The error is kept beside it, so a later send
    // knows that the attempt was made and failed.
    node_link->identify_sent = true;
    if (auto packet = node_link->link.build_identify_packet(identity, *random_); !packet) {
      node_link->identify_failed = packet.error();
    } else {
      send_link_or_destination(id, *packet);
    }
    // Looked up afresh after sending instead of relying on the old pointer.
    node_link = link_exact(id);
    if (node_link == nullptr) return;
  }
  if (!node_link->established_send) return;
  const EstablishedSend send = std::move(*node_link->established_send);
  node_link->established_send.reset();
  EstablishedSendOutcome outcome;
  if (node_link->identify_sent) {
    // Identified ahead of the send: only its resource is left, unless that identify failed.
    outcome.identify_failed = node_link->identify_failed;
    // Without a successful identification the resource is not offered, since the receiver would
    // judge it as coming from an unknown peer.
    if (!outcome.identify_failed) outcome.resource = start_resource(id, send.body);
  } else if (auto packet = node_link->link.build_identify_packet(send.identity, *random_); !packet) {
    outcome.identify_failed = packet.error();
  } else {
    // The identification goes out before the advertisement, because the receiver may choose its
    // resource strategy by the identity attached to the link.
    send_link_or_destination(id, *packet);
    outcome.resource = start_resource(id, send.body);
  }
  const bool failed = outcome.identify_failed || !outcome.resource;
  if (NodeLink* current = link_exact(id)) {
    // Set only if the transfer started. A failed send brings no proof, so nothing would act on the
    // flag and the host decides about the link.
    current->close_once_proved = !failed && send.close_once_proved;
    current->established_send_outcome = std::move(outcome);
  }
  if (!failed) return;
  // Told on this step's establishment, when the send ran on it.
  for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
    // Searches from the newest event back. If the send ran on a link that was already active, the
    // queue may hold no such event, and the host then learns of the failure through
    // take_established_send.
    auto* established = std::get_if<node_event::LinkEstablished>(&*it);
    if (established == nullptr || established->link_id != id) continue;
    established->established_send_failed = true;
    break;
  }
}

}  // namespace morva::mesh
