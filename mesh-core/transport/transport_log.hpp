// Logging vocabulary shared by the transport's source files (not a public header): the two
// loggers and lazily formatted arguments, so that hex and interface labels are only rendered when
// the level is enabled. Named fields follow the message as key=value.
#pragma once

#include "mesh-core/log.hpp"
#include "mesh-core/packet.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <map>
#include <optional>
#include <string>

namespace morva::mesh::transport_log {

inline spdlog::logger& core() {
  static spdlog::logger& logger = mesh_logger("mesh_core::transport");
  return logger;
}

inline spdlog::logger& announce_trace() {
  static spdlog::logger& logger = mesh_logger("mesh_core::transport::announce_trace");
  return logger;
}

// Lower-case hex of a byte string.
struct Hex {
  ByteView bytes;
};
inline Hex hex(const DestinationHash& d) { return Hex{d.bytes}; }
inline Hex hex(const LinkId& l) { return Hex{l.bytes}; }
inline Hex hex(const Hash16& h) { return Hex{h}; }

// The interface's configured name, else "iface:{}".
struct Label {
  const std::map<InterfaceId, std::string>& names;
  InterfaceId interface;
};

// An optional transport id as hex, "None" when absent.
struct OptionalHex {
  const std::optional<Hash16>& id;
};

[[nodiscard]] const char* packet_type_name(PacketType type);

}  // namespace morva::mesh::transport_log

template <>
struct fmt::formatter<morva::mesh::transport_log::Hex> : fmt::formatter<std::string> {
  auto format(const morva::mesh::transport_log::Hex& h, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(morva::mesh::format_bytes_hex(h.bytes), ctx);
  }
};

template <>
struct fmt::formatter<morva::mesh::transport_log::Label> : fmt::formatter<std::string> {
  auto format(const morva::mesh::transport_log::Label& l, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(morva::mesh::format_interface_label(l.names, l.interface),
                                               ctx);
  }
};

template <>
struct fmt::formatter<morva::mesh::transport_log::OptionalHex> : fmt::formatter<std::string> {
  auto format(const morva::mesh::transport_log::OptionalHex& o, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(
        o.id ? morva::mesh::format_bytes_hex(*o.id) : std::string("None"), ctx);
  }
};
