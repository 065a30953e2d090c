#include "batch/batch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <type_traits>

#include "metrics.h"
#include "metrics_peer.h"

namespace {

using Counts = std::map<std::string, unsigned int>;
using testing::ElementsAre;
using testing::Pair;
using velnora::Batch;
using velnora::Metrics;
using velnora::MetricsPeer;

static_assert(!std::is_copy_constructible_v<Batch> && !std::is_move_constructible_v<Batch>,
              "a batch refers to its registry and its own names");

constexpr const char* kLong = "zz-a-name-longer-than-any-small-string-buffer";

TEST(BatchTest, CountsReachTheRegistryOnlyWhenFlushed) {
  Metrics m;
  m.add("access", 10);
  Batch batch(m);
  batch.add("access");
  batch.add(kLong, 5);
  batch.add("access", 2);
  batch.add("", 0);  // a zero delta still creates its name, as add does
  EXPECT_EQ(batch.pending_names(), 3u);
  EXPECT_THAT(m.get_data(), ElementsAre(Pair("access", 10u)));

  batch.flush();
  EXPECT_EQ(batch.pending_names(), 0u);
  EXPECT_THAT(m.get_data(), ElementsAre(Pair("", 0u), Pair("access", 13u), Pair(kLong, 5u)));
  EXPECT_EQ(MetricsPeer::check_index(m), "");

  // Flushed deltas are gone from the batch: flushing again adds nothing.
  batch.flush();
  batch.add(kLong);
  batch.flush();
  EXPECT_THAT(m.get_data(), ElementsAre(Pair("", 0u), Pair("access", 13u), Pair(kLong, 6u)));
}

TEST(BatchTest, PendingDeltasWrapLikeTheRegistry) {
  Metrics m;
  m.add("w", 5);
  Batch batch(m);
  batch.add("w", UINT_MAX);
  batch.add("w", 3);  // pending: UINT_MAX + 3, i.e. 2
  batch.add("v", UINT_MAX);
  batch.add("v", UINT_MAX);
  batch.flush();
  EXPECT_THAT(m.get_data(), ElementsAre(Pair("v", UINT_MAX - 1), Pair("w", 7u)));
}

TEST(BatchTest, DestructionFlushes) {
  Metrics m;
  {
    Batch batch(m);
    batch.add("access", 4);
    batch.add(std::string(300, 'x'));
  }
  EXPECT_THAT(m.get_data(), ElementsAre(Pair("access", 4u), Pair(std::string(300, 'x'), 1u)));
}

TEST(BatchTest, DiscardDropsWhatIsPendingOnly) {
  Metrics m;
  Batch batch(m);
  batch.add("kept", 1);
  batch.flush();
  batch.add("kept", 5);
  batch.add("dropped", 2);
  batch.discard();
  EXPECT_EQ(batch.pending_names(), 0u);
  batch.add("kept", 3);
  batch.flush();
  EXPECT_THAT(m.get_data(), ElementsAre(Pair("kept", 4u)));
}

TEST(BatchTest, ADrainBetweenFlushesSeesEachCountOnce) {
  Metrics m;
  Batch batch(m);
  batch.add("a", 2);
  batch.flush();
  batch.add("a", 3);
  EXPECT_THAT(m.get_data_and_clear(), ElementsAre(Pair("a", 2u)));
  // The batch's remembered name is re-inserted into the drained registry.
  batch.flush();
  EXPECT_THAT(m.get_data_and_clear(), ElementsAre(Pair("a", 3u)));
  batch.flush();
  EXPECT_TRUE(m.get_data().empty());
}

// flush_every = n: every n-th add flushes, so the registry trails the total
// by fewer than n adds, and by none right after a multiple of n.
class FlushEveryTest : public testing::TestWithParam<std::size_t> {};

TEST_P(FlushEveryTest, FlushesAfterEveryNthAdd) {
  const std::size_t every = GetParam();
  Metrics m;
  Batch batch(m, every);
  for (std::size_t i = 1; i <= 3 * every + 1; ++i) {
    batch.add(i % 2 == 0 ? "even" : "odd");
    const std::size_t flushed = i - i % every;
    const unsigned int in_registry = m.find("even").value_or(0) + m.find("odd").value_or(0);
    ASSERT_EQ(in_registry, flushed) << "after add " << i;
  }
  // An explicit flush restarts the count.
  batch.flush();
  for (std::size_t i = 1; i < every; ++i) {
    batch.add("after");
  }
  EXPECT_EQ(m.find("after"), std::nullopt);
  batch.add("after");
  EXPECT_EQ(m.find("after"), every);
}

INSTANTIATE_TEST_SUITE_P(Counts, FlushEveryTest,
                         testing::Values(std::size_t{1}, std::size_t{2}, std::size_t{7},
                                         std::size_t{1000}));

// Batches of 1, 2, hundreds and thousands of names, counted into a registry
// that already holds some of them: the flush lands each exactly once.
class BatchSizeTest : public testing::TestWithParam<std::size_t> {};

TEST_P(BatchSizeTest, EveryNameLandsExactly) {
  const std::size_t names = GetParam();
  Counts expected;
  for (std::size_t i = 0; i < names; i += 3) {
    expected[std::string("n").append(std::to_string(i))] = 100;
  }
  Metrics m(expected);
  Batch batch(m);
  for (int round = 1; round <= 3; ++round) {
    for (std::size_t i = 0; i < names; ++i) {
      // Appended rather than `"n" + std::to_string(i)`, which g++ 12 at -O3
      // in C++20 mistakes for an overlapping copy (-Wrestrict).
      const std::string name = std::string("n").append(std::to_string(i));
      batch.add(name, static_cast<unsigned int>(round));
      expected[name] += static_cast<unsigned int>(round);
    }
    if (round == 2) {
      batch.flush();
    }
  }
  EXPECT_EQ(batch.pending_names(), names);
  batch.flush();
  EXPECT_EQ(m.get_data(), expected);
  EXPECT_EQ(MetricsPeer::check_index(m), "");
}

INSTANTIATE_TEST_SUITE_P(Names, BatchSizeTest,
                         testing::Values(std::size_t{1}, std::size_t{2}, std::size_t{300},
                                         std::size_t{5000}));

}  // namespace
