/*
 * Checks the statistics and the cache-key digests against expectations worked out independently of
 * the code under test: quantiles by rank on a sorted copy, and digests by hashing byte strings
 * assembled here. Table-driven suites run one set of assertions over a static list of cases, while
 * the single tests pin chosen numbers and edge cases. The filter tests start from full_filter and
 * either hash the bytes from filter_preimage or apply one edit and compare digests. Changing a
 * tag, the field order or an integer width in the hashed bytes therefore fails here until the
 * expected bytes are changed too.
 */
#include "persist/store/analytics/repository_statistics.hpp"

#include "base/test_rows.hpp"
#include "morva-crypto/primitives.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>

namespace morva::persist::store {
namespace {
namespace repository_statistics_cases {

// Exactly 86'400 seconds, with both ends on whole seconds, so tests can nudge an end by a
// nanosecond or a millisecond without crossing into another second.
const records::TimeWindow WINDOW{Timestamp::from_unix_seconds(1'714'521'600),
                                 Timestamp::from_unix_seconds(1'714'608'000)};

struct DistributionCase {
  const char* name;
  std::vector<double> values;
};

// 20 .. 1, unsorted on purpose.
std::vector<double> twenty() {
  // Once sorted, the element of rank k is k itself, so an expected quantile can be read off as its
  // rank.
  std::vector<double> out(20);
  for (int i = 0; i < 20; ++i) out[i] = 20 - i;
  return out;
}

// The function-local static is built on first use, so the suite registration does not depend on
// the initialisation order of globals. Both uses there see the same vector.
const std::vector<DistributionCase>& distribution_cases() {
  static const std::vector<DistributionCase> cases = {
      {"four", {0.8, 0.2, 0.6, 0.4}}, {"one", {0.7}}, {"twenty", twenty()}, {"five", {5, 1, 4, 2, 3}}};
  return cases;
}

class ScoreDistributionRows : public ::testing::TestWithParam<DistributionCase> {};

TEST_P(ScoreDistributionRows, NearestRankQuantilesAndPopulationDeviation) {
  const DistributionCase& c = GetParam();
  // Expected by direct definition: sorted copy, rank ceil(q n) counted from 1.
  std::vector<double> sorted = c.values;
  std::sort(sorted.begin(), sorted.end());
  double n = static_cast<double>(sorted.size());
  double mean = std::accumulate(sorted.begin(), sorted.end(), 0.0) / n;
  double ss = 0;
  for (double v : sorted) ss += (v - mean) * (v - mean);
  // No clamping is needed here: the cases are non-empty and q lies between 0 and 1, so the rank
  // stays within 1 to n. For four values at 0.95 it is ceil(3.8) = 4, the last one.
  auto rank = [&](double q) { return sorted[static_cast<std::size_t>(std::ceil(q * n)) - 1]; };

  auto d = score_distribution(c.values);
  // Mean and deviation get a tolerance because this test sums in sorted order and the function in
  // input order, which can round differently. The quantiles are elements of the input and must
  // match exactly.
  EXPECT_NEAR(d.mean, mean, 1e-12);
  EXPECT_NEAR(d.std, std::sqrt(ss / n), 1e-12);
  EXPECT_EQ(d.p50, rank(0.5));
  EXPECT_EQ(d.p95, rank(0.95));
  EXPECT_EQ(d.sample_count, static_cast<std::int64_t>(c.values.size()));
}

INSTANTIATE_TEST_SUITE_P(Rows, ScoreDistributionRows, ::testing::ValuesIn(distribution_cases()),
                         morva::test::row_names(distribution_cases(), &DistributionCase::name));

// Numbers worked by hand. For four values the p50 rank is 2, giving 0.4 where interpolation would
// give 0.5. The squared deviations from 0.5 add up to 0.2, and a quarter of that is 0.05. For
// twenty values the p95 rank is 19.
TEST(ScoreDistribution, NearestRankQuantilesAndPopulationDeviation) {
  auto four = score_distribution({0.2, 0.4, 0.6, 0.8});
  EXPECT_EQ(four.p50, 0.4);
  EXPECT_EQ(four.p95, 0.8);
  EXPECT_NEAR(four.std, std::sqrt(0.05), 1e-12);
  EXPECT_EQ(score_distribution(twenty()).p95, 19.0);
  EXPECT_EQ(score_distribution({}).sample_count, 0);
}

TEST(RepositoryStatistics, SharesAndGroups) {
  // All fields start absent, so each assignment below adds its row to just the groups it names:
  // rows 0 to 2 carry actions, rows 3 to 5 fragility, and row 5 the conscience result.
  std::vector<RepositoryTraceRow> rows(6);
  rows[0].selected_action = "Speak";
  rows[0].action_success = true;
  rows[0].deployment_domain = "b";
  rows[0].plausibility = 0.5;
  rows[0].agent_id_hash = "x";
  rows[1].selected_action = "SPEAK";
  rows[1].deployment_domain = "a";
  rows[1].plausibility = std::numeric_limits<double>::quiet_NaN();
  rows[1].agent_id_hash = "x";
  rows[2].selected_action = "defer";
  rows[2].entropy_passed = true;
  rows[3].fragility_flag = true;
  rows[4].fragility_flag = false;
  // A phase without a flag: it joins the fragility sample but not the fragile count, which is why
  // one fragile row in three is expected.
  rows[5].fragility_phase = "Nascent";
  rows[5].conscience_passed = false;
  rows[5].action_was_overridden = true;

  auto s = compute_repository_statistics(WINDOW, rows, 42, false);
  EXPECT_EQ(s.totals.traces, 6);
  // Two rows carry the hash "x", which counts as one agent.
  EXPECT_EQ(s.totals.agents, 1);
  EXPECT_EQ(s.totals.domains, 2);
  EXPECT_EQ(s.scores.plausibility.sample_count, 1);  // the NaN is left out
  ASSERT_EQ(s.actions.distribution.size(), 2u);
  // "Speak" and "SPEAK" are folded into one key, two of the three actions.
  EXPECT_NEAR(s.actions.distribution["speak"], 2.0 / 3, 1e-12);
  EXPECT_NEAR(s.actions.distribution["defer"], 1.0 / 3, 1e-12);
  // Only row 0 records a success; the two actions without a flag stay in the denominator.
  EXPECT_NEAR(s.actions.success_rate, 1.0 / 3, 1e-12);
  EXPECT_EQ(s.fragility.sample_count, 3);
  EXPECT_NEAR(s.fragility.fragile_trace_rate, 1.0 / 3, 1e-12);
  ASSERT_EQ(s.fragility.phase_distribution.size(), 1u);
  EXPECT_NEAR(s.fragility.phase_distribution["nascent"], 1.0 / 3, 1e-12);
  EXPECT_EQ(s.conscience.sample_count, 1);
  EXPECT_EQ(s.conscience.override_rate, 1.0);
  // The entropy flag sits on row 2, which has no conscience_passed, so the checks are sampled
  // independently of the overall conscience result.
  EXPECT_EQ(s.conscience.by_check["entropy"].sample_count, 1);
  ASSERT_EQ(s.by_domain.size(), 2u);
  // "b" comes first in the rows, so finding "a" at index 0 shows the output is sorted.
  EXPECT_EQ(s.by_domain[0].domain, "a");
  // The only score of domain "a" is NaN, and its average shows it; the average of "b" is
  // unaffected.
  EXPECT_TRUE(std::isnan(s.by_domain[0].avg_plausibility));
  EXPECT_EQ(s.by_domain[1].avg_plausibility, 0.5);

  // With no rows the four check entries still exist, while the domain list, built only from rows,
  // is empty.
  auto empty = compute_repository_statistics(WINDOW, {}, 0, false);
  EXPECT_EQ(empty.conscience.by_check.size(), 4u);
  EXPECT_TRUE(empty.by_domain.empty());
  EXPECT_EQ(empty.scores.alignment.p95, 0.0);
}

TEST(CacheKeys, ScopeAndWindowDecideSharing) {
  // The 16 characters of the tag, the zero byte that closes it, and the marker 0 for no caller.
  const std::uint8_t anonymous_bytes[] = {'C', 'a', 'l', 'l', 'e', 'r', 'S', 'c', 'o',
                                          'p', 'e', ':', 'v', '4', '.', '0', 0,   0};
  EXPECT_EQ(caller_scope_digest(nullptr), crypto::sha256(anonymous_bytes));

  // `a` and `b` differ in their first argument and in the order of the family ids, and neither may
  // affect the digest. `c` has one more membership, which must.
  records::WriterMemberships a("occ-1", "ident", {"f2", "f1"}, {"c"});
  records::WriterMemberships b("occ-2", "ident", {"f1", "f2"}, {"c"});
  records::WriterMemberships c("occ-1", "ident", {"f1", "f2", "f3"}, {"c"});
  EXPECT_EQ(caller_scope_digest(&a), caller_scope_digest(&b));
  EXPECT_NE(caller_scope_digest(&a), caller_scope_digest(&c));

  // Both digests are held fixed in the calls below, so a difference can only come from the tag,
  // the window or the bucket.
  Digest32 f{}, s{};
  const Duration minute = Duration::from_secs(60);
  EXPECT_EQ(cache_key_digest("t", f, s, 0, 59'999, minute), cache_key_digest("t", f, s, 1, 30'000, minute));
  EXPECT_EQ(cache_key_digest("t", f, s, 59'999, 0, minute), cache_key_digest("t", f, s, 0, 59'999, minute));
  // 60'000 is the first millisecond of bucket 1, one past the end used above.
  auto next = cache_key_digest("t", f, s, 0, 60'000, minute);
  EXPECT_EQ(next.window_end_bucket, 1);
  EXPECT_NE(next.digest, cache_key_digest("t", f, s, 0, 59'999, minute).digest);
  // Truncating division would give 0 here; rounding down gives -1.
  EXPECT_EQ(cache_key_digest("t", f, s, -1, -1, Duration::from_secs(1)).window_start_bucket, -1);
  // Half a millisecond becomes 0 whole milliseconds and is raised to 1, so it must match the
  // one-millisecond bucket.
  EXPECT_EQ(cache_key_digest("t", f, s, 0, 5, Duration::from_nanos(500'000)),
            cache_key_digest("t", f, s, 0, 5, Duration::from_millis(1)));
  // 2^62 seconds do not fit in 64 bits as milliseconds, so the width stays at the largest signed
  // value and the window end falls into bucket 0.
  auto huge = cache_key_digest("t", f, s, 0, 1'000'000, Duration::from_secs(1ull << 62));
  EXPECT_EQ(huge.window_end_bucket, 0);
  EXPECT_NE(cache_key_digest("t:v1", f, s, 0, 1, minute).digest,
            cache_key_digest("t:v2", f, s, 0, 1, minute).digest);

  records::RepositoryFilter filter{WINDOW, {}, {}, {}, {}, false};
  records::RepositoryFilter later = filter;
  // The end of WINDOW lies on a full hour, so one millisecond more stays in the same hourly
  // bucket. The keys must differ through the filter digest alone.
  later.window.until = Timestamp::from_unix_millis(WINDOW.until.unix_millis() + 1);
  const Duration hour = Duration::from_secs(3600);
  EXPECT_EQ(repository_statistics_cache_key(filter, nullptr, hour),
            repository_statistics_cache_key(filter, nullptr, hour));
  EXPECT_NE(repository_statistics_cache_key(filter, nullptr, hour),
            repository_statistics_cache_key(later, nullptr, hour));
  // Below a millisecond the filter digest is the same, the key is not: the result echoes the window.
  records::RepositoryFilter nudged = filter;
  nudged.window.until = *Timestamp::from_unix(WINDOW.until.unix_seconds(), WINDOW.until.subsec_nanos() + 1);
  EXPECT_EQ(repository_filter_digest(filter), repository_filter_digest(nudged));
  EXPECT_NE(repository_statistics_cache_key(filter, nullptr, hour),
            repository_statistics_cache_key(nudged, nullptr, hour));
  EXPECT_NE(repository_statistics_cache_key(filter, nullptr, hour),
            repository_statistics_cache_key(filter, &a, hour));
}

// The caller-scope and cache-key preimages written out byte for byte: every integer 8 bytes
// little-endian, texts behind their lengths, memberships in ascending byte order.
TEST(CacheKeys, HashTheirPinnedPreimages) {
  // These helpers build the bytes without calling the put_cache_key functions, so a mistake in
  // those cannot cancel out on both sides.
  Bytes out;
  auto raw = [&](std::string_view t) { out.insert(out.end(), t.begin(), t.end()); };
  auto le64 = [&](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto sized = [&](std::string_view t) {
    le64(t.size());
    raw(t);
  };

  records::WriterMemberships lone("occ", "ident", {}, {});
  raw("CallerScope:v4.0");
  // The zero closes the tag and the 1 says that a caller is present.
  out.insert(out.end(), {0, 1});
  sized("ident");
  // Empty lists still write their counts, one 0 for the families and one for the communities.
  le64(0);
  le64(0);
  EXPECT_EQ(caller_scope_digest(&lone), crypto::sha256(out));

  // "f\xff" sorts after "fa" (bytes compare unsigned) and "f" before both (a prefix comes first).
  records::WriterMemberships member("occ", "ident", {"f\xff", "fa", "f"}, {"c2", "c1"});
  out.clear();
  raw("CallerScope:v4.0");
  out.insert(out.end(), {0, 1});
  sized("ident");
  le64(3);
  // The ids were given in another order above; the expected bytes have them sorted.
  for (auto id : {"f", "fa", "f\xff"}) sized(id);
  le64(2);
  for (auto id : {"c1", "c2"}) sized(id);
  const Digest32 scope = caller_scope_digest(&member);
  EXPECT_EQ(scope, crypto::sha256(out));

  Digest32 filter{};
  filter.fill(0xab);
  out.clear();
  raw("CacheKey:v4.0");
  out.push_back(0);
  sized("get_repository_statistics:v4.0");
  // Both digests have a fixed 32 bytes, so they go in without a length, unlike the operation tag
  // before them.
  out.insert(out.end(), filter.begin(), filter.end());
  out.insert(out.end(), scope.begin(), scope.end());
  le64(static_cast<std::uint64_t>(std::int64_t{-2}));  // -1500 ms in 1000 ms buckets
  le64(3);
  le64(1000);
  // The window is passed reversed: -1'500 is the earlier instant and gives the start bucket, while
  // 3'999 rounds down to 3 for the end.
  auto key = cache_key_digest("get_repository_statistics:v4.0", filter, scope, 3'999, -1'500,
                              Duration::from_millis(1000));
  EXPECT_EQ(key.window_start_bucket, -2);
  EXPECT_EQ(key.window_end_bucket, 3);
  EXPECT_EQ(key.digest, crypto::sha256(out));
}

// The filter's preimage, written out here field by field: the tag, both instants as
// little-endian milliseconds, then each list behind its separator, each text closed by a zero byte.
Bytes filter_preimage(std::int64_t since_ms, std::int64_t until_ms, const std::vector<std::string>& agents,
                      const std::vector<std::string>& domains, const std::vector<std::string>& scopes,
                      const std::vector<std::string>& task_classes, bool fragility_only) {
  Bytes out;
  auto text = [&](std::string_view t) {
    out.insert(out.end(), t.begin(), t.end());
    out.push_back(0);
  };
  auto le64 = [&](std::int64_t v) {
    // The cast to unsigned comes before the shift, so a negative instant is written as its two's
    // complement bytes.
    for (int i = 0; i < 8; ++i)
      out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i)));
  };
  text("RepositoryFilter:v4.0");
  le64(since_ms);
  le64(until_ms);
  for (const auto& a : agents) text(a);
  text("|d");
  for (const auto& d : domains) text(d);
  text("|s");
  for (const auto& c : scopes) text(c);
  text("|tc");
  for (const auto& t : task_classes) text(t);
  text("|fr");
  out.push_back(fragility_only ? 1 : 0);
  return out;
}

// Before 1970 the count is negative and rounded down: -1.5 ms is -2.
records::RepositoryFilter full_filter() {
  // Each list has an entry, there are two agent hashes so that their order can be swapped, and the
  // flag is true so that an edit can turn it off.
  return {{Timestamp::from_unix_nanos(-1'500'000), Timestamp::from_unix_millis(7)},
          {"a1", "a2"},
          {"d1"},
          {"family"},
          {records::TaskClass::qa_eval, records::TaskClass::wakeup_ritual, records::TaskClass::other},
          true};
}

TEST(RepositoryFilterDigest, HashesTheVersionedPreimageOfEveryField) {
  const records::RepositoryFilter empty{WINDOW, {}, {}, {}, {}, false};
  const Bytes empty_preimage =
      filter_preimage(WINDOW.since.unix_millis(), WINDOW.until.unix_millis(), {}, {}, {}, {}, false);
  // The tag with its zero takes 22 bytes, the two instants 16, the four separators with their
  // zeros 3 + 3 + 4 + 4 = 14, and the flag 1.
  EXPECT_EQ(empty_preimage.size(), 53u);
  EXPECT_EQ(repository_filter_digest(empty), crypto::sha256(empty_preimage));

  const records::RepositoryFilter full = full_filter();
  EXPECT_EQ(repository_filter_digest(full),
            crypto::sha256(filter_preimage(-2, 7, {"a1", "a2"}, {"d1"}, {"family"},
                                           {"qa_eval", "wakeup_ritual", "other"}, true)));
}

// `edit` changes a copy of full_filter, and `same` says whether the digest must survive that
// change.
struct DigestEditCase {
  const char* name;
  std::function<void(records::RepositoryFilter&)> edit;
  bool same;
};

// The window start of full_filter is -1.5 ms, which rounds down to -2. An edit to -1'000'001 ns
// still rounds to -2 and keeps the digest, while -1'000'000 ns is exactly -1 and changes it.
const std::vector<DigestEditCase>& digest_edit_cases() {
  static const std::vector<DigestEditCase> cases = {
      {"below a millisecond", [](auto& f) { f.window.since = Timestamp::from_unix_nanos(-1'000'001); }, true},
      {"another millisecond", [](auto& f) { f.window.since = Timestamp::from_unix_nanos(-1'000'000); },
       false},
      {"list order", [](auto& f) { std::swap(f.agent_id_hashes[0], f.agent_id_hashes[1]); }, false},
      {"a repeated element", [](auto& f) { f.deployment_domains.push_back("d1"); }, false},
      {"a text moved to the next list",
       [](auto& f) {
         // "a2" goes to the front of the domains, so the texts keep their sequence a1, a2, d1 and
         // only the "|d" separator moves. The digest must notice that alone.
         f.agent_id_hashes.pop_back();
         f.deployment_domains.insert(f.deployment_domains.begin(), "a2");
       },
       false},
      {"fragility", [](auto& f) { f.fragility_only = false; }, false},
  };
  return cases;
}

class RepositoryFilterDigestEdits : public ::testing::TestWithParam<DigestEditCase> {};

TEST_P(RepositoryFilterDigestEdits, ChangeTheDigestUnlessBelowAMillisecond) {
  const DigestEditCase& c = GetParam();
  const records::RepositoryFilter full = full_filter();
  records::RepositoryFilter edited = full;
  c.edit(edited);
  // Comparing the equality with `same` lets one assertion cover both the edits that must change
  // the digest and the one that must not.
  EXPECT_EQ(repository_filter_digest(edited) == repository_filter_digest(full), c.same);
}

INSTANTIATE_TEST_SUITE_P(Rows, RepositoryFilterDigestEdits, ::testing::ValuesIn(digest_edit_cases()),
                         morva::test::row_names(digest_edit_cases(), &DigestEditCase::name));

}  // namespace repository_statistics_cases
}  // namespace
}  // namespace morva::persist::store
