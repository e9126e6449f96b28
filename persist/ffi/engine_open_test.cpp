/*
 * Runs the key-path classifier over a table of literal paths, pairing each with the answer
 * expected.
 */
#include "persist/ffi/engine_open.hpp"

#include <gtest/gtest.h>

namespace morva::persist::ffi {
namespace {

TEST(EngineOpen, OnlyDirectoriesWipedOnRestartMakeAKeyPathEphemeral) {
  // "/tmpfs-volume" begins with the characters "/tmp", so a bare prefix comparison without a
  // directory boundary would fail that row.
  const struct {
    std::string_view path;
    bool ephemeral;
  } cases[] = {
      {"/tmp/node/node-key.p256.key", true},
      {"/var/tmp/node/node-key.p256.key", true},
      {"/var/cache/node/node-key.p256.key", true},
      {"/home/ada/.local/share/morva-verify/node-key.p256.key", false},  // the keyring's default
      {"/root/.local/share/morva-verify/node-key.p256.key", false},
      {"/home/ada/node/node-key.p256.key", false},
      {"/var/lib/node/node-key.p256.key", false},
      {"/tmpfs-volume/node-key.p256.key", false},
      {"./node-key.p256.key", false},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the streamed path tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(seed_path_looks_ephemeral(c.path), c.ephemeral) << c.path;
}

}  // namespace
}  // namespace morva::persist::ffi
