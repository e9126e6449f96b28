// The errors' constructors and fixed message texts; callers match on these texts.
#include "edge/edge_error.hpp"

#include "base/json/json.hpp"
#include "base/text_forms.hpp"

#include <fmt/format.h>

#include <array>

namespace morva::edge {

std::string_view delivery_class_name(DeliveryClass c) {
  static constexpr std::array<std::string_view, 4> NAMES{"ephemeral", "durable", "mandatory", "federation"};
  return NAMES[static_cast<std::size_t>(c)];
}

std::string cohort_scope_text(const wire::CohortScope& scope) { return json::write_compact(scope); }

TransportError TransportError::timeout(Duration after) {
  return {Kind::Timeout, text::debug_duration(after)};
}

TransportError TransportError::envelope_too_large(std::uint64_t size, std::uint64_t limit) {
  return {Kind::EnvelopeTooLarge, fmt::format("{} bytes > {}", size, limit)};
}

TransportError TransportError::peer_blackholed(std::string identity_hash, std::string reason,
                                               std::string until) {
  return {Kind::PeerBlackholed,
          fmt::format("identity_hash={} reason={} until={}", identity_hash, reason, until)};
}

std::string_view TransportError::error_class() const {
  static constexpr std::array<std::string_view, 6> CLASSES{"unreachable",    "timeout",        "config", "io",
                                                           "body_too_large", "peer_blackholed"};
  return CLASSES[static_cast<std::size_t>(kind_)];
}

std::string TransportError::message() const {
  switch (kind_) {
    case Kind::Unreachable:
      return "destination unreachable: " + text_;
    case Kind::Timeout:
      return "transport timeout after " + text_;
    case Kind::Config:
      return "transport configuration error: " + text_;
    case Kind::Io:
      return "transport-level i/o error: " + text_;
    case Kind::EnvelopeTooLarge:
      return "envelope too large: " + text_;
    case Kind::PeerBlackholed:
      return "peer blackholed: " + text_;
  }
  return text_;
}

std::string InboundHandlerError::message() const {
  switch (kind_) {
    case Kind::SchemaInvalid:
      return "schema invalid: " + text_;
    case Kind::ApplicationRejected:
      return "application rejected: " + text_;
    case Kind::Persist:
      return "persist error: " + text_;
    case Kind::HandlerPanicked:
      return "handler panicked: " + text_;
  }
  return text_;
}

EdgeError EdgeError::transport(TransportError error) {
  EdgeError e(Kind::Transport, error.message());
  e.inner_ = std::move(error);
  return e;
}

EdgeError EdgeError::handler(InboundHandlerError error) {
  EdgeError e(Kind::Handler, error.message());
  e.inner_ = std::move(error);
  return e;
}

EdgeError EdgeError::no_handler(wire::MessageType type) {
  return {Kind::NoHandler, std::string(wire::wire_name(type))};
}

EdgeError EdgeError::delivery_class_mismatch(wire::MessageType type, DeliveryClass declared,
                                             DeliveryClass called) {
  return {Kind::DeliveryClassMismatch,
          fmt::format("{} declared {} but called as {}", wire::wire_name(type), delivery_class_name(declared),
                      delivery_class_name(called))};
}

EdgeError EdgeError::no_stewards(std::string_view priority) {
  return {Kind::NoStewards, std::string(priority)};
}

EdgeError EdgeError::cohort_scope_federation_fan_out(const wire::CohortScope& scope) {
  return {Kind::CohortScopeFederationFanOut, cohort_scope_text(scope)};
}

EdgeError EdgeError::cohort_scope_mandatory_broadcast(const wire::CohortScope& scope) {
  return {Kind::CohortScopeMandatoryBroadcast, cohort_scope_text(scope)};
}

EdgeError EdgeError::cohort_scope_recipient_refused(const wire::CohortScope& scope,
                                                    std::string_view recipient) {
  return {
      Kind::CohortScopeRecipientRefused,
      fmt::format("cohort_scope {} refused: recipient {} is not authorized for this scope (MORVAEdge#48-A)",
                  cohort_scope_text(scope), recipient)};
}

EdgeError EdgeError::cohort_scope_violation(std::string_view sender, const wire::CohortScope& claimed,
                                            const wire::CohortScope& recorded) {
  return {
      Kind::CohortScopeViolation,
      fmt::format("cohort_scope violation: sender {} claimed {} but directory records {} (MORVAEdge#48-A)",
                  sender, cohort_scope_text(claimed), cohort_scope_text(recorded))};
}

EdgeError EdgeError::trust_short_circuit(std::string_view sender, double score, double threshold) {
  return {Kind::TrustShortCircuit,
          fmt::format("trust short-circuit: sender {} scored {} below threshold {} (MORVAEdge#48-B)", sender,
                      text::display_f64(score), text::display_f64(threshold))};
}

std::string EdgeError::message() const {
  switch (kind_) {
    case Kind::Verify:
      return "verify error: " + text_;
    case Kind::Transport:
      return "transport error: " + text_;
    case Kind::Unreachable:
      return "destination unreachable: " + text_;
    case Kind::Persist:
      return "persist error: " + text_;
    case Kind::Config:
      return "config error: " + text_;
    case Kind::Handler:
      return "handler error: " + text_;
    case Kind::NoHandler:
      return "no handler registered for message type: " + text_;
    case Kind::DeliveryClassMismatch:
      return "delivery class mismatch: " + text_;
    case Kind::NoStewards:
      return "no stewards registered for FederationPriority::" + text_ +
             " (federation_keys directory has zero identity_type=\"steward\" rows)";
    case Kind::CohortScopeFederationFanOut:
      return "cohort_scope " + text_ +
             " refused on federation-class fan-out (locality variants MUST NOT cross federation hops; "
             "MORVAEdge#48-A)";
    case Kind::CohortScopeMandatoryBroadcast:
      return "cohort_scope " + text_ +
             " refused on mandatory broadcast (locality variants MUST NOT broadcast federation-wide; "
             "MORVAEdge#48-A)";
    case Kind::CohortScopeRecipientRefused:
    case Kind::CohortScopeViolation:
    case Kind::TrustShortCircuit:
      return text_;
  }
  return text_;
}

}  // namespace morva::edge
