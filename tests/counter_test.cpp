// velnora::Counter, the handle that counts one name at the floor: counting
// through it means what add(name, delta) means, through every reset and
// from every thread. Run under ThreadSanitizer too.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "case_name.h"
#include "job_thread.h"
#include "metrics.h"
#include "metrics_peer.h"
#include "numbered.h"

namespace {

using Counts = std::map<std::string, unsigned int>;
using Totals = std::map<std::string, std::uint64_t>;
using testing::ElementsAre;
using testing::Pair;
using velnora::Counter;
using velnora::Metrics;
using velnora::MetricsPeer;

static_assert(std::is_copy_constructible_v<Counter> && std::is_copy_assignable_v<Counter>);
static_assert(sizeof(Counter) <= 16, "a handle is two words");

constexpr std::uint64_t kWrap = std::uint64_t{1} << 32U;

struct HandleCase {
  const char* what;
  // Runs on a registry that holds {"other": 5}; `counter` makes handles.
  std::function<void(Metrics&)> run;
  Counts counts;  // get_data afterwards
  Totals totals;  // totals afterwards
};

std::ostream& operator<<(std::ostream& os, const HandleCase& c) { return os << c.what; }

class HandleMeaningTest : public testing::TestWithParam<HandleCase> {};

// Each case is also run with the counting on a thread of its own, which
// the reads on this thread must see.
TEST_P(HandleMeaningTest, CountsAsAddWouldOnAnyThread) {
  for (const bool elsewhere : {false, true}) {
    Metrics m(Counts{{"other", 5}});
    if (elsewhere) {
      velnora_test::JobThread thread;
      thread.run([&] { GetParam().run(m); });
    } else {
      GetParam().run(m);
    }
    EXPECT_EQ(m.get_data(), GetParam().counts) << (elsewhere ? "on another thread" : "here");
    EXPECT_EQ(m.totals(), GetParam().totals) << (elsewhere ? "on another thread" : "here");
    EXPECT_EQ(MetricsPeer::check_index(m), "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HandleMeaningTest,
    testing::Values(HandleCase{"creation makes the name exist at 0",
                               [](Metrics& m) { static_cast<void>(m.counter("hits")); },
                               {{"hits", 0}, {"other", 5}},
                               {{"hits", 0}, {"other", 5}}},
                    HandleCase{"creation keeps an existing count",
                               [](Metrics& m) { static_cast<void>(m.counter("other")); },
                               {{"other", 5}},
                               {{"other", 5}}},
                    HandleCase{"counting",
                               [](Metrics& m) {
                                 Counter hits = m.counter("hits");
                                 hits.add();
                                 hits.add(41);
                               },
                               {{"hits", 42}, {"other", 5}},
                               {{"hits", 42}, {"other", 5}}},
                    HandleCase{"copies, assignment and a second handle count one name",
                               [](Metrics& m) {
                                 const Counter hits = m.counter("hits");
                                 Counter copy = hits;
                                 copy.add(2);
                                 Counter assigned = m.counter("other");
                                 assigned = hits;
                                 assigned.add(3);
                                 m.counter("hits").add(4);
                               },
                               {{"hits", 9}, {"other", 5}},
                               {{"hits", 9}, {"other", 5}}},
                    HandleCase{"beside add by name",
                               [](Metrics& m) {
                                 m.counter("other").add(10);
                                 m.add("other", 20);
                                 m.counter("other").add(30);
                               },
                               {{"other", 65}},
                               {{"other", 65}}},
                    HandleCase{"a count that wraps, twice, keeps its total",
                               [](Metrics& m) {
                                 Counter big = m.counter("big");
                                 big.add(UINT_MAX);
                                 big.add(2);
                                 big.add(UINT_MAX);
                                 big.add(UINT_MAX);
                               },
                               {{"big", UINT_MAX}, {"other", 5}},
                               {{"big", 3 * kWrap - 1}, {"other", 5}}},
                    HandleCase{"after clear the next add brings the name back",
                               [](Metrics& m) {
                                 Counter hits = m.counter("hits");
                                 hits.add(7);
                                 m.clear();
                                 hits.add(2);
                               },
                               {{"hits", 2}},
                               {{"hits", 2}}},
                    HandleCase{"after clear, add(0) brings the name back at 0",
                               [](Metrics& m) {
                                 Counter hits = m.counter("hits");
                                 hits.add(7);
                                 m.clear();
                                 hits.add(0);
                               },
                               {{"hits", 0}},
                               {{"hits", 0}}},
                    HandleCase{"after a set without the name",
                               [](Metrics& m) {
                                 Counter hits = m.counter("hits");
                                 hits.add(7);
                                 m.set(Counts{{"fresh", 1}});
                                 hits.add(3);
                               },
                               {{"fresh", 1}, {"hits", 3}},
                               {{"fresh", 1}, {"hits", 3}}},
                    HandleCase{"after a set with the name, from the set count",
                               [](Metrics& m) {
                                 Counter hits = m.counter("hits");
                                 hits.add(7);
                                 m.set(Counts{{"hits", 100}});
                                 hits.add(3);
                               },
                               {{"hits", 103}},
                               {{"hits", 103}}},
                    HandleCase{"after get_data_and_clear, which took the count",
                               [](Metrics& m) {
                                 Counter hits = m.counter("hits");
                                 hits.add(7);
                                 EXPECT_THAT(m.get_data_and_clear(),
                                             ElementsAre(Pair("hits", 7), Pair("other", 5)));
                                 hits.add(1);
                               },
                               {{"hits", 1}},
                               {{"hits", 1}}},
                    HandleCase{"find and operator[] see what the handle counted",
                               [](Metrics& m) {
                                 Counter hits = m.counter("hits");
                                 hits.add(6);
                                 EXPECT_EQ(m.find("hits"), 6u);
                                 EXPECT_EQ(m["hits"], 6u);
                                 hits.add(1);
                                 EXPECT_EQ(m.find("hits"), 7u);
                               },
                               {{"hits", 7}, {"other", 5}},
                               {{"hits", 7}, {"other", 5}}},
                    HandleCase{"find and operator[] see what the thread's lane holds",
                               [](Metrics& m) {
                                 const Counter hits = m.counter("hits");
                                 hits.add();   // the thread's first use: through the lock
                                 hits.add(5);  // in the thread's lane, unfolded
                                 EXPECT_EQ(m.find("hits"), 6u);
                                 EXPECT_EQ(m["hits"], 6u);
                                 hits.add(2);  // on top of what operator[] folded
                                 EXPECT_EQ(m.find("hits"), 8u);
                                 EXPECT_EQ(m["hits"], 8u);
                               },
                               {{"hits", 8}, {"other", 5}},
                               {{"hits", 8}, {"other", 5}}}),
    velnora_test::CaseName());

// Handles of many names, every one counted on this thread and on another,
// at 0, 1, 2, hundreds and thousands of names: each name's count and total
// are its own.
class HandleSizesTest : public testing::TestWithParam<std::size_t> {};

TEST_P(HandleSizesTest, EachHandleCountsItsOwnName) {
  const std::size_t names = GetParam();
  Metrics m;
  std::vector<Counter> handles;
  for (std::size_t i = 0; i < names; ++i) {
    handles.push_back(m.counter(velnora_test::numbered("name-", i)));
  }
  for (std::size_t i = 0; i < names; ++i) {
    handles[i].add(static_cast<unsigned int>(i));
  }
  velnora_test::JobThread other;
  other.run([&handles] {
    for (const Counter& handle : handles) {
      handle.add(1);
    }
  });
  Counts expected;
  for (std::size_t i = 0; i < names; ++i) {
    expected[velnora_test::numbered("name-", i)] = static_cast<unsigned int>(i) + 1;
  }
  EXPECT_EQ(m.get_data(), expected);
  EXPECT_EQ(m.keys().size(), names);
}

INSTANTIATE_TEST_SUITE_P(Sizes, HandleSizesTest,
                         testing::Values(std::size_t{0}, std::size_t{1}, std::size_t{2},
                                         std::size_t{300}, std::size_t{5000}));

// A lane covers the first 65,536 slots; handles of later slots count
// through the lock, and mean the same. The counts are checked before the
// clear too: slot 65,536, the first past the lanes, is the one whose key
// would alias slot 0 of the lane if it were built as a lane's.
TEST(HandleTest, HandlesPastTheLanesCoverCountThroughTheLock) {
  constexpr std::size_t kPast = velnora::internal::kLaneHandles + 3;
  Metrics m;
  std::vector<Counter> handles;
  handles.reserve(kPast);
  for (std::size_t i = 0; i < kPast; ++i) {
    handles.push_back(m.counter(velnora_test::numbered("h", i)));
  }
  const std::vector<std::size_t> counted{0, kPast - 4, kPast - 3, kPast - 2, kPast - 1};
  for (const std::size_t i : counted) {
    handles[i].add(UINT_MAX);
    handles[i].add(2);
  }
  const std::map<std::string, std::uint64_t> totals = m.totals();
  for (std::size_t i = 0; i < kPast; ++i) {
    const std::string name = velnora_test::numbered("h", i);
    const bool was_counted = std::find(counted.begin(), counted.end(), i) != counted.end();
    ASSERT_EQ(totals.at(name), was_counted ? (std::uint64_t{1} << 32U) + 1 : 0) << name;
  }
  m.clear();
  handles[kPast - 1].add(5);
  handles[0].add(6);
  EXPECT_THAT(m.get_data(), ElementsAre(Pair("h0", 6), Pair("h65538", 5)));
}

// Eight threads count through copies of the same handles while another
// drains at random: the drained counts and what is left add up to what was
// counted, name by name, 64-bit totals included.
TEST(HandleConcurrencyTest, SharedHandlesWhileAnotherThreadDrainsLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kNames = 40;
  constexpr int kAddsPerThread = 20000;
  Metrics m;
  std::vector<Counter> handles;
  handles.reserve(kNames);
  for (int i = 0; i < kNames; ++i) {
    handles.push_back(m.counter(velnora_test::numbered("shared-", i)));
  }
  std::atomic<int> running{kThreads};
  std::vector<std::vector<std::uint64_t>> added(kThreads, std::vector<std::uint64_t>(kNames));
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<Counter> mine = handles;  // copies count the same names
      std::mt19937 random(static_cast<std::uint32_t>(t) + 1);
      for (int n = 0; n < kAddsPerThread; ++n) {
        const auto i = static_cast<std::size_t>(random() % kNames);
        const unsigned int delta = n % 1000 == 0 ? UINT_MAX : random() % 16;
        mine[i].add(delta);
        added[static_cast<std::size_t>(t)][i] += delta;
      }
      running.fetch_sub(1);
    });
  }
  std::map<std::string, std::uint64_t> drained;
  std::mt19937 random(99);  // NOLINT(cert-msc32-c,cert-msc51-cpp)
  while (running.load() > 0) {
    if (random() % 2 == 0) {
      for (const auto& [name, count] : m.get_data_and_clear()) {
        drained[name] += count;
      }
    } else {
      static_cast<void>(m.get_data());
    }
  }
  for (auto& thread : threads) {
    thread.join();
  }
  for (const auto& [name, count] : m.get_data_and_clear()) {
    drained[name] += count;
  }
  for (int i = 0; i < kNames; ++i) {
    std::uint64_t want = 0;
    for (const auto& per_thread : added) {
      want += per_thread[static_cast<std::size_t>(i)];
    }
    // Drains return 32-bit counts: compared modulo 2^32.
    EXPECT_EQ(static_cast<unsigned int>(drained[velnora_test::numbered("shared-", i)]),
              static_cast<unsigned int>(want))
        << "shared-" << i;
  }
}

// The same without drains, so that every 64-bit total is whole.
TEST(HandleConcurrencyTest, SharedHandlesKeepExactTotals) {
  constexpr int kThreads = 8;
  constexpr int kAddsPerThread = 20000;
  Metrics m;
  const Counter big = m.counter("big");
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([big]() mutable {
      for (int n = 0; n < kAddsPerThread; ++n) {
        big.add(n % 2 == 0 ? UINT_MAX : 1U);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  const std::uint64_t want =
      std::uint64_t{kThreads} * (kAddsPerThread / 2) * (std::uint64_t{UINT_MAX} + 1);
  EXPECT_THAT(m.totals(), ElementsAre(Pair("big", want)));
}

#ifndef NDEBUG
// A debug build catches a handle used after its registry, where the thread
// still holds its lane for it.
TEST(HandleDeathTest, AHandleUsedAfterItsRegistryAssertsInADebugBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto m = std::make_unique<Metrics>();
        Counter hits = m->counter("hits");
        hits.add();
        m.reset();
        hits.add();
      },
      "used after its registry was destroyed");
}
#endif

}  // namespace
