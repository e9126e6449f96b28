// Test fixture of the goal, peer and blackhole-rule tests: one body run on SQLite and then, when
// a test cluster is configured, on Postgres, with raw SQL access to the backend under test for
// fixtures and for reading columns the operations do not return. Test code only.
#pragma once

#include "persist/store/dual_backend_test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace morva::persist::store::testing {

class BackendUnderTest {
 public:
  BackendUnderTest(DualBackends& b, bool is_pg) : b_(b), is_pg_(is_pg) {}

  [[nodiscard]] bool is_pg() const { return is_pg_; }
  [[nodiscard]] federation::FederationDirectory& dir() const {
    return is_pg_ ? static_cast<federation::FederationDirectory&>(*b_.postgres()) : b_.sqlite();
  }
  [[nodiscard]] federation::BlackholeRules& rules() const {
    return is_pg_ ? static_cast<federation::BlackholeRules&>(*b_.postgres()) : b_.sqlite();
  }
  // The table's name as this backend's SQL writes it.
  [[nodiscard]] std::string table(std::string_view name) const {
    return (is_pg_ ? "morvalens." : "") + std::string(name);
  }
  void register_key(const std::string& key_id) const {
    if (is_pg_) {
      insert_fixture_key(*b_.postgres(), key_id);
    } else {
      insert_fixture_key(b_.sqlite(), key_id);
    }
  }
  // A constant statement (fixtures, damage).
  void exec(const std::string& sql) const {
    if (is_pg_) {
      b_.pg_exec(sql);
    } else {
      b_.sqlite_exec(sql);
    }
  }
  // Column 0 of the first row as text; none for no row or NULL.
  [[nodiscard]] std::optional<std::string> text(const std::string& sql) const {
    if (is_pg_) {
      auto conn = b_.postgres()->pool_get();
      EXPECT_TRUE(conn.has_value());
      auto r = (*conn)->execute(sql);
      EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message);
      if (!r || r->rows() == 0 || r->is_null(0, 0)) return std::nullopt;
      return std::string(r->text(0, 0));
    }
    auto conn = b_.sqlite().lock();
    auto stmt = conn->prepare(sql);
    EXPECT_TRUE(stmt.has_value()) << sql << ": " << (stmt ? "" : stmt.error().message);
    if (!stmt) return std::nullopt;
    auto row = stmt->step();
    EXPECT_TRUE(row.has_value()) << sql;
    if (!row || !*row || stmt->column_is_null(0)) return std::nullopt;
    return std::string(stmt->column_text(0));
  }

 private:
  DualBackends& b_;
  bool is_pg_;
};

// Runs `body` on the SQLite backend of `b`, then on its Postgres one (skipped without a test cluster).
inline void on_both_backends(DualBackends& b, const std::function<void(const BackendUnderTest&)>& body) {
  {
    SCOPED_TRACE("sqlite");
    body(BackendUnderTest(b, false));
  }
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  SCOPED_TRACE("postgres");
  body(BackendUnderTest(b, true));
}

class PeerGroupTest : public ::testing::Test {
 protected:
  void on_both(const std::function<void(const BackendUnderTest&)>& body) { on_both_backends(b_, body); }
  DualBackends b_;
};

// The same for a table of cases: one set of backends for the whole suite.
template <class Row>
class PeerGroupRows : public DualBackendRows<Row> {
 protected:
  void on_both(const std::function<void(const BackendUnderTest&)>& body) {
    on_both_backends(this->backends(), body);
  }
};

}  // namespace morva::persist::store::testing
