// Whole-blob writes. The holder claim is the attesting key's own signed statement about the
// digest, checked like every other federation-tier row before the store is touched.
#include "persist/engine/blobs/blob_writes.hpp"

#include "base/encoding.hpp"
#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "persist/federation/blobs.hpp"
#include "persist/federation/signed_envelope_check.hpp"
#include "persist/store/blobs/blob_rows.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <fmt/format.h>

#include <limits>
#include <string>
#include <variant>

namespace morva::persist::engine::blobs {
namespace {

namespace body_kind = records::decoded_body;

// Lowers only A to F, which is enough for hex: "AB3F" becomes "ab3f". Any other character passes
// unchanged, so text that is not hex is not made to look valid.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The row of a local store, every check made; `postgres` picks the size text.
std::expected<federation::BlobRow, BlobError> local_row(const records::BlobAddress& sha256,
                                                        records::DecodedBlobBody& body, std::uint64_t cap,
                                                        bool postgres) {
  // Fills the row from the body and moves inline bytes out of it, so the caller's body is spent
  // once this succeeds. The checks run from cheap to costly, and none of them touches the store.
  federation::BlobRow row;
  row.sha256 = sha256;
  std::uint64_t size = 0;
  // Refused first, which leaves two kinds for the branches below. The std::get in the else branch
  // relies on that: it would throw if the variant held anything but External.
  if (std::holds_alternative<body_kind::ChunkDag>(body)) {
    return std::unexpected(BlobError::invalid_argument(
        "store_blob_local does not accept a ChunkDag body — use put_blob_chunks"));
  }
  if (auto* bytes = std::get_if<body_kind::Inline>(&body)) {
    // Tested before the hash so that an oversized body is not hashed in vain. A body of exactly
    // the cap passes; external references are not held to it.
    if (bytes->bytes.size() > cap)
      return std::unexpected(BlobError::inline_size_exceeded(bytes->bytes.size(), cap));
    MORVA_TRY(federation::check_chunk_sha(sha256, bytes->bytes));
    // Taken before the move below, after which the byte container can no longer be relied on for
    // its size.
    size = bytes->bytes.size();
    row.storage_kind = "inline";
    row.bytes_inline = std::move(bytes->bytes);
  } else {
    // No bytes are at hand here, so neither the digest nor the size is checked against content;
    // the size is the one the reference declares.
    const auto& ref = std::get<body_kind::External>(body).ref;
    size = ref.size_bytes;
    row.storage_kind = records::storage_kind_text(records::storage_kind_of(ref));
    row.external_ref = ref.uri;
  }
  // Matters mainly for external references, whose declared size can be any 64-bit number: 2^63
  // would turn negative in the cast below.
  if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(BlobError::invalid_argument(
        postgres ? "size_bytes exceeds i64 — federation_blobs.size_bytes is BIGINT"
                 : "size_bytes exceeds i64 — federation_blobs.size_bytes is INTEGER"));
  }
  row.size_bytes = static_cast<std::int64_t>(size);
  return row;
}

}  // namespace

// Compares the two key ids first, which needs no lookup, then builds the evidence from the digest
// and has the signature checked against that. A claim signed for another blob therefore fails,
// since its signature covers a different envelope.
std::expected<void, BlobError> check_holder_claim(const federation::FederationDirectory& directory,
                                                  const records::BlobAddress& sha256,
                                                  const records::PutBlobAttestationWire& claim) {
  // Gives every refusal of the claim the same prefix and kind; a failed lookup goes around it
  // below, as a Backend error.
  auto refuse = [](std::string reason) {
    return std::unexpected(BlobError::invalid_argument("holds_bytes attestation: " + std::move(reason)));
  };
  // The holder speaks for itself: a claim scrubbed by another key would let that key announce
  // holdings in the holder's name.
  if (claim.scrub_key_id != claim.attesting_key_id) {
    return refuse(fmt::format("scrub_key_id {} is not the attesting key {}",
                              text::debug_str(claim.scrub_key_id), text::debug_str(claim.attesting_key_id)));
  }
  static constexpr federation::SignedRowNames NAMES{"attestation_envelope", "holder", "attesting_key_id",
                                                    "holds_bytes"};
  const json::Value evidence = federation::holds_bytes_evidence(sha256);
  // Lets a claim that declares its hash in upper-case hex compare equal to the lower-case form.
  const std::string declared = lower_ascii(claim.original_content_hash_hex);
  // A view into the claim's own string, valid only while the claim lives. An absent half is passed
  // on as absent, not as empty text.
  std::optional<std::string_view> pqc;
  if (claim.scrub_signature_pqc) pqc = *claim.scrub_signature_pqc;
  auto checked = federation::check_signed_envelope(
      directory, {evidence, declared, claim.attesting_key_id, claim.scrub_signature_classical, pqc}, NAMES);
  if (!checked) {
    // A failed key lookup is the store's failure, not a fault of the claim: the caller may retry.
    if (checked.error().lookup) return std::unexpected(BlobError::backend(checked.error().reason));
    return refuse(std::move(checked.error().reason));
  }
  return {};
}

namespace {

// Serves both backends: each is passed to the store as the place to write and to the claim check
// as the directory in which keys are looked up.
template <class Backend>
std::expected<std::string, BlobError> put_blob_on(const Backend& backend, records::PutBlobUpload upload,
                                                  bool own_put) {
  // The digest and the claim are copied because the check runs inside the store call, when
  // upload.attestation has already been given away by the move. A reference into upload could show
  // the check an emptied claim.
  const records::BlobAddress sha256 = upload.blob.sha256;
  const records::PutBlobAttestationWire claim = upload.attestation;
  // Captures by reference, so it is valid only during the store call below and must not be kept
  // beyond it.
  const store::BeforeBlobWrite verify = [&]() { return check_holder_claim(backend, sha256, claim); };
  return store::put_blob_with_attestation(backend, sha256, std::move(upload.blob.body),
                                          std::move(upload.blob.media_type), std::move(upload.attestation),
                                          verify, own_put);
}

}  // namespace

std::expected<std::string, BlobError> put_blob(const store::SqliteBackend& backend,
                                               records::PutBlobUpload upload, bool own_put) {
  return put_blob_on(backend, std::move(upload), own_put);
}

std::expected<std::string, BlobError> put_blob(const store::PostgresBackend& backend,
                                               records::PutBlobUpload upload, bool own_put) {
  return put_blob_on(backend, std::move(upload), own_put);
}

// The checks finish before the lock is taken, so hashing a large body does not block other users
// of the connection. The row then goes in by a transaction of its own, with no claim written.
std::expected<void, BlobError> store_blob_local(const store::SqliteBackend& backend,
                                                records::BlobUpload upload) {
  auto row = local_row(upload.sha256, upload.body, backend.inline_cap_bytes(), false);
  // Returns the refusal as it stands, without the store_blob_local prefix that database failures
  // get below.
  MORVA_TRY(row);
  const std::string now = store::sqlite_time_text(Timestamp::now());
  auto conn = backend.lock();
  store::SqliteTransaction tx(conn.db());
  auto done = tx.begin();
  // Each step runs only if the one before succeeded, so done keeps the first failure and a failed
  // insert is never committed.
  if (done) done = store::sqlite_insert_own_blob_row(conn.db(), *row, upload.media_type, now);
  if (done) done = tx.commit();
  if (!done) return std::unexpected(BlobError::backend("store_blob_local: " + done.error().message));
  return {};
}

// Differs from the SQLite form in reporting begin, insert and commit under separate texts and in
// passing no time to the insert.
std::expected<void, BlobError> store_blob_local(const store::PostgresBackend& backend,
                                                records::BlobUpload upload) {
  auto row = local_row(upload.sha256, upload.body, backend.inline_cap_bytes(), true);
  MORVA_TRY(row);
  // Taken only after the row has passed its checks, so a refused body uses no pooled connection.
  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(BlobError::backend(conn.error().message()));
  store::PgTransaction tx(**conn);
  if (auto begun = tx.begin(); !begun)
    return std::unexpected(BlobError::backend("store_blob_local begin: " + begun.error().message));
  if (auto done = store::pg_insert_own_blob_row(**conn, *row, upload.media_type); !done)
    return std::unexpected(BlobError::backend("store_blob_local insert: " + done.error().message));
  // The insert counts only once this succeeds; a failed commit is reported as an error, never as a
  // stored blob.
  if (auto committed = tx.commit(); !committed)
    return std::unexpected(BlobError::backend("store_blob_local commit: " + committed.error().message));
  return {};
}

}  // namespace morva::persist::engine::blobs
