// The classes of the edge's failures. A persist failure is classified by its cause as the
// engine's own backend failures are; a peer's refusal, a scope or a configuration is a refusal.
// Every token and its class is declared once, in TOKENS (or, for the transport's, the
// replication runtime's and a peer's refusal tokens, in those errors' own declarations).
#include "edge/ffi/edge_errors.hpp"

#include "persist/ffi/error_mapping.hpp"
#include "persist/ffi/exceptions.hpp"

#include <array>

namespace morva::edge::ffi {

namespace {

using C = EdgeErrorClass;

// Turns edge failures into Python exceptions in two steps. A classifier first reduces the C++
// error to a class, a token and a note; classified_to_py then picks the exception type and
// attaches the rest. Some classifications rest on searching the error's text, so the wording used
// where those errors are raised is part of the contract. The token listing and the walk at the end
// are generated from the same tables and .def files as the errors, so a kind added there appears
// in both.
constexpr std::string_view CLOSED_MARK = "engine has been closed";
// A fixed token's classification: its row's class, `note` when given, else the row's note.
ClassifiedEdgeError fixed(EdgeTokenName name, std::string note = {}) {
  // The index needs no range check: EdgeTokenName finds it at compile time, and an unknown name
  // does not compile.
  const EdgeToken& row = EDGE_TOKENS[name.index];
  if (note.empty()) note = std::string(row.note);
  return {row.cls, std::string(row.token), std::move(note)};
}

// Classifies by the failure's text alone, in a fixed order: closed engine, refusal that is no
// backend fault, unknown reference, then permanent or transient backend fault. The caller's token
// ("persist", "handler_persist" or "directory") is kept in each case; only class and note vary.
ClassifiedEdgeError persist_failure(std::string token, const std::string& text) {
  // Tested before the cause is looked up, so that a closed engine is reported as Closed and never
  // with advice to retry or to mend the store.
  if (text.find(CLOSED_MARK) != std::string::npos)
    return {C::Closed, std::move(token),
            "the engine under this edge was closed: close the edge, then start a new one"};
  using persist::ffi::BackendCause;
  const BackendCause cause = persist::ffi::backend_cause(text);
  // A plain `backend` cause counts only if the text itself contains that word; a more specific
  // cause counts by itself. So a text like "scope denied", if its cause comes back as `backend`,
  // is Refused with that text as its note.
  const bool backend = cause != BackendCause::backend || text.find("backend") != std::string::npos;
  if (!backend) return {C::Refused, std::move(token), text};
  // Has to come before the permanent/transient split: the cause passes the backend test above, yet
  // what needs changing is the caller's reference, not the store.
  if (cause == BackendCause::unknown_reference)
    return {C::Refused, std::move(token),
            "unknown_reference: " + text + "; " + std::string(persist::ffi::UNKNOWN_REFERENCE_FIX)};
  const bool permanent = persist::ffi::is_permanent(cause);
  // The note reads "<cause name>: <text>; <advice>", so the cause stays visible ahead of the
  // original text.
  std::string note(persist::ffi::backend_cause_name(cause));
  note += ": ";
  note += text;
  note += permanent ? "; the engine's store needs mending before a retry can succeed"
                    : "; the engine's backend failed: retry once it is back";
  return {permanent ? C::Permanent : C::Transient, std::move(token), std::move(note)};
}

constexpr std::string_view TRANSPORT_TIMEOUT_NOTE = "the transport's time ran out: retry, or allow more time";
constexpr std::string_view TRANSPORT_UNREACHABLE_NOTE =
    "the peer could not be reached: retry once it is reachable";

// Kinds not named here fall to Refused without a compile error, so a new transport kind that a
// retry could cure must be added to the switch.
C transport_class(TransportError::Kind kind) {
  switch (kind) {
    case TransportError::Kind::Timeout:
      return C::Timeout;
    case TransportError::Kind::Unreachable:
    case TransportError::Kind::Io:
      return C::Transient;
    default:
      break;
  }
  return C::Refused;
}

ClassifiedEdgeError transport_failure(const TransportError& error) {
  // The send stopped at this node's own store: said as the store's failure, with its cause
  // (server_gone, disk_full, store_fault, ...), never as a peer that could not be reached.
  if (error.is_own_store()) return persist_failure("persist", error.text());
  // An error class of "io" gives the token "transport_io". edge_tokens() builds its names with the
  // same prefix, and the two must stay equal.
  std::string token = "transport_" + std::string(error.error_class());
  // Timeouts and transient failures get a fixed note of advice in place of the error's message;
  // edge_error_to_py still passes that message on as the detail.
  switch (transport_class(error.kind())) {
    case C::Timeout:
      return {C::Timeout, std::move(token), std::string(TRANSPORT_TIMEOUT_NOTE)};
    case C::Transient:
      return {C::Transient, std::move(token), std::string(TRANSPORT_UNREACHABLE_NOTE)};
    default:
      break;
  }
  return {C::Refused, std::move(token), error.message()};
}

// The receiver named its refusal: the token is this edge's own (known_refusal_token), the note its
// sentence and what to do. A refusal of the receiver's passing state may pass later.
constexpr std::string_view GENERIC_REFUSAL_NOTE =
    "the receiving edge refused the envelope without a reason this edge knows (it named none, or a token "
    "of another build): its operator can say why, this edge cannot";

ClassifiedEdgeError peer_refusal(const std::string& token) {
  std::string note =
      token == GENERIC_REFUSAL_TOKEN ? std::string(GENERIC_REFUSAL_NOTE) : inbound_refusal_reason(token);
  return {refusal_may_pass_later(token) ? C::Transient : C::Refused, token, std::move(note)};
}

// Each row of the .def file becomes one string, its factory name behind "replication_". The array
// is indexed by the numeric value of ReplicationError::Kind, so its rows must stand in the
// enumerators' order, or failures would carry another kind's token.
#define MORVA_REPLICATION_ERROR(kind, factory, payload, display) "replication_" #factory,
constexpr std::string_view REPLICATION_TOKENS[] = {
#include "edge/replication/replication_error_kinds.def"
};
#undef MORVA_REPLICATION_ERROR

C replication_class(replication::ReplicationError::Kind kind) {
  return kind == replication::ReplicationError::Kind::Transport ? C::Transient : C::Refused;
}

}  // namespace

// The switch has no default, which lets the compiler warn when a new kind is left out. Where an
// error wraps another, the inner one is examined first, because it gives a more exact token than
// the outer kind.
ClassifiedEdgeError classify_edge_error(const EdgeError& error) {
  using K = EdgeError::Kind;
  switch (error.kind()) {
    case K::Unreachable:
      // This kind covers two events: a peer that answered with a refusal, and a peer that was
      // never reached. A non-empty refusal token tells them apart, and only the second takes the
      // fixed "unreachable" row.
      if (!error.refusal().empty()) return peer_refusal(error.refusal());
      return fixed("unreachable");
    case K::Timeout:
      return fixed("timeout");
    case K::Transport:
      // get_if gives null when the variant holds something else; the failure then keeps the
      // general "transport" token with its own message as the note.
      if (const auto* inner = std::get_if<TransportError>(&error.inner())) return transport_failure(*inner);
      return fixed("transport", error.message());
    case K::Persist:
      return persist_failure("persist", error.text());
    case K::Handler:
      // A handler failing on the store is classed by the store's cause, and a panic is Permanent.
      // Other handler failures, and those without an inner error, end at the "handler" row, which
      // is Refused.
      if (const auto* inner = std::get_if<InboundHandlerError>(&error.inner())) {
        switch (inner->kind()) {
          case InboundHandlerError::Kind::Persist:
            return persist_failure("handler_persist", inner->text());
          case InboundHandlerError::Kind::HandlerPanicked:
            return fixed("handler_panicked", error.message());
          default:
            break;
        }
      }
      return fixed("handler", error.message());
    case K::Verify:
      return fixed("verify", error.message());
    // Only the words "timeout after" separate the two outcomes: with them the failure is Timeout
    // and gets the row's advice, without them it is Refused and keeps its message. Rewording that
    // text at its source would change the exception type callers see.
    case K::Config:
      // The fetch's own deadline comes back as a configuration error; it is a time-out.
      if (error.text().find("timeout after") != std::string::npos) return fixed("timeout");
      return fixed("config", error.message());
    case K::NoHandler:
      return fixed("no_handler", error.message());
    case K::DeliveryClassMismatch:
      return fixed("delivery_class_mismatch", error.message());
    case K::NoStewards:
      return fixed("no_stewards", error.message());
    // These kinds share one token, so the message in the note is what tells a caller which scope
    // rule was broken.
    case K::CohortScopeFederationFanOut:
    case K::CohortScopeMandatoryBroadcast:
    case K::CohortScopeRecipientRefused:
    case K::CohortScopeViolation:
      return fixed("cohort_scope", error.message());
    // Leaves the switch for the return below it, which also gives the function a value on every
    // path.
    case K::TrustShortCircuit:
      break;
  }
  return fixed("trust_short_circuit", error.message());
}

ClassifiedEdgeError classify_swarm_error(const SwarmError& error) {
  using K = SwarmError::Kind;
  switch (error.kind()) {
    case K::DeadlineExceeded:
      return fixed("deadline_exceeded");
    case K::ManifestFetchFailed:
    case K::ChunkUnreachable:
    case K::Substrate:
      // Overrides the row's own note, which speaks of a recipient and of prime_peer() and would
      // not fit a blob fetch from several holders.
      return fixed("unreachable", "no holder answered: retry once a holder is reachable");
    case K::NoHolders:
      return fixed("no_holders");
    case K::GoneFederationWide:
      return fixed("gone");
    case K::InvalidManifest:
      break;
  }
  return fixed("invalid_manifest");
}

namespace {

python::PyErrorValue classified_to_py(std::string text, ClassifiedEdgeError classified, std::string detail) {
  // Refused is the starting value, so its case below changes nothing. A getter is passed on here
  // rather than the exception class itself.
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
    case C::Input:
      cls = &persist::ffi::edge_input_refused_class;
      break;
    case C::Refused:
      break;
  }
  return python::PyErrorValue::lazy(cls, std::move(text))
      .with_note(std::move(classified.note))
      .with_token(std::move(classified.token), std::move(detail));
}

}  // namespace

// `text` becomes the exception's argument and the error's own message its detail: with text
// "fetch_content: no path", the detail would be just "no path".
python::PyErrorValue edge_error_to_py(std::string text, const EdgeError& error) {
  return classified_to_py(std::move(text), classify_edge_error(error), error.message());
}

python::PyErrorValue swarm_error_to_py(std::string text, const SwarmError& error) {
  return classified_to_py(std::move(text), classify_swarm_error(error), error.message());
}

python::PyErrorValue edge_call_failure(EdgeTokenName token, std::string text) {
  // Copied before `text` is moved into the call below; the same words serve as argument and
  // detail.
  std::string detail = text;
  return classified_to_py(std::move(text), fixed(token), std::move(detail));
}

// The class is derived from `cause`, not from `text`, so a word such as "backend" in the caller's
// prefix cannot sway the search in persist_failure.
python::PyErrorValue directory_failure_to_py(std::string text, const std::string& cause) {
  return classified_to_py(std::move(text), persist_failure("directory", cause), cause);
}

python::PyErrorValue replication_error_to_py(std::string text, const replication::ReplicationError& error) {
  // The enumerator's value is the position in REPLICATION_TOKENS.
  const auto kind = static_cast<std::size_t>(error.kind());
  ClassifiedEdgeError classified{replication_class(error.kind()), std::string(REPLICATION_TOKENS[kind]),
                                 error.kind() == replication::ReplicationError::Kind::Stopped
                                     ? "the replication runtime was stopped: start a new one"
                                     : error.message()};
  return classified_to_py(std::move(text), std::move(classified), error.message());
}

// Rows come out in the order fixed, transport, replication, peer refusals, generic refusal. They
// hold string views, so a token added here needs storage that outlives the returned vector; the
// macros meet this by joining string literals.
std::vector<EdgeToken> edge_tokens() {
  std::vector<EdgeToken> tokens(EDGE_TOKENS.begin(), EDGE_TOKENS.end());
// The class comes from the same transport_class() that real failures use, so the listing cannot
// disagree with it. An empty note stands for "the failure's own message".
#define MORVA_TRANSPORT_ERROR(kind, factory, payload, error_class, display) \
  tokens.push_back({"transport_" error_class, transport_class(TransportError::Kind::kind), ""});
#include "edge/transport_error_kinds.def"
#undef MORVA_TRANSPORT_ERROR
#define MORVA_REPLICATION_ERROR(kind, factory, payload, display) \
  tokens.push_back(                                              \
      {"replication_" #factory, replication_class(replication::ReplicationError::Kind::kind), ""});
#include "edge/replication/replication_error_kinds.def"
#undef MORVA_REPLICATION_ERROR
  for (std::string_view token : refusal_tokens())
    tokens.push_back({token, refusal_may_pass_later(token) ? C::Transient : C::Refused, ""});
  tokens.push_back({GENERIC_REFUSAL_TOKEN, C::Refused, GENERIC_REFUSAL_NOTE});
  return tokens;
}

// Takes the class straight from the row, even for by_cause tokens: "persist" gives the Transient
// exception here, although a real failure may be classed otherwise by its cause.
python::PyErrorValue edge_token_to_py(const EdgeToken& token, std::string text) {
  std::string detail = text;
  // A row without a note of its own is noted with the failure's message, as the classifier does.
  std::string note = token.note.empty() ? text : std::string(token.note);
  return classified_to_py(std::move(text), {token.cls, std::string(token.token), std::move(note)},
                          std::move(detail));
}

// Pairs each token name with an exception built for it. Fixed rows are raised from the table
// itself, while the others start as sample errors and pass through the real classifiers, so a name
// that drifts from what a classifier produces shows up as a mismatched pair.
std::vector<persist::ffi::RaisedToken> edge_token_walk() {
  std::vector<persist::ffi::RaisedToken> raised;
  const auto add = [&](std::string_view token, python::PyErrorValue error) {
    raised.push_back({"morva_edge", std::string(token), std::move(error)});
  };
  for (const EdgeToken& row : EDGE_TOKENS) add(row.token, edge_token_to_py(row, "a failure"));
  // The rest as their own errors meet the classifier.
#define MORVA_SAMPLE_text std::string("a failure")
// The payload column of a .def row is pasted onto MORVA_SAMPLE_ to choose the factory's arguments.
// A payload name without such a macro fails to compile, so a new payload shape needs a sample
// here.
#define MORVA_SAMPLE_duration \
  Duration {}
// The comma survives expansion and separates two arguments, so the factory is called as factory(2,
// 1).
#define MORVA_SAMPLE_size_limit 2, 1
#define MORVA_SAMPLE_blackhole "hash", "reason", "until"
#define MORVA_TRANSPORT_ERROR(kind, factory, payload, error_class, display) \
  add("transport_" error_class,                                             \
      edge_error_to_py("a failure", EdgeError::transport(TransportError::factory(MORVA_SAMPLE_##payload))));
#include "edge/transport_error_kinds.def"
#undef MORVA_TRANSPORT_ERROR
#define MORVA_SAMPLE_none
// A row with payload `pair` calls its factory with "first" and "second"; one with `none` calls it
// with no arguments.
#define MORVA_SAMPLE_pair "first", "second"
#define MORVA_REPLICATION_ERROR(kind, factory, payload, display) \
  add("replication_" #factory,                                   \
      replication_error_to_py("a failure", replication::ReplicationError::factory(MORVA_SAMPLE_##payload)));
#include "edge/replication/replication_error_kinds.def"
#undef MORVA_REPLICATION_ERROR
#undef MORVA_SAMPLE_text
#undef MORVA_SAMPLE_duration
#undef MORVA_SAMPLE_size_limit
#undef MORVA_SAMPLE_blackhole
#undef MORVA_SAMPLE_none
#undef MORVA_SAMPLE_pair
  // The non-empty token sends these samples through the peer-refusal branch instead of the plain
  // "unreachable" row.
  for (std::string_view token : refusal_tokens())
    add(token, edge_error_to_py("a failure", EdgeError::refused_by_peer("reject 403: x", token)));
  // Uses a token that no table holds, to exercise the fallback, and files the resulting exception
  // under the generic token.
  add(GENERIC_REFUSAL_TOKEN,
      edge_error_to_py("a failure", EdgeError::refused_by_peer("reject 403: x", "a token of no table")));
  return raised;
}

}  // namespace morva::edge::ffi
