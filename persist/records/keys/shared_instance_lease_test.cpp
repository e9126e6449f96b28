// The shared-instance lease and the optional lease of the capsule reply: reading rules with
// their exact messages (byte reader, as the capsule reads it) and the written order.
#include "persist/records/keys/shared_instance_lease.hpp"

#include "base/test_rows.hpp"
#include "persist/records/record_test_support.hpp"

#include <gtest/gtest.h>

namespace morva::persist::records {
namespace {

using testing::OutcomeCase;
using testing::read_bytes_outcome;

// Already starts with the "ok " of a successful outcome. The pid is negative and the version is
// 2^63 - 1, the largest signed 64-bit value, so sign and full range must survive.
const std::string kWritten =
    R"(ok {"instance_name":"mesh","owner_pid":-1,"owner_hostname":"h","acquired_at":"2026-01-02T03:04:05Z",)"
    R"("last_heartbeat_at":"2026-01-02T03:04:06.250Z","lease_version":9223372036854775807})";

const std::vector<OutcomeCase>& shared_instance_lease_reading_cases() {
  using Lease = SharedInstanceLease;
  using MaybeLease = std::optional<SharedInstanceLease>;
  // Differs from the written form in each way the reader accepts: members out of order, an unknown
  // "extra", a fraction of .25 that is written as .250, and 04:04:05+01:00, which becomes
  // 03:04:05Z.
  static const std::string shuffled =
      R"({"lease_version":9223372036854775807,"last_heartbeat_at":"2026-01-02T03:04:06.25Z","extra":[1],)"
      R"("owner_hostname":"h","acquired_at":"2026-01-02T04:04:05+01:00","owner_pid":-1,"instance_name":"mesh"})";
  // The range cases sit one past the limit: 2147483648 is 2^31 and 9223372036854775808 is 2^63.
  // They fail at the number itself, before the other missing members are noticed. A pid of 1.0 is
  // refused by type although its value is whole. A duplicate fails at the end of the second key,
  // column 26. An optional lease accepts null, but {} counts as a present lease and fails on
  // instance_name, the first required field.
  static const std::vector<OutcomeCase> cases = {
      {"any order, written in declaration order", read_bytes_outcome<Lease>, shuffled, kWritten},
      {"array of six", read_bytes_outcome<Lease>,
       R"(["mesh",-1,"h","2026-01-02T03:04:05Z","2026-01-02T03:04:06.250Z",9223372036854775807])", kWritten},
      {"array of five", read_bytes_outcome<Lease>,
       R"(["mesh",-1,"h","2026-01-02T03:04:05Z","2026-01-02T03:04:05Z"])",
       "invalid length 5, expected struct SharedInstanceLease with 6 elements at line 1 column 61"},
      {"version missing", read_bytes_outcome<Lease>,
       R"({"instance_name":"m","owner_pid":1,"owner_hostname":"h","acquired_at":"2026-01-02T03:04:05Z",)"
       R"("last_heartbeat_at":"2026-01-02T03:04:05Z"})",
       "missing field `lease_version` at line 1 column 136"},
      {"pid above i32", read_bytes_outcome<Lease>, R"({"owner_pid":2147483648})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 23"},
      {"version above i64", read_bytes_outcome<Lease>, R"({"lease_version":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 36"},
      {"fractional pid", read_bytes_outcome<Lease>, R"({"owner_pid":1.0})",
       "invalid type: floating point `1.0`, expected i32 at line 1 column 16"},
      {"duplicate", read_bytes_outcome<Lease>, R"({"owner_pid":1,"owner_pid":2})",
       "duplicate field `owner_pid` at line 1 column 26"},
      {"null lease", read_bytes_outcome<MaybeLease>, "null", "ok null"},
      {"null lease after whitespace", read_bytes_outcome<MaybeLease>, " \n null", "ok null"},
      {"present lease", read_bytes_outcome<MaybeLease>, shuffled, kWritten},
      {"optional lease still checked", read_bytes_outcome<MaybeLease>, "{}",
       "missing field `instance_name` at line 1 column 2"},
  };
  return cases;
}

// The rows run only through the instantiation below, which must use this same class name.
class SharedInstanceLeaseReading : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(SharedInstanceLeaseReading, Reading) {
  const OutcomeCase& c = GetParam();
  // Each row carries its own reader, so plain and optional leases share this single check.
  EXPECT_EQ(c.read(c.input), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, SharedInstanceLeaseReading,
                         ::testing::ValuesIn(shared_instance_lease_reading_cases()),
                         morva::test::row_names(shared_instance_lease_reading_cases(), &OutcomeCase::name));

}  // namespace
}  // namespace morva::persist::records
