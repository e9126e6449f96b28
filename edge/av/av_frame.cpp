// Chunk sealing and opening: the header bytes, the outer layer's associated data (header, link
// id, counter), and both layers sealed into one wire buffer or opened in one buffer. A chunk with
// a whole header but too short for a nonce and a tag fails as its layer's open, like other damage.
#include "edge/av/av_frame.hpp"

#include "base/big_endian.hpp"
#include "base/byte_strings.hpp"
#include "base/text_forms.hpp"
#include "base/try.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <span>

namespace morva::edge::av {

namespace {

// Writes the most significant byte first: i = 0 shifts by 56 and i = 7 by 0, so 0x0102 becomes six
// zero bytes, then 1 and 2.
std::array<std::uint8_t, 8> be64(std::uint64_t v) {
  std::array<std::uint8_t, 8> out{};
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
  return out;
}

// A fresh nonce from the operating system's generator, written where the layer carries it.
crypto::CryptoResult<void> draw_nonce(std::span<std::uint8_t> at) {
  // `at` must hold at least AV_NONCE_LEN bytes, since first() does not check; whatever follows the
  // nonce is left untouched.
  return crypto::os_random_fill(at.first(AV_NONCE_LEN));
}

}  // namespace

// Prints each byte as a decimal number, so an id starting 1, 2, 255 gives "StreamId([1, 2, 255,
// ...". An empty id would give just the brackets.
std::string stream_id_debug(const StreamId& id) {
  std::string out = "StreamId([";
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(id[i]);
  }
  return out + "])";
}

// Keeps only the count as text; message() builds the sentence around it, so 10 reads "got 10
// bytes, need at least 52".
AvFrameError AvFrameError::too_short(std::size_t got) { return {Kind::WireTooShort, std::to_string(got)}; }

// Only the Aes256Gcm kind is spelled out with its operation and detail; every other kind is
// reduced to its quoted message.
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
  }
  // Reached only when kind_ matches none of the cases above.
  return detail_;
}

// The header and counter have fixed lengths and the link id, whose length may vary, comes last, so
// two different inputs cannot yield the same bytes. Sealing and opening both build it here; a
// change of order would make chunks already sealed fail to open.
Bytes outer_associated_data(const ChunkHeader& header, ByteView link_id, std::uint64_t link_seq) {
  const auto head = header_bytes(header);
  const auto seq = be64(link_seq);
  Bytes out;
  out.reserve(head.size() + seq.size() + link_id.size());
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), seq.begin(), seq.end());
  out.insert(out.end(), link_id.begin(), link_id.end());
  return out;
}

// Nothing is verified here: the header must be the one the ciphertext was sealed under, because
// the inner layer authenticates it and would otherwise fail to open.
InnerSealed inner_sealed_from_parts(Bytes ciphertext, ChunkHeader header) {
  return InnerSealed{header, std::move(ciphertext)};
}

// Layout: stream id at 0 to 31, epoch at 32 to 39, chunk sequence at 40 to 47, codec at 48, the
// three layer numbers at 49 to 51. read_header reads the same offsets, so the two must change
// together.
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

// Seals the inner layer into `out`: a fresh nonce, then the plaintext's ciphertext and tag
// (plaintext + 28 bytes).
std::expected<void, AvFrameError> seal_inner_into(ByteView plaintext, const AvKey& epoch_dek, ByteView head,
                                                  std::span<std::uint8_t> out) {
  // The nonce has to be drawn before sealing: the span below is a view of these bytes in `out`,
  // not a copy.
  if (auto drawn = draw_nonce(out); !drawn) return std::unexpected(AvFrameError::inner(drawn.error()));
  const std::span<const std::uint8_t, AV_NONCE_LEN> nonce(out.data(), AV_NONCE_LEN);
  auto sealed = crypto::aes256gcm_seal_into(epoch_dek, nonce, plaintext, head, out.subspan(AV_NONCE_LEN));
  if (!sealed) return std::unexpected(AvFrameError::inner(sealed.error()));
  return {};
}

// A wire buffer with the header written and room for the outer nonce and `sealed_len` bytes.
Bytes wire_for(const ChunkHeader& header, std::size_t sealed_len) {
  Bytes wire(SEALED_HEADER_LEN + AV_NONCE_LEN + sealed_len);
  const auto head = header_bytes(header);
  std::copy(head.begin(), head.end(), wire.begin());
  return wire;
}

// Seals the outer layer of `wire` in place: its plaintext (`inner_len` bytes) already sits after
// the outer nonce's room; the nonce is drawn into that room.
std::expected<void, AvFrameError> seal_outer_in_place(Bytes& wire, std::size_t inner_len,
                                                      const AvKey& transit_key, ByteView link_id,
                                                      std::uint64_t link_seq, const ChunkHeader& header) {
  const std::span<std::uint8_t> after_head = std::span(wire).subspan(SEALED_HEADER_LEN);
  if (auto drawn = draw_nonce(after_head); !drawn) return std::unexpected(AvFrameError::outer(drawn.error()));
  const std::span<const std::uint8_t, AV_NONCE_LEN> nonce(after_head.data(), AV_NONCE_LEN);
  const std::span<std::uint8_t> body = after_head.subspan(AV_NONCE_LEN);
  // Input and output start at the same byte, so the ciphertext replaces the plaintext where it
  // lies and the tag takes the room left after inner_len.
  auto sealed = crypto::aes256gcm_seal_into(transit_key, nonce, body.first(inner_len),
                                            outer_associated_data(header, link_id, link_seq), body);
  if (!sealed) return std::unexpected(AvFrameError::outer(sealed.error()));
  return {};
}

}  // namespace

// The result is nonce, ciphertext and tag, so 100 bytes of plaintext give 128. The header is
// authenticated but not included, and opening needs the very same one.
std::expected<Bytes, AvFrameError> seal_av_inner(ByteView plaintext, const AvKey& epoch_dek,
                                                 const ChunkHeader& header) {
  Bytes sealed(plaintext.size() + AV_LAYER_OVERHEAD);
  const auto head = header_bytes(header);
  auto done = seal_inner_into(plaintext, epoch_dek, head, sealed);
  MORVA_TRY(done);
  return sealed;
}

// The inner layer is copied, not consumed, so one InnerSealed can be sealed again for another link
// with that link's key, id and counter.
std::expected<SealedAvChunk, AvFrameError> seal_av_outer(const InnerSealed& inner, const AvKey& transit_key,
                                                         ByteView link_id, std::uint64_t link_seq) {
  const std::size_t inner_len = inner.ciphertext.size();
  // inner_len already counts the inner nonce and tag; only the outer tag is added.
  Bytes wire = wire_for(inner.header, inner_len + crypto::AES256GCM_TAG_LEN);
  std::copy(inner.ciphertext.begin(), inner.ciphertext.end(),
            wire.begin() + SEALED_HEADER_LEN + AV_NONCE_LEN);
  auto sealed = seal_outer_in_place(wire, inner_len, transit_key, link_id, link_seq, inner.header);
  MORVA_TRY(sealed);
  return SealedAvChunk{inner.header, std::move(wire)};
}

// For 100 bytes of plaintext the inner layer takes 128 and the wire 52 + 12 + 128 + 16 = 208.
std::expected<SealedAvChunk, AvFrameError> seal_av_chunk(ByteView plaintext, const AvKey& transit_key,
                                                         ByteView link_id, std::uint64_t link_seq,
                                                         const AvKey& epoch_dek, const ChunkHeader& header) {
  // One buffer: the inner layer is sealed into it, then the outer layer over that in place.
  const std::size_t inner_len = plaintext.size() + AV_LAYER_OVERHEAD;
  Bytes wire = wire_for(header, inner_len + crypto::AES256GCM_TAG_LEN);
  // `head` and `inner_at` are views into `wire`, which must not be resized while they are in use.
  const ByteView head = ByteView(wire).first(SEALED_HEADER_LEN);
  const auto inner_at = std::span(wire).subspan(SEALED_HEADER_LEN + AV_NONCE_LEN, inner_len);
  MORVA_TRY(seal_inner_into(plaintext, epoch_dek, head, inner_at));
  auto outer = seal_outer_in_place(wire, inner_len, transit_key, link_id, link_seq, header);
  MORVA_TRY(outer);
  return SealedAvChunk{header, std::move(wire)};
}

// `ciphertext` here means everything after the header, outer nonce and tag included; it is neither
// checked nor decrypted.
SealedAvChunk SealedAvChunk::from_parts(const ChunkHeader& header, ByteView ciphertext) {
  Bytes wire(SEALED_HEADER_LEN + ciphertext.size());
  const auto head = header_bytes(header);
  std::copy(head.begin(), head.end(), wire.begin());
  std::copy(ciphertext.begin(), ciphertext.end(), wire.begin() + SEALED_HEADER_LEN);
  return SealedAvChunk{header, std::move(wire)};
}

namespace {

// The caller must have checked that `wire` holds a whole header. The fields are only claims until
// a layer's open has authenticated them.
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

// Only the header's length is checked: a wire of exactly 52 bytes is accepted here and fails later
// in open_av_chunk.
std::expected<SealedAvChunk, AvFrameError> sealed_from_bytes(ByteView wire) {
  if (wire.size() < SEALED_HEADER_LEN) return std::unexpected(AvFrameError::too_short(wire.size()));
  return SealedAvChunk{read_header(wire), Bytes(wire.begin(), wire.end())};
}

// The counter and link id are not carried in the wire, so the caller must supply the values used
// for sealing; a different one, or a changed header byte, fails the outer open before the epoch
// key is used.
std::expected<Bytes, AvFrameError> open_av_chunk(ByteView wire, const AvKey& transit_key, ByteView link_id,
                                                 std::uint64_t link_seq, const AvKey& epoch_dek) {
  if (wire.size() < SEALED_HEADER_LEN) return std::unexpected(AvFrameError::too_short(wire.size()));
  const ChunkHeader h = read_header(wire);
  const ByteView head = wire.first(SEALED_HEADER_LEN);
  // Subtraction that stops at zero: 10 less 16 would otherwise wrap to a huge unsigned size for
  // the buffer.
  const auto less = [](std::size_t n, std::size_t by) { return n < by ? 0 : n - by; };
  // Too short for a nonce and a tag: the layer's own open failure, as for any other damage.
  const std::array<std::uint8_t, AV_NONCE_LEN> no_nonce{};
  const ByteView after_head = wire.subspan(SEALED_HEADER_LEN);
  const bool outer_fits = after_head.size() >= AV_NONCE_LEN;
  const std::span<const std::uint8_t, AV_NONCE_LEN> outer_nonce =
      outer_fits ? after_head.first<AV_NONCE_LEN>() : std::span<const std::uint8_t, AV_NONCE_LEN>(no_nonce);
  const ByteView outer = outer_fits ? after_head.subspan(AV_NONCE_LEN) : ByteView{};
  // One buffer: the outer layer opens into it, the inner layer then opens in place.
  Bytes buffer(less(outer.size(), crypto::AES256GCM_TAG_LEN));
  auto inner = crypto::aes256gcm_open_into(transit_key, outer_nonce, outer,
                                           outer_associated_data(h, link_id, link_seq), buffer);
  if (!inner) return std::unexpected(AvFrameError::outer(inner.error()));
  const bool inner_fits = buffer.size() >= AV_NONCE_LEN;
  std::array<std::uint8_t, AV_NONCE_LEN> inner_nonce{};
  if (inner_fits) std::copy_n(buffer.begin(), AV_NONCE_LEN, inner_nonce.begin());
  // A buffer too short for a nonce yields an empty span here, so the inner open gets no tag to
  // accept.
  const std::span<std::uint8_t> sealed = std::span(buffer).subspan(inner_fits ? AV_NONCE_LEN : buffer.size());
  const std::span<std::uint8_t> plain = sealed.first(less(sealed.size(), crypto::AES256GCM_TAG_LEN));
  auto opened = crypto::aes256gcm_open_into(epoch_dek, inner_nonce, sealed, head, plain);
  if (!opened) return std::unexpected(AvFrameError::inner(opened.error()));
  const std::size_t plain_len = plain.size();
  // The plaintext sits one nonce into the buffer. With 128 bytes opened, bytes 12 to 111 move to 0
  // to 99 and the rest is cut; resizing first would lose the last 12. The ranges overlap, which a
  // forward copy to an earlier position allows.
  std::copy(plain.begin(), plain.end(), buffer.begin());
  buffer.resize(plain_len);
  return buffer;
}

}  // namespace morva::edge::av
