// Building a node: effective settings, storage directory, transport identity, node core, driver.
#include "mesh-std/driver/builder.hpp"

#include "base/os_error.hpp"
#include "base/saturating.hpp"
#include "base/try.hpp"
#include "mesh-core/log.hpp"
#include "mesh-core/random.hpp"
#include "mesh-std/storage/file_storage.hpp"
#include "mesh-std/storage/stack_files.hpp"

#include <spdlog/logger.h>

#include <cstdlib>
#include <sys/stat.h>
#include <system_error>

namespace morva::mesh {

namespace {

// The logger is looked up on the first call and the reference kept for the rest of the process, so
// the logger behind it must live as long.
spdlog::logger& builder_log() {
  static spdlog::logger& logger = mesh_logger("mesh_std::driver::builder");
  return logger;
}

// Sets the type alone; the other fields keep the defaults of InterfaceConfig until the calling add
// method fills in those that its kind uses.
InterfaceConfig entry(std::string type) {
  InterfaceConfig config;
  config.type = std::move(type);
  return config;
}

// Text from bytes, each maximal invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(ByteView bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // Stays 0 for a byte that cannot begin a sequence: 0x80 to 0xC1 and 0xF5 to 0xFF.
    std::size_t length = 0;
    std::uint8_t low = 0x80, high = 0xBF;  // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      // The narrowed second byte shuts out overlong forms after E0 and F0, surrogates after ED,
      // and code points above U+10FFFF after F4. Later bytes have the full range 80 to BF.
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    }
    // Counts the bytes of the sequence accepted so far. The loop stops at the first byte out of
    // range or at the end of the input, so a cut sequence leaves `valid` below `length`.
    std::size_t valid = length == 0 ? 0 : 1;
    while (valid > 0 && valid < length && i + valid < bytes.size()) {
      const std::uint8_t c = bytes[i + valid];
      const bool ok = valid == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
      ++valid;
    }
    if (length != 0 && valid == length) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), length);
      i += length;
      continue;
    }
    out += "\xEF\xBF\xBD";
    // Skips just the accepted part, so the offending byte is looked at again as a possible start.
    // E2 82 41 gives one U+FFFD and then `A`; ED A0 80 gives three, as A0 is refused after ED and
    // neither A0 nor 80 can begin a sequence. The step is at least 1, which guarantees that the
    // outer loop ends.
    i += valid == 0 ? 1 : valid;
  }
  return out;
}

}  // namespace

// Like the other setters, this only stores the value and returns the builder for chaining; a
// second call replaces the first, and nothing is checked or opened before build().
NodeBuilder& NodeBuilder::identity(MeshIdentity identity) {
  identity_ = std::move(identity);
  return *this;
}
// Takes precedence over config_path: with both set, the file is not looked at.
NodeBuilder& NodeBuilder::config(Config config) {
  config_ = std::move(config);
  return *this;
}
NodeBuilder& NodeBuilder::config_path(std::filesystem::path path) {
  config_path_ = std::move(path);
  return *this;
}
NodeBuilder& NodeBuilder::storage_path(std::filesystem::path path) {
  storage_path_ = std::move(path);
  return *this;
}
NodeBuilder& NodeBuilder::instance_name(std::string name) {
  instance_name_ = std::move(name);
  return *this;
}
// Being set is distinct from being true: an explicit false overrides a true in the configuration,
// while leaving the setter uncalled lets the configuration decide.
NodeBuilder& NodeBuilder::shared_instance(bool share) {
  shared_instance_ = share;
  return *this;
}
NodeBuilder& NodeBuilder::connect_to_shared_instance(std::string instance) {
  connect_to_shared_instance_ = std::move(instance);
  return *this;
}
NodeBuilder& NodeBuilder::enable_transport(bool enable) {
  enable_transport_ = enable;
  return *this;
}
NodeBuilder& NodeBuilder::flush_interval_secs(std::uint64_t seconds) {
  flush_interval_secs_ = seconds;
  return *this;
}
NodeBuilder& NodeBuilder::control_channel_capacity(std::uint64_t capacity) {
  control_channel_capacity_ = capacity;
  return *this;
}
NodeBuilder& NodeBuilder::data_channel_capacity(std::uint64_t capacity) {
  data_channel_capacity_ = capacity;
  return *this;
}
NodeBuilder& NodeBuilder::keepalive_interval(std::uint64_t seconds) {
  keepalive_interval_ = seconds;
  return *this;
}
NodeBuilder& NodeBuilder::hold_resource_proofs(bool hold) {
  hold_resource_proofs_ = hold;
  return *this;
}
NodeBuilder& NodeBuilder::event_channels(bool enabled) {
  event_channels_ = enabled;
  return *this;
}
NodeBuilder& NodeBuilder::store_factory(StoreFactory factory) {
  store_factory_ = std::move(factory);
  return *this;
}
// The add methods append, so repeated calls give several interfaces, equal ones included.
NodeBuilder& NodeBuilder::add_tcp_client(const std::string& ip, std::uint16_t port) {
  InterfaceConfig config = entry("TCPClientInterface");
  config.target_host = ip;
  config.target_port = port;
  interfaces_.push_back(std::move(config));
  return *this;
}
NodeBuilder& NodeBuilder::add_tcp_server(const std::string& ip, std::uint16_t port,
                                         std::optional<std::uint64_t> max_connections_per_client) {
  InterfaceConfig config = entry("TCPServerInterface");
  config.max_connections_per_client = max_connections_per_client;
  // The listener parses "{ip}:{port}", where an IPv6 address only reads in brackets.
  const bool bare_v6 = ip.find(':') != std::string::npos && !ip.starts_with('[');
  config.listen_ip = bare_v6 ? "[" + ip + "]" : ip;
  config.listen_port = port;
  interfaces_.push_back(std::move(config));
  return *this;
}
NodeBuilder& NodeBuilder::add_udp(const std::string& listen_ip, std::uint16_t listen_port,
                                  const std::string& forward_ip, std::uint16_t forward_port) {
  InterfaceConfig config = entry("UDPInterface");
  config.listen_ip = listen_ip;
  config.listen_port = listen_port;
  config.forward_ip = forward_ip;
  config.forward_port = forward_port;
  interfaces_.push_back(std::move(config));
  return *this;
}
NodeBuilder& NodeBuilder::add_auto(const AutoInterfaceConfig& config) {
  InterfaceConfig entry_config = entry("AutoInterface");
  const auto* group = reinterpret_cast<const std::uint8_t*>(config.group_id.data());
  // The configuration entry carries the group as text. A group that is valid UTF-8 comes through
  // byte for byte; each invalid part of another becomes U+FFFD.
  entry_config.group_id = utf8_lossy(ByteView(group, config.group_id.size()));
  entry_config.discovery_scope = config.discovery_scope;
  entry_config.devices = config.devices;
  entry_config.ignored_devices = config.ignored_devices;
  entry_config.discovery_port = config.discovery_port;
  entry_config.data_port = config.data_port;
  entry_config.multicast_loopback = config.multicast_loopback;
  interfaces_.push_back(std::move(entry_config));
  return *this;
}
NodeBuilder& NodeBuilder::add_interface(InterfaceConfig config) {
  interfaces_.push_back(std::move(config));
  return *this;
}

// Works on copies of the builder's members, so they are still in place afterwards. Steps that can
// fail on bad settings come before the first change on disk.
std::expected<std::unique_ptr<MeshNode>, StackError> NodeBuilder::build() {
  Config config;
  if (config_) {
    config = *config_;
  } else if (struct stat metadata{}; config_path_ && ::stat(config_path_->c_str(), &metadata) == 0) {
    // A path the file system knows is read, and its failure ends the build; a missing one is not.
    auto loaded = load_config(*config_path_);
    MORVA_TRY(loaded);
    config = std::move(*loaded);
  }
  // Refers into the local `config`, which therefore must not be moved from while settings are
  // still read. For the settings below, a value set on the builder beats the configuration, which
  // itself holds the defaults if nothing was loaded.
  const MeshConfig& mesh = config.mesh;
  const bool enable_transport = enable_transport_.value_or(mesh.enable_transport);
  const bool shared = shared_instance_.value_or(mesh.shared_instance);
  const std::string instance = instance_name_.value_or(mesh.instance_name);
  const std::uint64_t flush_interval = flush_interval_secs_.value_or(mesh.flush_interval_secs);
  const std::uint64_t control_capacity = control_channel_capacity_.value_or(mesh.control_channel_capacity);
  const std::uint64_t data_capacity = data_channel_capacity_.value_or(mesh.data_channel_capacity);
  // Not value_or, because the result must remain optional: with neither side set it stays empty.
  const std::optional<std::uint64_t> keepalive =
      keepalive_interval_ ? keepalive_interval_ : mesh.keepalive_interval;
  // A capacity of 0 is refused only when event channels are on; otherwise the numbers do not
  // matter here.
  if (event_channels_ && (control_capacity == 0 || data_capacity == 0)) {
    return std::unexpected(StackError::config("event channel capacity must be at least 1"));
  }

  std::filesystem::path dir;
  if (storage_path_) {
    dir = *storage_path_;
  } else if (mesh.storage_path) {
    dir = *mesh.storage_path;
  } else {
    dir = join_path(find_config_dir(), "storage");
  }
  std::error_code ec;
  // True only if the directory was made by this call. One that already exists gives false without
  // an error, which is what the mode change below depends on.
  const bool created = std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(StackError::storage("Failed to create storage dir: " + os_error_text(ec)));
  // A directory made here holds the transport identity: owner only. One that existed keeps its mode.
  if (created) {
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
  }

  const std::uint64_t anchor_ms = unix_now_ms();
  std::unique_ptr<Storage> store;
  if (store_factory_) {
    auto opened = store_factory_(dir, anchor_ms);
    MORVA_TRY(opened);
    store = std::move(*opened);
  } else {
    auto opened = FileStorage::open(dir, anchor_ms);
    MORVA_TRY(opened);
    store = std::move(*opened);
  }
  // Zero of the node's clock, taken after the store is open so that the time spent opening it is
  // not counted.
  const auto start = std::chrono::steady_clock::now();

  // Interfaces from the configuration come first, then those added on the builder. The lists are
  // joined, not merged: no entry replaces another, and the section names are dropped.
  std::vector<InterfaceConfig> interfaces;
  for (const auto& [section, interface] : config.interfaces) interfaces.push_back(interface);
  for (const InterfaceConfig& interface : interfaces_) interfaces.push_back(interface);

  const std::filesystem::path identity_path = dir / "transport_identity";
  std::optional<MeshIdentity> identity = identity_;
  if (identity) {
    // A failed save is only logged, since the caller supplied this identity and can supply it
    // again. For a generated one, below, it ends the build: the node would otherwise come back
    // under another identity at its next start.
    if (auto saved = FileIdentityStore::save(identity_path, *identity); !saved) {
      builder_log().warn("failed to persist explicit identity: {}", saved.error().message());
    }
  } else {
    auto loaded = FileIdentityStore::load(identity_path);
    // Two layers to tell apart: an error means the identity could not be loaded, an empty optional
    // that there is none yet. Treating the error as absence would generate a new identity and save
    // it to the same path.
    if (!loaded)
      return std::unexpected(StackError::storage("failed to load identity: " + loaded.error().message()));
    if (*loaded) {
      identity = std::move(**loaded);
      builder_log().info("Loaded transport identity: {}", short_hex_of_hash(identity->identity_hash()));
    } else {
      OsRandomSource random;
      identity = MeshIdentity::generate(random);
      if (auto saved = FileIdentityStore::save(identity_path, *identity); !saved) {
        return std::unexpected(StackError::storage("failed to save identity: " + saved.error().message()));
      }
      builder_log().info("Generated new transport identity: {}",
                         short_hex_of_hash(identity->identity_hash()));
    }
    builder_log().info("event=IDENTITY node={}", hex_of_hash(identity->identity_hash()));
  }

  NodeSettings settings;
  settings.identity = std::move(identity);
  settings.transport.enable_transport = enable_transport;
  settings.keepalive_interval = keepalive;
  settings.respond_to_probes = mesh.respond_to_probes;
  settings.hold_resource_proofs = hold_resource_proofs_;
  // The node clock counts from `start`: its zero on the wall clock, read now, is that far back.
  settings.clock_zero_unix_ms = sat_sub(unix_now_ms(), elapsed_ms(start));
  // The clock captures `start` by value because the node goes on calling it after build() has
  // returned.
  auto node = std::make_unique<Node>(
      std::move(settings), std::move(store), [start] { return elapsed_ms(start); }, nullptr);

  MeshNodeOptions options;
  options.interfaces = std::move(interfaces);
  options.event_channels = event_channels_;
  options.flush_interval_secs = flush_interval;
  options.control_channel_capacity = control_capacity;
  options.data_channel_capacity = data_capacity;
  // The instance name takes effect only when sharing is on; otherwise it is resolved above but not
  // passed on.
  if (shared) options.share_instance = instance;
  options.connect_to_shared_instance = connect_to_shared_instance_;
  return MeshNode::create(std::move(node), std::move(options));
}

}  // namespace morva::mesh
