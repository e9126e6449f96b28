// Test support for the analytics reads: engine handles over one of DualBackends' directories,
// reading as the node `self`, and the statements a test writes its corpus with on either
// backend. Test code only.
#pragma once

#include "persist/engine/engine_handles.hpp"
#include "persist/store/dual_backend_test_support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::engine::analytics::testing {

class CorpusWriter {
 public:
  CorpusWriter(federation::FederationDirectory& dir, std::string_view self) {
    if (auto* s = dynamic_cast<store::SqliteBackend*>(&dir)) {
      sqlite_ = s;
      handles_.backend = std::shared_ptr<store::SqliteBackend>(std::shared_ptr<void>(), s);
    } else {
      pg_ = dynamic_cast<store::PostgresBackend*>(&dir);
      handles_.backend = std::shared_ptr<store::PostgresBackend>(std::shared_ptr<void>(), pg_);
    }
    handles_.self_key_id = std::string(self);
  }

  const EngineHandles& handles() const { return handles_; }

 protected:
  // One statement with text parameters (none for NULL) on this backend.
  void run(const std::string& sql, const std::vector<std::optional<std::string>>& values) {
    if (sqlite_) {
      auto conn = sqlite_->lock();
      auto stmt = conn->prepare(sql);
      ASSERT_TRUE(stmt.has_value()) << stmt.error().message;
      for (std::size_t i = 0; i < values.size(); ++i) {
        auto bound = values[i] ? stmt->bind_text(static_cast<int>(i + 1), *values[i])
                               : stmt->bind_null(static_cast<int>(i + 1));
        ASSERT_TRUE(bound.has_value());
      }
      auto done = stmt->step();
      ASSERT_TRUE(done.has_value()) << done.error().message;
      return;
    }
    std::vector<store::PgParam> params;
    for (const auto& v : values) params.push_back(v ? store::PgParam::text(*v) : store::PgParam::null());
    auto conn = pg_->pool_get();
    ASSERT_TRUE(conn.has_value());
    auto done = (*conn)->execute(sql, params);
    ASSERT_TRUE(done.has_value()) << done.error().message;
  }

  store::SqliteBackend* sqlite_ = nullptr;
  store::PostgresBackend* pg_ = nullptr;
  EngineHandles handles_;
};

}  // namespace morva::persist::engine::analytics::testing
