// Where the arrays and member lists of json::Value live.
//
// A large tree the reader builds takes its containers from chunks it carves in one pass: no
// malloc per container, and freeing one is a count decrement (the chunk goes when its last
// container does, so a part kept from a large tree keeps its chunk, at most 64 KiB, alive).
// Every other container, and those of a small tree, come from the heap. Each block records its
// origin in the word before it, so containers of either kind mix freely and may be freed on any
// thread.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>

namespace morva::json {

namespace tree_storage {
void* allocate(std::size_t bytes);
void deallocate(void* p) noexcept;

// While one lives on a thread, that thread's containers may come from chunks; the tree it
// built owns them afterwards. Not nested.
class Scope {
 public:
  Scope();
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};
}  // namespace tree_storage

template <class T>
struct TreeAllocator {
  using value_type = T;
  using is_always_equal = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;

  TreeAllocator() = default;
  template <class U>
  TreeAllocator(const TreeAllocator<U>&) noexcept {}

  [[nodiscard]] T* allocate(std::size_t n) {
    static_assert(alignof(T) <= alignof(void*), "blocks are aligned to the word before them");
    if (n > static_cast<std::size_t>(-1) / 2 / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(tree_storage::allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t) noexcept { tree_storage::deallocate(p); }

  template <class U>
  friend bool operator==(const TreeAllocator&, const TreeAllocator<U>&) noexcept {
    return true;
  }
};

}  // namespace morva::json
