// The two steps by backend and the umbrella around them; the elapsed time saturates at 2^32 - 1 ms.
#include "persist/engine/maintenance/umbrella.hpp"

#include "base/try.hpp"
#include "persist/engine/maintenance_pg.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

namespace morva::persist::engine::maintenance {

// Truncates, so 1,999 microseconds give 1. A span of 2^32 ms, about 49.7 days, gives 4294967295
// instead of wrapping to 0.
std::uint32_t elapsed_ms(std::chrono::steady_clock::duration elapsed) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // Must come before the unsigned cast, which would turn a negative count into a huge one.
  if (ms <= 0) return 0;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(ms), std::numeric_limits<std::uint32_t>::max()));
}

MaintenanceResult<records::VacuumReport> maintenance_vacuum(const BackendDispatch& backend) {
  return std::visit(
      [](const auto& held) -> MaintenanceResult<records::VacuumReport> {
        // The choice has to be made at compile time: the lambda is instantiated for each backend
        // type, and the branch for the other type would not compile. The held pointer is
        // dereferenced unchecked, so it must not be null.
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*held)>, store::SqliteBackend>) {
          return store::vacuum(*held);
        } else {
          return engine::vacuum(*held);
        }
      },
      backend);
}

MaintenanceResult<records::ArchiveReport> maintenance_archive_expired(const BackendDispatch& backend,
                                                                      const store::ArchiveWindow& window) {
  return std::visit(
      [&](const auto& held) -> MaintenanceResult<records::ArchiveReport> {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*held)>, store::SqliteBackend>) {
          return store::archive_expired(*held, window);
        } else {
          return engine::archive_expired(*held, window);
        }
      },
      backend);
}

MaintenanceResult<records::MaintenanceReport> maintain(const BackendDispatch& backend) {
  const Timestamp started_at = Timestamp::now();
  // The elapsed time comes from the steady clock, so a change to the system clock during the run
  // cannot distort it; the wall clock only supplies the start.
  const auto start = std::chrono::steady_clock::now();
  auto vacuumed = maintenance_vacuum(backend);
  MORVA_TRY(vacuumed);
  auto archived =
      maintenance_archive_expired(backend, store::ArchiveWindow{store::ArchiveWindow::SubstrateDefault{}});
  MORVA_TRY(archived);
  // The clock is read again only here, so the figure covers both steps.
  return records::MaintenanceReport{std::move(*vacuumed), std::move(*archived), started_at,
                                    elapsed_ms(std::chrono::steady_clock::now() - start)};
}

}  // namespace morva::persist::engine::maintenance
