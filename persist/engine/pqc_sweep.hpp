// The cold path of post-quantum signing: keys, attestations and revocations are stored with
// their classical (Ed25519) half first; their ML-DSA-65 half is made afterwards, off the write
// path, by the node's post-quantum signer. One fill task per write completes its own row; the
// sweep walks the rows still pending, oldest first, table by table, and completes them.
//
// Invariants:
// - Only the node's own signatures are completed: a key row only when its key_id names this
//   node, an attestation or revocation only when its classical half is by this node
//   (scrub_key_id). Anyone else's row stays pending for its owner; binding this node's ML-DSA key
//   to it would let the node forge that key's post-quantum half.
// - The signing input is the envelope's canonical bytes (RFC 8785, the bytes the classical half
//   covers and the directory's completion verifies) followed by the raw classical signature.
// - A row that is skipped or fails does not block the rest: the pass lists past it (up to 100,000
//   such rows), so each call completes up to `batch_size` rows per table and a backlog behind
//   stuck rows still drains. A failing row is tried, counted and logged once per call.
// - Nothing here fails: failures are counted and logged; a lost race (Conflict) is neither.
// Not here: the listings and the guarded attach (the directory), the Python surface.
#pragma once

#include "base/json/value.hpp"
#include "morva-keyring/signer.hpp"
#include "persist/federation/federation_directory.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace asio {
class io_context;
}  // namespace asio

namespace morva::persist::engine {

inline constexpr std::string_view PQC_LOG_TARGET = "morva_persist";

// Whether a key id names this node (its derived key ids). Thread-safe.
using OwnKeyTest = std::function<bool(std::string_view key_id)>;

enum class PendingRowKind { key, attestation, revocation };

// The ML-DSA-65 half of one row, both standard padded base64.
struct ColdPathSignature {
  std::string pubkey_ml_dsa_65_base64;
  std::string scrub_signature_pqc;
  friend bool operator==(const ColdPathSignature&, const ColdPathSignature&) = default;
};

// Signs canonical(envelope) ‖ base64-decoded classical signature. Errors: "canonicalize: {}",
// "classical_sig base64 decode: {}", "sign: {}", "public_key: {}" (the keyring's text).
[[nodiscard]] std::expected<ColdPathSignature, std::string> cold_path_pqc_sign(
    const keyring::PqcSigner& signer, const json::Value& envelope,
    std::string_view scrub_signature_classical);

struct PqcSweepTableCounts {
  std::uint64_t scanned = 0;      // rows the table's listing returned
  std::uint64_t signed_rows = 0;  // completed by this call ("signed")
  std::uint64_t failed = 0;       // signing or a non-conflict attach failed
  friend bool operator==(const PqcSweepTableCounts&, const PqcSweepTableCounts&) = default;
};

struct PqcSweepReport {
  std::uint64_t scanned = 0;
  std::uint64_t signed_rows = 0;
  std::uint64_t failed = 0;
  PqcSweepTableCounts federation_keys;
  PqcSweepTableCounts federation_attestations;
  PqcSweepTableCounts federation_revocations;
  friend bool operator==(const PqcSweepReport&, const PqcSweepReport&) = default;
};

// The three passes (keys, attestations, revocations), each listing once at most `batch_size` of
// the oldest pending rows that `own_key_id` completes (another key's rows are never listed, so a
// caller drains its own backlog by calling until `scanned` is 0). A listing failure zeroes that
// table's counts (WARN); a negative `batch_size` is the listings' refusal, 0 lists nothing.
// Synchronous.
[[nodiscard]] PqcSweepReport pqc_sweep(const federation::FederationDirectory& directory,
                                       const keyring::PqcSigner& signer, std::string_view own_key_id,
                                       std::int64_t batch_size);

// What a write hands to its fill task; the task owns it, and its handles keep the signer and the
// backend alive until it ends.
struct ColdPathFillJob {
  PendingRowKind kind = PendingRowKind::key;
  std::string row_id;
  json::Value envelope;
  std::string scrub_signature_classical;
  std::string scrub_key_id;
  keyring::SharedPqcSigner signer;
  std::shared_ptr<const federation::FederationDirectory> backend;
  OwnKeyTest is_own_key;
};

// One signing and one attach attempt for the job's row; reports only through the log.
void cold_path_fill(const ColdPathFillJob& job);

// Runs cold_path_fill on `io`, detached. Returns at once.
void spawn_cold_path_fill(asio::io_context& io, ColdPathFillJob job);

// What the start-up sweep logs once done, after "morva-persist v<build>: " (morva::BUILD, the name every
// version text gives).
inline constexpr std::string_view PQC_SWEEP_DONE = "cold-path PQC sweep on init complete";

// pqc_sweep with a batch of 1000, then INFO "morva-persist v<build>: cold-path PQC sweep on init
// complete" with the totals and each table's signed count.
PqcSweepReport startup_pqc_sweep(const federation::FederationDirectory& directory,
                                 const keyring::PqcSigner& signer, std::string_view own_key_id);

// Runs startup_pqc_sweep on `io`, detached; the handles are released when it ends.
void spawn_startup_pqc_sweep(asio::io_context& io,
                             std::shared_ptr<const federation::FederationDirectory> backend,
                             keyring::SharedPqcSigner signer, std::string own_key_id);

}  // namespace morva::persist::engine
