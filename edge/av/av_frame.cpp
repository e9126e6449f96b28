#include "edge/av/av_frame.hpp"

#include "base/big_endian.hpp"
#include "base/byte_strings.hpp"
#include "base/text_forms.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <span>

namespace morva::edge::av {

namespace {

// 17 ASCII bytes each, distinct; every end of a link and every group member uses the same ones.
constexpr std::string_view INNER_LABEL = "morva-av-inner/v1";
constexpr std::string_view OUTER_LABEL = "morva-av-outer/v1";
static_assert(INNER_LABEL.size() == 17 && OUTER_LABEL.size() == 17);

std::array<std::uint8_t, 8> be64(std::uint64_t v) {
  std::array<std::uint8_t, 8> out{};
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
  return out;
}

std::array<std::uint8_t, 12> first12(const std::array<std::uint8_t, 32>& digest) {
  std::array<std::uint8_t, 12> out{};
  std::copy_n(digest.begin(), 12, out.begin());
  return out;
}

}  // namespace

std::string stream_id_debug(const StreamId& id) {
  std::string out = "StreamId([";
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(id[i]);
  }
  return out + "])";
}

AvFrameError AvFrameError::too_short(std::size_t got) { return {Kind::WireTooShort, std::to_string(got)}; }

AvFrameError AvFrameError::reused(const ChunkHeader& header) {
  return {Kind::NonceReused,
          "chunk " + std::to_string(header.chunk_seq) + " of epoch " + std::to_string(header.epoch)};
}

std::string AvFrameError::crypto_debug(const crypto::CryptoError& e) {
  if (e.kind() == crypto::CryptoError::Kind::Aes256Gcm) {
    return "Aes256Gcm { operation: " + text::debug_str(e.operation()) +
           ", detail: " + text::debug_str(e.text()) + " }";
  }
  return text::debug_str(e.message());
}

std::string AvFrameError::message() const {
  switch (kind_) {
    case Kind::InnerAead:
      return "inner AEAD failed: " + detail_;
    case Kind::OuterAead:
      return "outer AEAD failed: " + detail_;
    case Kind::WireTooShort:
      return "sealed wire too short: got " + detail_ + " bytes, need at least 52";
    case Kind::NonceReused:
      return "inner nonce reuse refused: " + detail_ + " was sealed under this key before";
  }
  return detail_;
}

std::array<std::uint8_t, 12> inner_nonce(const StreamId& stream_id, std::uint64_t epoch,
                                         std::uint64_t chunk_seq) {
  const auto e = be64(epoch), s = be64(chunk_seq);
  return first12(crypto::sha256_concat({bytes_of(INNER_LABEL), stream_id, e, s}));
}

std::array<std::uint8_t, 12> outer_nonce(ByteView link_id, std::uint64_t link_seq) {
  const auto s = be64(link_seq);
  return first12(crypto::sha256_concat({bytes_of(OUTER_LABEL), link_id, s}));
}

InnerSealed inner_sealed_from_parts(Bytes ciphertext, ChunkHeader header) {
  return InnerSealed{header, std::move(ciphertext)};
}

std::array<std::uint8_t, SEALED_HEADER_LEN> header_bytes(const ChunkHeader& header) {
  std::array<std::uint8_t, SEALED_HEADER_LEN> out{};
  std::copy(header.stream_id.begin(), header.stream_id.end(), out.begin());
  const auto e = be64(header.epoch), s = be64(header.chunk_seq);
  std::copy(e.begin(), e.end(), out.begin() + 32);
  std::copy(s.begin(), s.end(), out.begin() + 40);
  out[48] = header.codec_id;
  out[49] = header.layer.spatial;
  out[50] = header.layer.temporal;
  out[51] = header.layer.quality;
  return out;
}

namespace {

// Per (epoch key, stream, epoch), named by a digest (no key is kept): the highest chunk sequence
// sealed in this process and the tag it got. The same key, nonce, plaintext and header give the
// same tag, so a repeat is told from a reuse after sealing, before anything leaves. One entry
// per epoch of a stream.
class InnerNonceLedger {
 public:
  using Name = std::array<std::uint8_t, 32>;
  using Tag = std::array<std::uint8_t, crypto::AES256GCM_TAG_LEN>;
  static Name name_of(const AvKey& key, const ChunkHeader& header) {
    return crypto::sha256_concat({key, header.stream_id, be64(header.epoch)});
  }
  // false: the sequence is below the highest sealed. Otherwise the chunk may be sealed and its
  // tag must then pass `settle`.
  bool reserve(const Name& name, std::uint64_t chunk_seq) {
    std::scoped_lock lock(mutex_);
    auto [entry, fresh] = sealed_.try_emplace(name, Entry{chunk_seq, std::nullopt});
    if (fresh) return true;
    if (chunk_seq < entry->second.chunk_seq) return false;
    if (chunk_seq > entry->second.chunk_seq) entry->second = Entry{chunk_seq, std::nullopt};
    return true;
  }
  // Whether `tag` may leave: the first of its sequence, or the very chunk sealed before.
  bool settle(const Name& name, std::uint64_t chunk_seq, const Tag& tag) {
    std::scoped_lock lock(mutex_);
    Entry& entry = sealed_[name];
    if (entry.chunk_seq != chunk_seq) return false;  // a later chunk came between
    if (!entry.tag) {
      entry.tag = tag;
      return true;
    }
    return *entry.tag == tag;
  }

 private:
  struct Entry {
    std::uint64_t chunk_seq = 0;
    std::optional<Tag> tag;  // none until the chunk's seal settles
  };
  std::mutex mutex_;  // guards sealed_
  std::map<Name, Entry> sealed_;
};

InnerNonceLedger& inner_ledger() {
  static InnerNonceLedger ledger;
  return ledger;
}

// Seals the inner layer into `out` (plaintext + tag) unless that would use a nonce of the key for
// other bytes; a refused seal is wiped.
std::expected<void, AvFrameError> seal_inner_into(ByteView plaintext, const AvKey& epoch_dek,
                                                  const ChunkHeader& header, ByteView head,
                                                  std::span<std::uint8_t> out) {
  InnerNonceLedger& ledger = inner_ledger();
  const auto name = InnerNonceLedger::name_of(epoch_dek, header);
  if (!ledger.reserve(name, header.chunk_seq)) return std::unexpected(AvFrameError::reused(header));
  auto sealed = crypto::aes256gcm_seal_into(
      epoch_dek, inner_nonce(header.stream_id, header.epoch, header.chunk_seq), plaintext, head, out);
  if (!sealed) return std::unexpected(AvFrameError::inner(sealed.error()));
  InnerNonceLedger::Tag tag{};
  std::copy_n(out.end() - static_cast<std::ptrdiff_t>(tag.size()), tag.size(), tag.begin());
  if (!ledger.settle(name, header.chunk_seq, tag)) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(AvFrameError::reused(header));
  }
  return {};
}

}  // namespace

std::expected<Bytes, AvFrameError> seal_av_inner(ByteView plaintext, const AvKey& epoch_dek,
                                                 const ChunkHeader& header) {
  Bytes sealed(plaintext.size() + crypto::AES256GCM_TAG_LEN);
  const auto head = header_bytes(header);
  auto done = seal_inner_into(plaintext, epoch_dek, header, head, sealed);
  if (!done) return std::unexpected(done.error());
  return sealed;
}

namespace {

// A wire buffer with the header written and room for `ciphertext_len` bytes after it.
Bytes wire_for(const ChunkHeader& header, std::size_t ciphertext_len) {
  Bytes wire(SEALED_HEADER_LEN + ciphertext_len);
  const auto head = header_bytes(header);
  std::copy(head.begin(), head.end(), wire.begin());
  return wire;
}

}  // namespace

std::expected<SealedAvChunk, AvFrameError> seal_av_outer(const InnerSealed& inner, const AvKey& transit_key,
                                                         ByteView link_id, std::uint64_t link_seq) {
  Bytes wire = wire_for(inner.header, inner.ciphertext.size() + crypto::AES256GCM_TAG_LEN);
  const ByteView head = ByteView(wire).first(SEALED_HEADER_LEN);
  auto sealed = crypto::aes256gcm_seal_into(transit_key, outer_nonce(link_id, link_seq), inner.ciphertext,
                                            head, std::span(wire).subspan(SEALED_HEADER_LEN));
  if (!sealed) return std::unexpected(AvFrameError::outer(sealed.error()));
  return SealedAvChunk{inner.header, std::move(wire)};
}

std::expected<SealedAvChunk, AvFrameError> seal_av_chunk(ByteView plaintext, const AvKey& transit_key,
                                                         ByteView link_id, std::uint64_t link_seq,
                                                         const AvKey& epoch_dek, const ChunkHeader& header) {
  // One buffer: the inner layer is sealed into it, then the outer layer over that in place.
  const std::size_t inner_len = plaintext.size() + crypto::AES256GCM_TAG_LEN;
  Bytes wire = wire_for(header, inner_len + crypto::AES256GCM_TAG_LEN);
  const ByteView head = ByteView(wire).first(SEALED_HEADER_LEN);
  const std::span<std::uint8_t> body = std::span(wire).subspan(SEALED_HEADER_LEN);
  auto inner = seal_inner_into(plaintext, epoch_dek, header, head, body.first(inner_len));
  if (!inner) return std::unexpected(inner.error());
  auto outer = crypto::aes256gcm_seal_into(transit_key, outer_nonce(link_id, link_seq), body.first(inner_len),
                                           head, body);
  if (!outer) return std::unexpected(AvFrameError::outer(outer.error()));
  return SealedAvChunk{header, std::move(wire)};
}

SealedAvChunk SealedAvChunk::from_parts(const ChunkHeader& header, ByteView ciphertext) {
  Bytes wire = wire_for(header, ciphertext.size());
  std::copy(ciphertext.begin(), ciphertext.end(), wire.begin() + SEALED_HEADER_LEN);
  return SealedAvChunk{header, std::move(wire)};
}

namespace {

ChunkHeader read_header(ByteView wire) {
  ChunkHeader header;
  std::copy_n(wire.begin(), 32, header.stream_id.begin());
  header.epoch = load_be64(wire.subspan(32, 8));
  header.chunk_seq = load_be64(wire.subspan(40, 8));
  header.codec_id = wire[48];
  header.layer = Layer{wire[49], wire[50], wire[51]};
  return header;
}

}  // namespace

std::expected<SealedAvChunk, AvFrameError> sealed_from_bytes(ByteView wire) {
  if (wire.size() < SEALED_HEADER_LEN) return std::unexpected(AvFrameError::too_short(wire.size()));
  return SealedAvChunk{read_header(wire), Bytes(wire.begin(), wire.end())};
}

std::expected<Bytes, AvFrameError> open_av_chunk(ByteView wire, const AvKey& transit_key, ByteView link_id,
                                                 std::uint64_t link_seq, const AvKey& epoch_dek) {
  if (wire.size() < SEALED_HEADER_LEN) return std::unexpected(AvFrameError::too_short(wire.size()));
  const ChunkHeader h = read_header(wire);
  const ByteView head = wire.first(SEALED_HEADER_LEN);
  const ByteView outer = wire.subspan(SEALED_HEADER_LEN);
  const auto less_tag = [](std::size_t n) {
    return n < crypto::AES256GCM_TAG_LEN ? 0 : n - crypto::AES256GCM_TAG_LEN;
  };
  // One buffer: the outer layer opens into it, the inner layer then opens in place.
  Bytes buffer(less_tag(outer.size()));
  auto inner = crypto::aes256gcm_open_into(transit_key, outer_nonce(link_id, link_seq), outer, head, buffer);
  if (!inner) return std::unexpected(AvFrameError::outer(inner.error()));
  const std::span<std::uint8_t> plain = std::span(buffer).first(less_tag(buffer.size()));
  auto opened = crypto::aes256gcm_open_into(epoch_dek, inner_nonce(h.stream_id, h.epoch, h.chunk_seq), buffer,
                                            head, plain);
  if (!opened) return std::unexpected(AvFrameError::inner(opened.error()));
  buffer.resize(plain.size());
  return buffer;
}

}  // namespace morva::edge::av
