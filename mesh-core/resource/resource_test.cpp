/*
 * Tests the payload codecs, hashes and error texts, then the bzip2 pair with libbz2 as an
 * independent judge. The advertisement tests pack one sample, split it into keys and raw values,
 * edit those and encode them again, so an input can be wrong in one entry and well formed
 * elsewhere. The bzip2 tests work in both directions: streams made here are decoded by libbz2, and
 * streams made by libbz2 are decoded here. Generated inputs come from fixed formulas and a fixed
 * seed, so a failure repeats.
 */
#include "mesh-core/resource/resource.hpp"

#include "mesh-core/resource/bzip2_codes.hpp"
#include "mesh-core/resource/msgpack.hpp"
#include "morva-crypto/primitives.hpp"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

namespace morva::mesh {
namespace {

// The numbers fit together: 10 parts of 464 bytes make 4640, and 40 hashmap bytes hold ten 4-byte
// hashes. Tests compare whole advertisements against this value, so it must return the same fields
// on each call.
ResourceAdvertisement sample() {
  ResourceAdvertisement adv;
  adv.transfer_size = 4640;
  adv.data_size = 70000;
  adv.num_parts = 10;
  adv.resource_hash.fill(0x11);
  adv.random_hash = {1, 2, 3, 4};
  adv.original_hash.fill(0x22);
  adv.segment_index = 1;
  adv.total_segments = 3;
  adv.request_id = Bytes{9, 9};
  adv.flags.compressed = true;
  adv.flags.bit3 = true;
  adv.hashmap = Bytes(40, 0x5A);
  return adv;
}

// Re-encodes an advertisement with its entries edited: `entries` is key → raw value bytes.
Bytes encode_map(const std::vector<std::pair<std::string, Bytes>>& entries) {
  Bytes out;
  // The count follows the list, so dropping or adding an entry still gives a consistent map. A
  // fixmap holds at most 15 entries; the largest list here has 12.
  msgpack::write_fixmap_header(out, entries.size());
  for (const auto& [key, value] : entries) {
    msgpack::write_str(out, key);
    out.insert(out.end(), value.begin(), value.end());
  }
  return out;
}

// The inverse of `encode_map`. Values stay in their encoded form, so an untouched entry is written
// back byte for byte. Results are dereferenced unchecked, so `packed` must be well formed.
std::vector<std::pair<std::string, Bytes>> entries_of(const Bytes& packed) {
  std::vector<std::pair<std::string, Bytes>> entries;
  msgpack::Reader reader(packed);
  const auto count = *reader.read_fixmap_header();
  for (int i = 0; i < count; ++i) {
    const std::string key(*reader.read_str());
    const auto value = *reader.read_value_slice();
    entries.emplace_back(key, Bytes(value.begin(), value.end()));
  }
  return entries;
}

TEST(ResourceAdvertisement, RoundTripAndLayout) {
  const ResourceAdvertisement adv = sample();
  const Bytes packed = adv.pack();
  EXPECT_EQ(packed[0], 0x8B);
  EXPECT_EQ(packed[1], 0xA1);
  EXPECT_EQ(packed[2], 't');
  EXPECT_EQ(*ResourceAdvertisement::unpack(packed), adv);
  // Covers the nil form of 'q', which the sample with its two-byte id does not reach.
  ResourceAdvertisement no_request = adv;
  no_request.request_id.reset();
  EXPECT_EQ(*ResourceAdvertisement::unpack(no_request.pack()), no_request);
}

TEST(ResourceAdvertisement, UnpackRejectsAndTolerates) {
  const auto entries = entries_of(sample().pack());
  auto without = [&](const std::string& key) {
    auto copy = entries;
    std::erase_if(copy, [&](const auto& e) { return e.first == key; });
    return encode_map(copy);
  };
  auto replaced = [&](const std::string& key, Bytes value) {
    auto copy = entries;
    for (auto& e : copy) {
      if (e.first == key) e.second = value;
    }
    return encode_map(copy);
  };
  auto with_extra = [&](Bytes value) {
    auto copy = entries;
    // The stray key goes in after the third entry, so the keys behind it are read correctly only
    // if its value is skipped to the exact byte.
    copy.insert(copy.begin() + 3, {"z", value});
    return copy;
  };
  // Header and body agree on 31 bytes, so this is valid msgpack and must be refused for its length
  // alone.
  Bytes h31{0xC4, 31};
  h31.insert(h31.end(), 31, 0);
  // The same eleven entries behind a map 16 header (0xDE, then the count 0x000B): only the header
  // form differs from a good advertisement.
  Bytes map16{0xDE, 0x00, 0x0B};
  const Bytes packed = sample().pack();
  map16.insert(map16.end(), packed.begin() + 1, packed.end());

  // The request id may be nil, but its key may not be missing.
  EXPECT_FALSE(ResourceAdvertisement::unpack(without("q")));
  EXPECT_FALSE(ResourceAdvertisement::unpack(replaced("h", h31)));
  EXPECT_FALSE(ResourceAdvertisement::unpack(map16));
  // 2^32 + 1 parts must not read as one part.
  const Bytes past_u32{0xCF, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01};
  for (const char* key : {"n", "i", "l"})
    EXPECT_FALSE(ResourceAdvertisement::unpack(replaced(key, past_u32))) << key;
  EXPECT_FALSE(ResourceAdvertisement::unpack(Bytes{0x80}));
  // The hashmap comes last, so the cut leaves 37 of the 40 bytes its header announces.
  EXPECT_FALSE(ResourceAdvertisement::unpack(ByteView(packed).first(packed.size() - 3)));
  // An extra one-letter key with a supported value is skipped; with an array 16 it fails.
  auto extra_ok = with_extra(Bytes{0x92, 0x01, 0xC2});
  // The skipped value is itself an array, [1, false], so skipping has to go through nested
  // elements and not just one byte.
  EXPECT_EQ(*ResourceAdvertisement::unpack(encode_map(extra_ok)), sample());
  auto extra_bad = with_extra(Bytes{0xDC, 0x00, 0x00});
  EXPECT_EQ(ResourceAdvertisement::unpack(encode_map(extra_bad)).error().kind(),
            ResourceError::Kind::InvalidAdvertisement);
  // Any key order.
  auto reversed = entries;
  std::reverse(reversed.begin(), reversed.end());
  EXPECT_EQ(*ResourceAdvertisement::unpack(encode_map(reversed)), sample());
}

TEST(ResourceHashes, ProofAndMapHash) {
  const Bytes data{1, 2, 3};
  const ResourceRandomHash random{9, 8, 7, 6};
  const Hash32 hash = resource_hash_of(data, random);
  Bytes material = data;
  material.insert(material.end(), random.begin(), random.end());
  // A single hash over the joined bytes must equal the hash over the separate pieces, which pins
  // the order: data first, random hash second.
  EXPECT_EQ(hash, crypto::sha256(material));
  const auto proof = resource_proof(data, hash);
  EXPECT_EQ(proof.size(), 64u);
  EXPECT_TRUE(std::equal(hash.begin(), hash.end(), proof.begin()));
  const MapHash map = resource_map_hash(data, random);
  // Both functions hash the same material here, so the map hash must be the start of the full
  // hash.
  EXPECT_TRUE(std::equal(map.begin(), map.end(), hash.begin()));
}

TEST(ResourcePayloads, RequestAndHashmapUpdate) {
  ResourceRequest request;
  request.hashmap_exhausted = true;
  request.last_map_hash = MapHash{1, 2, 3, 4};
  request.resource_hash.fill(0x33);
  request.requested = {MapHash{5, 6, 7, 8}};
  const Bytes packed = request.pack();
  ASSERT_EQ(packed.size(), 1u + 4 + 32 + 4);
  EXPECT_EQ(packed[0], 0xFF);
  Bytes with_tail = packed;
  with_tail.push_back(0xAA);  // a remainder under 4 bytes is ignored
  auto parsed = *ResourceRequest::unpack(with_tail);
  EXPECT_EQ(parsed.requested, request.requested);
  EXPECT_EQ(parsed.last_map_hash, request.last_map_hash);
  // One byte short of the 1 + 4 + 32 = 37 that an exhausted request needs before its list.
  EXPECT_FALSE(ResourceRequest::unpack(ByteView(packed).first(36)));
  EXPECT_FALSE(ResourceRequest::unpack(Bytes{}));

  HashmapUpdate update{request.resource_hash, 1, Bytes(8, 0x44)};
  const Bytes hmu = update.pack();
  EXPECT_EQ(hmu[32], 0x92);
  auto back = *HashmapUpdate::unpack(hmu);
  EXPECT_EQ(back.segment, 1u);
  EXPECT_EQ(back.hashes, update.hashes);
  // 32 bytes hold the resource hash and leave nothing for the array header.
  EXPECT_FALSE(HashmapUpdate::unpack(ByteView(hmu).first(32)));
  // 0x93 announces three elements while the rest stays valid, so the refusal comes from the header
  // check.
  Bytes not_array = hmu;
  not_array[32] = 0x93;
  EXPECT_EQ(HashmapUpdate::unpack(not_array).error().kind(), ResourceError::Kind::InvalidHashmap);
}

// With an expected size of 10000 the first buffer is 11000 bytes, and the retries give 22000,
// 44000 and 88000. So 70000 bytes still fit at the last try and 90000 do not.
TEST(Bzip2, BufferRule) {
  const Bytes expands_70k(70000, 'a');
  const Bytes expands_90k(90000, 'a');
  const Bytes small = *bzip2_compress(expands_70k);
  EXPECT_LT(small.size(), expands_70k.size());
  EXPECT_EQ(*bzip2_decompress(small, 10000), expands_70k);
  EXPECT_EQ(bzip2_decompress(*bzip2_compress(expands_90k), 10000).error().kind(),
            ResourceError::Kind::DecompressionFailed);
  EXPECT_FALSE(bzip2_decompress(Bytes{1, 2, 3, 4}, 100));
  // A hard output cap below the retry bound wins.
  EXPECT_FALSE(bzip2_decompress(small, 10000, 69999));
  EXPECT_TRUE(bzip2_decompress(small, 10000, 70000));
  // The stream begins correctly but stops halfway, and the expected size is right, so the missing
  // end is what must make it fail.
  Bytes truncated = small;
  truncated.resize(truncated.size() / 2);
  EXPECT_FALSE(bzip2_decompress(truncated, 70000));
  // Empty input still gives a stream, and an expected size of 0 falls back to the 1024-byte
  // minimum buffer.
  EXPECT_EQ(*bzip2_decompress(*bzip2_compress({}), 0), Bytes{});
}

// What our encoder writes, libbz2's own decoder reads back, at about libbz2's size. The inputs
// reach the encoder's edges: RLE1 runs around four and 255 bytes, every byte value, one value
// alone, rotations that never all differ (periodic data), blocks filled to the last run and
// data over several blocks.
TEST(Bzip2, OurStreamsDecodeWithLibbz2) {
  // `text` and `noise` both advance this one state, so the bytes of a case depend on the calls
  // before it. Reordering the cases changes their data.
  std::uint32_t state = 12345;
  const auto text = [&state](std::size_t size) {
    Bytes out(size);
    for (auto& b : out) {
      state = state * 1103515245u + 12345u;
      // The literal has 17 characters and its terminating zero, so index 17 is in range and zero
      // bytes appear in the text too.
      b = static_cast<std::uint8_t>("abcdefgh{}\":,0123"[(state >> 16) % 18]);
    }
    return out;
  };
  const auto noise = [&state](std::size_t size) {
    Bytes out(size);
    for (auto& b : out) {
      state = state * 1103515245u + 12345u;
      b = static_cast<std::uint8_t>(state >> 24);
    }
    return out;
  };
  const auto periodic = [](std::size_t size, std::size_t period) {
    Bytes out(size);
    // `period` may not pass the literal's length: 1 gives only 'a', 5 repeats "abcab". The size
    // 300'001 used below leaves one byte after 60'000 full periods.
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>("abcab"[i % period]);
    return out;
  };
  // The letter flips after each length, so neighbouring runs within one call never merge into a
  // longer one.
  const auto runs = [](std::initializer_list<std::size_t> lengths) {
    Bytes out;
    std::uint8_t c = 'x';
    for (const std::size_t n : lengths) {
      out.insert(out.end(), n, c);
      c = c == 'x' ? 'y' : 'x';
    }
    return out;
  };
  Bytes every_byte(256 * 3);
  // 7 shares no factor with 256, so each stretch of 256 bytes holds every value once, and the 768
  // bytes hold each three times.
  for (std::size_t i = 0; i < every_byte.size(); ++i) every_byte[i] = static_cast<std::uint8_t>(i * 7);
  Bytes runs_to_the_block_edge;
  while (runs_to_the_block_edge.size() < 1'300'000) {
    // Seven lengths begin and end on 'x', so where two copies meet, the closing 256 and the
    // opening 255 join into a run of 511.
    const Bytes run = runs({255, 3, 4, 1, 254, 5, 256});
    runs_to_the_block_edge.insert(runs_to_the_block_edge.end(), run.begin(), run.end());
  }
  const struct {
    const char* name;
    Bytes data;
  } cases[] = {
      {"empty", {}},
      {"one byte", {0x41}},
      {"two bytes", {0x00, 0xff}},
      {"runs around four and 255", runs({1, 2, 3, 4, 5, 6, 254, 255, 256, 259, 260, 510, 511, 1000})},
      {"every byte value", every_byte},
      {"one value, a block's worth and more", Bytes(2'000'000, 0)},
      {"periodic, period 1", periodic(100'000, 1)},
      {"periodic, period 5, cut short of a whole period", periodic(300'001, 5)},
      {"text, an envelope's size", text(5800)},
      {"noise", noise(70'000)},
      {"text, past one block", text(1'300'000)},
      {"runs filling blocks to the edge", runs_to_the_block_edge},
  };
  for (const auto& [name, data] : cases) {
    SCOPED_TRACE(name);
    const auto compressed = bzip2_compress(data);
    ASSERT_TRUE(compressed);
    // One spare byte keeps the buffer non-empty for the empty case and lets a stream that decodes
    // one byte too long show up as a wrong length. `length` carries the capacity in and the
    // decoded size out.
    Bytes decoded(data.size() + 1);
    auto length = static_cast<unsigned int>(decoded.size());
    ASSERT_EQ(BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(decoded.data()), &length,
                                         const_cast<char*>(reinterpret_cast<const char*>(compressed->data())),
                                         static_cast<unsigned int>(compressed->size()), 0, 0),
              BZ_OK);
    decoded.resize(length);
    EXPECT_EQ(decoded, data);
    EXPECT_EQ(bzip2_decompress(*compressed, data.size()), data);

    Bytes reference(data.size() + data.size() / 100 + 601);
    length = static_cast<unsigned int>(reference.size());
    // An empty vector may hand out a null pointer, which libbz2 rejects as a parameter error, so
    // the empty case points at a real byte with length 0.
    char empty = 0;
    ASSERT_EQ(BZ2_bzBuffToBuffCompress(
                  reinterpret_cast<char*>(reference.data()), &length,
                  data.empty() ? &empty : const_cast<char*>(reinterpret_cast<const char*>(data.data())),
                  static_cast<unsigned int>(data.size()), 9, 0, 0),
              BZ_OK);
    // Allows 2 percent and 16 bytes over libbz2: against a reference of 5000 bytes, up to 5116
    // pass.
    EXPECT_LE(compressed->size(), length + length / 50 + 16) << "libbz2's stream is " << length << " bytes";
  }
}

// Every code the encoder writes is complete and no longer than its limit, also where the counts
// would make a plain Huffman code far deeper (Fibonacci counts give one level a symbol).
TEST(Bzip2, CodeLengthsStayWithinTheLimit) {
  std::vector<std::uint32_t> fibonacci{1, 1};
  while (fibonacci.size() < 40)
    fibonacci.push_back(fibonacci[fibonacci.size() - 1] + fibonacci[fibonacci.size() - 2]);
  // Unused symbols must get a code as well. The common one takes one bit, and the other 257 share
  // the remaining half, which needs nine more levels since 2^8 = 256 is too few: hence the depth
  // of 10.
  std::vector<std::uint32_t> with_unused(258, 0);
  with_unused[0] = 900'000;
  with_unused[257] = 1;
  const struct {
    const char* name;
    std::vector<std::uint32_t> freq;
    std::uint8_t deepest;
  } cases[] = {
      {"two symbols", {5, 0}, 1},
      {"258 equal counts", std::vector<std::uint32_t>(258, 7), 9},
      {"one common symbol, the rest unused", with_unused, 10},
      {"Fibonacci counts", fibonacci, bzip2::MAX_CODE_LENGTH},
  };
  for (const auto& [name, freq, deepest] : cases) {
    SCOPED_TRACE(name);
    std::vector<std::uint8_t> lengths(freq.size());
    bzip2::code_lengths(freq, lengths);
    // The sum of 2^-length is 1 exactly when a prefix code leaves no bit pattern unused: lengths
    // 1, 2, 2 give 0.5 + 0.25 + 0.25. These powers of two add without rounding, so the exact
    // comparison below holds.
    double kraft = 0;
    for (const std::uint8_t l : lengths) {
      ASSERT_GE(l, 1);
      kraft += std::ldexp(1.0, -l);
    }
    EXPECT_EQ(kraft, 1.0);
    EXPECT_EQ(*std::max_element(lengths.begin(), lengths.end()), deepest);
  }
}

// A stream of another block size than ours needs decompression arrays of another size.
TEST(Bzip2, StreamsOfEveryBlockSizeDecode) {
  // At block size 1 (100'000 bytes) this input spans several blocks, while at 9 it fits in one.
  Bytes data(300'000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((i * i) % 251);
  for (int block_size = 1; block_size <= 9; ++block_size) {
    SCOPED_TRACE(block_size);
    Bytes stream(data.size() + data.size() / 100 + 601);
    auto length = static_cast<unsigned int>(stream.size());
    ASSERT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(stream.data()), &length,
                                       reinterpret_cast<char*>(data.data()),
                                       static_cast<unsigned int>(data.size()), block_size, 0, 0),
              BZ_OK);
    stream.resize(length);
    EXPECT_EQ(bzip2_decompress(stream, data.size()), data);
  }
}

// The arrays pass between threads: compressions and decompressions on several threads at once give
// every thread the bytes one thread gives.
TEST(Bzip2, ReusedArraysOnSeveralThreadsAtOnce) {
  std::vector<Bytes> inputs;
  for (int i = 0; i < 4; ++i) {
    Bytes data(3000 + 7000 * static_cast<std::size_t>(i));
    for (std::size_t j = 0; j < data.size(); ++j) data[j] = static_cast<std::uint8_t>((j * (i + 3)) % 61);
    inputs.push_back(std::move(data));
  }
  std::vector<Bytes> expected;
  // The reference streams are made on this thread before the others start, and the threads only
  // read them.
  for (const Bytes& data : inputs) expected.push_back(*bzip2_compress(data));
  // One counter per thread, so no two threads write the same element and no lock is needed.
  std::vector<int> mismatches(4, 0);
  {
    // The enclosing block matters: leaving it destroys the `jthread`s, which joins them, so
    // `mismatches` is read after the last write.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 20; ++round) {
          // In the same round the four threads take four different inputs, and over 20 rounds each
          // thread meets each input five times. The sizes run from 3000 to 24000 bytes, so one
          // thread keeps switching between them.
          const auto k = static_cast<std::size_t>((t + round) % 4);
          const auto compressed = bzip2_compress(inputs[k]);
          if (!compressed || *compressed != expected[k] ||
              bzip2_decompress(*compressed, inputs[k].size()) != inputs[k])
            ++mismatches[static_cast<std::size_t>(t)];
        }
      });
    }
  }
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// `message()` gives the display text of a .def row and `debug_text()` the enumerator's name, so
// renaming a kind changes the second but not the first.
TEST(ResourceErrorText, MessagesAndNames) {
  EXPECT_EQ(ResourceError(ResourceError::Kind::ResourceTooLarge).message(), "resource exceeds size limit");
  EXPECT_EQ(ResourceError(ResourceError::Kind::CryptoError).message(),
            "resource encryption/decryption failed");
  EXPECT_EQ(ResourceError(ResourceError::Kind::HashMismatch).debug_text(), "HashMismatch");
}

}  // namespace
}  // namespace morva::mesh
