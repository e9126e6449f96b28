// bzip2 streams: our own encoder (block size 9, the standard stream format) and libbz2's decoder.
//
// A mesh envelope is a few kilobytes, and libbz2's encoder spent about 0.7 ms on 5 KB of one: it
// is built for 900 KB blocks (7.6 MB of working arrays, a sort tuned for them). This one sizes its
// work to the block it has: the rotations are bucketed by their first bytes and sorted further
// only where they still tie; the move-to-front list is moved sixteen bytes at a time; the coding
// tables are chosen in libbz2's four passes with the costs of six tables summed at once. Its bytes
// are not libbz2's, and any standard decoder reads them. What peers send still goes through
// libbz2's decoder.
#include "base/big_endian.hpp"
#include "base/large_blocks.hpp"
#include "base/saturating.hpp"
#include "mesh-core/resource/bzip2_codes.hpp"
#include "mesh-core/resource/resource.hpp"

#include <bzlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <numeric>
#include <span>
#include <utility>
#include <vector>

namespace morva::mesh {

namespace {

// The encoder's working arrays. Those of a mebibyte or more (a large block's) come from the
// process's large blocks, which neither fault their pages in afresh on every call nor, freed,
// raise glibc's mmap and trim thresholds for the host's later allocations.
template <class T>
using Work = std::vector<T, LargeBlockAllocator<T>>;

// RLE1 bytes a block holds: a run's at most five bytes appended below it still fit the 900,000
// the "BZh9" header promises the decoder.
constexpr std::uint32_t BLOCK_FILL = 900'000 - 19;
constexpr std::size_t GROUP = 50;  // symbols coded with one table
constexpr std::size_t MAX_TABLES = 6;
constexpr std::size_t MAX_ALPHA = 258;  // 256 byte values, RUNA/RUNB in place of 0, end of block
constexpr int TABLE_PASSES = 4;
constexpr std::uint16_t RUNA = 0;
constexpr std::uint16_t RUNB = 1;

// The stream's CRC-32: most significant bit first, polynomial 0x04c11db7; four bytes a step, table
// k holding a byte's remainder followed by k zero bytes.
constexpr std::array<std::array<std::uint32_t, 256>, 4> CRC_TABLES = [] {
  std::array<std::array<std::uint32_t, 256>, 4> tables{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i << 24;
    for (int bit = 0; bit < 8; ++bit) c = (c & 0x80000000u) != 0 ? (c << 1) ^ 0x04c11db7u : c << 1;
    tables[0][i] = c;
  }
  for (std::size_t k = 1; k < 4; ++k)
    for (std::uint32_t i = 0; i < 256; ++i)
      tables[k][i] = (tables[k - 1][i] << 8) ^ tables[0][tables[k - 1][i] >> 24];
  return tables;
}();

std::uint32_t crc_update(std::uint32_t crc, const std::uint8_t* bytes, std::size_t n) {
  const auto& t = CRC_TABLES;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const std::uint32_t x = crc ^ load_be32(ByteView(bytes + i, 4));
    crc = t[3][x >> 24] ^ t[2][(x >> 16) & 0xff] ^ t[1][(x >> 8) & 0xff] ^ t[0][x & 0xff];
  }
  for (; i < n; ++i) crc = (crc << 8) ^ t[0][(crc >> 24) ^ bytes[i]];
  return crc;
}

class BitWriter {
 public:
  explicit BitWriter(Bytes& out) : out_(out) {}

  // The low `count` bits of `value`, most significant first; count at most 32.
  void put(unsigned count, std::uint32_t value) {
    assert(count <= 32 && (count == 32 || value >> count == 0));
    held_ = (held_ << count) | value;
    bits_ += count;
    if (bits_ >= 32) {
      bits_ -= 32;
      const auto word = static_cast<std::uint32_t>(held_ >> bits_);
      for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(word >> shift));
    }
  }

  void put48(std::uint64_t value) {
    put(24, static_cast<std::uint32_t>(value >> 24));
    put(24, static_cast<std::uint32_t>(value & 0xffffff));
  }

  // The bits held, the last byte padded with zero bits.
  void finish() {
    for (; bits_ >= 8; bits_ -= 8) out_.push_back(static_cast<std::uint8_t>(held_ >> (bits_ - 8)));
    if (bits_ > 0) out_.push_back(static_cast<std::uint8_t>(held_ << (8 - bits_)));
    bits_ = 0;
  }

 private:
  Bytes& out_;
  std::uint64_t held_ = 0;  // the last bits_ bits are not yet written
  unsigned bits_ = 0;       // below 32 between calls
};

// Fills `block` with the first RLE1 runs of `data` from `pos` and returns where they end: runs of
// four to 255 equal bytes become four bytes and a count. `crc` takes the input bytes consumed.
std::size_t fill_block(ByteView data, std::size_t pos, Work<std::uint8_t>& block, std::uint32_t& crc) {
  const std::size_t start = pos;
  const std::size_t n = data.size();
  // Four bytes become five at most, and a block stops filling within a run of BLOCK_FILL.
  block.resize(std::min<std::size_t>(n - pos + (n - pos) / 4 + 5, BLOCK_FILL + 5));
  std::uint8_t* out = block.data();
  const std::uint8_t* const stop = out + std::min<std::size_t>(block.size(), BLOCK_FILL);
  while (pos < n && out < stop) {
    const std::uint8_t c = data[pos];
    std::size_t run = 1;
    while (run < 255 && pos + run < n && data[pos + run] == c) ++run;
    if (run < 4) {
      for (std::size_t k = 0; k < run; ++k) *out++ = c;
    } else {
      out[0] = out[1] = out[2] = out[3] = c;
      out[4] = static_cast<std::uint8_t>(run - 4);
      out += 5;
    }
    pos += run;
  }
  block.resize(static_cast<std::size_t>(out - block.data()));
  crc = crc_update(crc, data.data() + start, pos - start);
  return pos;
}

// Sorts (key << 32 | row) words on their keys alone: rows of one key stay one group whatever their
// order, so many equal keys (long repeats) cost one pass, not a sort. Three-way quicksort, the
// pivot the median of three, small ranges by insertion.
void sort_on_keys(std::uint64_t* first, std::uint64_t* last) {
  const auto key = [](std::uint64_t v) { return static_cast<std::uint32_t>(v >> 32); };
  while (last - first > 16) {
    const std::uint32_t a = key(first[0]);
    const std::uint32_t b = key(first[(last - first) / 2]);
    const std::uint32_t c = key(last[-1]);
    const std::uint32_t pivot = std::max(std::min(a, b), std::min(std::max(a, b), c));
    // [first, lt) below the pivot, [lt, i) equal, [gt, last) above.
    std::uint64_t* lt = first;
    std::uint64_t* i = first;
    std::uint64_t* gt = last;
    while (i < gt) {
      const std::uint32_t k = key(*i);
      if (k < pivot)
        std::swap(*lt++, *i++);
      else if (k > pivot)
        std::swap(*i, *--gt);
      else
        ++i;
    }
    // The smaller side by recursion, the larger by the loop: the stack stays logarithmic.
    if (lt - first < last - gt) {
      sort_on_keys(first, lt);
      first = gt;
    } else {
      sort_on_keys(gt, last);
      last = lt;
    }
  }
  for (std::uint64_t* i = first + 1; i < last; ++i) {
    const std::uint64_t v = *i;
    std::uint64_t* j = i;
    for (; j > first && key(*(j - 1)) > key(v); --j) *j = *(j - 1);
    *j = v;
  }
}

// The Burrows-Wheeler transform of the block's rotations: writes the last column to `last` and
// returns the row of the block itself. The rotations are put in order of their first byte, or
// of their first two where the block is long beside its byte pairs, by one counting sort; then of
// four bytes more by sorting each bucket on them; then of twice as many bytes each round, in the
// manner of Larsson and Sadakane: a rotation's rank is the first row of its group, and only the
// groups not yet down to one rotation are sorted again, on the rank of the rotation as many
// bytes on as are sorted.
std::uint32_t sort_rotations(const Work<std::uint8_t>& block, Work<std::uint8_t>& last) {
  const auto n = static_cast<std::uint32_t>(block.size());
  const auto at = [n](std::uint32_t i, std::uint32_t ahead) {
    return i + ahead < n ? i + ahead : i + ahead - n;  // ahead is below n
  };
  // The block and its first bytes again, so the first six bytes of any rotation read straight.
  Work<std::uint8_t> wrapped(n + 8);
  std::copy(block.begin(), block.end(), wrapped.begin());
  for (std::uint32_t k = 0; k < 8; ++k) wrapped[n + k] = block[k % n];
  const std::uint8_t* w = wrapped.data();
  const auto word = [w](std::uint32_t i) { return load_be32(ByteView(w + i, 4)); };

  std::array<std::uint32_t, 256> seq{};
  std::uint32_t used = 0;
  {
    std::array<bool, 256> present{};
    for (const std::uint8_t c : block) present[c] = true;
    for (std::uint32_t c = 0; c < 256; ++c)
      if (present[c]) seq[c] = used++;
  }
  Work<std::uint32_t> order(n);
  Work<std::uint32_t> rank(n);
  // After the counting sort, ends[k] is where the rotations whose first bytes are bucket k end.
  const std::uint32_t lead = used * used <= 2 * n ? 2 : 1;
  const auto bucket = [&](std::uint32_t i) {
    return lead == 2 ? seq[w[i]] * used + seq[w[i + 1]] : seq[w[i]];
  };
  Work<std::uint32_t> ends((lead == 2 ? used * used : used) + 1);
  for (std::uint32_t i = 0; i < n; ++i) ++ends[bucket(i) + 1];
  std::partial_sum(ends.begin(), ends.end(), ends.begin());
  for (std::uint32_t i = 0; i < n; ++i) order[ends[bucket(i)]++] = i;

  // Groups of more than one rotation, as [first row, end).
  Work<std::pair<std::uint32_t, std::uint32_t>> open;
  Work<std::uint64_t> keyed;
  // Sorts rows [first, end) on their keys and splits them into groups of one key, ranked.
  const auto split = [&](std::uint32_t first, std::uint32_t end, auto&& key_of, auto& groups) {
    keyed.clear();
    for (std::uint32_t j = first; j < end; ++j)
      keyed.push_back(std::uint64_t{key_of(order[j])} << 32 | order[j]);
    sort_on_keys(keyed.data(), keyed.data() + keyed.size());
    std::uint32_t head = first;
    for (std::uint32_t j = first; j < end; ++j) {
      const std::uint64_t k = keyed[j - first];
      if (j > first && (k >> 32) != (keyed[j - first - 1] >> 32)) {
        if (j - head > 1) groups.emplace_back(head, j);
        head = j;
      }
      order[j] = static_cast<std::uint32_t>(k);
    }
    if (end - head > 1) groups.emplace_back(head, end);
    // Ranks only once the whole group is in order: its own keys may be ranks of its rows.
    head = first;
    for (std::uint32_t j = first; j < end; ++j) {
      if (j > first && (keyed[j - first] >> 32) != (keyed[j - first - 1] >> 32)) head = j;
      rank[order[j]] = head;
    }
  };

  for (std::uint32_t first = 0, k = 0; k + 1 < ends.size(); ++k) {
    const std::uint32_t end = ends[k];
    if (end - first == 1)
      rank[order[first]] = first;
    else if (end - first > 1)
      split(first, end, [&word, lead](std::uint32_t i) { return word(i + lead); }, open);
    first = end;
  }

  Work<std::pair<std::uint32_t, std::uint32_t>> still_open;
  for (std::uint32_t sorted = lead + 4; !open.empty() && sorted < n; sorted = std::min(n, 2 * sorted)) {
    still_open.clear();
    for (const auto& [first, end] : open) {
      const std::uint32_t key0 = rank[at(order[first], sorted)];
      bool one_key = true;
      for (std::uint32_t j = first + 1; j < end && one_key; ++j) one_key = rank[at(order[j], sorted)] == key0;
      if (one_key) {  // identical rotations so far, as periodic data has: left for the next round
        still_open.emplace_back(first, end);
        continue;
      }
      split(first, end, [&](std::uint32_t i) { return rank[at(i, sorted)]; }, still_open);
    }
    std::swap(open, still_open);
  }

  last.resize(n);
  std::uint32_t origin = 0;
  for (std::uint32_t j = 0; j < n; ++j) {
    const std::uint32_t i = order[j];
    if (i == 0) origin = j;
    last[j] = w[i == 0 ? n - 1 : i - 1];
  }
  return origin;
}

// Code lengths of a Huffman code for `weights` (all above zero, below 2^22) of `count` symbols, at
// least two.
// Weights are sorted, then lengths found in place in linear time (Moffat and Katajainen).
void huffman_lengths(const std::uint32_t* weights, int count, std::uint8_t* lengths) {
  std::array<std::uint32_t, MAX_ALPHA> keyed{};
  std::array<std::uint32_t, MAX_ALPHA> a{};
  for (int i = 0; i < count; ++i)
    keyed[static_cast<std::size_t>(i)] = weights[i] << 9 | static_cast<std::uint32_t>(i);
  std::sort(keyed.begin(), keyed.begin() + count);
  for (int i = 0; i < count; ++i) a[static_cast<std::size_t>(i)] = keyed[static_cast<std::size_t>(i)] >> 9;

  // First pass: pair the two lightest of the leaves and the internal nodes, left to right;
  // an internal node's slot holds its weight until it is paired, then its parent's index.
  a[0] += a[1];
  int root = 0;
  int leaf = 2;
  for (int next = 1; next < count - 1; ++next) {
    if (leaf >= count || a[root] < a[leaf]) {
      a[next] = a[root];
      a[root++] = static_cast<std::uint32_t>(next);
    } else {
      a[next] = a[leaf++];
    }
    if (leaf >= count || (root < next && a[root] < a[leaf])) {
      a[next] += a[root];
      a[root++] = static_cast<std::uint32_t>(next);
    } else {
      a[next] += a[leaf++];
    }
  }
  // Second pass: the internal nodes' depths, right to left.
  a[static_cast<std::size_t>(count - 2)] = 0;
  for (int next = count - 3; next >= 0; --next) a[next] = a[a[next]] + 1;
  // Third pass: the leaves' depths, the heaviest first.
  int available = 1;
  int used = 0;
  std::uint32_t depth = 0;
  root = count - 2;
  int next = count - 1;
  while (available > 0) {
    while (root >= 0 && a[root] == depth) {
      ++used;
      --root;
    }
    while (available > used) {
      a[next--] = depth;
      --available;
    }
    available = 2 * used;
    ++depth;
    used = 0;
  }
  for (int i = 0; i < count; ++i)
    lengths[keyed[static_cast<std::size_t>(i)] & 0x1ff] =
        static_cast<std::uint8_t>(a[static_cast<std::size_t>(i)]);
}

}  // namespace

namespace bzip2 {

void code_lengths(std::span<const std::uint32_t> freq, std::span<std::uint8_t> lengths) {
  assert(freq.size() >= 2 && freq.size() <= MAX_ALPHA && lengths.size() == freq.size());
  const std::size_t count = freq.size();
  std::array<std::uint32_t, MAX_ALPHA> weights{};
  for (std::size_t i = 0; i < count; ++i) weights[i] = std::max<std::uint32_t>(freq[i], 1);
  // While the code runs too deep, the counts are halved: the rare symbols' lengths come nearer
  // the common ones' until none passes the limit. Counts below 2^22 keep the sums and the sort
  // keys (a count and a symbol) within 32 bits.
  for (;;) {
    if (*std::max_element(weights.begin(), weights.begin() + count) < (1u << 22)) {
      huffman_lengths(weights.data(), static_cast<int>(count), lengths.data());
      if (*std::max_element(lengths.begin(), lengths.end()) <= MAX_CODE_LENGTH) return;
    }
    for (std::size_t i = 0; i < count; ++i) weights[i] = 1 + weights[i] / 2;
  }
}

}  // namespace bzip2

namespace {

// Move-to-front: for each symbol of `symbols` (codes below `used`), where it stood in a list that
// starts in code order and puts every symbol read at its front.
//
// The list lives in registers, sixteen symbols to a register, `Blocks` of them, and every step
// does the same work wherever the symbol stood: each step depends on the last, so a branch missed
// would be paid on every symbol. Slots past the list hold 0xff, which no code of a shorter list is.
#if defined(__SSE2__)
alignas(16) constexpr std::array<std::uint8_t, 256> INDEX = [] {
  std::array<std::uint8_t, 256> index{};
  for (std::size_t i = 0; i < 256; ++i) index[i] = static_cast<std::uint8_t>(i);
  return index;
}();

inline __m128i index_block(unsigned b) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(INDEX.data() + std::size_t{16} * b));
}

// `current`'s bytes one place up, the top byte of `below` under them. Built of the 64-bit shifts,
// which take a count at run time, as the whole-register byte shifts do not in unoptimised builds.
inline __m128i up_one(__m128i current, __m128i below) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i within = _mm_slli_epi64(current, 8);
  const __m128i across = _mm_srli_epi64(_mm_unpacklo_epi64(zero, current), 56);
  const __m128i carried = _mm_srli_epi64(_mm_unpackhi_epi64(below, zero), 56);
  return _mm_or_si128(_mm_or_si128(within, across), carried);
}

// Calls `f` with each of 0 .. N-1 as a constant, in order (or from N-1 down), so that arrays
// indexed by it stay in registers.
template <unsigned N, class F>
inline void each_up(F&& f) {
  [&]<unsigned... I>(std::integer_sequence<unsigned, I...> /*all*/) {
    (f(std::integral_constant<unsigned, I>{}), ...);
  }(std::make_integer_sequence<unsigned, N>{});
}
template <unsigned N, class F>
inline void each_down(F&& f) {
  [&]<unsigned... I>(std::integer_sequence<unsigned, I...> /*all*/) {
    (f(std::integral_constant<unsigned, N - 1 - I>{}), ...);
  }(std::make_integer_sequence<unsigned, N>{});
}

template <unsigned Blocks>
void move_to_front(std::span<const std::uint8_t> symbols, std::uint8_t* positions, unsigned used) {
  constexpr unsigned WORDS = (Blocks + 3) / 4;
  __m128i list[Blocks];
  const __m128i last_code = _mm_set1_epi8(static_cast<char>(used - 1));
  each_up<Blocks>([&](auto b) {
    const __m128i index = index_block(b);
    const __m128i beyond =
        _mm_xor_si128(_mm_cmpeq_epi8(_mm_min_epu8(index, last_code), index), _mm_set1_epi8(-1));
    list[b] = _mm_or_si128(index, beyond);
  });
  std::size_t k = 0;
  for (const std::uint8_t s : symbols) {
    const __m128i needle = _mm_set1_epi8(static_cast<char>(s));
    std::uint64_t hits[WORDS] = {};
    each_up<Blocks>([&](auto b) {
      const auto found = static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(list[b], needle)));
      hits[b / 4] |= std::uint64_t{found} << (16 * (b % 4));
    });
    unsigned position = 0;
    each_down<WORDS>([&](auto w) {
      position = hits[w] != 0 ? 64 * w + static_cast<unsigned>(std::countr_zero(hits[w])) : position;
    });
    // Every byte up to `position` up by one, the top of each register into the one above it.
    const __m128i upto = _mm_set1_epi8(static_cast<char>(position));
    each_down<Blocks>([&](auto b) {
      __m128i below = needle;
      if constexpr (b > 0) below = list[b - 1];
      const __m128i moved = up_one(list[b], below);
      const __m128i index = index_block(b);
      const __m128i take = _mm_cmpeq_epi8(_mm_min_epu8(index, upto), index);
      list[b] = _mm_or_si128(_mm_and_si128(take, moved), _mm_andnot_si128(take, list[b]));
    });
    positions[k++] = static_cast<std::uint8_t>(position);
  }
}

using MoveToFrontFn = void (*)(std::span<const std::uint8_t>, std::uint8_t*, unsigned);
template <std::size_t... B>
constexpr std::array<MoveToFrontFn, sizeof...(B)> move_to_front_by_blocks(
    std::index_sequence<B...> /*blocks*/) {
  return {&move_to_front<B + 1>...};
}
constexpr auto MOVE_TO_FRONT = move_to_front_by_blocks(std::make_index_sequence<16>{});

void move_to_front_positions(std::span<const std::uint8_t> symbols, std::uint8_t* positions, unsigned used) {
  MOVE_TO_FRONT[(used + 15) / 16 - 1](symbols, positions, used);
}
#else
void move_to_front_positions(std::span<const std::uint8_t> symbols, std::uint8_t* positions, unsigned used) {
  std::array<std::uint8_t, 256> list{};
  std::iota(list.begin(), list.begin() + used, std::uint8_t{0});
  std::size_t k = 0;
  for (const std::uint8_t s : symbols) {
    const auto j = static_cast<std::size_t>(std::find(list.begin(), list.end(), s) - list.begin());
    std::memmove(list.data() + 1, list.data(), j);
    list[0] = s;
    positions[k++] = static_cast<std::uint8_t>(j);
  }
}
#endif

// One block, its last column coded: move-to-front, zero runs as RUNA/RUNB, then up to six Huffman
// tables, one chosen for every fifty symbols.
void write_block(BitWriter& bits, const Work<std::uint8_t>& last, std::uint32_t origin, std::uint32_t crc) {
  std::array<bool, 256> in_use{};
  for (const std::uint8_t c : last) in_use[c] = true;
  std::array<std::uint8_t, 256> seq{};
  std::size_t used = 0;
  for (std::size_t c = 0; c < 256; ++c)
    if (in_use[c]) seq[c] = static_cast<std::uint8_t>(used++);
  const std::size_t alpha = used + 2;
  const auto end_of_block = static_cast<std::uint16_t>(used + 1);

  Work<std::uint16_t> symbols;
  symbols.reserve(last.size() + 1);
  std::array<std::uint32_t, MAX_ALPHA> freq{};
  const auto emit = [&](std::uint16_t s) {
    symbols.push_back(s);
    ++freq[s];
  };
  const auto flush_zeros = [&](std::uint32_t zeros) {
    // Bijective base 2, least significant digit first: RUNA one, RUNB two.
    while (zeros > 0) {
      --zeros;
      emit((zeros & 1) != 0 ? RUNB : RUNA);
      zeros >>= 1;
    }
  };
  Work<std::uint8_t> codes_of_last(last.size());
  for (std::size_t j = 0; j < last.size(); ++j) codes_of_last[j] = seq[last[j]];
  Work<std::uint8_t> positions(last.size());
  move_to_front_positions(codes_of_last, positions.data(), static_cast<unsigned>(used));
  std::uint32_t zeros = 0;
  for (const std::uint8_t position : positions) {
    if (position == 0) {
      ++zeros;
      continue;
    }
    flush_zeros(zeros);
    zeros = 0;
    emit(static_cast<std::uint16_t>(position + 1));
  }
  flush_zeros(zeros);
  emit(end_of_block);

  const std::size_t count = symbols.size();
  const std::size_t tables = count < 200 ? 2 : count < 600 ? 3 : count < 1200 ? 4 : count < 2400 ? 5 : 6;
  const std::size_t selector_count = (count + GROUP - 1) / GROUP;

  // First tables: the alphabet cut into runs of about equal frequency, each table cheap on its run.
  std::array<std::array<std::uint8_t, MAX_ALPHA>, MAX_TABLES> lengths{};
  {
    std::size_t left = count;
    std::size_t from = 0;
    for (std::size_t t = 0; t < tables; ++t) {
      const std::size_t share = left / (tables - t);
      std::size_t taken = 0;
      std::size_t to = from;
      while (to < alpha && (taken < share || to == from)) taken += freq[to++];
      if (t == tables - 1) to = alpha;
      for (std::size_t s = 0; s < alpha; ++s) lengths[t][s] = s >= from && s < to ? 0 : 15;
      left -= std::min(left, taken);
      from = to;
    }
  }

  std::vector<std::uint8_t> selectors(selector_count);
  for (int pass = 0; pass < TABLE_PASSES; ++pass) {
    // Each symbol's cost under every table, ten bits a table: fifty codes of at most 17 bits fit.
    std::array<std::uint64_t, MAX_ALPHA> cost{};
    for (std::size_t s = 0; s < alpha; ++s)
      for (std::size_t t = 0; t < tables; ++t) cost[s] |= std::uint64_t{lengths[t][s]} << (10 * t);
    std::array<std::array<std::uint32_t, MAX_ALPHA>, MAX_TABLES> table_freq{};
    for (std::size_t g = 0; g < selector_count; ++g) {
      const std::size_t begin = g * GROUP;
      const std::size_t end = std::min(begin + GROUP, count);
      std::uint64_t sum = 0;
      for (std::size_t i = begin; i < end; ++i) sum += cost[symbols[i]];
      std::size_t best = 0;
      std::uint32_t best_cost = std::numeric_limits<std::uint32_t>::max();
      for (std::size_t t = 0; t < tables; ++t) {
        const auto c = static_cast<std::uint32_t>((sum >> (10 * t)) & 0x3ff);
        if (c < best_cost) {
          best_cost = c;
          best = t;
        }
      }
      selectors[g] = static_cast<std::uint8_t>(best);
      auto& f = table_freq[best];
      for (std::size_t i = begin; i < end; ++i) ++f[symbols[i]];
    }
    for (std::size_t t = 0; t < tables; ++t)
      bzip2::code_lengths(std::span(table_freq[t]).first(alpha), std::span(lengths[t]).first(alpha));
  }

  // Canonical codes: by length, then by symbol, as the decoder rebuilds them.
  std::array<std::array<std::uint32_t, MAX_ALPHA>, MAX_TABLES> codes{};
  for (std::size_t t = 0; t < tables; ++t) {
    const auto& len = lengths[t];
    // next[l] the first code of length l, after counting lengths one place up.
    std::array<std::uint32_t, bzip2::MAX_CODE_LENGTH + 2> next{};
    for (std::size_t s = 0; s < alpha; ++s) ++next[len[s] + 1];
    for (std::size_t l = 1; l <= bzip2::MAX_CODE_LENGTH; ++l) next[l + 1] = (next[l] + next[l + 1]) << 1;
    for (std::size_t s = 0; s < alpha; ++s) codes[t][s] = next[len[s]]++;
  }

  bits.put48(0x314159265359);
  bits.put(32, crc);
  bits.put(1, 0);  // not randomised
  bits.put(24, origin);

  std::uint32_t ranges = 0;
  for (std::size_t r = 0; r < 16; ++r)
    for (std::size_t c = 0; c < 16; ++c)
      if (in_use[r * 16 + c]) ranges |= 0x8000u >> r;
  bits.put(16, ranges);
  for (std::size_t r = 0; r < 16; ++r) {
    if ((ranges & (0x8000u >> r)) == 0) continue;
    std::uint32_t map = 0;
    for (std::size_t c = 0; c < 16; ++c)
      if (in_use[r * 16 + c]) map |= 0x8000u >> c;
    bits.put(16, map);
  }

  bits.put(3, static_cast<std::uint32_t>(tables));
  bits.put(15, static_cast<std::uint32_t>(selector_count));
  std::array<std::uint8_t, MAX_TABLES> table_front{0, 1, 2, 3, 4, 5};
  for (const std::uint8_t sel : selectors) {
    unsigned j = 0;
    while (table_front[j] != sel) ++j;
    std::memmove(table_front.data() + 1, table_front.data(), j);
    table_front[0] = sel;
    bits.put(j + 1, ((1u << j) - 1) << 1);  // j ones, then a zero
  }

  for (std::size_t t = 0; t < tables; ++t) {
    const auto& len = lengths[t];
    unsigned current = len[0];
    bits.put(5, current);
    for (std::size_t s = 0; s < alpha; ++s) {
      const unsigned want = len[s];
      for (; current < want; ++current) bits.put(2, 2);
      for (; current > want; --current) bits.put(2, 3);
      bits.put(1, 0);
    }
  }

  for (std::size_t g = 0; g < selector_count; ++g) {
    const std::size_t t = selectors[g];
    const std::size_t begin = g * GROUP;
    const std::size_t end = std::min(begin + GROUP, count);
    for (std::size_t i = begin; i < end; ++i) bits.put(lengths[t][symbols[i]], codes[t][symbols[i]]);
  }
}

// libbz2's working arrays (up to 3.6 MB to decompress) come from the process's large blocks:
// from malloc, every call faulted their pages in again once glibc had given them back, and each
// freed one raised glibc's mmap and trim thresholds for every later large allocation of the host.
// Each block carries its size in front of what libbz2 sees, as its free gives none.
constexpr std::size_t BZ_HEADER = alignof(std::max_align_t);

// Called by C code: nothing may be thrown through it.
void* bz_take(void* /*opaque*/, int items, int size) {
  if (items < 0 || size < 0) return nullptr;
  const std::uint64_t bytes = sat_mul(static_cast<std::uint64_t>(items), static_cast<std::uint64_t>(size));
  if (bytes > std::numeric_limits<std::size_t>::max() - BZ_HEADER) return nullptr;
  const std::size_t whole = BZ_HEADER + static_cast<std::size_t>(bytes);
  void* head = nullptr;
  if (whole < LargeBlocks::SMALLEST) {
    head = std::malloc(whole);
  } else {
    try {
      head = LargeBlocks::shared().take(whole);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  if (head == nullptr) return nullptr;
  std::memcpy(head, &whole, sizeof whole);
  return static_cast<std::byte*>(head) + BZ_HEADER;
}

void bz_give(void* /*opaque*/, void* address) {
  if (address == nullptr) return;
  void* head = static_cast<std::byte*>(address) - BZ_HEADER;
  std::size_t whole = 0;
  std::memcpy(&whole, head, sizeof whole);
  if (whole < LargeBlocks::SMALLEST)
    std::free(head);
  else
    LargeBlocks::shared().give(head, whole);
}

}  // namespace

std::expected<Bytes, ResourceError> bzip2_compress(ByteView data) {
  // libbz2's bound for its output buffer, kept as the limit of what a compression may produce.
  const std::size_t capacity = data.size() + data.size() / 100 + 601;
  if (capacity > std::numeric_limits<unsigned int>::max())
    return std::unexpected(ResourceError::Kind::CompressionFailed);
  Bytes out;
  out.reserve(std::min<std::size_t>(capacity, data.size() / 2 + 64));
  try {
    BitWriter bits(out);
    for (const char c : {'B', 'Z', 'h', '9'}) bits.put(8, static_cast<std::uint8_t>(c));
    std::uint32_t combined = 0;
    Work<std::uint8_t> block;
    Work<std::uint8_t> last;
    block.reserve(std::min<std::size_t>(data.size() + data.size() / 4 + 5, BLOCK_FILL + 5));
    for (std::size_t pos = 0; pos < data.size();) {
      std::uint32_t crc = 0xffffffffu;
      pos = fill_block(data, pos, block, crc);
      crc = ~crc;
      combined = std::rotl(combined, 1) ^ crc;
      write_block(bits, last, sort_rotations(block, last), crc);
    }
    bits.put48(0x177245385090);
    bits.put(32, combined);
    bits.finish();
  } catch (const std::bad_alloc&) {
    return std::unexpected(ResourceError::Kind::CompressionFailed);
  }
  if (out.size() > capacity) return std::unexpected(ResourceError::Kind::CompressionFailed);
  return out;
}

std::expected<Bytes, ResourceError> bzip2_decompress(ByteView data, std::uint64_t expected_size,
                                                     std::uint64_t max_output) {
  const auto failed = std::unexpected(ResourceError::Kind::DecompressionFailed);
  // The retry rule (first size, then ×2, ×4, ×8) amounts to one bound of 8 × the first size. The
  // output grows with what the stream really yields, so a lying size costs no memory up front.
  const std::uint64_t first_size = std::max<std::uint64_t>(1024, sat_add(expected_size, expected_size / 10));
  const std::uint64_t bound = std::min(sat_mul(first_size, 8), max_output);
  if (data.size() > std::numeric_limits<unsigned int>::max()) return failed;

  bz_stream stream{};
  stream.bzalloc = &bz_take;
  stream.bzfree = &bz_give;
  if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) return failed;
  stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(data.data()));
  stream.avail_in = static_cast<unsigned int>(data.size());
  Bytes out;
  constexpr std::size_t CHUNK = std::size_t{64} * 1024;
  int rc = BZ_OK;
  while (rc == BZ_OK) {
    if (out.size() >= bound) break;
    const std::size_t grow = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, bound - out.size()));
    const std::size_t before = out.size();
    out.resize(before + grow);
    stream.next_out = reinterpret_cast<char*>(out.data() + before);
    stream.avail_out = static_cast<unsigned int>(grow);
    rc = BZ2_bzDecompress(&stream);
    out.resize(before + (grow - stream.avail_out));
    if (rc == BZ_OK && stream.avail_in == 0 && stream.avail_out != 0) break;  // truncated stream
  }
  BZ2_bzDecompressEnd(&stream);
  if (rc != BZ_STREAM_END) return failed;
  return out;
}

}  // namespace morva::mesh
