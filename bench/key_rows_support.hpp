// Key rows for the directory benches, as their owners' signed envelopes grant them.
#pragma once

#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-verify-core/canonical_json.hpp"
#include "persist/federation/signed_envelope_check.hpp"
#include "persist/records/keys/key_record.hpp"

namespace morva::bench {

// `r` with a registration envelope that carries every member that grants something (the id, the
// keys, the window, the roles) and its content hash: the directory stores such a row as given and
// keeps it under its id. The scrub signatures stay the caller's (a put checks the binding, not the
// signatures).
inline persist::records::KeyRecord granted_key_record(persist::records::KeyRecord r) {
  json::Object envelope{{"key_id", json::Value(r.key_id)}, {"kind", json::Value("register")}};
  if (r.pubkey_ml_dsa_65_base64)
    envelope.insert_or_assign("pubkey_ml_dsa_65_base64", json::Value(*r.pubkey_ml_dsa_65_base64));
  r.registration_envelope = json::Value(std::move(envelope));
  persist::federation::add_granted_members(r.registration_envelope, persist::federation::signed_kind("key"),
                                           persist::federation::bound_columns(r));
  r.original_content_hash = hex_encode(crypto::sha256(*verify::jcs_canonical_bytes(r.registration_envelope)));
  return r;
}

}  // namespace morva::bench
