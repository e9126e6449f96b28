// Object member order and lookup, and the numeric accessors of json::Value.
#include "base/json/value.hpp"

#include "base/json/json.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <mutex>
#include <pthread.h>
#include <type_traits>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace morva::json {

namespace tree_storage {

// A chunk starts with the count of its live blocks, biased by kCarving while blocks are still
// carved from it, so that frees on other threads never see zero early, and its size.
struct alignas(16) detail::Chunk {
  std::atomic<std::size_t> live;
  std::size_t size;
};
constinit thread_local detail::Carver detail::carver;

namespace {

using detail::Carver;
using detail::carver;
using detail::Chunk;
using detail::kFirstChunk;
using detail::kLastChunk;
constexpr std::size_t kCarving = std::size_t{1} << 62;
constexpr std::size_t kHeapFirst = 4096;  // a tree's first bytes: small trees pin no chunk

// Kept chunks (see kKeptBytes): a tree of a few MB freed at the heap's top would otherwise have
// malloc give its pages back to the kernel and the next tree fault them in again, on every
// document. A tree of 1 MB of JSON text takes 25-45 of them. Never destroyed, so that trees freed
// late in the process's exit find it.
constexpr std::size_t kKept = kKeptBytes / kLastChunk;
struct KeptChunk {
  KeptChunk* next;
};
struct Kept {
  std::mutex lock;
  KeptChunk* first = nullptr;
  std::size_t count = 0;
};
constinit Kept kept;
static_assert(std::is_trivially_destructible_v<Kept>);

// A child of fork starts with the lock as it was: fork takes it first, so that no thread is
// changing the list when the process is copied. Registered at load, before fork_pause's handlers,
// so those run first and the library's threads have stopped by the time this one waits.
[[maybe_unused]] const int kept_across_fork =
    pthread_atfork([] { kept.lock.lock(); }, [] { kept.lock.unlock(); }, [] { kept.lock.unlock(); });

// A kept chunk's bytes past its link are no one's: the address sanitizer is told so, and a
// block of a freed tree read through a dangling pointer is still caught there.
#if defined(__SANITIZE_ADDRESS__)
void hide(KeptChunk* c) noexcept {
  ASAN_POISON_MEMORY_REGION(reinterpret_cast<char*>(c) + sizeof(KeptChunk), kLastChunk - sizeof(KeptChunk));
}
void show(KeptChunk* c) noexcept { ASAN_UNPOISON_MEMORY_REGION(c, kLastChunk); }
#else
void hide(KeptChunk*) noexcept {}
void show(KeptChunk*) noexcept {}
#endif

void keep_or_free(Chunk* c) noexcept {
  if (c->size == kLastChunk) {
    c->~Chunk();
    auto* k = ::new (static_cast<void*>(c)) KeptChunk{nullptr};
    const std::lock_guard held(kept.lock);
    if (kept.count < kKept) {
      k->next = kept.first;
      kept.first = k;
      ++kept.count;
      hide(k);
      return;
    }
  }
  ::operator delete(static_cast<void*>(c));
}

// A kept chunk, or a new one from the heap.
char* take_chunk(std::size_t size) {
  if (size == kLastChunk) {
    const std::lock_guard held(kept.lock);
    if (KeptChunk* k = kept.first) {
      show(k);
      kept.first = k->next;
      --kept.count;
      return reinterpret_cast<char*>(k);
    }
  }
  return static_cast<char*>(::operator new(size));
}

void release(Chunk* c, std::size_t blocks) noexcept {
  if (c->live.fetch_sub(blocks, std::memory_order_acq_rel) == blocks) keep_or_free(c);
}

// While a value frees its blocks, the decrements of one chunk are added up and made at once when
// another chunk's block comes or the outermost value is freed: a large tree's containers, each a
// run of its own, would otherwise cost an atomic operation each.
struct Deferred {
  int depth = 0;
  Chunk* chunk = nullptr;
  std::size_t blocks = 0;
};
constinit thread_local Deferred deferred;

void flush(Deferred& d) noexcept {
  if (d.chunk != nullptr) release(d.chunk, d.blocks);
  d.chunk = nullptr;
  d.blocks = 0;
}

void release_later(Chunk* c, std::size_t blocks) noexcept {
  Deferred& d = deferred;
  if (d.depth == 0) {
    release(c, blocks);
    return;
  }
  if (d.chunk != c) {
    flush(d);
    d.chunk = c;
  }
  d.blocks += blocks;
}

void retire(Carver& k) noexcept {
  if (k.chunk != nullptr) release(k.chunk, kCarving - k.carved);
  k.chunk = nullptr;
  k.next = k.end = nullptr;
  k.carved = 0;
}

void* stamp(char* block, Chunk* origin) {
  ::new (block) Chunk*(origin);
  return block + sizeof(Chunk*);
}

Chunk* origin_of(void* p) noexcept {
  char* block = static_cast<char*>(p) - sizeof(Chunk*);
  return *std::launder(reinterpret_cast<Chunk**>(block));
}

// A chunk is carved only while a scope is active and its tree has passed kHeapFirst bytes, and
// `next` and `end` are null at all other times: the room left in the chunk is the one test of a
// block carved from it.
[[gnu::noinline]] void* allocate_aside(std::size_t need) {
  Carver& k = carver;
  if (k.active && k.heap_bytes >= kHeapFirst && need <= kLastChunk / 4) {
    retire(k);
    // A block larger than the next chunk's size gets a chunk it fits in.
    std::size_t size = k.chunk_size;
    while (size < sizeof(Chunk) + need) size *= 2;
    k.chunk_size = std::min(2 * size, kLastChunk);
    char* raw = take_chunk(size);
    k.chunk = ::new (raw) Chunk{kCarving, size};
    k.next = raw + sizeof(Chunk) + need;
    k.end = raw + size;
    ++k.breaks;
    ++k.carved;
    return stamp(raw + sizeof(Chunk), k.chunk);
  }
  if (k.active) {
    k.heap_bytes += need;
    ++k.breaks;
  }
  return stamp(static_cast<char*>(::operator new(need)), nullptr);
}

}  // namespace

void* allocate(std::size_t bytes) {
  const std::size_t need = sizeof(Chunk*) + ((bytes + 7) & ~std::size_t{7});
  Carver& k = carver;
  if (need <= kLastChunk / 4 && need <= static_cast<std::size_t>(k.end - k.next)) {
    char* block = k.next;
    k.next += need;
    ++k.carved;
    return stamp(block, k.chunk);
  }
  return allocate_aside(need);
}

void deallocate(void* p) noexcept {
  Chunk* origin = origin_of(p);
  if (origin == nullptr)
    ::operator delete(static_cast<char*>(p) - sizeof(Chunk*));
  else
    release_later(origin, 1);
}

void release_run(void* last, std::size_t blocks) noexcept { release_later(origin_of(last), blocks); }

namespace {
// Around the freeing of one value's block and all under it.
class Freeing {
 public:
  Freeing() noexcept { ++deferred.depth; }
  ~Freeing() {
    Deferred& d = deferred;
    if (--d.depth == 0) flush(d);
  }
  Freeing(const Freeing&) = delete;
  Freeing& operator=(const Freeing&) = delete;
};
}  // namespace

void break_runs() noexcept { ++carver.breaks; }

std::size_t kept_bytes() noexcept {
  const std::lock_guard held(kept.lock);
  return kept.count * kLastChunk;
}

Scope::Scope() {
  carver.active = true;
  carver.heap_bytes = 0;
  carver.chunk_size = kFirstChunk;
}

Scope::~Scope() {
  retire(carver);
  carver.active = false;
}

}  // namespace tree_storage

Object::Object(std::initializer_list<Member> members) : Object(from_members(Members(members))) {}

Object Object::from_members(Members members) {
  Object o;
  const auto by_name = [](const Member& a, const Member& b) { return a.name < b.name; };
  bool sorted_unique = true;
  for (std::size_t i = 1; i < members.size() && sorted_unique; ++i) {
    sorted_unique = members[i - 1].name < members[i].name;
  }
  if (!sorted_unique) {
    std::stable_sort(members.begin(), members.end(), by_name);
    // Keep the last of each run of equal names.
    std::size_t out = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && members[i + 1].name == members[i].name) continue;
      if (out != i) members[out] = std::move(members[i]);
      ++out;
    }
    members.resize(out);
  }
  o.members_ = std::move(members);
  return o;
}

std::size_t Object::lower_bound(std::string_view name) const {
  const Member* it = std::lower_bound(members_.begin(), members_.end(), name,
                                      [](const Member& m, std::string_view n) { return m.name < n; });
  return static_cast<std::size_t>(it - members_.begin());
}

const Value* Object::find(std::string_view name) const {
  const std::size_t i = lower_bound(name);
  if (i == members_.size() || members_[i].name != name) return nullptr;
  return &members_[i].value;
}

Value* Object::find(std::string_view name) {
  const std::size_t i = lower_bound(name);
  if (i == members_.size() || std::as_const(members_)[i].name != name) return nullptr;
  return &members_[i].value;
}

Value& Object::insert_or_assign(Text name, Value value) {
  const std::size_t i = lower_bound(name);
  if (i != members_.size() && std::as_const(members_)[i].name == name) {
    Value& held = members_[i].value;
    held = std::move(value);
    return held;
  }
  return members_.insert(members_.begin() + i, Member{std::move(name), std::move(value)})->value;
}

bool Object::erase(std::string_view name) {
  const std::size_t i = lower_bound(name);
  if (i == members_.size() || std::as_const(members_)[i].name != name) return false;
  members_.erase(members_.begin() + i);
  return true;
}

bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

Value::Value(const Value& o) {
  switch (o.kind()) {
    case Kind::Null:
    case Kind::Bool:
      std::memcpy(static_cast<void*>(this), static_cast<const void*>(&o), sizeof(Value));
      return;
    case Kind::Number:
      ::new (static_cast<void*>(&text_)) Text(o.text_.view());
      mark_number();
      return;
    case Kind::String:
      ::new (static_cast<void*>(&text_)) Text(o.text_.view());
      return;
    case Kind::Array:
      ::new (static_cast<void*>(&array_)) Array(o.array_);
      return;
    case Kind::Object:
      ::new (static_cast<void*>(&object_)) Object(o.object_);
      return;
  }
}

void Value::destroy_block() noexcept {
  const tree_storage::Freeing freeing;
  switch (kind()) {
    case Kind::Number:
    case Kind::String:
      text_.~Text();
      return;
    case Kind::Array:
      array_.~Array();
      return;
    case Kind::Object:
      object_.~Object();
      return;
    case Kind::Null:
    case Kind::Bool:
      return;
  }
}

bool operator==(const Value& a, const Value& b) {
  const Value::Kind k = a.kind();
  if (k != b.kind()) return false;
  switch (k) {
    case Value::Kind::Null:
      return true;
    case Value::Kind::Bool:
      return a.as_bool() == b.as_bool();
    case Value::Kind::Number:
    case Value::Kind::String:
      return a.text_.view() == b.text_.view();
    case Value::Kind::Array:
      return a.array_ == b.array_;
    case Value::Kind::Object:
      return a.object_ == b.object_;
  }
  return false;
}

Value Value::from_f64(double d) {
  if (!std::isfinite(d)) return Value();
  return number_text(float_text(d));
}

Value Value::from_f32(float f) {
  if (!std::isfinite(f)) return Value();
  return number_text(float_text(f));
}

std::optional<std::int64_t> Value::as_i64() const {
  if (!is_number()) return std::nullopt;
  const std::string_view t = number();
  std::int64_t v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> Value::as_u64() const {
  if (!is_number()) return std::nullopt;
  const std::string_view t = number();
  std::uint64_t v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<double> Value::as_f64() const {
  if (!is_number()) return std::nullopt;
  return decimal_to_f64(number());
}

const Value* Value::find(std::string_view name) const {
  if (!is_object()) return nullptr;
  return as_object().find(name);
}

}  // namespace morva::json
