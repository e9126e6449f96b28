// A test that exists only in a child process that a test of the same binary starts of itself,
// with `env` set (and a --gtest_filter naming this test). In any other run it is not registered,
// so an ordinary run neither runs nor skips it. Test binaries only.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#define MORVA_CHILD_TEST(suite, name, env)                                                       \
  class suite##_##name##_Child : public ::testing::Test {                                        \
   public:                                                                                       \
    void TestBody() override;                                                                    \
  };                                                                                             \
  [[maybe_unused]] const bool suite##_##name##_registered =                                      \
      std::getenv(env) != nullptr &&                                                             \
      (::testing::RegisterTest(#suite, #name, nullptr, nullptr, __FILE__, __LINE__,              \
                               []() -> ::testing::Test* { return new suite##_##name##_Child; }), \
       true);                                                                                    \
  void suite##_##name##_Child::TestBody()
