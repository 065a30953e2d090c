// Several threads on one registry. Run under ThreadSanitizer too: besides
// the exact counts checked here, no data race may be reported.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "metrics.h"

namespace {

using Counts = std::map<std::string, unsigned int>;
using velnora::Metrics;

constexpr int kAdders = 4;
constexpr int kAddsPerThread = 20000;

const std::vector<std::string>& counted_names() {
  static const std::vector<std::string> names{"access", "error", "", std::string(48, 'n')};
  return names;
}

void add_into(Counts& total, const Counts& part) {
  for (const auto& entry : part) {
    total[entry.first] += entry.second;
  }
}

TEST(ConcurrencyTest, DrainingWhileCountingLosesNothing) {
  Metrics m;
  std::atomic<int> adders_left{kAdders};
  std::vector<std::thread> threads;
  threads.reserve(kAdders);
  for (int t = 0; t < kAdders; ++t) {
    threads.emplace_back([&m, &adders_left, t] {
      const auto& names = counted_names();
      for (int i = 0; i < kAddsPerThread; ++i) {
        m.add(names[static_cast<std::size_t>(i + t) % names.size()]);
      }
      adders_left.fetch_sub(1);
    });
  }
  // New names inserted meanwhile rebalance the tree under the adders.
  std::thread inserter([&m, &adders_left] {
    for (int i = 0; adders_left.load() > 0; ++i) {
      static_cast<void>(m["inserted-" + std::to_string(i % 5000)]);
    }
  });

  Counts drained;
  int drains = 0;
  while (adders_left.load() > 0) {
    add_into(drained, m.get_data_and_clear());
    ++drains;
  }
  for (auto& thread : threads) {
    thread.join();
  }
  inserter.join();
  add_into(drained, m.get_data_and_clear());

  unsigned long long total = 0;
  for (const auto& name : counted_names()) {
    total += drained[name];
  }
  EXPECT_EQ(total, static_cast<unsigned long long>(kAdders) * kAddsPerThread)
      << "after " << drains << " drains";
  for (const auto& entry : drained) {
    if (entry.first.rfind("inserted-", 0) == 0) {
      EXPECT_EQ(entry.second, 0u) << entry.first;
    }
  }
  EXPECT_TRUE(m.get_data().empty());
}

bool strictly_ascending(const std::vector<std::string>& names) {
  return std::adjacent_find(names.begin(), names.end(),
                            [](const std::string& a, const std::string& b) { return !(a < b); }) ==
         names.end();
}

TEST(ConcurrencyTest, EveryOperationAtOnce) {
  constexpr int kRounds = 2000;
  // Large enough that loading it and copying it take a while under the lock.
  Counts loaded{{"loaded-a", 1}, {"loaded-b", 2}, {std::string(40, 'L'), 3}};
  for (unsigned int i = 0; i < 1000; ++i) {
    loaded.emplace("loaded-" + std::to_string(i), i);
  }
  Metrics m(loaded);
  std::atomic<int> bad_orders{0};
  std::atomic<int> bad_loads{0};
  std::vector<std::thread> threads;

  threads.emplace_back([&m] {
    for (int i = 0; i < kRounds; ++i) {
      static_cast<void>(m["new-" + std::to_string(i)]);
    }
  });
  threads.emplace_back([&m] {
    for (int i = 0; i < kRounds; ++i) {
      m.add("added-" + std::to_string(i % 64), 3);
    }
  });
  threads.emplace_back([&m, &bad_orders] {
    for (int i = 0; i < kRounds / 4; ++i) {
      if (!strictly_ascending(m.keys())) {
        bad_orders.fetch_add(1);
      }
    }
  });
  threads.emplace_back([&m, &bad_loads] {
    for (int i = 0; i < kRounds / 4; ++i) {
      // Each snapshot loads a registry of its own, which must hold exactly it.
      Counts snapshot = m.get_data();
      Metrics other(snapshot);
      other.add("other-" + std::to_string(i));
      ++snapshot["other-" + std::to_string(i)];
      if (other.get_data() != snapshot) {
        bad_loads.fetch_add(1);
      }
    }
  });
  threads.emplace_back([&m] {
    for (int i = 0; i < kRounds / 4; ++i) {
      switch (i % 3) {
        case 0:
          m.clear();
          break;
        case 1:
          m.get_data_and_clear();
          break;
        default:
          break;
      }
    }
  });
  threads.emplace_back([&m, &loaded] {
    for (int i = 0; i < kRounds / 4; ++i) {
      if (i % 2 == 0) {
        m.set(loaded);
      } else {
        m.set(Counts{{"set-" + std::to_string(i), static_cast<unsigned int>(i)}});
      }
    }
  });
  for (auto& thread : threads) {
    thread.join();
  }

  EXPECT_EQ(bad_orders.load(), 0);
  EXPECT_EQ(bad_loads.load(), 0) << "a registry loaded from a snapshot did not hold it";
  // After the storm the registry still behaves: a final load is exact.
  m.set(loaded);
  EXPECT_EQ(m.get_data(), loaded);
  m.add("loaded-a");
  EXPECT_EQ(m.find("loaded-a"), 2u);
}

// Eight threads add random deltas, each through its own lane, to names they
// share and to names of their own that keep appearing for the first time,
// while another thread drains the registry at random moments. Every count
// lands in exactly one drain: the drains plus what is left equal what was
// added, name by name.
//
// The drainer's pauses are work of its own (reads of the registry), not
// yields or sleeps, which on a loaded machine last a whole time slice each;
// and each counting thread, every so many events, waits for two more
// drains to end, so that one of them began after its last add and before
// its next: the drains fall among the adds however the threads are
// scheduled.
TEST(ConcurrencyTest, AddingAtRandomWhileDrainingAtRandomConservesEveryCount) {
  constexpr int kThreads = 8;
  constexpr int kEventsPerThread = 20000;
  constexpr int kEventsBetweenWaits = 2000;
  Metrics m;
  std::vector<Counts> added(kThreads);
  std::atomic<int> counting{kThreads};
  std::mutex drains_mutex;
  std::condition_variable drain_ended;
  int drains_ended = 0;  // guarded by drains_mutex
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<std::mt19937::result_type>(1000 + t));
      Counts& mine = added[static_cast<std::size_t>(t)];
      for (int i = 0; i < kEventsPerThread; ++i) {
        if (i > 0 && i % kEventsBetweenWaits == 0) {
          std::unique_lock<std::mutex> lock(drains_mutex);
          const int seen = drains_ended;
          drain_ended.wait(lock, [&] { return drains_ended >= seen + 2; });
        }
        const std::string name =
            random() % 2 == 0
                ? counted_names()[random() % counted_names().size()]
                : std::string("t")
                      .append(std::to_string(t))
                      .append("-")
                      .append(std::to_string(random() % static_cast<unsigned int>(i + 1)));
        // Large deltas too, so that counts wrap.
        const auto delta = random() % 8 == 0 ? static_cast<unsigned int>(random())
                                             : static_cast<unsigned int>(random() % 4);
        m.add(name, delta);
        mine[name] += delta;
      }
      counting.fetch_sub(1);
    });
  }

  Counts drained;
  int drains = 0;
  int drains_with_counts = 0;
  // The same pauses every run.
  std::mt19937 random(7);  // NOLINT(cert-msc32-c,cert-msc51-cpp)
  while (counting.load() > 0) {
    for (auto pause = random() % 2000; pause > 0; --pause) {
      static_cast<void>(m.find(counted_names()[pause % counted_names().size()]));
    }
    const Counts taken = m.get_data_and_clear();
    drains_with_counts += taken.empty() ? 0 : 1;
    add_into(drained, taken);
    ++drains;
    {
      const std::lock_guard<std::mutex> lock(drains_mutex);
      ++drains_ended;
    }
    drain_ended.notify_all();
  }
  for (auto& thread : threads) {
    thread.join();
  }
  add_into(drained, m.get_data_and_clear());

  Counts expected;
  for (const Counts& part : added) {
    add_into(expected, part);
  }
  EXPECT_EQ(drained, expected) << "after " << drains << " drains";
  // Counts were split among drains made while the threads counted.
  EXPECT_GT(drains_with_counts, 1) << "of " << drains << " drains";
}

}  // namespace
