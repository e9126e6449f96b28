// The content-KEM identity on both backends, the key-encryption key file and the aggregate.
#include "persist/engine/keys/content_identity.hpp"

#include "base/encoding.hpp"
#include "base/secret_file.hpp"
#include "base/time.hpp"
#include "base/try.hpp"
#include "persist/engine/keys/signing_identity.hpp"
#include "persist/federation/identity_aggregate.hpp"
#include "persist/store/postgres/pg_conn.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace morva::persist::engine::keys {
namespace {

using records::BlobError;
using Master = crypto::Secret<crypto::AES256GCM_KEY_LEN>;

// Named in the error texts for both backends, without the Postgres schema, so one search finds the
// column whichever store failed.
constexpr const char* MASTER_COLUMN = "federation_content_master.master_key_b64";

// The fixed id 0 with DO NOTHING lets the first writer win. Turning this into an update would
// replace a master that stored private keys are already sealed under, and those keys could no
// longer be opened.
constexpr const char* SQLITE_MASTER_INSERT =
    "INSERT INTO federation_content_master (id, key_kind, master_key_b64, descriptor) VALUES (0, "
    "'software', ?1, 'software content-at-rest master (no hardware seed wired)') ON CONFLICT (id) DO "
    "NOTHING";
constexpr const char* SQLITE_MASTER_SELECT =
    "SELECT master_key_b64 FROM federation_content_master WHERE id = 0";
constexpr const char* PG_MASTER_INSERT =
    "INSERT INTO morvalens.federation_content_master (id, key_kind, master_key_b64, descriptor) VALUES "
    "(0, 'software', $1, 'software content-at-rest master (no hardware seed wired)') ON CONFLICT (id) DO "
    "NOTHING";
constexpr const char* PG_MASTER_SELECT =
    "SELECT master_key_b64 FROM morvalens.federation_content_master WHERE id = 0";

// The parameters are, in order, the X25519 public text, the ML-KEM public text and then the two
// sealed private texts. Both stored_kem overloads bind in this order.
constexpr const char* SQLITE_KEM_INSERT =
    "INSERT INTO federation_content_kem_identity (id, key_kind, content_x25519_pubkey_b64, "
    "content_ml_kem_768_pubkey_b64, content_x25519_privkey_sealed_b64, "
    "content_ml_kem_768_privkey_sealed_b64) VALUES (0, 'software', ?1, ?2, ?3, ?4) ON CONFLICT (id) DO "
    "NOTHING";
constexpr const char* SQLITE_KEM_SELECT =
    "SELECT content_x25519_pubkey_b64, content_ml_kem_768_pubkey_b64 FROM federation_content_kem_identity "
    "WHERE id = 0";
constexpr const char* PG_KEM_INSERT =
    "INSERT INTO morvalens.federation_content_kem_identity (id, key_kind, content_x25519_pubkey_b64, "
    "content_ml_kem_768_pubkey_b64, content_x25519_privkey_sealed_b64, "
    "content_ml_kem_768_privkey_sealed_b64) VALUES (0, 'software', $1, $2, $3, $4) ON CONFLICT (id) DO "
    "NOTHING";
constexpr const char* PG_KEM_SELECT =
    "SELECT content_x25519_pubkey_b64, content_ml_kem_768_pubkey_b64 FROM "
    "morvalens.federation_content_kem_identity WHERE id = 0";

// Returns the bare unexpected, so the same helper can be returned from functions with different
// value types.
std::unexpected<BlobError> backend_error(std::string text) {
  return std::unexpected(BlobError::backend(std::move(text)));
}

// ---- the key-encryption key file -----------------------------------------------------------------

std::unexpected<BlobError> kek_error(const std::filesystem::path& path, std::string_view detail) {
  return backend_error(fmt::format("content-at-rest key {}: {}", path.string(), detail));
}

// The existing file's 32 bytes, or none when there is no file.
std::expected<std::optional<Master>, BlobError> read_kek(const std::filesystem::path& path) {
  // O_NOFOLLOW makes a symbolic link at the last path component fail to open. That failure is not
  // ENOENT, so it is reported as an error and not taken for a missing key.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.is_open()) {
    // Only a missing file yields none, which tells the caller it may create a key. Any other
    // failure must stay an error, or an unreadable key would look like a first run.
    if (errno == ENOENT) return std::optional<Master>();
    return kek_error(path, std::strerror(errno));
  }
  // The checks go through the open descriptor, so they describe the same file that is read below
  // even if the path is renamed meanwhile.
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return kek_error(path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return kek_error(path, "is not a regular file");
  // Tests the group and other bits only: 0640 & 077 is 040 and is refused, while 0600 and 0400
  // both give 0 and pass.
  if ((st.st_mode & 077) != 0) {
    return kek_error(path, fmt::format("has mode {}, expected 0600", file_mode_text(st.st_mode & 07777)));
  }
  if (st.st_size != 32) return kek_error(path, fmt::format("is {} bytes, expected 32", st.st_size));
  std::array<std::uint8_t, 32> bytes{};
  std::size_t got = 0;
  // read may return fewer bytes than asked for, so the loop continues from got until all 32 are
  // in. An interrupted call is repeated without moving got.
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kek_error(path, std::strerror(errno));
    // End of file before 32 bytes means the file shrank after fstat. The message then gives the
    // count actually read.
    if (n == 0) return kek_error(path, fmt::format("is {} bytes, expected 32", got));
    got += static_cast<std::size_t>(n);
  }
  std::optional<Master> kek(std::in_place, crypto::FixedView<32>(bytes));
  // Must stay after kek is built from this buffer; filling first would hand back a key of 32 zero
  // bytes.
  std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
  return kek;
}

// ---- the content master --------------------------------------------------------------------------

// A fresh master sealed under the key-encryption key (nonce, then ciphertext and tag).
std::expected<std::string, BlobError> sealed_master_candidate(crypto::FixedView<32> kek) {
  // Drawn on every call, before anyone knows whether a row exists. The insert decides whether this
  // value is kept, so it must not be used as the master until it has been read back.
  Master master;
  if (auto drawn = crypto::os_random_fill(master.span()); !drawn) {
    return backend_error("content-master rng: " + drawn.error().text());
  }
  auto sealed = federation::seal_content_kem(kek, master.view());
  if (!sealed) return backend_error("content-master seal: " + sealed.error().text());
  return std::move(*sealed);
}

// The master from the stored text: plain base64 of 32 bytes, or sealed under the key-encryption
// key. A NULL column reads as the empty text.
std::expected<Master, BlobError> recover_master(std::string_view stored, crypto::FixedView<32> kek) {
  // Tells the stored forms apart by decoded length alone: exactly 32 bytes are the master itself,
  // anything else is treated as nonce, ciphertext and tag. A master sealed here is 12 + 32 + 16 =
  // 60 bytes, so the two forms cannot be confused.
  auto decoded = base64_decode(stored);
  if (!decoded)
    return backend_error(
        fmt::format("content-master b64: {} ({})", decoded.error().message(), MASTER_COLUMN));
  const crypto::SecretBytes raw(*decoded);
  std::fill(decoded->begin(), decoded->end(), std::uint8_t{0});
  if (raw.size() == crypto::AES256GCM_KEY_LEN) return Master(crypto::FixedView<32>(raw.view().first<32>()));
  // A stored value that does not read is a damaged store (or another node's), never a retry.
  const auto wrong = [&] {
    // Reports the size of the stored value, not of the opened text: a sealed 16-byte plaintext is
    // reported as 44 bytes (12 + 16 + 16).
    return backend_error(
        fmt::format("content-master is {} bytes, expected 32 ({}): the stored value does not read",
                    raw.size(), MASTER_COLUMN));
  };
  // Splitting off the nonce below needs at least that many bytes. The empty text of a NULL column
  // stops here as 0 bytes.
  if (raw.size() < crypto::AES256GCM_NONCE_LEN) return wrong();
  const ByteView all = raw.view();
  // GCM checks the tag while opening, so a wrong key and altered bytes both fail here and cannot
  // be told apart. That is why the message names both causes.
  auto opened = crypto::aes256gcm_open(kek, all.first<crypto::AES256GCM_NONCE_LEN>(),
                                       all.subspan(crypto::AES256GCM_NONCE_LEN));
  if (!opened) {
    return backend_error(fmt::format(
        "content-master ({}) does not read: it is sealed under another key-encryption key than this node's, "
        "or damaged; open the store with the node key it was made with",
        MASTER_COLUMN));
  }
  const crypto::SecretBytes plain(*opened);
  std::fill(opened->begin(), opened->end(), std::uint8_t{0});
  // A value can open correctly and still hold something other than a 32-byte key, so the length is
  // checked again before first<32>().
  if (plain.size() != crypto::AES256GCM_KEY_LEN) return wrong();
  return Master(crypto::FixedView<32>(plain.view().first<32>()));
}

// Offers the candidate, then returns whatever row 0 holds, which may be another caller's text. The
// lock taken here is held across the insert and the select.
std::expected<std::string, BlobError> stored_master_text(const store::SqliteBackend& backend,
                                                         const std::string& candidate) {
  const auto failed = [](const store::SqliteError& e) {
    return backend_error("load_or_init_content_master: " + e.message);
  };
  auto conn = backend.lock();
  {
    // The inner block ends the life of the insert statement before the select is prepared on the
    // same connection.
    auto insert = conn->cached(SQLITE_MASTER_INSERT);
    if (!insert) return failed(insert.error());
    if (auto bound = insert->bind_text(1, candidate); !bound) return failed(bound.error());
    if (auto done = insert->step(); !done) return failed(done.error());
  }
  auto read = conn->cached(SQLITE_MASTER_SELECT);
  if (!read) return failed(read.error());
  auto row = read->step();
  if (!row) return failed(row.error());
  // A step that succeeds without a row is different from a failed step. After the insert a row
  // must exist, so its absence is an error.
  if (!*row) return backend_error("load_or_init_content_master: no content master row");
  // An empty text decodes to 0 bytes, so recover_master refuses a NULL master instead of replacing
  // it.
  if (read->column_is_null(0)) return std::string();
  return std::string(read->column_text(0));
}

// The Postgres counterpart, with insert and select as two statements on one pooled connection. The
// separate select matters: on a conflict DO NOTHING inserts nothing, so a RETURNING clause would
// give the loser of a race no row.
std::expected<std::string, BlobError> stored_master_text(const store::PostgresBackend& backend,
                                                         const std::string& candidate) {
  auto conn = backend.pool_get();
  if (!conn) return backend_error(conn.error().message());
  const store::PgParam params[] = {store::PgParam::text(candidate)};
  if (auto inserted = (*conn)->execute(PG_MASTER_INSERT, params); !inserted) {
    return backend_error("content-master insert: " + inserted.error().message);
  }
  auto read = (*conn)->execute(PG_MASTER_SELECT);
  if (!read) return backend_error("content-master select: " + read.error().message);
  if (read->rows() != 1) return backend_error(fmt::format("content-master select: {} rows", read->rows()));
  if (read->is_null(0, 0)) return std::string();
  return std::string(read->text(0, 0));
}

// ---- the content-KEM identity --------------------------------------------------------------------

struct KemCandidate {
  // The public halves in base64, the form in which they are stored and later returned to callers.
  std::string x25519_b64;
  std::string ml_kem_b64;
  // The private halves, already sealed under the master. No unsealed private key leaves
  // kem_candidate.
  std::string x25519_sealed;
  std::string ml_kem_sealed;
};

// Generates a new pair of key pairs and seals each private half separately under the master. As
// with the master, the result is only an offer until stored_kem has read the row back.
std::expected<KemCandidate, BlobError> kem_candidate(const Master& master) {
  auto keys = federation::generate_content_kem_keys();
  MORVA_TRY(keys);
  KemCandidate c;
  c.x25519_b64 = base64_encode(keys->x25519.public_key);
  c.ml_kem_b64 = base64_encode(keys->ml_kem_768.public_key);
  auto x = federation::seal_content_kem(master, keys->x25519.private_key.view());
  MORVA_TRY(x);
  auto k = federation::seal_content_kem(master, keys->ml_kem_768.private_key.view());
  MORVA_TRY(k);
  c.x25519_sealed = std::move(*x);
  c.ml_kem_sealed = std::move(*k);
  return c;
}

// Writes the candidate if row 0 is free and returns the public texts of the row that is there
// afterwards. Callers must use this result and not the candidate, whose private halves are dropped
// when another row won.
std::expected<ContentIdentityPubkeys, BlobError> stored_kem(const store::SqliteBackend& backend,
                                                            const KemCandidate& c) {
  const auto failed = [](const store::SqliteError& e) {
    return backend_error("load_or_init_content_kem_identity: " + e.message);
  };
  auto conn = backend.lock();
  {
    auto insert = conn->cached(SQLITE_KEM_INSERT);
    if (!insert) return failed(insert.error());
    // The array order must match ?1 to ?4 of the insert. SQLite counts parameters from 1, hence i
    // + 1 when binding.
    const std::string* values[] = {&c.x25519_b64, &c.ml_kem_b64, &c.x25519_sealed, &c.ml_kem_sealed};
    for (int i = 0; i < 4; ++i) {
      if (auto bound = insert->bind_text(i + 1, *values[i]); !bound) return failed(bound.error());
    }
    if (auto done = insert->step(); !done) return failed(done.error());
  }
  auto read = conn->cached(SQLITE_KEM_SELECT);
  if (!read) return failed(read.error());
  auto row = read->step();
  if (!row) return failed(row.error());
  if (!*row) return backend_error("load_or_init_content_kem_identity: no content-KEM identity row");
  return ContentIdentityPubkeys{std::string(read->column_text(0)), std::string(read->column_text(1))};
}

// Same contract as the SQLite overload: insert if free, then read back. The parameter order again
// follows $1 to $4 of the insert.
std::expected<ContentIdentityPubkeys, BlobError> stored_kem(const store::PostgresBackend& backend,
                                                            const KemCandidate& c) {
  auto conn = backend.pool_get();
  if (!conn) return backend_error(conn.error().message());
  const store::PgParam params[] = {store::PgParam::text(c.x25519_b64), store::PgParam::text(c.ml_kem_b64),
                                   store::PgParam::text(c.x25519_sealed),
                                   store::PgParam::text(c.ml_kem_sealed)};
  if (auto inserted = (*conn)->execute(PG_KEM_INSERT, params); !inserted) {
    return backend_error("content-kem-identity insert: " + inserted.error().message);
  }
  auto read = (*conn)->execute(PG_KEM_SELECT);
  if (!read) return backend_error("content-kem-identity select: " + read.error().message);
  if (read->rows() != 1)
    return backend_error(fmt::format("content-kem-identity select: {} rows", read->rows()));
  // The column numbers follow the select list, 0 for X25519 and 1 for ML-KEM, and the name in the
  // error is chosen from the same number.
  for (int column = 0; column < 2; ++column) {
    if (read->is_null(0, column)) {
      return backend_error(
          fmt::format("decode column {}: unexpected NULL",
                      column == 0 ? "content_x25519_pubkey_b64" : "content_ml_kem_768_pubkey_b64"));
    }
  }
  return ContentIdentityPubkeys{std::string(read->text(0, 0)), std::string(read->text(0, 1))};
}

}  // namespace

// Reads first and writes only when there is no file, so an existing key that is refused for its
// mode or size is reported and left in place. Replacing it would make every master sealed under it
// unreadable.
std::expected<crypto::Secret<32>, BlobError> load_or_create_content_kek(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / CONTENT_KEK_FILE_NAME;
  if (auto made = ensure_private_directory(dir); !made) return kek_error(path, made.error().message());
  auto existing = read_kek(path);
  MORVA_TRY(existing);
  if (*existing) return std::move(**existing);
  Master fresh;
  if (auto drawn = crypto::os_random_fill(fresh.span()); !drawn) {
    return kek_error(path, "rng: " + drawn.error().text());
  }
  // A racing process may install its key first; then its key is the one in force.
  if (auto written = write_secret_file(path, fresh.view(), ReplaceMode::KeepExisting);
      !written && !written.error().already_exists()) {
    // Reached only for failures other than an existing file. Losing the race is normal and falls
    // through to the read below.
    return kek_error(path, written.error().error.message());
  }
  // Reads the file again instead of returning fresh, so that winner and loser return the same key
  // and the installed file passes the same mode and size checks.
  auto installed = read_kek(path);
  MORVA_TRY(installed);
  if (!*installed) return kek_error(path, "vanished after it was written");
  return std::move(**installed);
}

// Runs the steps in a fixed order: offer a master, read back the stored one, recover it, then
// offer a key pair sealed under it. The generic lambda is compiled for each backend type, and
// overload resolution picks the matching stored_master_text and stored_kem.
std::expected<ContentIdentityPubkeys, BlobError> load_or_init_content_identity(const BackendDispatch& backend,
                                                                               crypto::FixedView<32> kek) {
  return visit_backend(backend, [&](const auto& held) -> std::expected<ContentIdentityPubkeys, BlobError> {
    auto candidate = sealed_master_candidate(kek);
    MORVA_TRY(candidate);
    auto stored = stored_master_text(held, *candidate);
    MORVA_TRY(stored);
    // Recovers the stored text, not the candidate, since another caller's row may have won. A
    // failure returns before any key pair is written, so no identity is created under a master
    // that cannot be read.
    auto master = recover_master(*stored, kek);
    MORVA_TRY(master);
    auto kem = kem_candidate(*master);
    MORVA_TRY(kem);
    return stored_kem(held, *kem);
  });
}

// Each step returns at its first failure, but earlier steps are not undone: a refused transport
// pair leaves the key file and the content identity in place, and the next call finds them again.
std::expected<records::LocalIdentityAggregate, AggregateError> local_identity_aggregate(
    const EngineHandles& handles, const std::filesystem::path& kek_dir,
    const std::optional<std::string>& transport_x25519_b64,
    const std::optional<std::string>& transport_ed25519_b64) {
  // Dereferenced without a check, so handles.local_signer must be set.
  const auto& local = *handles.local_signer;
  auto pqc = local_pqc_public_key_b64(handles);
  if (!pqc) return std::unexpected(AggregateError(std::move(pqc.error())));
  auto kek = load_or_create_content_kek(kek_dir);
  if (!kek) return std::unexpected(AggregateError(std::move(kek.error())));
  auto content = load_or_init_content_identity(handles.backend, kek->view());
  if (!content) return std::unexpected(AggregateError(std::move(content.error())));
  // The views point into the caller's strings, which outlive this call. The parameter is a
  // reference for that reason; taken by value, the view would dangle.
  const auto as_view = [](const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
  };
  // The content X25519 text is also an input to this check, so content must still be whole here.
  // It is moved from only in the final build call.
  auto transport = federation::validate_transport_pubkeys(
      as_view(transport_x25519_b64), as_view(transport_ed25519_b64), content->x25519_pubkey_b64);
  if (!transport) return std::unexpected(AggregateError(std::move(transport.error())));
  const auto owned = [](std::optional<std::string_view> text) {
    return text ? std::optional<std::string>(*text) : std::nullopt;
  };
  // Arguments may be evaluated in any order. That is harmless because each one moves from a
  // different object.
  return records::LocalIdentityAggregate::build(
      local.key_id(), local.pqc_key_id(), base64_encode(local.public_key()), std::move(*pqc),
      owned(transport->first), owned(transport->second), std::move(content->x25519_pubkey_b64),
      std::move(content->ml_kem_768_pubkey_b64), Timestamp::now().unix_millis());
}

}  // namespace morva::persist::engine::keys
