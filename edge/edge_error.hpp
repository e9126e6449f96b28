// The edge's three error enumerations with their fixed texts: `EdgeError` (every edge
// operation), `TransportError` (what a transport reports) and `InboundHandlerError` (what an
// inbound handler reports back to the pipeline); and `DeliveryClass`, how a message travels.
// Operators and callers match on the texts, tracker references included.
#pragma once

#include "base/time.hpp"
#include "edge/wire/edge_enums.hpp"
#include "edge/wire/scope.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace morva::edge {

enum class DeliveryClass : std::uint8_t { Ephemeral, Durable, Mandatory, Federation };
// "ephemeral", "durable", "mandatory", "federation".
[[nodiscard]] std::string_view delivery_class_name(DeliveryClass c);

// The text form of a cohort scope inside messages: its compact JSON.
[[nodiscard]] std::string cohort_scope_text(const wire::CohortScope& scope);

// What a receiving edge tells the sender of an envelope it refused: "<token>: <what was
// refused>; <what to do>", the token first (senders match on it). `key_id` is the key the
// refusal is about (the envelope's signing key; its destination for "misrouted"), `detail` what
// the refusing stage found in the envelope. Nothing of the receiver's own state goes in: a
// directory failure's text stays in its log. A token without a sentence is returned alone.
[[nodiscard]] std::string inbound_refusal_reason(std::string_view token, std::string_view key_id = {},
                                                 std::string_view detail = {});
// What a sender makes of a peer's refusal token: the token itself when it is one of
// inbound_refusal_reason's, GENERIC_REFUSAL_TOKEN for anything else (a peer's text never goes
// further than this).
inline constexpr std::string_view GENERIC_REFUSAL_TOKEN = "refused";
[[nodiscard]] std::string_view known_refusal_token(std::string_view token);
// Whether the refusal came of the receiver's state rather than the envelope, so that sending
// again later can pass ("replay_window_full", "verify_unavailable", "durable_intake_unavailable",
// "durable_intake_full", "sender_not_rooted"):
// a receiving transport answers it as "retry later", a sender retries it rather than counting it refused.
[[nodiscard]] bool refusal_may_pass_later(std::string_view token);
// Every token inbound_refusal_reason has a sentence for.
[[nodiscard]] std::vector<std::string_view> refusal_tokens();

// One kind per row of transport_error_kinds.def (kind, factory, payload, error class, text).
class TransportError {
 public:
#define MORVA_TRANSPORT_ERROR(kind, factory, payload, error_class, display) kind,
  enum class Kind : std::uint8_t {
#include "edge/transport_error_kinds.def"
  };
#undef MORVA_TRANSPORT_ERROR

#define MORVA_TRANSPORT_ERROR_FIELDS_text std::string text
#define MORVA_TRANSPORT_ERROR_FIELDS_duration Duration after
#define MORVA_TRANSPORT_ERROR_FIELDS_size_limit std::uint64_t size, std::uint64_t limit
#define MORVA_TRANSPORT_ERROR_FIELDS_blackhole \
  std::string identity_hash, std::string reason, std::string until
#define MORVA_TRANSPORT_ERROR(kind, factory, payload, error_class, display) \
  static TransportError factory(MORVA_TRANSPORT_ERROR_FIELDS_##payload);
#include "edge/transport_error_kinds.def"
#undef MORVA_TRANSPORT_ERROR
#undef MORVA_TRANSPORT_ERROR_FIELDS_text
#undef MORVA_TRANSPORT_ERROR_FIELDS_duration
#undef MORVA_TRANSPORT_ERROR_FIELDS_size_limit
#undef MORVA_TRANSPORT_ERROR_FIELDS_blackhole

  // An i/o failure of this node's own store met on a send (the mesh send's blackhole check, its
  // store-and-forward queue), not of the peer or the path to it: it says nothing of whether the
  // peer is reachable. `what` leads the text.
  static TransportError own_store(std::string_view what, std::string_view text);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] bool is_own_store() const { return own_store_; }
  // The send failed before the peer could hold the envelope whole (its link never came up, or not
  // all of it had left when the link was lost): what it carried cannot have run there.
  [[nodiscard]] bool never_taken() const { return never_taken_; }
  TransportError& mark_never_taken() {
    never_taken_ = true;
    return *this;
  }
  // The kind's error class: "unreachable", "timeout", "config", "io", "body_too_large", ...
  [[nodiscard]] std::string_view error_class() const;
  [[nodiscard]] std::string message() const;
  // The payload part of the message, for a caller that puts it into a text of its own.
  [[nodiscard]] const std::string& text() const { return text_; }
  friend bool operator==(const TransportError&, const TransportError&) = default;

 private:
  TransportError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;  // the filled payload part of the message
  bool own_store_ = false;
  bool never_taken_ = false;
};

// What leads the text of the mesh send's own-store failures.
inline constexpr std::string_view BLACKHOLE_CHECK_FAILED = "blackhole_list (check): ";
inline constexpr std::string_view STORE_AND_FORWARD_FAILED = "store-and-forward queue: ";

class InboundHandlerError {
 public:
  enum class Kind : std::uint8_t { SchemaInvalid, ApplicationRejected, Persist, HandlerPanicked };
  InboundHandlerError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] std::string message() const;
  friend bool operator==(const InboundHandlerError&, const InboundHandlerError&) = default;

 private:
  Kind kind_;
  std::string text_;
};

class EdgeError {
 public:
  enum class Kind : std::uint8_t {
    Verify,
    Transport,
    Unreachable,
    Persist,
    Config,
    Handler,
    NoHandler,
    DeliveryClassMismatch,
    NoStewards,
    CohortScopeFederationFanOut,
    CohortScopeMandatoryBroadcast,
    CohortScopeRecipientRefused,
    CohortScopeViolation,
    TrustShortCircuit,
    Timeout,
  };

  static EdgeError verify(std::string text) { return {Kind::Verify, std::move(text)}; }
  static EdgeError transport(TransportError error);
  static EdgeError unreachable(std::string text) { return {Kind::Unreachable, std::move(text)}; }
  // The call's own time-out ended it: its text alone, which says where the call stood.
  static EdgeError timed_out(std::string text) { return {Kind::Timeout, std::move(text)}; }
  // Unreachable as well (its text as ever), with the peer's refusal token as this edge knows it.
  static EdgeError refused_by_peer(std::string text, std::string_view refusal);
  static EdgeError persist(std::string text) { return {Kind::Persist, std::move(text)}; }
  static EdgeError config(std::string text) { return {Kind::Config, std::move(text)}; }
  static EdgeError handler(InboundHandlerError error);
  static EdgeError no_handler(wire::MessageType type);
  static EdgeError delivery_class_mismatch(wire::MessageType type, DeliveryClass declared,
                                           DeliveryClass called);
  static EdgeError no_stewards(std::string_view priority);
  static EdgeError cohort_scope_federation_fan_out(const wire::CohortScope& scope);
  static EdgeError cohort_scope_mandatory_broadcast(const wire::CohortScope& scope);
  static EdgeError cohort_scope_recipient_refused(const wire::CohortScope& scope, std::string_view recipient);
  static EdgeError cohort_scope_violation(std::string_view sender, const wire::CohortScope& claimed,
                                          const wire::CohortScope& recorded);
  static EdgeError trust_short_circuit(std::string_view sender, double score, double threshold);

  [[nodiscard]] Kind kind() const { return kind_; }
  // The inner error of Transport and Handler.
  [[nodiscard]] const std::variant<std::monostate, TransportError, InboundHandlerError>& inner() const {
    return inner_;
  }
  [[nodiscard]] std::string message() const;
  // The payload part of the message, for a caller that puts it into a text of its own.
  [[nodiscard]] const std::string& text() const { return text_; }
  // Unreachable by a peer's refusal: its token (known_refusal_token); empty otherwise.
  [[nodiscard]] const std::string& refusal() const { return refusal_; }
  friend bool operator==(const EdgeError&, const EdgeError&) = default;

 private:
  EdgeError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;  // the filled payload part of the message
  std::variant<std::monostate, TransportError, InboundHandlerError> inner_;
  std::string refusal_;
};

}  // namespace morva::edge
