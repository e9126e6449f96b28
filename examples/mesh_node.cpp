// A mesh node run from a configuration directory: reads "<dir>/config" (TOML or the INI dialect),
// keeps its tables and transport identity in the configured storage path or "<dir>/storage",
// opens the configured interfaces, announces one destination of its own and opens a link to every
// other node of the same application that it hears announce.
//
// It reports on stdout, one line each, flushed at once, so a supervising process can follow it:
//   identity <hex>       the transport identity hash
//   destination <hex>    the destination it announces
//   known <hex>          a destination loaded from storage at start
//   running
//   announce <hex>       the first announce heard from another node's destination
//   link <hex> initiator|responder   a link that completed its handshake
// Ends on SIGINT/SIGTERM; exit 2 for a bad command line, 1 when the node cannot be built or
// started.
// Not here: anything the node does not already do; this is a driver of the library.
#include "base/fatal_report.hpp"
#include "mesh-std/config/config.hpp"
#include "mesh-std/driver/builder.hpp"
#include "mesh-std/interfaces/spawners.hpp"
#include "mesh-std/storage/file_storage.hpp"
#include "mesh-std/storage/stack_files.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

using namespace morva;
using namespace morva::mesh;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view APP_NAME = "morva_example";

volatile std::sig_atomic_t stop_requested = 0;

void request_stop(int) { stop_requested = 1; }

void report(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

struct Options {
  std::filesystem::path dir;
  std::chrono::milliseconds announce_interval = 1000ms;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto number = [&](std::uint64_t& out) {
      if (i + 1 >= args.size()) return false;
      char* end = nullptr;
      const std::string text(args[++i]);
      out = std::strtoull(text.c_str(), &end, 10);
      return !text.empty() && *end == '\0';
    };
    std::uint64_t value = 0;
    if (args[i] == "--announce-interval-ms") {
      if (!number(value) || value == 0) return std::nullopt;
      options.announce_interval = std::chrono::milliseconds(value);
    } else if (options.dir.empty() && !args[i].starts_with("-")) {
      options.dir = std::string(args[i]);
    } else {
      return std::nullopt;
    }
  }
  if (options.dir.empty()) return std::nullopt;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  morva::fatal::install_reporters();
  auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: %s <config-dir> [--announce-interval-ms N]\n", argv[0]);
    return 2;
  }
  struct sigaction action{};
  action.sa_handler = request_stop;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  NodeBuilder builder;
  const auto config_file = options->dir / "config";
  Config config;
  if (std::filesystem::exists(config_file)) {
    auto loaded = load_config(config_file);
    if (!loaded) {
      std::fprintf(stderr, "%s\n", loaded.error().message().c_str());
      return 1;
    }
    config = std::move(*loaded);
  }
  // The storage beside the configuration, unless the file names one.
  if (!config.mesh.storage_path) builder.storage_path(join_path(options->dir, "storage"));
  builder.config(std::move(config));
  auto built = builder.build();
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().message().c_str());
    return 1;
  }
  MeshNode& node = **built;

  const std::vector<std::string> aspects{"node"};
  const MeshIdentity identity = node.with_node([](Node& n) { return n.identity(); });
  auto destination =
      Destination::create(identity, DestinationDirection::In, DestinationType::Single, APP_NAME, aspects);
  if (!destination) {
    std::fprintf(stderr, "destination: %s\n", destination.error().message().c_str());
    return 1;
  }
  const DestinationHash own = destination->destination_hash;
  const NameHash app = destination->name_hash;
  node.register_destination(std::move(*destination));

  report("identity " + hex_of_hash(identity.identity_hash()));
  report("destination " + hex_of_hash(own.bytes));
  node.with_node([](Node& n) {
    if (const MemoryStorage* tables = memory_tables(n.transport().storage())) {
      for (const auto& [known, unused] : tables->known_destinations())
        report("known " + hex_of_hash(known.bytes));
    }
  });

  if (auto started = node.start(standard_interface_spawners()); !started) {
    std::fprintf(stderr, "%s\n", started.error().message().c_str());
    return 1;
  }
  report("running");

  std::set<DestinationHash> heard;
  auto next_announce = std::chrono::steady_clock::now();
  while (stop_requested == 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_announce) {
      // Repeated, so a peer whose interface comes up later still hears it.
      if (auto announced = node.announce(own); !announced) {
        std::fprintf(stderr, "announce: %s\n", announced.error().message().c_str());
      }
      next_announce = now + options->announce_interval;
    }
    auto event = node.events()->recv(100ms);
    if (!event) continue;
    if (const auto* received = std::get_if<node_event::AnnounceReceived>(&*event)) {
      const ReceivedAnnounce& announce = received->announce;
      if (announce.name_hash != app || announce.destination_hash == own) continue;
      if (!heard.insert(announce.destination_hash).second) continue;
      report("announce " + hex_of_hash(announce.destination_hash.bytes));
      if (auto link = node.open_link(announce.destination_hash, announce.public_key); !link) {
        std::fprintf(stderr, "open_link: %s\n", link.error().message().c_str());
      }
    } else if (const auto* established = std::get_if<node_event::LinkEstablished>(&*event)) {
      report("link " + hex_of_hash(established->link_id.bytes) +
             (established->is_initiator ? " initiator" : " responder"));
    }
  }
  return 0;
}
