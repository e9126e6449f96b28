// The standard spawner set: configuration entries to running interfaces.
#include "mesh-std/interfaces/spawners.hpp"

#include "base/try.hpp"
#include "mesh-std/interfaces/auto_interface.hpp"
#include "mesh-std/interfaces/local.hpp"
#include "mesh-std/interfaces/lora_node.hpp"
#include "mesh-std/interfaces/serial.hpp"
#include "mesh-std/interfaces/task_support.hpp"
#include "mesh-std/interfaces/tcp.hpp"
#include "mesh-std/interfaces/udp.hpp"

#include <spdlog/logger.h>

#include <cstring>
#include <netdb.h>
#include <sys/socket.h>

namespace morva::mesh {

namespace {

using Spawned = std::expected<std::optional<InterfaceSlot>, StackError>;

std::expected<SocketAddress, StackError> parse_entry_address(const std::string& ip, std::uint16_t port,
                                                             std::string_view message) {
  // The text as written, "{ip}:{port}": a bare IPv6 address does not parse, a bracketed one does.
  const std::string text = fmt::format("{}:{}", ip, port);
  auto parsed = parse_socket_address(text);
  if (!parsed) return std::unexpected(StackError::config(fmt::format(fmt::runtime(message), text)));
  return *parsed;
}

// Resolves "{host}:{port}" once with the system resolver and takes the first address.
std::expected<SocketAddress, StackError> resolve_target(const std::string& host, std::uint16_t port) {
  // Used only in error texts. The lookup below takes host and port separately, so a bare IPv6
  // address works as a host here, unlike in parse_entry_address.
  const std::string text = fmt::format("{}:{}", host, port);
  addrinfo hints{};
  // Without a socket type getaddrinfo may list the same address once for each type. The family
  // stays unspecified, so IPv4 and IPv6 results both count.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port_text = std::to_string(port);
  // Blocks the calling thread until the resolver answers.
  const int status = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &found);
  if (status != 0) {
    return std::unexpected(
        StackError::config(fmt::format("cannot resolve {}: {}", text, ::gai_strerror(status))));
  }
  // Takes ownership only after a successful lookup, and frees the whole list on every way out,
  // including the return from inside the loop.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    asio::ip::tcp::endpoint endpoint;
    // An address larger than the endpoint's storage would overrun it in the copy below, so such an
    // entry is passed over.
    if (entry->ai_addrlen > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
    // The raw copy does not tell the endpoint how long its address is; resize records that.
    endpoint.resize(entry->ai_addrlen);
    SocketAddress out;
    out.port = endpoint.port();
    if (endpoint.address().is_v6()) {
      asio::ip::address_v6 v6 = endpoint.address().to_v6();
      out.scope_id = static_cast<std::uint32_t>(v6.scope_id());
      // The scope travels in its own field. Left set, it would also be appended to the text:
      // fe80::1 with scope 3 must give ip "fe80::1" and scope_id 3, not "fe80::1%3".
      v6.scope_id(0);
      out.ip = v6.to_string();
    } else {
      out.ip = endpoint.address().to_v4().to_string();
    }
    return out;
  }
  // Reached when the list held no entry that fits an endpoint.
  return std::unexpected(StackError::config(fmt::format("no addresses for {}", text)));
}

// Yields no slot of its own: the listener gets the id counter and the registration channel
// instead. The entry must already hold listen_port, which is read without a check.
Spawned spawn_tcp_server(const InterfaceConfig& config, InterfaceId, const std::string&,
                         StartContext& context) {
  auto listen = parse_entry_address(config.listen_ip.value_or("0.0.0.0"), *config.listen_port,
                                    "invalid listen address: {}");
  MORVA_TRY(listen);
  auto capacity = entry_capacity(config, 256);
  MORVA_TRY(capacity);
  TcpListenerLimits limits;
  if (config.max_connections_per_client) {
    // One address may hold at most every place the listener has for peers it does not know.
    if (*config.max_connections_per_client == 0 ||
        *config.max_connections_per_client > limits.max_connections)
      return std::unexpected(StackError::config(
          fmt::format("TCPServerInterface max_connections_per_client must be from 1 to {}, not {}",
                      limits.max_connections, *config.max_connections_per_client)));
    // The range check above has passed, so the conversion cannot lose anything. An entry without
    // this setting keeps the default in TcpListenerLimits.
    limits.max_connections_per_client = static_cast<std::size_t>(*config.max_connections_per_client);
  }
  TcpServerSettings settings{
      *listen, *capacity,     ifac_from_interface(config), context.id_counter, context.registration,
      limits,  TcpKeepalive{}};
  MORVA_TRY(spawn_tcp_server_interface(std::move(settings)));
  // An empty optional means success without a slot, which is distinct from the error state of
  // Spawned.
  return std::optional<InterfaceSlot>{};
}

Spawned spawn_tcp_client(const InterfaceConfig& config, InterfaceId id, const std::string& name,
                         StartContext& context) {
  // The client is given the resolved address, not the host name, and a failed lookup fails the
  // entry before anything is started.
  auto target = resolve_target(*config.target_host, *config.target_port);
  MORVA_TRY(target);
  auto capacity = entry_capacity(config, 256);
  MORVA_TRY(capacity);
  TcpClientSettings settings;
  settings.name = name;
  settings.id = id;
  settings.target = *target;
  settings.reconnect_interval = std::chrono::seconds(config.reconnect_interval_secs.value_or(5));
  settings.max_reconnect_tries = config.max_reconnect_tries;
  settings.capacity = *capacity;
  settings.reconnected = context.reconnect;
  settings.lost = context.lost;
  iface::log().info("TCP client interface for {} (reconnect enabled)",
                    socket_address_text(target->ip, target->port));
  return std::optional<InterfaceSlot>(spawn_tcp_client_interface(std::move(settings)));
}

Spawned spawn_udp(const InterfaceConfig& config, InterfaceId id, const std::string& name, StartContext&) {
  auto listen = parse_entry_address(config.listen_ip.value_or("0.0.0.0"), *config.listen_port,
                                    "UDPInterface invalid listen address: {}");
  MORVA_TRY(listen);
  // Both addresses are parsed before the interface is spawned, so a bad forward address starts
  // nothing. Unlike the listen address, the forward address has no default.
  auto forward = parse_entry_address(*config.forward_ip, *config.forward_port,
                                     "UDPInterface invalid forward address: {}");
  MORVA_TRY(forward);
  auto slot = spawn_udp_interface(id, name, *listen, *forward);
  MORVA_TRY(slot);
  iface::log().info("UDP interface listening on {}, forwarding to {}",
                    socket_address_text(listen->ip, listen->port),
                    socket_address_text(forward->ip, forward->port));
  return std::optional<InterfaceSlot>(std::move(*slot));
}

Spawned spawn_serial(const InterfaceConfig& config, InterfaceId id, const std::string& name,
                     StartContext& context) {
  auto capacity = entry_capacity(config, SERIAL_CAPACITY);
  MORVA_TRY(capacity);
  SerialSettings settings;
  settings.name = name;
  settings.port = *config.port;
  settings.id = id;
  settings.capacity = *capacity;
  settings.reconnected = context.reconnect;
  settings.lost = context.lost;
  settings.speed = config.speed.value_or(9600);
  const std::uint8_t databits = config.databits.value_or(8);
  // Values outside 5 to 7 become 8 without an error: 6 stays 6, while 0 and 9 both give 8.
  settings.data_bits = databits >= 5 && databits <= 7 ? databits : 8;
  settings.parity = parse_parity(config.parity.value_or("N"));
  // Only 2 selects two stop bits; other values give one.
  settings.stop_bits = config.stopbits == 2 ? StopBits::Two : StopBits::One;
  // The frequency alone decides whether the port is treated as a radio. Without it the other radio
  // settings are ignored, a bandwidth of 0 is not refused, and the slot carries no airtime credit.
  if (config.frequency) {
    SerialRadioSettings radio;
    radio.frequency = *config.frequency;
    radio.bandwidth = config.bandwidth.value_or(125000);
    radio.spreading_factor = config.spreading_factor.value_or(7);
    radio.coding_rate = config.coding_rate.value_or(5);
    radio.tx_power = config.tx_power.value_or(17);
    radio.csma = config.csma_enabled.value_or(true);
    // The airtime of a frame is undefined without a bandwidth.
    if (radio.bandwidth == 0)
      return std::unexpected(StackError::config("SerialInterface bandwidth must not be 0"));
    settings.radio = radio;
  }
  // Must come before the next line, which moves the settings and their port text away.
  iface::log().info("Serial interface on {} (speed={} baud)", settings.port, settings.speed);
  return std::optional<InterfaceSlot>(spawn_serial_interface(std::move(settings)));
}

Spawned spawn_auto(const InterfaceConfig& config, InterfaceId, const std::string&, StartContext& context) {
  // Peers arrive later on the registration channel and carry the entry's access code.
  context.auto_peer_count = spawn_auto_interface(auto_interface_config(config), ifac_from_interface(config),
                                                 context.id_counter, context.registration);
  // As with the TCP server, success without a slot; only the peer count is kept, in the context.
  return std::optional<InterfaceSlot>{};
}

}  // namespace

// An absent buffer_size gives the fallback, which is not checked itself; an explicit 0 is an error
// naming the entry's type. With a fallback of 256, unset gives 256 and 32 gives 32.
std::expected<std::size_t, StackError> entry_capacity(const InterfaceConfig& config, std::size_t fallback) {
  if (!config.buffer_size) return fallback;
  if (*config.buffer_size == 0)
    return std::unexpected(StackError::config(config.type + " buffer_size must be at least 1"));
  return static_cast<std::size_t>(*config.buffer_size);
}

// Builds the table afresh on each call. The keys are the type names used in configuration entries,
// so a new interface type needs a line here.
InterfaceSpawners standard_interface_spawners() {
  InterfaceSpawners spawners;
  spawners.by_type["TCPServerInterface"] = spawn_tcp_server;
  spawners.by_type["TCPClientInterface"] = spawn_tcp_client;
  spawners.by_type["UDPInterface"] = spawn_udp;
  spawners.by_type["SerialInterface"] = spawn_serial;
  spawners.by_type["AutoInterface"] = spawn_auto;
  spawners.by_type["LoraNodeInterface"] = lora_node_interface_spawner();
  spawners.lora_node_channel = lora_node_channel_spawner();
  // The local spawners take an instance name rather than a configuration entry, so buffer_size has
  // no effect on them and the capacity is fixed. The lambdas capture nothing and may outlive this
  // call.
  spawners.local_client = [](InterfaceId id, const std::string& instance) {
    return spawn_local_client_interface(id, instance, LOCAL_CAPACITY);
  };
  spawners.local_server = [](const std::string& instance, StartContext& context) {
    return spawn_local_server(instance, context.id_counter, context.registration, LOCAL_CAPACITY);
  };
  return spawners;
}

}  // namespace morva::mesh
