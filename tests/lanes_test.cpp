// The threads' lanes: counts that a thread holds in its own lane are seen by
// every read from any thread, replaced by clear and set, handed over when the
// thread exits, and never inherited by a later registry. Run under
// ThreadSanitizer too.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "case_name.h"
#include "job_thread.h"
#include "metrics.h"
#include "metrics_peer.h"

namespace {

using Counts = std::map<std::string, unsigned int>;
using testing::ElementsAre;
using testing::Pair;
using velnora::Metrics;
using velnora::MetricsPeer;

// Stays alive and idle between the jobs handed to it, its lanes untouched.
using IdleThread = velnora_test::JobThread;

std::string name_of(std::size_t i) { return "lane-name-" + std::to_string(i); }

enum class Reader { kFind, kGetData, kKeys, kDrain };

std::string reader_name(Reader reader) {
  switch (reader) {
    case Reader::kFind:
      return "find";
    case Reader::kGetData:
      return "get_data";
    case Reader::kKeys:
      return "keys";
    case Reader::kDrain:
      return "get_data_and_clear";
  }
  return "?";
}

class IdleThreadTest : public testing::TestWithParam<std::tuple<Reader, std::size_t>> {};

// The counting thread adds each name once through the lock, then the
// registry is cleared, so that the counts it then adds live in its lane
// alone; a read from this thread must see every one of them.
TEST_P(IdleThreadTest, AnIdleThreadsCountsAreSeenByEveryRead) {
  const Reader reader = std::get<0>(GetParam());
  const std::size_t names = std::get<1>(GetParam());
  Metrics m;
  IdleThread counter;
  counter.run([&] {
    for (std::size_t i = 0; i < names; ++i) {
      m.add(name_of(i));
    }
  });
  m.clear();
  counter.run([&] {
    for (std::size_t i = 0; i < names; ++i) {
      m.add(name_of(i), static_cast<unsigned int>(i + 1));
    }
  });
  Counts expected;
  for (std::size_t i = 0; i < names; ++i) {
    expected[name_of(i)] = static_cast<unsigned int>(i + 1);
  }
  ASSERT_EQ(MetricsPeer::lane_count(m), 1u);
  switch (reader) {
    case Reader::kFind:
      for (const auto& [name, count] : expected) {
        ASSERT_EQ(m.find(name), count) << name;
      }
      EXPECT_EQ(m.find("absent"), std::nullopt);
      break;
    case Reader::kGetData:
      EXPECT_EQ(m.get_data(), expected);
      EXPECT_EQ(m.get_data(), expected) << "a second read counted the lane twice";
      break;
    case Reader::kKeys: {
      std::vector<std::string> want;
      for (const auto& entry : expected) {
        want.push_back(entry.first);
      }
      EXPECT_EQ(m.keys(), want);
      break;
    }
    case Reader::kDrain:
      EXPECT_EQ(m.get_data_and_clear(), expected);
      EXPECT_TRUE(m.get_data().empty()) << "a drained count came back";
      break;
  }
}

std::string idle_case_name(const testing::TestParamInfo<std::tuple<Reader, std::size_t>>& info) {
  return reader_name(std::get<0>(info.param)) + "_" + std::to_string(std::get<1>(info.param)) +
         "_names";
}

// 1 to 4 names are searched by comparison, more through the lane's hash
// table; 1,024 fill a lane and 1,500 go past it.
INSTANTIATE_TEST_SUITE_P(ReadersAndSizes, IdleThreadTest,
                         testing::Combine(testing::Values(Reader::kFind, Reader::kGetData,
                                                          Reader::kKeys, Reader::kDrain),
                                          testing::Values(std::size_t{1}, std::size_t{2},
                                                          std::size_t{5}, std::size_t{300},
                                                          std::size_t{1024}, std::size_t{1500})),
                         idle_case_name);

TEST(LanesTest, OperatorBracketsFoldsAnotherThreadsCountsIntoItsReference) {
  Metrics m;
  IdleThread counter;
  counter.run([&] {
    for (int i = 0; i < 10; ++i) {
      m.add("events");
    }
  });
  unsigned int& count = m["events"];
  EXPECT_EQ(count, 10u);
  ++count;
  counter.run([&] { m.add("events", 5); });
  EXPECT_EQ(m.find("events"), 16u);
  EXPECT_EQ(m["events"], 16u);
  EXPECT_EQ(&m["events"], &count) << "the fold moved the entry";
}

TEST(LanesTest, ClearDiscardsAnotherThreadsUnfoldedCounts) {
  Metrics m;
  IdleThread counter;
  counter.run([&] {
    m.add("events");
    m.add("events", 9);  // unfolded, in the lane
    m.add("other", 4);
  });
  m.clear();
  EXPECT_TRUE(m.get_data().empty());
  EXPECT_EQ(m.find("events"), std::nullopt);
  counter.run([&] { m.add("events", 3); });
  EXPECT_THAT(m.get_data(), ElementsAre(Pair("events", 3u)));
}

TEST(LanesTest, SetReplacesAnotherThreadsUnfoldedCounts) {
  Metrics m;
  IdleThread counter;
  counter.run([&] {
    m.add("events");
    m.add("events", 9);
    m.add("gone", 2);
  });
  m.set(Counts{{"events", 100}, {"new", 1}});
  EXPECT_THAT(m.get_data(), ElementsAre(Pair("events", 100u), Pair("new", 1u)));
  counter.run([&] {
    m.add("events", 2);
    m.add("gone", 1);
  });
  EXPECT_THAT(m.get_data(), ElementsAre(Pair("events", 102u), Pair("gone", 1u), Pair("new", 1u)));
}

TEST(LanesTest, AZeroAddOfANameInTheLaneStillCreatesIt) {
  Metrics m;
  m.add("events", 2);
  m.clear();  // the lane keeps the name, the map loses it
  m.add("events", 0);
  EXPECT_EQ(m.find("events"), 0u);
  m.add("events", 5);
  EXPECT_THAT(m.get_data(), ElementsAre(Pair("events", 5u)));
}

TEST(LanesTest, FindSeesAnUnfoldedCountThatWrapsToZero) {
  Metrics m;
  m.add("events");
  m.clear();
  m.add("events", 1U << 31U);
  m.add("events", 1U << 31U);  // 2^32 unfolded: the count is 0, the name exists
  EXPECT_EQ(m.find("events"), 0u);
  EXPECT_THAT(m.get_data(), ElementsAre(Pair("events", 0u)));
}

// Threads that count and exit at once, their counts still in their lanes:
// nothing is lost, and every exited thread's lane is dropped at the next
// read.
TEST(LanesTest, TwoThousandShortLivedThreadsLoseNothing) {
  constexpr int kThreads = 2000;
  constexpr int kAtOnce = 16;
  Metrics m;
  Counts drained;
  for (int started = 0; started < kThreads; started += kAtOnce) {
    std::vector<std::thread> threads;
    for (int t = started; t < started + kAtOnce; ++t) {
      threads.emplace_back([&m, t] {
        m.add("shared");
        m.add("shared", 2);  // through the lane
        m.add("own-" + std::to_string(t % 100), static_cast<unsigned int>(t));
        m.add("own-" + std::to_string(t % 100));
      });
    }
    for (auto& thread : threads) {
      thread.join();
    }
    if (started % 400 == 0) {
      for (const auto& [name, count] : m.get_data_and_clear()) {
        drained[name] += count;
      }
      EXPECT_EQ(MetricsPeer::lane_count(m), 0u) << "exited threads' lanes were kept";
    }
  }
  for (const auto& [name, count] : m.get_data_and_clear()) {
    drained[name] += count;
  }
  EXPECT_EQ(MetricsPeer::lane_count(m), 0u);
  Counts expected{{"shared", 3 * kThreads}};
  for (int t = 0; t < kThreads; ++t) {
    expected["own-" + std::to_string(t % 100)] += static_cast<unsigned int>(t) + 1;
  }
  EXPECT_EQ(drained, expected);
}

// Threads exit while another thread folds and drains back to back. Each
// fills a lane of 1,024 names, then counts all of them over and over up to
// its exit, so that its last counts land while a reader is partway through
// the lane, after it read the totals of the names counted last: a reader
// that judged the lane final by a flag read after the totals would drop it
// with those counts unfolded. Nothing may be lost.
TEST(LanesTest, ThreadsThatExitWhileAnotherThreadDrainsLoseNothing) {
  constexpr int kThreads = 64;
  constexpr std::size_t kNames = velnora::internal::kLaneNames;
  constexpr int kLastRounds = 8;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < kNames; ++i) {
    names.push_back(name_of(i));
  }
  Metrics m;
  std::atomic<int> running{kThreads};
  std::map<std::string, std::uint64_t> drained;
  std::thread drainer([&] {
    for (int round = 0; running.load() > 0; ++round) {
      if (round % 2 == 0) {
        for (const auto& [name, count] : m.get_data_and_clear()) {
          drained[name] += count;
        }
      } else {
        static_cast<void>(m.keys());  // folds in slices, then drops exited lanes
      }
    }
  });
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (const std::string& name : names) {
        m.add(name);  // joins the lane
      }
      for (const std::string& name : names) {
        m.add(name);  // in the lane: every item unfolded
      }
      for (int round = 0; round < kLastRounds; ++round) {
        for (const std::string& name : names) {
          m.add(name);
        }
      }
      running.fetch_sub(1);
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  drainer.join();
  for (const auto& [name, count] : m.get_data_and_clear()) {
    drained[name] += count;
  }
  EXPECT_EQ(MetricsPeer::lane_count(m), 0u);
  std::map<std::string, std::uint64_t> expected;
  for (const std::string& name : names) {
    expected[name] = std::uint64_t{2 + kLastRounds} * kThreads;
  }
  EXPECT_EQ(drained, expected);
}

// The same race, aimed: a thread's lane holds 1,024 long names that the map
// lost to a clear, so that the next fold must insert every one and takes a
// long hold; the thread starts counting its first name just as this thread
// starts that fold (a drain), and exits partway through it. The drain reads
// the first name's total early; the counts after it must stay in the lane,
// for the next read, however the lane looks when the drain reaches its end.
// A round meets the race about one time in five; a hundred rounds take a
// tenth of a second. The same with keys, which folds in slices.
class ExitDuringFoldTest : public testing::TestWithParam<Reader> {};

TEST_P(ExitDuringFoldTest, AThreadThatExitsWhileItsLaneIsFoldedLosesNothing) {
  constexpr int kRounds = 100;
  constexpr int kTail = 20000;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < velnora::internal::kLaneNames; ++i) {
    names.push_back(std::string(48, 'x') + name_of(i));
  }
  int lost_rounds = 0;
  for (int round = 0; round < kRounds; ++round) {
    Metrics m;
    std::atomic<int> phase{0};
    std::thread counter([&] {
      for (const std::string& name : names) {
        m.add(name);  // joins the lane
      }
      phase.store(1);
      while (phase.load() != 2) {
        std::this_thread::yield();
      }
      for (const std::string& name : names) {
        m.add(name);  // in the lane; the map has lost them all
      }
      phase.store(3);
      for (int i = 0; i < kTail; ++i) {
        m.add(names.front());
      }
    });
    while (phase.load() != 1) {
      std::this_thread::yield();
    }
    m.clear();
    phase.store(2);
    while (phase.load() != 3) {
      std::this_thread::yield();
    }
    std::map<std::string, std::uint64_t> drained;
    if (GetParam() == Reader::kDrain) {
      for (const auto& [name, count] : m.get_data_and_clear()) {
        drained[name] += count;
      }
    } else {
      static_cast<void>(m.keys());
    }
    counter.join();
    for (const auto& [name, count] : m.get_data_and_clear()) {
      drained[name] += count;
    }
    std::map<std::string, std::uint64_t> expected;
    for (const std::string& name : names) {
      expected[name] = 1;
    }
    expected[names.front()] += kTail;
    lost_rounds += drained == expected ? 0 : 1;
  }
  EXPECT_EQ(lost_rounds, 0) << "of " << kRounds << " rounds";
}

INSTANTIATE_TEST_SUITE_P(Readers, ExitDuringFoldTest,
                         testing::Values(Reader::kDrain, Reader::kKeys),
                         [](const testing::TestParamInfo<Reader>& reader) {
                           return reader_name(reader.param);
                         });

// A member that folds or discards the lanes also drops the lane of a thread
// that has exited, so that a program which only ever clears or sets does not
// keep every exited thread's lane.
struct ExitedLaneCase {
  const char* what;
  std::function<void(Metrics&)> run;
  Counts after;
};

std::ostream& operator<<(std::ostream& os, const ExitedLaneCase& c) { return os << c.what; }

class ExitedThreadLaneTest : public testing::TestWithParam<ExitedLaneCase> {};

TEST_P(ExitedThreadLaneTest, DropsTheLaneOfAThreadThatHasExited) {
  Metrics m;
  std::thread([&m] {
    m.add("events");
    m.add("events", 4);  // unfolded in the lane when the thread exits
  }).join();
  ASSERT_EQ(MetricsPeer::lane_count(m), 1u);
  GetParam().run(m);
  EXPECT_EQ(MetricsPeer::lane_count(m), 0u) << "the exited thread's lane was kept";
  EXPECT_EQ(m.get_data(), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(
    Members, ExitedThreadLaneTest,
    testing::Values(ExitedLaneCase{"get_data", [](Metrics& m) { static_cast<void>(m.get_data()); },
                                   Counts{{"events", 5}}},
                    ExitedLaneCase{"keys", [](Metrics& m) { static_cast<void>(m.keys()); },
                                   Counts{{"events", 5}}},
                    ExitedLaneCase{"get_data_and_clear",
                                   [](Metrics& m) {
                                     EXPECT_EQ(m.get_data_and_clear(), (Counts{{"events", 5}}));
                                   },
                                   Counts{}},
                    ExitedLaneCase{"clear", [](Metrics& m) { m.clear(); }, Counts{}},
                    ExitedLaneCase{"set",
                                   [](Metrics& m) {
                                     m.set(Counts{{"other", 1}});
                                   },
                                   Counts{{"other", 1}}}),
    velnora_test::CaseName());

// How a thread counts a name: by name, or through a handle (a new one each
// time, of the same slot).
using CountFunction = void (*)(Metrics&, const char*, unsigned int);

// Counts a name twice from its destructor. Built before the thread's first
// add, so destroyed after the thread has handed its lanes over.
struct CountsAtThreadExit {
  Metrics* m = nullptr;
  CountFunction count = nullptr;
  CountsAtThreadExit(const CountsAtThreadExit&) = delete;
  CountsAtThreadExit& operator=(const CountsAtThreadExit&) = delete;
  CountsAtThreadExit(CountsAtThreadExit&&) = delete;
  CountsAtThreadExit& operator=(CountsAtThreadExit&&) = delete;
  CountsAtThreadExit(Metrics* registry, CountFunction counting) : m(registry), count(counting) {}
  ~CountsAtThreadExit() {
    count(*m, "at-exit", 1);
    count(*m, "at-exit", 2);
  }
};

struct HandOverCase {
  const char* what;
  CountFunction count;
};

std::ostream& operator<<(std::ostream& os, const HandOverCase& c) { return os << c.what; }

class HandOverTest : public testing::TestWithParam<HandOverCase> {};

// A thread whose lanes have been handed over counts through the lock: its
// counts are kept and it starts no lane that no one would drop.
TEST_P(HandOverTest, CountsAfterTheThreadsHandOverAreKeptAndStartNoLane) {
  Metrics m;
  const CountFunction count = GetParam().count;
  std::thread([&m, count] {
    thread_local CountsAtThreadExit late(&m, count);
    static_cast<void>(late);
    count(m, "early", 1);
    count(m, "early", 4);
  }).join();
  EXPECT_THAT(m.get_data(), ElementsAre(Pair("at-exit", 3u), Pair("early", 5u)));
  EXPECT_EQ(MetricsPeer::lane_count(m), 0u) << "a lane started after the hand-over was kept";
}

INSTANTIATE_TEST_SUITE_P(
    Counting, HandOverTest,
    testing::Values(HandOverCase{"by_name", [](Metrics& m, const char* name,
                                               unsigned int delta) { m.add(name, delta); }},
                    HandOverCase{"through_a_handle",
                                 [](Metrics& m, const char* name, unsigned int delta) {
                                   m.counter(name).add(delta);
                                 }}),
    velnora_test::CaseName());

// A lane grows (at 4, 8, ... names and 8, 16, ... handle slots) after
// readers have folded what it held: what was folded must stay folded, so
// that no later read counts it again, whichever kind of read folded it.
struct FoldingRead {
  const char* what;
  // Folds every lane's counts of `names`; returns what it took out of the
  // registry.
  std::function<Counts(Metrics&, const std::vector<std::string>& names)> fold;
};

std::ostream& operator<<(std::ostream& os, const FoldingRead& r) { return os << r.what; }

std::vector<FoldingRead> folding_reads() {
  return {
      {"get_data",
       [](Metrics& m, const std::vector<std::string>&) {
         static_cast<void>(m.get_data());
         return Counts{};
       }},
      {"keys",
       [](Metrics& m, const std::vector<std::string>&) {
         static_cast<void>(m.keys());
         return Counts{};
       }},
      {"totals",
       [](Metrics& m, const std::vector<std::string>&) {
         static_cast<void>(m.totals());
         return Counts{};
       }},
      {"get_data_and_clear",
       [](Metrics& m, const std::vector<std::string>&) { return m.get_data_and_clear(); }},
      {"operator_brackets",
       [](Metrics& m, const std::vector<std::string>& names) {
         for (const std::string& name : names) {
           static_cast<void>(m[name]);
         }
         return Counts{};
       }},
  };
}

// The read, whether the thread counts through handles (or by name), and how
// many names it counts.
using GrowthCase = std::tuple<FoldingRead, bool, std::size_t>;

class LaneGrowthTest : public testing::TestWithParam<GrowthCase> {};

TEST_P(LaneGrowthTest, WhatReadersFoldedStaysFoldedWhenTheLaneGrows) {
  const FoldingRead& read = std::get<0>(GetParam());
  const bool through_handles = std::get<1>(GetParam());
  const std::size_t count = std::get<2>(GetParam());
  Metrics m;
  IdleThread counter;
  std::vector<std::string> names;
  std::vector<velnora::Counter> handles;
  Counts counted;
  Counts taken;
  // Up to each power of two the lane has room; the next name grows it.
  for (std::size_t begin = 0; begin < count;) {
    const std::size_t end = std::min(begin == 0 ? 1 : 2 * begin, count);
    for (std::size_t i = begin; i < end; ++i) {
      names.push_back(name_of(i));
      if (through_handles) {
        handles.push_back(m.counter(names.back()));
      }
      counted[names.back()] += 3;
    }
    counter.run([&] {
      for (std::size_t i = begin; i < end; ++i) {
        for (const unsigned int delta : {1U, 2U}) {  // the second lands in the lane
          if (through_handles) {
            handles[i].add(delta);
          } else {
            m.add(names[i], delta);
          }
        }
      }
    });
    for (const auto& [name, n] : read.fold(m, names)) {
      taken[name] += n;
    }
    begin = end;
  }
  Counts seen = taken;
  for (const auto& [name, n] : m.get_data()) {
    seen[name] += n;
  }
  EXPECT_EQ(seen, counted);
  EXPECT_EQ(MetricsPeer::check_index(m), "");
}

std::string growth_case_name(const testing::TestParamInfo<GrowthCase>& param_info) {
  const auto& [read, through_handles, count] = param_info.param;
  return std::string(read.what) + (through_handles ? "_handles_" : "_names_") +
         std::to_string(count);
}

// Past a lane's 1,024 names a thread counts through the lock.
INSTANTIATE_TEST_SUITE_P(ReadsAndSizes, LaneGrowthTest,
                         testing::Combine(testing::ValuesIn(folding_reads()), testing::Bool(),
                                          testing::Values(std::size_t{5}, std::size_t{300},
                                                          std::size_t{1500})),
                         growth_case_name);

// A thread counts into a registry that is destroyed while the thread lives;
// a new registry built in the same storage must not take the old lane for
// its own, and the thread's dead lanes must not pile up.
TEST(LanesTest, ARegistryDiesWhileItsThreadCountsAndTheThreadMovesOn) {
  std::optional<Metrics> slot;
  slot.emplace();
  const Metrics* const address = &*slot;
  std::promise<void> counted;
  std::promise<void> replaced;
  std::shared_future<void> replaced_future = replaced.get_future().share();
  std::size_t lanes_of_new_registry = 0;
  std::size_t lanes_after = 0;
  std::size_t lanes_after_many = 0;
  std::optional<unsigned int> seen_by_thread;
  std::thread counter([&] {
    slot->add("events");
    slot->add("events", 41);  // unfolded in the lane when the registry dies
    counted.set_value();
    replaced_future.wait();
    slot->add("events");
    lanes_of_new_registry = MetricsPeer::lane_count(*slot);
    slot->add("events", 2);
    seen_by_thread = slot->find("events");
    lanes_after = velnora::internal::thread_lane_count();
    for (int i = 0; i < 100; ++i) {
      Metrics other;
      other.add("events");
      other.add("events");
    }
    slot->add("later");
    lanes_after_many = velnora::internal::thread_lane_count();
  });
  counted.get_future().wait();
  EXPECT_EQ(slot->find("events"), 42u);
  slot.reset();
  slot.emplace();
  ASSERT_EQ(&*slot, address) << "the new registry is not at the old one's address";
  replaced.set_value();
  counter.join();
  EXPECT_EQ(seen_by_thread, 3u);
  EXPECT_THAT(slot->get_data(), ElementsAre(Pair("events", 3u), Pair("later", 1u)));
  EXPECT_EQ(lanes_of_new_registry, 1u) << "the new registry took the old one's lane";
  EXPECT_EQ(lanes_after, 1u) << "the dead registry's lane was not dropped";
  EXPECT_LE(lanes_after_many, 2u) << "lanes of dead registries piled up";
}

// Past a lane's cap a thread keeps counting, through the lock.
TEST(LanesTest, NamesPastTheLanesCapAreCountedThroughTheLock) {
  Metrics m;
  const std::size_t names = velnora::internal::kLaneNames + 10;
  Counts expected;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < names; ++i) {
      m.add(name_of(i), static_cast<unsigned int>(round + 1));
      expected[name_of(i)] += static_cast<unsigned int>(round + 1);
    }
  }
  EXPECT_EQ(m.get_data(), expected);
  EXPECT_EQ(MetricsPeer::check_index(m), "");
}

// Many threads each count the same names into two registries at once.
TEST(LanesTest, ThreadsCountingIntoTwoRegistriesKeepThemApart) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 2000;
  Metrics a;
  Metrics b;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        a.add("events");
        b.add("events", 2);
        a.add(name_of(static_cast<std::size_t>(i % 7)));
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(a.find("events"), unsigned{kThreads * kRounds});
  EXPECT_EQ(b.find("events"), unsigned{2 * kThreads * kRounds});
  EXPECT_EQ(b.keys(), std::vector<std::string>{"events"});
  unsigned int named = 0;
  for (const auto& [name, count] : a.get_data()) {
    named += name == "events" ? 0 : count;
  }
  EXPECT_EQ(named, unsigned{kThreads * kRounds});
}

// A lane remembers which item a name's address found; a buffer that is
// reused for other bytes, or for a name of another length, at that address
// must still count the name it now holds.
TEST(LanesTest, ABufferReusedForAnotherNameCountsTheNameItHolds) {
  Metrics m;
  for (std::size_t i = 0; i < 8; ++i) {
    m.add(name_of(i));  // past the names a lane searches by comparison
  }
  std::array<char, 16> buffer{};
  const auto count_as = [&](const char* text, std::size_t size) {
    std::copy(text, text + size, buffer.begin());
    m.add(std::string_view(buffer.data(), size));
  };
  for (int round = 0; round < 3; ++round) {
    count_as("alpha-counter", 13);
    count_as("bravo-counter", 13);
    count_as("alpha-counter", 13);
    count_as("alpha-count", 11);
  }
  EXPECT_EQ(m.find("alpha-counter"), 6u);
  EXPECT_EQ(m.find("bravo-counter"), 3u);
  EXPECT_EQ(m.find("alpha-count"), 3u);
}

}  // namespace
