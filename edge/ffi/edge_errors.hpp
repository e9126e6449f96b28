// The exception an edge failure reaches Python as: its class says whether a retry can help
// (morva_edge.EdgeTransient, EdgePermanent, EdgeRefused, EdgeInputRefused, EdgeTimeout;
// morva_persist.EngineClosed for a closed engine), its text stays the call's own ("<method>: <edge error
// text>"), `token` names the kind and the note says what to do.
#pragma once

#include "base/python/failure.hpp"
#include "edge/edge_error.hpp"
#include "edge/replication/replication_error.hpp"
#include "edge/swarm/blob_swarm.hpp"
#include "persist/ffi/exceptions.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace morva::edge::ffi {

// Input: EdgeInputRefused, the refusals of a call's input that were ValueErrors.
enum class EdgeErrorClass { Transient, Permanent, Refused, Timeout, Closed, Input };

struct ClassifiedEdgeError {
  EdgeErrorClass cls;
  std::string token;  // "unreachable", "timeout", "persist", "transport_io", ...
  std::string note;   // what happened, what to do
  friend bool operator==(const ClassifiedEdgeError&, const ClassifiedEdgeError&) = default;
};

[[nodiscard]] ClassifiedEdgeError classify_edge_error(const EdgeError& error);
[[nodiscard]] ClassifiedEdgeError classify_swarm_error(const SwarmError& error);

// Raised with `text` as its one argument (the call's text, e.g. "<method>: <message>").
[[nodiscard]] python::PyErrorValue edge_error_to_py(std::string text, const EdgeError& error);
[[nodiscard]] python::PyErrorValue swarm_error_to_py(std::string text, const SwarmError& error);

// One token of the edge's failures with its class and what to do (empty: the failure's own message).
// `by_cause`: the class follows the failure's cause (a backend failure Transient, a full disk or a
// damaged store Permanent, a closed engine EngineClosed, a refusal Refused); `cls` is the plain
// backend failure's.
struct EdgeToken {
  std::string_view token;
  EdgeErrorClass cls;
  std::string_view note;
  bool by_cause = false;
};
// The edge's fixed tokens, declared once: the classifier and the calls raise them by name.
inline constexpr auto EDGE_TOKENS = std::to_array<EdgeToken>({
    // EdgeError and SwarmError
    {"timeout", EdgeErrorClass::Timeout, "no answer came in time: retry, or give a longer timeout_ms"},
    {"unreachable", EdgeErrorClass::Transient,
     "no path to the recipient, or it refused the envelope: the text says which; retry once the peer is "
     "reachable (Edge.prime_peer())"},
    {"transport", EdgeErrorClass::Transient, ""},
    {"persist", EdgeErrorClass::Transient, "", true},
    {"handler_persist", EdgeErrorClass::Transient, "", true},
    {"handler_panicked", EdgeErrorClass::Permanent, ""},
    {"handler", EdgeErrorClass::Refused, ""},
    {"verify", EdgeErrorClass::Refused, ""},
    {"config", EdgeErrorClass::Refused, ""},
    {"no_handler", EdgeErrorClass::Refused, ""},
    {"delivery_class_mismatch", EdgeErrorClass::Refused, ""},
    {"no_stewards", EdgeErrorClass::Refused, ""},
    {"cohort_scope", EdgeErrorClass::Refused, ""},
    {"trust_short_circuit", EdgeErrorClass::Refused, ""},
    {"deadline_exceeded", EdgeErrorClass::Timeout,
     "the fetch's time ran out: retry, or give a longer timeout_ms"},
    {"no_holders", EdgeErrorClass::Refused, "name the blob's holders, or register them first"},
    {"gone", EdgeErrorClass::Refused, "no holder keeps this blob any more"},
    {"invalid_manifest", EdgeErrorClass::Refused,
     "mend the manifest: its chunks must add up to its total_size"},
    // The AV functions and the AV session and relay
    {"av_seal_failed", EdgeErrorClass::Permanent, "the chunk could not be sealed: the text says why"},
    {"av_chunk_malformed", EdgeErrorClass::Input,
     "pass the wire bytes of a chunk as seal_av_chunk() made them"},
    {"av_chunk_unopened", EdgeErrorClass::Refused,
     "the chunk does not open under these keys: pass the transit key, link id, sequence number and data key "
     "it was sealed with"},
    {"av_invalid_algorithm", EdgeErrorClass::Input, "pass 'hybrid', 'hybrid-required' or 'classical'"},
    {"kex_initiate_failed", EdgeErrorClass::Refused,
     "the peer's key-exchange keys do not serve: read them again from its record"},
    {"kex_handshake_malformed", EdgeErrorClass::Input,
     "pass the handshake message as federation_session_initiate() returned it, unchanged"},
    {"kex_unknown_algorithm", EdgeErrorClass::Input,
     "the handshake names a key exchange this edge does not offer: initiate with 'hybrid' or 'classical'"},
    {"kex_respond_failed", EdgeErrorClass::Refused,
     "the handshake does not open with these keys: pass the own keys whose public halves the initiator used"},
    {"invalid_transport_key", EdgeErrorClass::Input,
     "pass the peer's transport public keys as its announce carries them"},
    {"av_peer_lacks_mlkem", EdgeErrorClass::Input,
     "the member needs an ML-KEM-768 public key: pass the one its record holds"},
    {"av_welcome_malformed", EdgeErrorClass::Input,
     "pass the Welcome bytes as the adding member's commit produced them"},
    {"av_no_joiner_material", EdgeErrorClass::Input,
     "construct the joining session with its key material first"},
    {"av_already_initialized", EdgeErrorClass::Input,
     "a session takes one Welcome: construct a new session to join again"},
    {"av_local_removal", EdgeErrorClass::Input,
     "a member leaves by its own leave, not by another's roster change"},
    {"av_welcome_rejected", EdgeErrorClass::Refused,
     "the Welcome is not for this joiner's key package: ask for a new one"},
    {"av_not_joined", EdgeErrorClass::Refused, "join the group first (a Welcome), then use the session"},
    {"av_group", EdgeErrorClass::Refused, "the group refused the step: the text says why"},
    {"av_unsupported", EdgeErrorClass::Permanent,
     "this step is not offered through this call: the text says what is"},
    {"av_internal", EdgeErrorClass::Permanent, "an internal check failed: report it with the text"},
    {"av_no_roster", EdgeErrorClass::Input, "set the stream's roster before publishing or subscribing"},
    {"av_not_subscribed", EdgeErrorClass::Input, "subscribe the member to the stream first"},
    {"av_no_transit_key", EdgeErrorClass::Refused,
     "subscribe the member to the stream with its transit key first"},
    {"av_transit_key_reused", EdgeErrorClass::Input,
     "subscribe with a fresh transit key: a key serves one subscription"},
    // The identity, rooting, SAS and replication helpers
    {"directory", EdgeErrorClass::Transient, "", true},
    {"invalid_argument", EdgeErrorClass::Input, "mend the argument the text names"},
    {"invalid_destination_hash", EdgeErrorClass::Input,
     "pass the peer's 16-byte mesh destination hash as 32 lowercase hex digits"},
    {"no_mesh_transport", EdgeErrorClass::Refused,
     "start the edge with its mesh transport (disable_mesh=False)"},
    {"sas_needs_ed25519", EdgeErrorClass::Input,
     "a SAS is derived from the engine's local Ed25519 key: construct the Engine with one"},
    {"av_relay_setup_failed", EdgeErrorClass::Permanent,
     "the relay's node could not be set up: the text says why"},
    {"local_signer", EdgeErrorClass::Permanent, "the engine's local signer failed: the text says why"},
    {"peer_not_found", EdgeErrorClass::Input,
     "register the peer's key first (Engine.register_federation_key())"},
    {"replication_unavailable", EdgeErrorClass::Input,
     "start the edge with a federation directory and a transport to replicate over"},
    {"invalid_cadence", EdgeErrorClass::Input,
     "pass a whole number of seconds from 1 up to the bound the text names"},
    {"replication_start_failed", EdgeErrorClass::Permanent,
     "the replication workers could not start: the text says why"},
    // The edge's start
    {"edge_start_failed", EdgeErrorClass::Refused,
     "the edge could not start: the text says why (an address in use, a served name another process "
     "holds, a certificate that does not read); mend it and start again"},
});

// A fixed token by its name, checked when the call is compiled: a name EDGE_TOKENS lacks fails.
struct EdgeTokenName {
  consteval EdgeTokenName(const char* name) : index(find(name)) {}  // NOLINT: from a literal
  std::size_t index;

 private:
  static consteval std::size_t find(std::string_view name) {
    for (std::size_t i = 0; i < EDGE_TOKENS.size(); ++i)
      if (EDGE_TOKENS[i].token == name) return i;
    throw "not a token of EDGE_TOKENS";
  }
};

// A failure of an edge call that no EdgeError carries (the AV functions, the identity, SAS and
// replication helpers): `token` is one of edge_tokens()'s, whose class it is raised as, with `text`
// (the call's text, as it always read) as its one argument and detail, and the token's note.
[[nodiscard]] python::PyErrorValue edge_call_failure(EdgeTokenName token, std::string text);
// A failure of the engine's federation directory under an edge call: token "directory", classed
// by its cause as a persist failure is; `text` as its one argument, `cause` the directory's text.
[[nodiscard]] python::PyErrorValue directory_failure_to_py(std::string text, const std::string& cause);
// The replication runtime's failure: "replication_<kind>", Transient for a transport failure,
// Refused for the rest; `text` as its one argument.
[[nodiscard]] python::PyErrorValue replication_error_to_py(std::string text,
                                                           const replication::ReplicationError& error);

// Every token the edge's failures are raised with, each with its class: the fixed ones declared
// here, the transport's ("transport_<error class>", one per TransportError kind), the
// replication runtime's ("replication_<kind>") and a peer's refusal tokens (known_refusal_token's).
[[nodiscard]] std::vector<EdgeToken> edge_tokens();
// A token's exception as its failures raise it.
[[nodiscard]] python::PyErrorValue edge_token_to_py(const EdgeToken& token, std::string text);
// Every token of the edge with the exception it is raised as: EDGE_TOKENS' rows, one error of each
// TransportError and ReplicationError kind, and each of a peer's refusal tokens (the module's
// persist::ffi::TokenWalk).
[[nodiscard]] std::vector<persist::ffi::RaisedToken> edge_token_walk();

}  // namespace morva::edge::ffi
