// Signature checks through the directory from several threads at once, on both backends: every
// correctly signed message verifies and every forged one is refused, whatever runs beside it.
#include "base/encoding.hpp"
#include "persist/federation/registration_test_support.hpp"
#include "persist/federation/verify_hybrid_via_directory.hpp"
#include "persist/store/dual_backend_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace morva::persist::store {
namespace {
namespace concurrent_verify_cases {

using federation::testing::HybridSigner;
using federation::testing::key_row;
using testing::DualBackends;

// Registers a small set of senders in a directory, then lets several threads sign messages and
// check them through that one directory at the same time. Each round checks a good message and an
// altered copy against the same signatures, and counts as wrong unless the first passes and the
// second fails. Workers share the senders read-only and report through an atomic counter and one
// text slot per thread; the test's verdict is given after they have all been joined.
constexpr int THREADS = 4;
// Per backend this makes 4 * 150 = 600 rounds, and so 1200 verifications.
constexpr int ROUNDS = 150;

// Keeps the signing keys beside the id they are registered under; `hybrid` decides whether the
// post-quantum signature is handed to the check.
struct Sender {
  HybridSigner keys;
  std::string key_id;
  bool hybrid;
};

TEST(ConcurrentVerify, EverySignedMessageVerifiesFromFourThreads) {
  DualBackends backends;
  backends.on_both([](federation::FederationDirectory& directory) {
    // The static counter outlives each call of the lambda, so each run gets its own ids:
    // sender-0-0 in the first, sender-1-0 in the second.
    static int run = 0;
    const std::string tag = std::to_string(run++);
    std::vector<Sender> senders;
    for (std::uint8_t i = 0; i < 4; ++i) {
      // Senders 0 and 2 are hybrid, 1 and 3 are not, so both kinds are checked side by side.
      const bool hybrid = i % 2 == 0;
      HybridSigner keys("s", static_cast<std::uint8_t>(0x40 + i));
      std::string id = "sender-" + tag + "-" + std::to_string(i);
      records::KeyRecord row = key_row(keys, id, "agent", keys, id, true, hybrid);
      // A failed assertion leaves just this lambda, and no thread has been started yet that would
      // need joining.
      ASSERT_TRUE(directory.put_public_key(row).has_value()) << id;
      // The id is moved from here, so the row and the failure text above must use it first.
      senders.push_back({std::move(keys), std::move(id), hybrid});
    }
    std::atomic<int> wrong{0};
    std::vector<std::string> firsts(THREADS);
    // Holds each worker until all four have arrived, so that early threads don't finish their
    // rounds before late ones begin.
    std::latch start(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      // `t` is captured by value because the loop goes on changing it; the rest is captured by
      // reference and has to outlive the threads.
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int n = 0; n < ROUNDS; ++n) {
          // In the same round the threads use different senders, and each thread cycles through
          // all of them: thread 1 in round 3 gets (1 + 3) % 4 = 0.
          const Sender& s = senders[static_cast<std::size_t>((t + n) % senders.size())];
          const std::string text = fmt::format("message {} of thread {}", n, t);
          const Bytes message(text.begin(), text.end());
          const HybridSigner::Pair pair = s.keys.sign(message);
          const std::string ed = base64_encode(pair.classical);
          const std::string pq = base64_encode(pair.pqc);
          // Stays empty for a sender that isn't hybrid, although sign() produced both signatures.
          // The view points into `pq`, which lives until the round ends.
          std::optional<std::string_view> pq_view;
          if (s.hybrid) pq_view = pq;
          auto good = federation::verify_hybrid_via_directory(directory, message, s.key_id, ed, pq_view,
                                                              records::policy::Ed25519Fallback{},
                                                              std::nullopt, Timestamp::now());
          Bytes forged = message;
          // Flips the lowest bit of the final digit, so "thread 3" becomes "thread 2": still
          // well-formed text, but not what was signed.
          forged.back() ^= 1;
          auto bad = federation::verify_hybrid_via_directory(directory, forged, s.key_id, ed, pq_view,
                                                             records::policy::Ed25519Fallback{}, std::nullopt,
                                                             Timestamp::now());
          if (good.has_value() && !bad.has_value()) continue;
          // Keeps a thread's first failure text. Each thread writes just its own slot, so the
          // strings need no lock; gtest checks are left to the main thread.
          if (wrong++ == 0 || firsts[static_cast<std::size_t>(t)].empty())
            firsts[static_cast<std::size_t>(t)] =
                good ? "forged message verified" : good.error().error.message();
        }
      });
    }
    // Joining makes the workers' writes to `firsts` visible and must come before the strings are
    // read.
    for (std::thread& t : threads) t.join();
    std::string seen;
    for (const std::string& f : firsts) seen += f + "\n";
    EXPECT_EQ(wrong.load(), 0) << seen;
  });
}

}  // namespace concurrent_verify_cases
}  // namespace
}  // namespace morva::persist::store
