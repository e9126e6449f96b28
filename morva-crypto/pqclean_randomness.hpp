// Internal to morva-crypto: steering the randomness PQClean draws. PQClean takes every random byte
// through PQCLEAN_randombytes, which this layer defines (random.cpp). A `FixedRandomness` scope
// makes the next draw on the current thread return the given bytes instead of fresh ones; that is
// how a key pair is derived from a stored seed and how signing becomes deterministic.
#pragma once

#include "base/bytes.hpp"

namespace morva::crypto::detail {

// For the lifetime of this object, the next PQCLEAN_randombytes call on this thread copies
// `bytes` out (its length must equal the request) and the override is spent; later calls draw
// from the operating system again. The bytes are borrowed, not copied. Not nestable.
class FixedRandomness {
 public:
  explicit FixedRandomness(ByteView bytes);
  FixedRandomness(const FixedRandomness&) = delete;
  FixedRandomness& operator=(const FixedRandomness&) = delete;
  ~FixedRandomness();

  // True once the draw has taken the bytes.
  [[nodiscard]] bool is_spent() const;
};

}  // namespace morva::crypto::detail
