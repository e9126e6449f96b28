// The classes of the edge's failures. A persist failure is classified by its cause as the
// engine's own backend failures are; a peer's refusal, a scope or a configuration is a refusal.
#include "edge/ffi/edge_errors.hpp"

#include "persist/ffi/error_mapping.hpp"
#include "persist/ffi/exceptions.hpp"

namespace morva::edge::ffi {

namespace {

using C = EdgeErrorClass;

constexpr std::string_view CLOSED_MARK = "engine has been closed";

ClassifiedEdgeError persist_failure(std::string token, const std::string& text) {
  if (text.find(CLOSED_MARK) != std::string::npos)
    return {C::Closed, std::move(token),
            "the engine under this edge was closed: close the edge, then start a new one"};
  using persist::ffi::BackendCause;
  const BackendCause cause = persist::ffi::backend_cause(text);
  const bool backend = cause != BackendCause::backend || text.find("backend") != std::string::npos;
  if (!backend) return {C::Refused, std::move(token), text};
  const bool permanent = cause == BackendCause::disk_full || cause == BackendCause::store_fault;
  std::string note(persist::ffi::backend_cause_name(cause));
  note += ": ";
  note += text;
  note += permanent ? "; the engine's store needs mending before a retry can succeed"
                    : "; the engine's backend failed: retry once it is back";
  return {permanent ? C::Permanent : C::Transient, std::move(token), std::move(note)};
}

ClassifiedEdgeError transport_failure(const TransportError& error) {
  std::string token = "transport_" + std::string(error.error_class());
  switch (error.kind()) {
    case TransportError::Kind::Timeout:
      return {C::Timeout, std::move(token), "the transport's time ran out: retry, or allow more time"};
    case TransportError::Kind::Unreachable:
    case TransportError::Kind::Io:
      return {C::Transient, std::move(token), "the peer could not be reached: retry once it is reachable"};
    default:
      break;
  }
  return {C::Refused, std::move(token), error.message()};
}

// The receiver named its refusal: the token is this edge's own (known_refusal_token), the note its
// sentence and what to do. A refusal of the receiver's passing state may pass later.
ClassifiedEdgeError peer_refusal(const std::string& token) {
  std::string note = token == GENERIC_REFUSAL_TOKEN
                         ? std::string(
                               "the receiving edge refused the envelope for a reason this edge does not "
                               "know: its log names it")
                         : inbound_refusal_reason(token);
  return {refusal_may_pass_later(token) ? C::Transient : C::Refused, token, std::move(note)};
}

}  // namespace

ClassifiedEdgeError classify_edge_error(const EdgeError& error) {
  using K = EdgeError::Kind;
  switch (error.kind()) {
    case K::Unreachable:
      if (!error.refusal().empty()) return peer_refusal(error.refusal());
      if (error.text().find("timed out") != std::string::npos)
        return {C::Timeout, "timeout", "no answer came in time: retry, or give a longer timeout_ms"};
      return {
          C::Transient, "unreachable",
          "no path to the recipient, or it refused the envelope: the text says which; retry once the peer "
          "is reachable (Edge.prime_peer())"};
    case K::Transport:
      if (const auto* inner = std::get_if<TransportError>(&error.inner())) return transport_failure(*inner);
      return {C::Transient, "transport", error.message()};
    case K::Persist:
      return persist_failure("persist", error.text());
    case K::Handler:
      if (const auto* inner = std::get_if<InboundHandlerError>(&error.inner())) {
        switch (inner->kind()) {
          case InboundHandlerError::Kind::Persist:
            return persist_failure("handler_persist", inner->text());
          case InboundHandlerError::Kind::HandlerPanicked:
            return {C::Permanent, "handler_panicked", error.message()};
          default:
            break;
        }
      }
      return {C::Refused, "handler", error.message()};
    case K::Verify:
      return {C::Refused, "verify", error.message()};
    case K::Config:
      // The fetch's own deadline comes back as a configuration error; it is a time-out.
      if (error.text().find("timeout after") != std::string::npos)
        return {C::Timeout, "timeout", "no answer came in time: retry, or give a longer timeout_ms"};
      return {C::Refused, "config", error.message()};
    case K::NoHandler:
      return {C::Refused, "no_handler", error.message()};
    case K::DeliveryClassMismatch:
      return {C::Refused, "delivery_class_mismatch", error.message()};
    case K::NoStewards:
      return {C::Refused, "no_stewards", error.message()};
    case K::CohortScopeFederationFanOut:
    case K::CohortScopeMandatoryBroadcast:
    case K::CohortScopeRecipientRefused:
    case K::CohortScopeViolation:
      return {C::Refused, "cohort_scope", error.message()};
    case K::TrustShortCircuit:
      break;
  }
  return {C::Refused, "trust_short_circuit", error.message()};
}

ClassifiedEdgeError classify_swarm_error(const SwarmError& error) {
  using K = SwarmError::Kind;
  switch (error.kind()) {
    case K::DeadlineExceeded:
      return {C::Timeout, "deadline_exceeded",
              "the fetch's time ran out: retry, or give a longer timeout_ms"};
    case K::ManifestFetchFailed:
    case K::ChunkUnreachable:
    case K::Substrate:
      return {C::Transient, "unreachable", "no holder answered: retry once a holder is reachable"};
    case K::NoHolders:
      return {C::Refused, "no_holders", "name the blob's holders, or register them first"};
    case K::GoneFederationWide:
      return {C::Refused, "gone", "no holder keeps this blob any more"};
    case K::InvalidManifest:
      break;
  }
  return {C::Refused, "invalid_manifest", "mend the manifest: its chunks must add up to its total_size"};
}

namespace {

python::PyErrorValue classified_to_py(std::string text, ClassifiedEdgeError classified, std::string detail) {
  python::ExceptionTypeGetter cls = &persist::ffi::edge_refused_class;
  switch (classified.cls) {
    case C::Transient:
      cls = &persist::ffi::edge_transient_class;
      break;
    case C::Permanent:
      cls = &persist::ffi::edge_permanent_class;
      break;
    case C::Timeout:
      cls = &persist::ffi::edge_timeout_class;
      break;
    case C::Closed:
      cls = &persist::ffi::engine_closed_class;
      break;
    case C::Refused:
      break;
  }
  return python::PyErrorValue::lazy(cls, std::move(text))
      .with_note(std::move(classified.note))
      .with_token(std::move(classified.token), std::move(detail));
}

}  // namespace

python::PyErrorValue edge_error_to_py(std::string text, const EdgeError& error) {
  return classified_to_py(std::move(text), classify_edge_error(error), error.message());
}

python::PyErrorValue swarm_error_to_py(std::string text, const SwarmError& error) {
  return classified_to_py(std::move(text), classify_swarm_error(error), error.message());
}

}  // namespace morva::edge::ffi
