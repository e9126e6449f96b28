// `ReplicationError`: what replication reports, one kind per row of replication_error_kinds.def.
// `Malformed` carries the frame or message reader's text as it is (those texts are already
// whole: "replication frame too short: {} bytes", "replication message: {}", ...); the other
// kinds put their fixed words around their payload.
#pragma once

#include <cstdint>
#include <string>

namespace morva::edge::replication {

class ReplicationError {
 public:
#define MORVA_REPLICATION_ERROR(kind, factory, payload, display) kind,
  enum class Kind : std::uint8_t {
#include "edge/replication/replication_error_kinds.def"
  };
#undef MORVA_REPLICATION_ERROR

#define MORVA_REPLICATION_ERROR_FIELDS_none
#define MORVA_REPLICATION_ERROR_FIELDS_text std::string text
#define MORVA_REPLICATION_ERROR_FIELDS_pair std::string first, std::string second
#define MORVA_REPLICATION_ERROR(kind, factory, payload, display) \
  static ReplicationError factory(MORVA_REPLICATION_ERROR_FIELDS_##payload);
#include "edge/replication/replication_error_kinds.def"
#undef MORVA_REPLICATION_ERROR
#undef MORVA_REPLICATION_ERROR_FIELDS_none
#undef MORVA_REPLICATION_ERROR_FIELDS_text
#undef MORVA_REPLICATION_ERROR_FIELDS_pair

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::string message() const;
  friend bool operator==(const ReplicationError&, const ReplicationError&) = default;

 private:
  explicit ReplicationError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string first_;  // the text payload, or the pair's first
  std::string second_;
};

}  // namespace morva::edge::replication
