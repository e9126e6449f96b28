// The peer-serve gates and the read behind them.
#include "persist/engine/blobreads/peer_serve.hpp"

#include "base/encoding.hpp"
#include "base/try.hpp"
#include "persist/engine/blobreads/holder_listings.hpp"
#include "persist/store/blobs/blob_holders.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_blob_rows.hpp"

#include <algorithm>

namespace morva::persist::engine::blobreads {
namespace {

using records::BlobError;

// Whether a row exists, without counting an access.
BlobResult<bool> row_exists(const store::SqliteBackend& backend, const BlobAddress& sha256) {
  auto conn = backend.lock();
  auto count = store::sqlite_query_blob_count(conn.db(), sha256);
  if (!count) return std::unexpected(BlobError::backend("serve_blob_to_peer: " + count.error().message));
  return *count > 0;
}

BlobResult<bool> row_exists(const store::PostgresBackend& backend, const BlobAddress& sha256) {
  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(BlobError::backend(conn.error().message()));
  const store::PgParam params[] = {store::PgParam::bytes(sha256)};
  auto found = (*conn)->execute("SELECT 1 FROM morvalens.federation_blobs WHERE sha256 = $1", params);
  if (!found)
    return std::unexpected(BlobError::backend("serve_blob_to_peer probe: " + found.error().message));
  return found->rows() > 0;
}

}  // namespace

bool is_local_or_family_holder(const EngineHandles& handles, const DiskPressureMonitor* monitor,
                               std::string_view key_id) {
  if (!handles.self_key_id.empty() && key_id == handles.self_key_id) return true;
  if (monitor == nullptr) return false;
  const auto& family = monitor->settings().proxy_exemption;
  return family != nullptr && *family && (*family)(key_id);
}

BlobResult<std::string> serve_blob_to_peer_json(const EngineHandles& handles,
                                                const DiskPressureMonitor* monitor, const BlobAddress& sha256,
                                                std::string_view requesting_peer_key_id) {
  if (requesting_peer_key_id.empty())
    return std::unexpected(BlobError::invalid_argument("requesting_peer_key_id is empty"));
  auto holders = list_local_holders(handles.backend, sha256);
  MORVA_TRY(holders);
  const auto local = [&](const std::string& key) { return is_local_or_family_holder(handles, monitor, key); };

  if (monitor != nullptr) {
    const DiskPressureSnapshot snapshot = monitor->snapshot();
    if (snapshot.refuses_proxy_serves && std::ranges::none_of(*holders, local))
      return std::unexpected(BlobError::disk_pressure_proxy_refused("serve", tier_name(snapshot.tier)));
  }
  // Who may read follows from what this node itself knows of the blob: content it keeps for
  // another owner (that owner's claim came with the bytes in a put here), or a key grant to the
  // requester. A claim that reached it without the bytes says nothing: a digest is no secret.
  // Content kept only for the node itself or its family is not for peers without a grant.
  auto exists = visit_backend(handles.backend, [&](const auto& held) { return row_exists(held, sha256); });
  MORVA_TRY(exists);
  if (!*exists) return std::unexpected(BlobError::not_held(hex_encode(sha256)));
  auto readers = visit_backend(handles.backend, [&](const auto& held) {
    return store::blob_readers(held, sha256, requesting_peer_key_id);
  });
  MORVA_TRY(readers);
  if (!readers->granted_to_viewer &&
      !federation::opens_to_peers(readers->kept_for, [&](std::string_view key) {
        return is_local_or_family_holder(handles, monitor, key);
      }))
    return std::unexpected(BlobError::not_granted(hex_encode(sha256), requesting_peer_key_id));
  auto body = get_blob_json(handles.backend, sha256);
  MORVA_TRY(body);
  if (!*body) return std::unexpected(BlobError::not_held(hex_encode(sha256)));
  return std::move(**body);
}

}  // namespace morva::persist::engine::blobreads
