// Storage for the long-lived tables a flood fills (remembered identities, packet hashes): records
// side by side in blocks of a fixed count, so a table holds what it holds plus at most one block,
// never a doubled buffer, and growing copies nothing. A seeded bucket hash for their indexes.
//
// Invariants: records [0, size) are live, in the order they were appended; a record keeps its
// address until it is popped or the blocks are cleared; clear() hands every block back, and a
// push past the blocks held adds one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <vector>

namespace morva::mesh {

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
  [[nodiscard]] const T& operator[](std::size_t i) const { return blocks_[i / PerBlock][i % PerBlock]; }
  [[nodiscard]] T& operator[](std::size_t i) { return blocks_[i / PerBlock][i % PerBlock]; }
  [[nodiscard]] const T& back() const { return (*this)[size_ - 1]; }
  [[nodiscard]] const_iterator begin() const { return {this, 0}; }
  [[nodiscard]] const_iterator end() const { return {this, size_}; }

  void push_back(const T& value) {
    if (size_ == blocks_.size() * PerBlock) blocks_.push_back(std::make_unique_for_overwrite<T[]>(PerBlock));
    (*this)[size_++] = value;
  }
  // Drops the last record; its block stays for the next push (a full table evicts, then adds).
  void pop_back() { --size_; }
  void clear() {
    blocks_.clear();
    blocks_.shrink_to_fit();
    size_ = 0;
  }
  [[nodiscard]] std::size_t held_bytes() const {
    return blocks_.size() * PerBlock * sizeof(T) + blocks_.capacity() * sizeof(blocks_[0]);
  }

 private:
  std::vector<std::unique_ptr<T[]>> blocks_;
  std::size_t size_ = 0;
};

}  // namespace morva::mesh
