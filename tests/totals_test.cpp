// The 64-bit totals (every wrap of a count, on every path a count can take),
// the cumulative totals that exporters read across drains, and reads in
// slices that overlap a reset. Run under ThreadSanitizer too.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "case_name.h"
#include "gathered_totals.h"
#include "job_thread.h"
#include "metrics.h"
#include "metrics_peer.h"
#include "numbered.h"

namespace {

using Counts = std::map<std::string, unsigned int>;
using Totals = std::map<std::string, std::uint64_t>;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Pair;
using velnora::Metrics;
using velnora::MetricsPeer;

constexpr std::uint64_t kWrap = std::uint64_t{1} << 32U;

// Three wraps and 7 more, each path's way.
struct WrapCase {
  const char* what;
  std::function<void(Metrics&)> count;
};

std::ostream& operator<<(std::ostream& os, const WrapCase& c) { return os << c.what; }

class WrapPathTest : public testing::TestWithParam<WrapCase> {};

TEST_P(WrapPathTest, EveryWrapIsInTheTotal) {
  // At 1 name the registry is searched without its index, past 4 through it.
  for (const std::size_t others : {std::size_t{0}, std::size_t{10}}) {
    Counts initial;
    for (std::size_t i = 0; i < others; ++i) {
      initial[velnora_test::numbered("o", i)] = 1;
    }
    Metrics m(initial);
    GetParam().count(m);
    const Totals totals = m.totals();
    EXPECT_EQ(totals.at("big"), 3 * kWrap + 7) << others << " other names";
    EXPECT_EQ(m.get_data().at("big"), 7u);
    EXPECT_EQ(m.find("big"), 7u);
    EXPECT_EQ(totals.size(), others + 1);
    EXPECT_EQ(MetricsPeer::check_index(m), "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, WrapPathTest,
    testing::Values(WrapCase{"in this thread's lane, folded once",
                             [](Metrics& m) {
                               m.add("big", 7);  // locked: the name joins the lane
                               for (int i = 0; i < 3; ++i) {
                                 m.add("big", UINT_MAX);
                                 m.add("big", 1);
                               }
                             }},
                    WrapCase{"folded after every add",
                             [](Metrics& m) {
                               m.add("big", 7);
                               for (int i = 0; i < 3; ++i) {
                                 m.add("big", UINT_MAX);
                                 static_cast<void>(m.get_data());
                                 m.add("big", 1);
                                 static_cast<void>(m.keys());
                               }
                             }},
                    WrapCase{"in an exited thread's lane",
                             [](Metrics& m) {
                               std::thread([&m] {
                                 m.add("big", 7);
                                 for (int i = 0; i < 3; ++i) {
                                   m.add("big", UINT_MAX);
                                   m.add("big", 1);
                                 }
                               }).join();
                             }},
                    WrapCase{"through the lock, add(name, 0) between",
                             [](Metrics& m) {
                               for (int i = 0; i < 3; ++i) {
                                 velnora_test::JobThread fresh;  // a first add each time: locked
                                 fresh.run([&m] { m.add("big", UINT_MAX); });
                                 m.add("big", 0);
                                 velnora_test::JobThread again;
                                 again.run([&m] { m.add("big", 1); });
                               }
                               m.add("big", 7);
                             }},
                    WrapCase{"add_many, the name repeated",
                             [](Metrics& m) {
                               m.add_many({{"big", UINT_MAX},
                                           {"big", 1},
                                           {"big", UINT_MAX},
                                           {"big", 1},
                                           {"big", UINT_MAX},
                                           {"big", 8}});
                             }},
                    WrapCase{"folded by operator[]",
                             [](Metrics& m) {
                               m.add("big", 7);
                               for (int i = 0; i < 3; ++i) {
                                 m.add("big", UINT_MAX);
                                 m.add("big", 1);
                                 static_cast<void>(m["big"]);
                               }
                             }},
                    WrapCase{"through a handle",
                             [](Metrics& m) {
                               velnora::Counter big = m.counter("big");
                               big.add(7);
                               for (int i = 0; i < 3; ++i) {
                                 big.add(UINT_MAX);
                                 big.add(1);
                               }
                             }}),
    velnora_test::CaseName());

TEST(TotalsTest, SetAndLoadingStartTotalsFromTheirCounts) {
  Metrics m(Counts{{"a", 5}});
  m.add("a", UINT_MAX);
  EXPECT_THAT(m.totals(), ElementsAre(Pair("a", kWrap + 4)));
  m.set(Counts{{"a", 9}, {"b", 1}});
  EXPECT_THAT(m.totals(), ElementsAre(Pair("a", 9), Pair("b", 1)));
  const Metrics loaded(Counts{{"c", UINT_MAX}});
  EXPECT_THAT(const_cast<Metrics&>(loaded).totals(), ElementsAre(Pair("c", UINT_MAX)));
}

// Writes through operator[]'s reference are the caller's: a count lowered
// through it lowers its total, and its carries are not seen.
TEST(TotalsTest, WritesThroughTheReferenceAreNotTracked) {
  Metrics m;
  m.add("a", UINT_MAX);
  m.add("a", 2);  // one wrap: total 2^32 + 1
  unsigned int& count = m["a"];
  count = 0;
  count += UINT_MAX;
  count += 1;  // wraps in the caller's hands
  EXPECT_THAT(m.totals(), ElementsAre(Pair("a", kWrap)));
}

TEST(TotalsTest, ResetsForgetWraps) {
  Metrics m;
  m.add("a", UINT_MAX);
  m.add("a", 2);
  EXPECT_THAT(m.get_data_and_clear(), ElementsAre(Pair("a", 1)));
  m.add("a", 3);
  EXPECT_THAT(m.totals(), ElementsAre(Pair("a", 3)));
  m.add("a", UINT_MAX);
  m.clear();
  m.add("a", 1);
  EXPECT_THAT(m.totals(), ElementsAre(Pair("a", 1)));
  EXPECT_EQ(MetricsPeer::check_index(m), "");
}

// Without keep_cumulative_totals, nothing is carried.
TEST(CumulativeTotalsTest, WithoutKeepingTheyAreTheTotals) {
  Metrics m;
  m.add("a", 100);
  EXPECT_THAT(m.get_data_and_clear(), ElementsAre(Pair("a", 100)));
  m.add("a", 150);
  EXPECT_FALSE(m.keeps_cumulative());
  EXPECT_EQ(m.cumulative_totals(), m.totals());
  EXPECT_THAT(m.cumulative_totals(), ElementsAre(Pair("a", 150)));
}

// 100 counted, drained, 150 more: 250 events, whatever the drains did.
TEST(CumulativeTotalsTest, DrainsAndClearsAreCarriedForward) {
  Metrics m;
  m.keep_cumulative_totals();
  EXPECT_TRUE(m.keeps_cumulative());
  m.add("a", 100);
  m.add("gone", 4);
  EXPECT_THAT(m.get_data_and_clear(), ElementsAre(Pair("a", 100), Pair("gone", 4)));
  m.add("a", 150);
  EXPECT_THAT(m.cumulative_totals(), ElementsAre(Pair("a", 250), Pair("gone", 4)));
  m.clear();
  EXPECT_THAT(m.get_data(), IsEmpty());
  EXPECT_THAT(m.cumulative_totals(), ElementsAre(Pair("a", 250), Pair("gone", 4)));
  m.add("gone", 1);  // counted again, it rises from where it was
  EXPECT_THAT(m.cumulative_totals(), ElementsAre(Pair("a", 250), Pair("gone", 5)));
  m.keep_cumulative_totals();  // again: changes nothing
  EXPECT_THAT(m.cumulative_totals(), ElementsAre(Pair("a", 250), Pair("gone", 5)));
}

// Counts other threads hold unfolded when clear runs are events too.
TEST(CumulativeTotalsTest, ClearCarriesWhatLanesHeld) {
  Metrics m;
  m.keep_cumulative_totals();
  velnora_test::JobThread counter;
  counter.run([&m] {
    m.add("a");     // locked, joins the lane
    m.add("a", 9);  // in the lane
    m.counter("h").add(UINT_MAX);
    m.counter("h").add(3);
  });
  m.clear();
  EXPECT_THAT(m.cumulative_totals(), ElementsAre(Pair("a", 10), Pair("h", kWrap + 2)));
  counter.run([&m] { m.add("a", 5); });  // the lane's item, after the map lost it
  m.clear();
  EXPECT_THAT(m.cumulative_totals(), ElementsAre(Pair("a", 15), Pair("h", kWrap + 2)));
}

// A drain of a count that wrapped carries its whole total.
TEST(CumulativeTotalsTest, WrapsAreCarriedWhole) {
  Metrics m;
  m.keep_cumulative_totals();
  for (int round = 0; round < 3; ++round) {
    m.add("a", UINT_MAX);
    m.add("a", 2);
    static_cast<void>(m.get_data_and_clear());
  }
  EXPECT_THAT(m.cumulative_totals(), ElementsAre(Pair("a", 3 * (kWrap + 1))));
}

// A set replaces the contents, cumulative totals included: a lower value
// shows as the reset it is. Names from before keeping began are kept from
// then on, and names loaded by set or by the constructor are carried too.
TEST(CumulativeTotalsTest, SetReplacesThem) {
  Metrics m(Counts{{"loaded", 3}});
  m.add("before", 2);
  static_cast<void>(m.get_data_and_clear());  // before keeping: not carried
  m.add("before", 1);
  m.keep_cumulative_totals();
  static_cast<void>(m.get_data_and_clear());
  EXPECT_THAT(m.cumulative_totals(), ElementsAre(Pair("before", 1)));
  m.set(Counts{{"x", 7}});
  EXPECT_THAT(m.cumulative_totals(), ElementsAre(Pair("x", 7)));
  static_cast<void>(m.get_data_and_clear());
  m.add("x", 1);
  EXPECT_THAT(m.cumulative_totals(), ElementsAre(Pair("x", 8)));
}

// At 0, 1, 2, hundreds and thousands of names, a drain per round: every
// name's cumulative total is every event counted.
class CumulativeSizesTest : public testing::TestWithParam<std::size_t> {};

TEST_P(CumulativeSizesTest, EveryEventIsCounted) {
  const std::size_t names = GetParam();
  Metrics m;
  m.keep_cumulative_totals();
  Totals want;
  velnora_test::JobThread other;
  for (unsigned int round = 1; round <= 3; ++round) {
    for (std::size_t i = 0; i < names; ++i) {
      const std::string name = velnora_test::numbered("n", i);
      m.add(name, round);
      other.run([&m, &name] { m.add(name, 1); });
      want[name] += round + 1;
    }
    if (round != 2) {
      static_cast<void>(m.get_data_and_clear());
    } else {
      m.clear();
    }
  }
  EXPECT_EQ(m.cumulative_totals(), want);
}

INSTANTIATE_TEST_SUITE_P(Sizes, CumulativeSizesTest,
                         testing::Values(std::size_t{0}, std::size_t{1}, std::size_t{2},
                                         std::size_t{300}, std::size_t{3000}));

// Counting threads, a drainer and a reader of cumulative totals at once: what
// the reader sees never goes down, and at the end it is every event.
TEST(CumulativeConcurrencyTest, NeverGoDownWhileDrainsRun) {
  constexpr int kThreads = 4;
  constexpr int kAdds = 20000;
  constexpr int kNames = 50;
  Metrics m;
  m.keep_cumulative_totals();
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&m, &running, t] {
      for (int n = 0; n < kAdds; ++n) {
        m.add(velnora_test::numbered("c", (n + t) % kNames), 3);
      }
      running.fetch_sub(1);
    });
  }
  std::thread drainer([&m, &running] {
    while (running.load() > 0) {
      static_cast<void>(m.get_data_and_clear());
      m.clear();
    }
  });
  Totals last;
  bool went_down = false;
  while (running.load() > 0) {
    const Totals now = m.cumulative_totals();
    for (const auto& [name, total] : last) {
      const auto found = now.find(name);
      went_down = went_down || found == now.end() || found->second < total;
    }
    last = now;
  }
  for (auto& thread : threads) {
    thread.join();
  }
  drainer.join();
  EXPECT_FALSE(went_down);
  std::uint64_t sum = 0;
  for (const auto& [name, total] : m.cumulative_totals()) {
    sum += total;
  }
  EXPECT_EQ(sum, std::uint64_t{3} * kThreads * kAdds);
}

using velnora_test::Gathered;
using velnora_test::visited;

// Registries whose cumulative totals come from every place they can: names
// only drains took, before, among and after the names counted now; wraps;
// more names than one slice; a set; nothing kept at all.
struct VisitCase {
  const char* what;
  std::function<void(Metrics&)> fill;
};

std::ostream& operator<<(std::ostream& os, const VisitCase& c) { return os << c.what; }

class VisitTest : public testing::TestWithParam<VisitCase> {};

TEST_P(VisitTest, GivesWhatCumulativeTotalsReturnsASliceAtATime) {
  Metrics m;
  GetParam().fill(m);
  const Totals want = m.cumulative_totals();
  const Gathered got = visited(m);
  EXPECT_EQ(got.starts, 1);
  EXPECT_GE(got.announced, want.size());
  EXPECT_EQ(Totals(got.totals.begin(), got.totals.end()), want);
  // In order, each name once, and no call past a slice.
  EXPECT_EQ(got.totals.size(), want.size());
  EXPECT_TRUE(std::is_sorted(got.totals.begin(), got.totals.end()));
  for (const std::size_t count : got.calls) {
    EXPECT_GT(count, 0U);
    EXPECT_LE(count, MetricsPeer::slice());
  }
  // A read changes nothing.
  EXPECT_EQ(m.cumulative_totals(), want);
}

INSTANTIATE_TEST_SUITE_P(Registries, VisitTest,
                         testing::Values(VisitCase{"empty", [](Metrics&) {}},
                                         VisitCase{"empty_keeping",
                                                   [](Metrics& m) { m.keep_cumulative_totals(); }},
                                         VisitCase{"not_keeping_with_a_drain",
                                                   [](Metrics& m) {
                                                     m.add("a", 100);
                                                     static_cast<void>(m.get_data_and_clear());
                                                     m.add("b", 2);
                                                   }},
                                         VisitCase{"drained_before_among_after_and_both",
                                                   [](Metrics& m) {
                                                     m.keep_cumulative_totals();
                                                     for (const char* name : {"a", "c", "e", "g"}) {
                                                       m.add(name, 10);
                                                     }
                                                     static_cast<void>(m.get_data_and_clear());
                                                     for (const char* name : {"b", "c", "f"}) {
                                                       m.add(name, 1);
                                                     }
                                                   }},
                                         VisitCase{"only_drained",
                                                   [](Metrics& m) {
                                                     m.keep_cumulative_totals();
                                                     m.add("x", 3);
                                                     m.clear();
                                                   }},
                                         VisitCase{"wraps_counted_and_carried",
                                                   [](Metrics& m) {
                                                     m.keep_cumulative_totals();
                                                     m.add("a", UINT_MAX);
                                                     m.add("a", 2);
                                                     static_cast<void>(m.get_data_and_clear());
                                                     m.add("a", UINT_MAX);
                                                     m.add("a", 5);
                                                     m.add("b", UINT_MAX);
                                                     m.add("b", 1);
                                                   }},
                                         VisitCase{"slices_of_names_with_drained_ones_between",
                                                   [](Metrics& m) {
                                                     m.keep_cumulative_totals();
                                                     for (std::size_t i = 0; i < 3000; i += 2) {
                                                       m.add(velnora_test::numbered("n", i), 2);
                                                     }
                                                     static_cast<void>(m.get_data_and_clear());
                                                     for (std::size_t i = 0; i < 3000; i += 3) {
                                                       m.add(velnora_test::numbered("n", i), 1);
                                                     }
                                                   }},
                                         VisitCase{"many_drained_among_few",
                                                   [](Metrics& m) {
                                                     m.keep_cumulative_totals();
                                                     for (std::size_t i = 0; i < 2000; ++i) {
                                                       m.add(velnora_test::numbered("n", i));
                                                     }
                                                     m.clear();
                                                     m.add("n1000x");
                                                   }},
                                         VisitCase{"after_a_set",
                                                   [](Metrics& m) {
                                                     m.keep_cumulative_totals();
                                                     m.add("gone", 5);
                                                     static_cast<void>(m.get_data_and_clear());
                                                     m.set(Counts{{"x", 7}, {"y", 1}});
                                                     m.add("x");
                                                   }},
                                         VisitCase{"lanes_of_an_exited_thread",
                                                   [](Metrics& m) {
                                                     m.keep_cumulative_totals();
                                                     std::thread([&m] {
                                                       for (std::size_t i = 0; i < 700; ++i) {
                                                         m.add(velnora_test::numbered("t", i));
                                                         m.add(velnora_test::numbered("t", i),
                                                               4);  // in the lane
                                                       }
                                                       m.counter("h").add(UINT_MAX);
                                                       m.counter("h").add(2);
                                                     }).join();
                                                   }}),
                         velnora_test::CaseName());

// The visitor runs with the registry's lock released: another thread's add
// of a new name, which must take the lock, completes while it works.
TEST(VisitTest, CallsTheVisitorWithTheLockReleased) {
  Metrics m;
  m.keep_cumulative_totals();
  for (std::size_t i = 0; i < 3 * MetricsPeer::slice(); ++i) {
    m.add(velnora_test::numbered("n", i));
  }
  Gathered gathered;
  int added = 0;
  // An add that did not finish in time, kept so that it can finish once
  // the visit returns (a future's destructor would wait for it here).
  std::vector<std::future<void>> stuck;
  gathered.during = [&] {
    auto adding = std::async(std::launch::async,
                             [&m, added] { m.add(velnora_test::numbered("new ", added)); });
    if (adding.wait_for(std::chrono::seconds(20)) == std::future_status::ready) {
      ++added;
    } else {
      stuck.push_back(std::move(adding));
    }
  };
  m.visit_cumulative_totals(gathered);
  EXPECT_TRUE(stuck.empty()) << "an add waited for the visitor";
  EXPECT_EQ(added, static_cast<int>(gathered.calls.size()));
  EXPECT_GE(added, 3);
}

// What the visitor throws ends the visit and reaches the caller; the
// registry is as it was, and its locks are free again.
TEST(VisitTest, AVisitorsExceptionEndsTheVisitAndLeavesTheRegistryAsItWas) {
  Metrics m;
  m.keep_cumulative_totals();
  for (std::size_t i = 0; i < 2 * MetricsPeer::slice(); ++i) {
    m.add(velnora_test::numbered("n", i), 3);
  }
  static_cast<void>(m.get_data_and_clear());
  m.add("n1", 1);
  const Totals before = m.cumulative_totals();
  Gathered gathered;
  gathered.during = [] { throw std::runtime_error("the visitor's own failure"); };
  EXPECT_THROW(m.visit_cumulative_totals(gathered), std::runtime_error);
  EXPECT_EQ(gathered.calls.size(), 1U);
  EXPECT_EQ(m.cumulative_totals(), before);
  m.clear();  // takes both locks
  m.add("after");
  EXPECT_EQ(m.cumulative_totals().at("after"), 1U);
}

// Visits while threads count new and known names and another reads: each
// visit is in order, each name once, and its totals never go down from one
// visit to the next. Run under ThreadSanitizer, this checks that names are
// read safely while the map takes in new ones.
TEST(VisitTest, VisitsBesideCountingThreadsSeeTotalsThatOnlyRise) {
  constexpr int kThreads = 3;
  constexpr int kAdds = 3000;
  Metrics m;
  m.keep_cumulative_totals();
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&m, &running, t] {
      for (int n = 0; n < kAdds; ++n) {
        m.add(velnora_test::numbered(t == 0 ? "new " : "known ", n % (t == 0 ? kAdds : 700)));
      }
      running.fetch_sub(1);
    });
  }
  Totals last;
  int visits = 0;
  bool wrong = false;
  while (running.load() > 0 || visits < 2) {
    const Gathered got = visited(m);
    ++visits;
    wrong = wrong || !std::is_sorted(got.totals.begin(), got.totals.end()) ||
            std::adjacent_find(got.totals.begin(), got.totals.end(),
                               [](const auto& a, const auto& b) { return a.first == b.first; }) !=
                got.totals.end();
    const Totals now(got.totals.begin(), got.totals.end());
    for (const auto& [name, total] : last) {
      const auto found = now.find(name);
      wrong = wrong || found == now.end() || found->second < total;
    }
    last = now;
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_FALSE(wrong) << "over " << visits << " visits";
  const Gathered final_visit = visited(m);
  EXPECT_EQ(Totals(final_visit.totals.begin(), final_visit.totals.end()), m.cumulative_totals());
}

// Reads taken a slice at a time while set swaps two contents of 20,000 names
// back and forth: each read is wholly one or the other.
TEST(SliceTest, ReadsThatOverlapASetGetTheOldContentsOrTheNewNeverAMix) {
  constexpr std::size_t kNames = 20000;
  Counts odd;
  Counts even;
  for (std::size_t i = 0; i < kNames; ++i) {
    odd[velnora_test::numbered("n", 2 * i + 1)] = 1;
    even[velnora_test::numbered("n", 2 * i)] = 2;
  }
  Metrics m(odd);
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    for (int round = 0; !stop.load(); ++round) {
      m.set(round % 2 == 0 ? even : odd);
    }
  });
  const auto keys_of = [](const Counts& counts) {
    std::vector<std::string> names;
    for (const auto& entry : counts) {
      names.push_back(entry.first);
    }
    return names;
  };
  const std::vector<std::string> odd_keys = keys_of(odd);
  const std::vector<std::string> even_keys = keys_of(even);
  int reads = 0;
  int mixed = 0;
  for (; reads < 40; ++reads) {
    const Counts got = m.get_data();
    mixed += got == odd || got == even ? 0 : 1;
    const std::vector<std::string> names = m.keys();
    mixed += names == odd_keys || names == even_keys ? 0 : 1;
    const Totals totals = m.totals();
    mixed += totals.size() == kNames && (totals.begin()->second == 1 || totals.begin()->second == 2)
                 ? 0
                 : 1;
  }
  stop.store(true);
  setter.join();
  EXPECT_EQ(mixed, 0) << "of " << reads << " rounds of reads";
}

}  // namespace
