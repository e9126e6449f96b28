// Where the arrays, member lists and long texts of json::Value live.
//
// A large tree the reader builds takes its blocks from chunks it carves in one pass: no malloc
// per block, and freeing one is a count decrement (the chunk goes when its last block does, so a
// part kept from a large tree keeps its chunk, at most 64 KiB, alive; a chunk that goes is kept
// for the next trees, within a bound, see kKeptBytes). Every other block, and
// those of a small tree, come from the heap. Each block records its origin in the word before
// it, so blocks of either kind mix freely and may be freed on any thread.
//
// A container the reader closes knows whether every block under it (its own last) was carved in
// a row from one chunk, and how many there were: such a run is freed by one decrement, without
// visiting its values, for as long as no one changed the container.
#pragma once

#include <cstddef>
#include <cstdint>

namespace morva::json::tree_storage {

void* allocate(std::size_t bytes);
void deallocate(void* p) noexcept;
// Frees `blocks` blocks carved in a row from the chunk of `last`, the run's last block.
void release_run(void* last, std::size_t blocks) noexcept;

// While one lives on a thread, that thread's blocks may come from chunks; the tree it built owns
// them afterwards. Not nested.
class Scope {
 public:
  Scope();
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};

namespace detail {
struct Chunk;
// The sizes of a scope's chunks: the first, doubling up to the last.
constexpr std::size_t kFirstChunk = 8192, kLastChunk = 65536;
// The thread's carving state. Here, not in value.cpp, so that the reader's mark and count of
// every container it closes are a few loads, not two calls.
struct Carver {
  bool active = false;
  std::size_t heap_bytes = 0;
  std::size_t chunk_size = kFirstChunk;
  Chunk* chunk = nullptr;
  char* next = nullptr;
  char* end = nullptr;
  std::size_t carved = 0;  // blocks handed out of `chunk`
  std::size_t breaks = 0;  // chunks begun, blocks from the heap, and runs broken
};
extern constinit thread_local Carver carver;
}  // namespace detail

// The carving position of the thread's scope, to count the blocks carved since.
struct Mark {
  std::size_t breaks;  // chunks begun, blocks that came from the heap, and runs broken
  std::size_t carved;  // blocks carved from the current chunk
};
[[nodiscard]] inline Mark mark() noexcept {
  const detail::Carver& k = detail::carver;
  return {k.breaks, k.carved};
}
// The blocks carved since `m` when they all lie in one chunk and none came from the heap (and
// the run is short enough to count in 16 bits); 0 otherwise. (With no chunk every block comes
// from the heap, so an unbroken stretch without one carved none.)
[[nodiscard]] inline std::uint16_t run_since(const Mark& m) noexcept {
  const detail::Carver& k = detail::carver;
  if (k.breaks != m.breaks) return 0;
  const std::size_t n = k.carved - m.carved;
  return n <= UINT16_MAX ? static_cast<std::uint16_t>(n) : 0;
}
// Blocks freed while a run is being carved break it: the runs open now must not count them.
void break_runs() noexcept;

// Chunks of the largest size whose blocks are all freed are kept, up to kKeptBytes in the whole
// process, for the next large trees of any thread, rather than going back to the heap after each
// document; past that bound they do go back. The bytes kept now, for tests.
inline constexpr std::size_t kKeptBytes = std::size_t{8} << 20;
[[nodiscard]] std::size_t kept_bytes() noexcept;

}  // namespace morva::json::tree_storage
