// Storage for the long-lived tables a flood fills (remembered identities, packet hashes): records
// side by side in blocks of a fixed count, so a table holds what it holds plus at most one block,
// never a doubled buffer, and growing copies nothing; the blocks and the indexes in pages of their
// own. A seeded bucket hash for their indexes.
//
// Invariants: records [0, size) are live, in the order they were appended; a record keeps its
// address until it is popped or the blocks are cleared; clear() hands every block back, and a
// push past the blocks held adds one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace morva::mesh {

// Zeroed pages of their own, outside the allocator's heap, for memory a table keeps long: taken
// among a flood's short-lived buffers from the heap, it would pin the pages beside it once those
// are freed. Throws std::bad_alloc when the system has none.
[[nodiscard]] void* map_pages(std::size_t bytes);
void unmap_pages(void* memory, std::size_t bytes) noexcept;

struct PagesUnmap {
  std::size_t bytes = 0;
  void operator()(std::uint32_t* memory) const noexcept { unmap_pages(memory, bytes); }
};

// The slots of an open-addressing index, 0 for a free one, in pages of their own.
class PageSlots {
 public:
  // Replaces the slots with `count` free ones.
  void reset(std::size_t count) {
    memory_.reset(static_cast<std::uint32_t*>(map_pages(count * sizeof(std::uint32_t))));
    memory_.get_deleter().bytes = count * sizeof(std::uint32_t);
    count_ = count;
  }
  // Frees every slot, keeping the memory.
  void free_all() {
    for (std::size_t i = 0; i < count_; ++i) memory_.get()[i] = 0;
  }
  [[nodiscard]] explicit operator bool() const { return count_ != 0; }
  [[nodiscard]] std::uint32_t& operator[](std::size_t i) { return memory_.get()[i]; }
  [[nodiscard]] std::uint32_t operator[](std::size_t i) const { return memory_.get()[i]; }
  [[nodiscard]] const std::uint32_t* line(std::size_t i) const { return memory_.get() + i; }
  [[nodiscard]] std::size_t held_bytes() const { return count_ * sizeof(std::uint32_t); }

 private:
  std::unique_ptr<std::uint32_t, PagesUnmap> memory_;
  std::size_t count_ = 0;
};

// A 64-bit bucket hash of 16 bytes, mixed with a per-process random seed, so that peers who grind
// keys cannot aim them at one bucket.
[[nodiscard]] std::uint64_t seeded_bucket_hash(const std::uint8_t* bytes16) noexcept;

template <class T, std::size_t PerBlock>
class BlockVector {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;
    const_iterator(const BlockVector* owner, std::size_t at) : owner_(owner), at_(at) {}
    reference operator*() const { return (*owner_)[at_]; }
    pointer operator->() const { return &(*owner_)[at_]; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++at_;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }

   private:
    const BlockVector* owner_ = nullptr;
    std::size_t at_ = 0;
  };

  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] const T& operator[](std::size_t i) const { return blocks_[i / PerBlock].get()[i % PerBlock]; }
  [[nodiscard]] T& operator[](std::size_t i) { return blocks_[i / PerBlock].get()[i % PerBlock]; }
  [[nodiscard]] const T& back() const { return (*this)[size_ - 1]; }
  [[nodiscard]] const_iterator begin() const { return {this, 0}; }
  [[nodiscard]] const_iterator end() const { return {this, size_}; }

  void push_back(const T& value) {
    if (size_ == blocks_.size() * PerBlock) {
      // Room first, so that the pages are owned as soon as they are mapped.
      if (blocks_.size() == blocks_.capacity()) blocks_.reserve(std::max<std::size_t>(8, 2 * blocks_.size()));
      blocks_.emplace_back(static_cast<T*>(map_pages(BLOCK_BYTES)));
    }
    T* block = blocks_[size_ / PerBlock].get();
    ::new (static_cast<void*>(block + size_ % PerBlock)) T(value);
    ++size_;
  }
  // Drops the last record; its block stays for the next push (a full table evicts, then adds).
  void pop_back() { --size_; }
  void clear() {
    blocks_.clear();
    blocks_.shrink_to_fit();
    size_ = 0;
  }
  [[nodiscard]] std::size_t held_bytes() const {
    return blocks_.size() * BLOCK_BYTES + blocks_.capacity() * sizeof(blocks_[0]);
  }

 private:
  // Records are copied in and dropped without a destructor.
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  static constexpr std::size_t BLOCK_BYTES = PerBlock * sizeof(T);
  struct Unmap {
    void operator()(T* block) const noexcept { unmap_pages(block, BLOCK_BYTES); }
  };
  std::vector<std::unique_ptr<T, Unmap>> blocks_;
  std::size_t size_ = 0;
};

}  // namespace morva::mesh
