/*
 * Tests that the buffered OS random source does not hand out the same bytes twice: across refills,
 * threads and a fork. It also checks that a closed health gate stops draws which the thread's
 * buffer could still serve.
 */
#include "mesh-core/random.hpp"

#include "morva-crypto/primitives.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace morva::mesh {
namespace {

using Draw = std::array<std::uint8_t, 16>;

TEST(OsRandomSource, DrawsNeverRepeatAcrossSizesThreadsAndRefills) {
  // Small draws come from a buffer: an offset served twice, or a refill that hands out its old
  // bytes, repeats a draw.
  std::set<std::vector<std::uint8_t>> seen;
  OsRandomSource random;
  // These 768 draws average 10 bytes, 7680 in all, so the 256-byte buffer is refilled about thirty
  // times.
  for (int round = 0; round < 3 * static_cast<int>(RANDOM_POOL_BYTES); ++round) {
    const std::size_t size = 4 + static_cast<std::size_t>(round % 4) * 4;  // 4, 8, 12, 16
    EXPECT_TRUE(seen.insert(random.bytes(size)).second) << "draw " << round;
  }
  // 64 bytes is the largest draw served from the buffer; 65 and 256 go straight to the generator.
  for (const std::size_t size : {RANDOM_POOL_BYTES / 4, RANDOM_POOL_BYTES / 4 + 1, RANDOM_POOL_BYTES})
    EXPECT_TRUE(seen.insert(random.bytes(size)).second) << size;
  std::vector<std::vector<std::uint8_t>> other;
  std::thread([&] {
    OsRandomSource theirs;
    for (int i = 0; i < 64; ++i) other.push_back(theirs.bytes(16));
  }).join();
  for (const auto& draw : other) EXPECT_TRUE(seen.insert(draw).second);
}

TEST(OsRandomSource, AForkedChildDrawsNoneOfItsParentsBufferedBytes) {
  OsRandomSource random;
  (void)random.array<16>();  // the buffer now holds bytes the next draw would take
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A new object still uses the buffer copied from the parent, as that belongs to the thread;
    // only the changed fork generation forces a refill.
    const Draw drawn = OsRandomSource().array<16>();
    const bool written =
        ::write(pipe_fds[1], drawn.data(), drawn.size()) == static_cast<ssize_t>(drawn.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  const Draw mine = random.array<16>();
  Draw theirs{};
  // With the parent's write end closed, a child that dies early gives end of file here instead of
  // a hang.
  const ssize_t got = ::read(pipe_fds[0], theirs.data(), theirs.size());
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, static_cast<ssize_t>(theirs.size()));
  EXPECT_NE(mine, theirs);
}

TEST(OsRandomSourceDeathTest, AClosedHealthGateRefusesEvenBufferedBytes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process, so the closed gate does not carry over to other tests.
  EXPECT_DEATH(
      {
        OsRandomSource random;
        (void)random.array<4>();  // bytes left in the buffer
        crypto::set_os_rng_health(2);
        (void)random.array<4>();
      },
      "operating-system random source failed");
}

}  // namespace
}  // namespace morva::mesh
