// The fuzzing driver every fuzz target links: it provides main(), runs the seed corpus, then
// mutates inputs for a bounded time or number of runs, keeping those that reach new edges.
//
// Coverage: the code under test is compiled with -fsanitize-coverage=trace-pc, which calls
// __sanitizer_cov_trace_pc at every basic block; the call records the edge (previous block,
// this block) in a hit-count map, and an input whose map shows an edge or a hit-count bucket
// never seen before joins the corpus.
// Failures: a sanitizer report (through the death callback), an abort, a run longer than
// -timeout or a process larger than -rss_limit_mb saves the input under -artifact_prefix and
// ends the process with a non-zero status.
// Not here: minimisation, forking, merging of corpora.
//
// Usage: <target> [-flag=value ...] [corpus dir or file ...]
//   -max_total_time=N  stop after N seconds of fuzzing      -runs=N    stop after N runs
//   -seed=N            random seed (default: from the clock)  -max_len=N largest input (4096)
//   -timeout=N         seconds one input may take (10)        -rss_limit_mb=N (2048)
//   -artifact_prefix=P crash files are P + "crash-<hash>"     -new_corpus=DIR keep new inputs
// With only files named and no bound given, the files are run once each (reproduction).
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <signal.h>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

// Drives the target through one cycle: pick an input, mutate it, run it, then fold the edge map it
// left into the running coverage. The map, the pointer to the current input and its start time are
// globals, because the coverage callback, the signal handlers and the watchdog thread can't be
// handed arguments. run_one clears the map before the target runs, so Coverage::merge has to be
// called after one run and before the next. An input that adds coverage joins the corpus, from
// which later mutations draw both their starting point and foreign pieces.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Weak, so the address is null when a target doesn't define it; main tests for that before
// calling.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" void __sanitizer_set_death_callback(void (*callback)());

// ---- coverage ------------------------------------------------------------------------------

namespace {
// Must stay a power of two, since the callback masks with kMapSize - 1, and a multiple of 8, since
// merge reads the map in 64-bit words.
constexpr std::size_t kMapSize = std::size_t{1} << 17;
alignas(64) std::uint8_t g_map[kMapSize];
// The initial-exec model reaches the variable at a fixed offset from the thread pointer instead of
// through a possible resolver call, which counts in a function entered at every basic block.
__attribute__((tls_model("initial-exec"))) thread_local std::uintptr_t g_prev_block = 0;
}  // namespace

// The return address identifies the block that made the call. Multiplying spreads nearby addresses
// over the high bits, which the shift by 40 then keeps. Two edges may still share a slot.
extern "C" __attribute__((no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  pc = (pc ^ (pc >> 15)) * 0x9E3779B97F4A7C15ull;
  const std::uintptr_t block = pc >> 40;
  g_map[(block ^ g_prev_block) & (kMapSize - 1)]++;
  // The shift makes an edge depend on its direction: without it A to B and B to A would give the
  // same xor, and a block looping to itself would land in slot 0 whichever block it was.
  g_prev_block = block >> 1;
}

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// AFL's hit-count classes: each map slot is widened to one bit per class.
std::uint8_t count_class(std::uint8_t n) {
  // Returns a single bit, or 0 for a slot not hit, so classes can be gathered with OR. For example
  // 5 hits give 8 and 20 hits give 32; going from 5 to 6 hits is not news, going from 7 to 8 is.
  if (n == 0) return 0;
  if (n == 1) return 1;
  if (n == 2) return 2;
  if (n == 3) return 4;
  if (n <= 7) return 8;
  if (n <= 15) return 16;
  if (n <= 31) return 32;
  if (n <= 127) return 64;
  return 128;
}

// What all merged runs have shown so far. Each byte of seen is the OR of the classes met in that
// slot, so features equals the number of bits set in seen and edges the number of bytes that
// aren't zero.
struct Coverage {
  std::uint8_t seen[kMapSize] = {};
  std::size_t edges = 0;     // slots ever hit
  std::size_t features = 0;  // (slot, class) pairs ever seen

  // Folds the last run's map in; true when it showed something new.
  bool merge() {
    bool grew = false;
    // The 64-byte alignment of g_map makes the word reads aligned. A run usually touches few
    // slots, so skipping eight empty ones at a time saves most of the work.
    const auto* words = reinterpret_cast<const std::uint64_t*>(g_map);
    for (std::size_t w = 0; w < kMapSize / 8; ++w) {
      if (words[w] == 0) continue;
      for (std::size_t i = w * 8; i < w * 8 + 8; ++i) {
        const std::uint8_t c = count_class(g_map[i]);
        // c holds one bit, so passing this test adds exactly one feature. A slot first hit once
        // gets seen = 1 and raises both counters; if a later run hits it 5 times, c is 8, seen
        // becomes 9 and features alone rises.
        if ((c & ~seen[i]) == 0) continue;
        if (seen[i] == 0) ++edges;
        seen[i] |= c;
        ++features;
        grew = true;
      }
    }
    return grew;
  }
};

// ---- the input being run, for the failure paths ------------------------------------------------

std::string g_artifact_prefix = "./";
// Set by run_one for the length of one run and null otherwise, which is how save_current knows
// whether there is an input to save. It points at run_one's own copy.
const std::uint8_t* volatile g_current = nullptr;
volatile std::size_t g_current_size = 0;
// Written by the main thread and polled by the watchdog thread, hence atomic. It holds a
// steady_clock count, not wall time.
std::atomic<std::int64_t> g_run_started_ns{0};  // 0 when no input runs

// 64-bit FNV-1a: xor the byte in first, then multiply, wrapping modulo 2^64. It allocates nothing,
// so the failure paths can use it as well.
std::uint64_t fnv1a(const std::uint8_t* data, std::size_t size) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 0x100000001b3ull;
  return h;
}

// Sixteen lower-case hex digits, highest four bits first (shift 60 down to 0), with leading zeros
// kept so names have one length. It builds a std::string, so save_current spells out the same loop
// instead of calling it.
std::string hash_name(const std::uint8_t* data, std::size_t size) {
  char text[17];
  const std::uint64_t h = fnv1a(data, size);
  for (int i = 0; i < 16; ++i) text[i] = "0123456789abcdef"[(h >> (60 - 4 * i)) & 0xF];
  text[16] = 0;
  return text;
}

// Loops because write may take fewer bytes than asked. It gives up silently on an error or a zero
// return, since its callers in the failure paths have nowhere left to report to.
void write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n <= 0) return;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Goes straight to descriptor 2 and past stdio, whose locks or buffers may be in use at the moment
// of failure.
void say(std::string_view text) { write_all(2, text.data(), text.size()); }

// Runs in failure paths (sanitizer death, signal handlers, the watchdog): only write(2) and
// friends, no allocation, since the heap may be the thing that broke.
void save_current(const char* kind) {
  const std::uint8_t* data = g_current;
  const std::size_t size = g_current_size;
  // A failure between runs has no input to blame, so nothing is written.
  if (data == nullptr) return;
  char path[4096];
  // Caps the prefix at 4032 bytes. The 64 kept back hold the kind, the dash, 16 hex digits and the
  // terminator; the longest kind passed here, "timeout", needs 7 + 1 + 16 + 1 = 25.
  const std::size_t prefix = std::min(g_artifact_prefix.size(), sizeof path - 64);
  std::memcpy(path, g_artifact_prefix.data(), prefix);
  std::size_t at = prefix;
  for (const char* k = kind; *k != 0; ++k) path[at++] = *k;
  path[at++] = '-';
  const std::uint64_t h = fnv1a(data, size);
  for (int i = 0; i < 16; ++i) path[at++] = "0123456789abcdef"[(h >> (60 - 4 * i)) & 0xF];
  path[at] = 0;
  // The name depends on the content, so saving the same input again under the same kind rewrites
  // one file rather than adding another.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    write_all(fd, data, size);
    ::close(fd);
  }
  say("==fuzz== ");
  say(kind);
  say(": input saved to ");
  say(path);
  say("\n");
}

void on_sanitizer_death() { save_current("crash"); }

// After saving, the default action is restored and the signal raised again, so the process still
// dies of the original signal and its parent sees that in the exit status.
void on_fatal_signal(int sig) {
  save_current("crash");
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// The second field of statm is the resident set in pages. With 4096-byte pages, 51200 resident
// pages give 51200 * 4 / 1024 = 200. If the file can't be read the result is 0, which doesn't trip
// the limit.
long rss_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024) / 1024;
}

// Ends the process when one input runs too long or the process grows past its limit.
void watchdog(long timeout_s, long rss_limit_mb) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::int64_t started = g_run_started_ns.load(std::memory_order_relaxed);
    const std::int64_t now = Clock::now().time_since_epoch().count();
    // A start of 0 means no input is running, so time spent in the driver itself doesn't count.
    // The product is in nanoseconds, matching the clock's tick; with polls 200 ms apart, an
    // overrun is noticed slightly late.
    if (started != 0 && now - started > timeout_s * 1'000'000'000) {
      save_current("timeout");
      say("==fuzz== an input ran longer than the timeout\n");
      ::_exit(70);
    }
    // A limit of 0 turns this check off. The timeout has no such switch.
    if (rss_limit_mb > 0 && rss_mb() > rss_limit_mb) {
      save_current("oom");
      say("==fuzz== the process grew past the rss limit\n");
      ::_exit(71);
    }
  }
}

// Runs the target once, publishing the input to the failure paths for just that long. The map is
// left filled for the caller to merge.
void run_one(const Bytes& input) {
  // An exact-size copy, so that reading one byte past the end is a heap overflow.
  auto* copy = static_cast<std::uint8_t*>(std::malloc(input.empty() ? 1 : input.size()));
  // An empty input still gets a one-byte block, so the target receives a real pointer and
  // g_current isn't null. The copy is skipped then because data() of an empty vector may be null.
  if (!input.empty()) std::memcpy(copy, input.data(), input.size());
  std::memset(g_map, 0, sizeof g_map);
  // Without this the first edge would depend on the last block of the previous run, and the same
  // input could seem to find something new.
  g_prev_block = 0;
  g_current = copy;
  g_current_size = input.size();
  g_run_started_ns.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  LLVMFuzzerTestOneInput(copy, input.size());
  // The clock is stopped and the pointer cleared before the free, so a failure reported afterwards
  // doesn't read released memory.
  g_run_started_ns.store(0, std::memory_order_relaxed);
  g_current = nullptr;
  std::free(copy);
}

// ---- mutation --------------------------------------------------------------------------------

class Rng {
 public:
  // SplitMix64: the state advances by a constant and the output is a mix of it, so any seed works,
  // 0 included, and equal seeds give equal sequences.
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n); n > 0.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  bool chance(unsigned one_in) { return below(one_in) == 0; }

 private:
  std::uint64_t state_;
};

// Values around the limits of the integer widths, and common sizes. interesting_int stores just
// the low bytes that fit its width, so 0x100 written as one byte becomes 0.
constexpr std::uint64_t kInteresting[] = {0,
                                          1,
                                          2,
                                          0x7E,
                                          0x7F,
                                          0x80,
                                          0xFF,
                                          0x100,
                                          0x7FFF,
                                          0x8000,
                                          0xFFFF,
                                          0x10000,
                                          0x7FFFFFFF,
                                          0x80000000,
                                          0xFFFFFFFF,
                                          0x100000000ull,
                                          0x7FFFFFFFFFFFFFFFull,
                                          0x8000000000000000ull,
                                          0xFFFFFFFFFFFFFFFFull,
                                          16,
                                          32,
                                          64,
                                          100,
                                          127,
                                          128,
                                          255,
                                          256,
                                          512,
                                          1000,
                                          1024,
                                          4096,
                                          65535};

// Texts at and just past the limits of integers and doubles (1e309 overflows a double), along with
// spellings strict JSON refuses, such as 00, +1, .5 and nan.
constexpr std::string_view kNumberTexts[] = {"0",
                                             "-0",
                                             "1",
                                             "-1",
                                             "255",
                                             "256",
                                             "65535",
                                             "65536",
                                             "2147483647",
                                             "-2147483648",
                                             "4294967295",
                                             "4294967296",
                                             "9223372036854775807",
                                             "-9223372036854775808",
                                             "9223372036854775808",
                                             "18446744073709551615",
                                             "18446744073709551616",
                                             "1e308",
                                             "1e309",
                                             "-1e309",
                                             "1e-400",
                                             "0.5",
                                             "1.0",
                                             "3.4028235e38",
                                             "1E+2",
                                             "00",
                                             "0x10",
                                             "1_000",
                                             "+1",
                                             ".5",
                                             "5.",
                                             "nan",
                                             "inf"};

// Edits a buffer in place. It refers to the caller's corpus rather than copying it, so inputs
// added later are used too. The corpus must not be empty, and the buffer must not be one of its
// elements, since splice and insert_other read from those while changing the buffer.
struct Mutator {
  Rng& rng;
  const std::vector<Bytes>& corpus;
  const std::vector<std::string>& dictionary;
  std::size_t max_len;

  void mutate(Bytes& b) {
    // 1, 2, 4 or 8 steps with equal odds, so small edits stay common while some inputs change a
    // lot.
    const std::size_t steps = std::size_t{1} << rng.below(4);
    for (std::size_t i = 0; i < steps; ++i) mutate_once(b);
    // The length limit is applied once at the end; between steps the buffer may be longer.
    if (b.size() > max_len) b.resize(max_len);
  }

  void mutate_once(Bytes& b) {
    // Each number has equal odds, so dictionary tokens, with two of them, come up twice as often
    // as any other edit.
    switch (rng.below(16)) {
      case 0:
        flip_bit(b);
        break;
      case 1:
        set_byte(b);
        break;
      case 2:
        insert_bytes(b);
        break;
      case 3:
        erase_range(b);
        break;
      case 4:
        copy_range(b);
        break;
      case 5:
        insert_copy(b);
        break;
      case 6:
        interesting_int(b);
        break;
      case 7:
        add_delta(b);
        break;
      case 8:
      case 9:
        dictionary_token(b);
        break;
      case 10:
        splice(b);
        break;
      case 11:
        insert_other(b);
        break;
      case 12:
        number_text(b);
        break;
      case 13:
        swap_bytes(b);
        break;
      case 14:
        truncate(b);
        break;
      default:
        special_byte(b);
        break;
    }
  }

  // pos names an existing byte, and its 0 for an empty buffer must not be used as an index.
  // insert_pos may also return size(), which means append.
  std::size_t pos(const Bytes& b) { return b.empty() ? 0 : rng.below(b.size()); }
  std::size_t insert_pos(const Bytes& b) { return rng.below(b.size() + 1); }

  void flip_bit(Bytes& b) {
    // An empty buffer has no bit to flip, so the step grows it instead of being wasted.
    if (b.empty()) return insert_bytes(b);
    b[pos(b)] ^= static_cast<std::uint8_t>(1u << rng.below(8));
  }
  void set_byte(Bytes& b) {
    if (b.empty()) return insert_bytes(b);
    b[pos(b)] = static_cast<std::uint8_t>(rng.next());
  }
  void special_byte(Bytes& b) {
    static constexpr std::uint8_t kBytes[] = {0x00, 0xFF, 0x7E, 0x7D, 0xC0, 0xDB, 0xDC, 0xDD, '"',
                                              '\\', '{',  '}',  '[',  ']',  ',',  ':',  '\n', '=',
                                              '#',  '\'', 0x80, 0xC3, 0xE2, 0xF0, 0xED};
    const std::uint8_t v = kBytes[rng.below(std::size(kBytes))];
    if (b.empty() || rng.chance(2)) {
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(insert_pos(b)), v);
    } else {
      b[pos(b)] = v;
    }
  }
  void insert_bytes(Bytes& b) {
    const std::size_t at = insert_pos(b);
    // Usually 1 to 4 bytes, and one time in four 1 to 64. Half of the insertions repeat a single
    // byte, the rest are random.
    const std::size_t n = 1 + rng.below(rng.chance(4) ? 64 : 4);
    const bool repeated = rng.chance(2);
    const auto fill = static_cast<std::uint8_t>(rng.next());
    Bytes add(n);
    for (auto& x : add) x = repeated ? fill : static_cast<std::uint8_t>(rng.next());
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), add.begin(), add.end());
  }
  void erase_range(Bytes& b) {
    if (b.empty()) return;
    const std::size_t at = pos(b);
    // The remaining length bounds n, so at + n stays inside the buffer: with 10 bytes and at = 7,
    // n is 1 to 3.
    const std::size_t n = 1 + rng.below(std::min<std::size_t>(b.size() - at, rng.chance(4) ? 256 : 8));
    b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  void copy_range(Bytes& b) {
    if (b.size() < 2) return;
    const std::size_t from = pos(b);
    const std::size_t to = pos(b);
    // Limited by the room after both positions, so neither range passes the end. The two may
    // overlap, hence memmove; the length doesn't change.
    const std::size_t n = 1 + rng.below(std::min(b.size() - from, b.size() - to));
    std::memmove(b.data() + to, b.data() + from, n);
  }
  void insert_copy(Bytes& b) {
    if (b.empty()) return;
    const std::size_t from = pos(b);
    const std::size_t n = 1 + rng.below(std::min<std::size_t>(b.size() - from, 128));
    // Copied out first, because a vector may not insert a range of its own elements: the insertion
    // can move or reallocate them.
    const Bytes part(b.begin() + static_cast<std::ptrdiff_t>(from),
                     b.begin() + static_cast<std::ptrdiff_t>(from + n));
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(insert_pos(b)), part.begin(), part.end());
  }
  void interesting_int(Bytes& b) {
    const std::size_t width = std::size_t{1} << rng.below(4);
    if (b.size() < width) return insert_bytes(b);
    std::uint64_t v = kInteresting[rng.below(std::size(kInteresting))];
    // Two's complement negation, so 1 becomes all ones, which reads as -1 at whichever width is
    // written.
    if (rng.chance(4)) v = ~v + 1;
    const std::size_t at = rng.below(b.size() - width + 1);
    const bool big_endian = rng.chance(2);
    for (std::size_t i = 0; i < width; ++i) {
      // Picks the byte of v for position i. With width 4 and v = 0x100, big endian writes 00 00 01
      // 00 and little endian 00 01 00 00.
      const std::size_t shift = 8 * (big_endian ? width - 1 - i : i);
      b[at + i] = static_cast<std::uint8_t>(v >> shift);
    }
  }
  void add_delta(Bytes& b) {
    if (b.empty()) return insert_bytes(b);
    const std::size_t at = pos(b);
    const int delta = 1 + static_cast<int>(rng.below(35));
    // The cast wraps modulo 256, so 250 + 10 becomes 4.
    b[at] = static_cast<std::uint8_t>(rng.chance(2) ? b[at] + delta : b[at] - delta);
  }
  void dictionary_token(Bytes& b) {
    if (dictionary.empty()) return special_byte(b);
    const std::string& t = dictionary[rng.below(dictionary.size())];
    // Overwriting needs a buffer at least as long as the token; a shorter one always gets an
    // insertion.
    if (rng.chance(2) || b.size() < t.size()) {
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(insert_pos(b)), t.begin(), t.end());
    } else {
      std::memcpy(b.data() + rng.below(b.size() - t.size() + 1), t.data(), t.size());
    }
  }
  const Bytes& other() { return corpus[rng.below(corpus.size())]; }
  // Joins a head of b to a tail of another input: "abcdef" with keep = 2 and "123456" with from =
  // 4 give "ab56". The head may be empty or the whole of b.
  void splice(Bytes& b) {
    const Bytes& o = other();
    if (o.empty()) return;
    const std::size_t keep = insert_pos(b);
    const std::size_t from = rng.below(o.size());
    b.resize(keep);
    b.insert(b.end(), o.begin() + static_cast<std::ptrdiff_t>(from), o.end());
  }
  void insert_other(Bytes& b) {
    const Bytes& o = other();
    if (o.empty()) return;
    const std::size_t from = rng.below(o.size());
    const std::size_t n = 1 + rng.below(std::min<std::size_t>(o.size() - from, 256));
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(insert_pos(b)),
             o.begin() + static_cast<std::ptrdiff_t>(from),
             o.begin() + static_cast<std::ptrdiff_t>(from + n));
  }
  // Replaces a run of digits (or inserts at a random place) with a number text at a boundary.
  void number_text(Bytes& b) {
    const std::string_view t = kNumberTexts[rng.below(std::size(kNumberTexts))];
    std::size_t start = insert_pos(b);
    std::size_t end = start;
    // Looks for a digit at up to 8 random places. If none turns up, start still equals end, so the
    // erase removes nothing and the text is simply inserted.
    for (std::size_t tries = 0; tries < 8 && !b.empty(); ++tries) {
      const std::size_t at = pos(b);
      // A hit is widened to the whole run: in "id:1234," landing on the 3 selects 1234, and the
      // text 256 gives "id:256,". A sign is not part of the run, so it stays in front of the new
      // text.
      if (b[at] < '0' || b[at] > '9') continue;
      start = at;
      end = at;
      while (start > 0 && b[start - 1] >= '0' && b[start - 1] <= '9') --start;
      while (end < b.size() && b[end] >= '0' && b[end] <= '9') ++end;
      break;
    }
    b.erase(b.begin() + static_cast<std::ptrdiff_t>(start), b.begin() + static_cast<std::ptrdiff_t>(end));
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(start), t.begin(), t.end());
  }
  void swap_bytes(Bytes& b) {
    if (b.size() < 2) return;
    // Both positions may be the same, in which case the step changes nothing.
    std::swap(b[pos(b)], b[pos(b)]);
  }
  void truncate(Bytes& b) {
    if (b.empty()) return;
    // pos is below size(), so at least one byte goes, and possibly all of them.
    b.resize(pos(b));
  }
};

// Word-like runs and quoted strings of the seeds.
std::vector<std::string> tokens_of(const std::vector<Bytes>& seeds) {
  std::set<std::string> found;
  const auto word_byte = [](std::uint8_t c) {
    return std::isalnum(c) != 0 || c == '_' || c == '$' || c == '.' || c == '-' || c == '/' || c == ':';
  };
  for (const Bytes& s : seeds) {
    for (std::size_t i = 0; i < s.size();) {
      if (s[i] == '"') {
        std::size_t j = i + 1;
        while (j < s.size() && s[j] != '"' && j - i < 48) ++j;
        // The token keeps both quotes, and an empty string is left out. The scan then moves on by
        // one byte only, so words inside are collected too and a closing quote may open the next
        // token: "a":"b" yields "a", ":" and "b", each with its quotes.
        if (j < s.size() && s[j] == '"' && j - i >= 2) found.emplace(s.begin() + i, s.begin() + j + 1);
      }
      if (!word_byte(s[i])) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < s.size() && word_byte(s[j])) ++j;
      // Runs of one byte or of more than 40 are skipped whole, not cut down.
      if (j - i >= 2 && j - i <= 40) found.emplace(s.begin() + i, s.begin() + j);
      i = j;
    }
  }
  std::vector<std::string> out(found.begin(), found.end());
  if (out.size() > 4096) out.resize(4096);
  return out;
}

// ---- command line ------------------------------------------------------------------------------

struct Options {
  // Optional, so that main can tell a bound that wasn't given from a bound of 0; with no bound,
  // files are merely replayed.
  std::optional<long> max_total_time;
  std::optional<long> runs;
  std::optional<std::uint64_t> seed;
  std::size_t max_len = 4096;
  long timeout = 10;
  long rss_limit_mb = 2048;
  std::string new_corpus;
  std::vector<std::string> inputs;
};

bool parse_options(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.empty() || arg[0] != '-') {
      o.inputs.emplace_back(arg);
      continue;
    }
    const auto eq = arg.find('=');
    if (eq == std::string_view::npos) {
      std::fprintf(stderr, "fuzz: flag without a value: %s\n", argv[i]);
      return false;
    }
    // For -runs=100 the '=' is at index 5, so the name is the 4 characters after the dash and the
    // value is "100".
    const std::string_view name = arg.substr(1, eq - 1);
    const std::string value(arg.substr(eq + 1));
    char* end = nullptr;
    const long long number = std::strtoll(value.c_str(), &end, 10);
    // The whole value must be digits that strtoll accepts, so "10s", an empty value and negative
    // numbers are refused.
    const bool numeric = !value.empty() && *end == 0 && number >= 0;
    // The two text flags are matched before the numeric test, because their values needn't be
    // numbers.
    if (name == "artifact_prefix")
      g_artifact_prefix = value;
    else if (name == "new_corpus")
      o.new_corpus = value;
    else if (!numeric) {
      std::fprintf(stderr, "fuzz: unknown flag or bad number: %s\n", argv[i]);
      return false;
    } else if (name == "max_total_time")
      o.max_total_time = number;
    else if (name == "runs")
      o.runs = number;
    else if (name == "seed")
      o.seed = static_cast<std::uint64_t>(number);
    else if (name == "max_len")
      o.max_len = static_cast<std::size_t>(number);
    else if (name == "timeout")
      o.timeout = number;
    else if (name == "rss_limit_mb")
      o.rss_limit_mb = number;
    else {
      std::fprintf(stderr, "fuzz: unknown flag: %s\n", argv[i]);
      return false;
    }
  }
  return true;
}

// False means the file couldn't be opened. An empty file is a success and yields an empty input.
bool read_file(const std::filesystem::path& path, Bytes& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

void write_file(const std::filesystem::path& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) return 2;
  // Parsers log what they refuse; at fuzzing rates that is all the run would do.
  spdlog::set_level(spdlog::level::off);
  // Called before any input runs, and after the driver has read its own flags, so changes the
  // target makes to argc or argv don't affect the options.
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);

  __sanitizer_set_death_callback(on_sanitizer_death);
  ::signal(SIGABRT, on_fatal_signal);
  ::signal(SIGFPE, on_fatal_signal);
  ::signal(SIGILL, on_fatal_signal);
  // Detached because its loop has no end; it goes away with the process.
  std::thread(watchdog, options.timeout, options.rss_limit_mb).detach();

  std::vector<Bytes> seeds;
  bool only_files = !options.inputs.empty();
  for (const std::string& name : options.inputs) {
    std::error_code ec;
    if (std::filesystem::is_directory(name, ec)) {
      only_files = false;
      std::vector<std::filesystem::path> files;
      for (const auto& e : std::filesystem::recursive_directory_iterator(name, ec)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
      // Directory iteration order is unspecified; sorting keeps the corpus order, and with it a
      // run repeated with the same -seed, the same.
      std::sort(files.begin(), files.end());
      for (const auto& f : files) {
        // A file in a directory that can't be opened is passed over, while one named on the
        // command line ends the program with status 2.
        if (Bytes b; read_file(f, b)) seeds.push_back(std::move(b));
      }
    } else if (Bytes b; read_file(name, b)) {
      seeds.push_back(std::move(b));
    } else {
      std::fprintf(stderr, "fuzz: cannot read %s\n", name.c_str());
      return 2;
    }
  }

  const auto t0 = Clock::now();
  const auto elapsed_s = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };

  if (only_files && !options.max_total_time && !options.runs) {
    for (std::size_t i = 0; i < seeds.size(); ++i) {
      // The index fits both lists: with files alone, every name has added exactly one seed or
      // ended the program.
      std::fprintf(stderr, "fuzz: running %s\n", options.inputs[i].c_str());
      run_one(seeds[i]);
    }
    std::fprintf(stderr, "fuzz: %zu inputs ran without a failure\n", seeds.size());
    return 0;
  }

  // Static because its map takes 128 KiB, which is better kept off the stack.
  static Coverage coverage;
  std::vector<Bytes> corpus;
  std::size_t largest = 0;
  // Seeds join the corpus whether or not they add coverage; mutated inputs must earn their place.
  for (Bytes& s : seeds) {
    run_one(s);
    coverage.merge();
    largest = std::max(largest, s.size());
    corpus.push_back(std::move(s));
  }
  // Mutation draws from the corpus and can't work with none, so a single empty input stands in
  // when there are no seeds.
  if (corpus.empty()) {
    corpus.emplace_back();
    run_one(corpus.back());
    coverage.merge();
  }
  // Raised to the longest seed, so that mutating a large one doesn't always cut it down to
  // -max_len.
  const std::size_t max_len = std::max(options.max_len, largest);
  const std::vector<std::string> dictionary = tokens_of(corpus);
  std::fprintf(stderr, "fuzz: %zu seeds, %zu dictionary tokens, cov: %zu ft: %zu\n", corpus.size(),
               dictionary.size(), coverage.edges, coverage.features);

  // The process id keeps targets started at the same moment from sharing a sequence. The seed is
  // printed at the end so it can be passed back.
  const std::uint64_t seed =
      options.seed.value_or(static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()) ^
                            static_cast<std::uint64_t>(::getpid()));
  Rng rng(seed);
  Mutator mutator{rng, corpus, dictionary, max_len};
  std::uint64_t runs = 0;
  double next_report = 10;
  Bytes input;
  for (;;) {
    // Counts mutated inputs, not the seeds, so -runs=0 runs the seeds and stops. The time limit,
    // by contrast, is measured from before the seeds ran. With neither given, the loop goes on
    // until a failure or a signal ends the process.
    if (options.runs && runs >= static_cast<std::uint64_t>(*options.runs)) break;
    if (options.max_total_time && elapsed_s() >= static_cast<double>(*options.max_total_time)) break;
    // A copy, since the mutator edits in place and the corpus entry has to stay as it was.
    input = corpus[rng.below(corpus.size())];
    mutator.mutate(input);
    run_one(input);
    ++runs;
    if (coverage.merge()) {
      corpus.push_back(input);
      if (!options.new_corpus.empty()) {
        // Named by content hash, so an input found again lands on the same file.
        write_file(std::filesystem::path(options.new_corpus) / hash_name(input.data(), input.size()), input);
      }
    }
    if (elapsed_s() >= next_report) {
      next_report += 10;
      std::fprintf(stderr, "#%llu cov: %zu ft: %zu corp: %zu exec/s: %.0f rss: %ldMb\n",
                   static_cast<unsigned long long>(runs), coverage.edges, coverage.features, corpus.size(),
                   static_cast<double>(runs) / elapsed_s(), rss_mb());
    }
  }
  std::fprintf(stderr, "#%llu DONE cov: %zu ft: %zu corp: %zu secs: %.0f seed: %llu\n",
               static_cast<unsigned long long>(runs), coverage.edges, coverage.features, corpus.size(),
               elapsed_s(), static_cast<unsigned long long>(seed));
  return 0;
}
