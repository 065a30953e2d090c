// The line of threads waiting for a registry's lock, and the reads in
// slices that let it in, checked at chosen locks of one thread (see
// lock_hooks.h): every ticket is served once its holder has had the lock,
// so that the line is at rest again; a newcomer queues behind a thread in
// line rather than take the lock past it; a thread that queued while a
// reader held a slice has the lock before the reader's next slice; a read
// restarted three times by resets is taken under one whole hold; and a read
// abandoned between two slices, its next lock failing, unpins the lane it
// was partway through without the lock, for another thread to drop. Built
// under ThreadSanitizer too, which then checks that unpin against the drop.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "job_thread.h"
#include "lock_hooks.h"
#include "metrics.h"
#include "metrics_peer.h"
#include "numbered.h"

namespace {

using Counts = std::map<std::string, unsigned int>;
using velnora::Metrics;
using velnora::MetricsPeer;
using velnora_test::ArmLocks;
using velnora_test::LockHooks;

// Every wait for another thread ends by this deadline.
constexpr std::chrono::seconds kPatience{20};

// Waits until `done()` holds, yielding, for kPatience at most; returns
// whether it held.
template <typename Condition>
bool eventually(Condition&& done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

// A thread started and joined, so that the process is known to have had a
// second thread: the lock takes the line into account only then.
void make_the_process_threaded() {
  std::thread([] {}).join();
}

// `count` names, enough for count / 512 slices and more.
Counts names(std::size_t count) {
  Counts counts;
  for (std::size_t i = 0; i < count; ++i) {
    counts[velnora_test::numbered("line-", i)] = 1;
  }
  return counts;
}

// Threads that find the lock taken take tickets; each is served once it
// has had the lock, and the line is then at rest: as many served as issued.
TEST(LockLineTest, EveryTicketIsServedOnceItsHolderHasHadTheLock) {
  make_the_process_threaded();
  constexpr std::uint32_t kWaiters = 3;
  Metrics m;
  const std::uint32_t issued = MetricsPeer::tickets(m);
  std::vector<std::thread> waiters;
  {
    const std::lock_guard<std::mutex> hold(MetricsPeer::mutex(m));
    for (std::uint32_t i = 0; i < kWaiters; ++i) {
      waiters.emplace_back([&m, i] { m.add(velnora_test::numbered("waiter-", i)); });
    }
    ASSERT_TRUE(eventually([&] { return MetricsPeer::tickets(m) == issued + kWaiters; }))
        << MetricsPeer::tickets(m) - issued << " of " << kWaiters << " waiters in line";
  }
  for (std::thread& waiter : waiters) {
    waiter.join();
  }
  EXPECT_EQ(MetricsPeer::tickets(m), issued + kWaiters);
  EXPECT_EQ(MetricsPeer::served(m), MetricsPeer::tickets(m)) << "the line is not at rest";
  EXPECT_EQ(m.get_data().size(), kWaiters);
}

// With a thread in line (a ticket not yet served) a newcomer that finds the
// lock free still takes a ticket and waits its turn. The thread in line
// here never comes, so the newcomer has the lock once the line stands
// still for a moment, and the test then serves the stray ticket itself.
TEST(LockLineTest, ANewcomerQueuesBehindAThreadInLine) {
  make_the_process_threaded();
  Metrics m(Counts{{"a", 1}});
  const std::uint32_t issued = MetricsPeer::tickets(m);
  ASSERT_EQ(MetricsPeer::served(m), issued);
  MetricsPeer::take_phantom_ticket(m);
  EXPECT_EQ(m.find("a"), 1u);
  EXPECT_EQ(MetricsPeer::tickets(m), issued + 2) << "the newcomer took the lock past the line";
  EXPECT_EQ(MetricsPeer::served(m), issued + 1);
  MetricsPeer::serve_phantom_ticket(m);
  EXPECT_EQ(MetricsPeer::served(m), MetricsPeer::tickets(m));
}

// A reader copying three slices; while it holds the first copy slice
// another thread comes for the lock and takes a ticket. The reader must
// let it in before its next slice: when the reader comes back for the lock
// the waiter has been served (or the reader's millisecond of waiting has
// run out, which only a machine too busy to run the waiter explains: the
// round is then tried again). The waiter's name, which sorts last, is then
// in the copy.
TEST(LockLineTest, AWaiterQueuedDuringASliceHasTheLockBeforeTheReadersNextSlice) {
  make_the_process_threaded();
  const Counts loaded = names(3 * MetricsPeer::slice() - 100);
  const std::string waiter_name = "zzz-waiter";
  int conclusive = 0;
  for (int round = 0; round < 20 && conclusive == 0; ++round) {
    Metrics m(loaded);
    std::optional<std::thread> waiter;
    bool queued = false;
    bool served_before_next_slice = false;
    std::chrono::nanoseconds away{0};
    const LockHooks hooks{
        [&](int n) {
          if (n == 3) {  // the reader's second copy slice
            served_before_next_slice = MetricsPeer::served(m) == MetricsPeer::tickets(m);
            away = std::chrono::steady_clock::now() - velnora_test::last_unlock();
          }
          return true;
        },
        [&](int n) {
          if (n == 2) {  // the first copy slice, the fold before it being lock 1
            const std::uint32_t issued = MetricsPeer::tickets(m);
            waiter.emplace([&m, &waiter_name] { m.add(waiter_name); });
            queued = eventually([&] { return MetricsPeer::tickets(m) == issued + 1; });
          }
        }};
    Counts copy;
    {
      const ArmLocks arm(hooks);
      copy = m.get_data();
    }
    ASSERT_TRUE(waiter.has_value()) << "the reader took fewer than two locks";
    waiter->join();
    ASSERT_TRUE(queued) << "the waiter never took a ticket";
    if (!served_before_next_slice && away >= std::chrono::milliseconds(1)) {
      continue;  // the waiter did not run within the reader's millisecond
    }
    ++conclusive;
    EXPECT_TRUE(served_before_next_slice)
        << "the reader came back for the lock after "
        << std::chrono::duration_cast<std::chrono::microseconds>(away).count()
        << " us with a waiter still in line";
    EXPECT_EQ(copy.count(waiter_name), 1u) << "the waiter's add is not in the next slices";
    EXPECT_EQ(MetricsPeer::served(m), MetricsPeer::tickets(m));
  }
  if (conclusive == 0) {
    GTEST_SKIP() << "in 20 rounds the waiter never ran within the reader's millisecond";
  }
}

// A reset between two slices restarts the read; after three restarts the
// read is taken under one whole hold. Here a `set` (on another thread)
// comes before the second slice of each of the first three attempts, so
// the reader takes its locks as: the fold (1), then, per attempt, a first
// slice and the lock at which it finds the reset (2 and 3, 4 and 5, 6 and
// 7), then one whole hold (8), and no more.
TEST(LockLineTest, AfterThreeRestartsAReadIsTakenUnderOneWholeHold) {
  ASSERT_EQ(MetricsPeer::restarts(), 3);
  const Counts loaded = names(3 * MetricsPeer::slice());
  Metrics m(loaded);
  int locks = 0;
  const LockHooks hooks{[&](int n) {
                          locks = n;
                          if (n == 3 || n == 5 || n == 7) {
                            std::thread([&m, &loaded] { m.set(loaded); }).join();
                          }
                          return true;
                        },
                        {}};
  Counts copy;
  {
    const ArmLocks arm(hooks);
    copy = m.get_data();
  }
  EXPECT_EQ(locks, 8) << "the read took " << locks << " locks";
  EXPECT_EQ(copy, loaded);
}

// A thread's lane of 2 slices of names, each counted twice, the second in
// the lane; the thread has exited, so that its lane is due to be dropped.
Counts count_on_an_exited_thread(Metrics& m) {
  Counts counted = [] {
    Counts c;
    for (std::size_t i = 0; i < 2 * MetricsPeer::slice(); ++i) {
      c[velnora_test::numbered("pinned-", i)] = 3;
    }
    return c;
  }();
  std::thread([&m, &counted] {
    for (const auto& entry : counted) {
      m.add(entry.first);
      m.add(entry.first, 2);
    }
  }).join();
  return counted;
}

// A reader folds the exited thread's lane a slice at a time and pins it
// between slices. Its lock for the second slice fails: the read throws,
// and unpins the lane without the lock on its way out, while another
// thread goes on reading (folding, and dropping the lane once unpinned).
// Nothing is lost or counted twice, and the lane is dropped.
TEST(UnpinTest, AReadAbandonedBetweenSlicesUnpinsItsLaneForAnotherThreadToDrop) {
  make_the_process_threaded();
  Metrics m;
  const Counts counted = count_on_an_exited_thread(m);
  ASSERT_EQ(MetricsPeer::lane_count(m), 1u);
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> dropped{false};
  // The other reader tells of the drop through an atomic of its own, not
  // the registry's lock, so that nothing but the lane's pin orders the
  // reader's unpin before the drop (which ThreadSanitizer then checks).
  std::thread other([&] {
    while (!go.load()) {
      std::this_thread::yield();
    }
    while (!stop.load() && !dropped.load()) {
      static_cast<void>(m.get_data());
      dropped.store(MetricsPeer::lane_count(m) == 0);
    }
  });
  const LockHooks hooks{[&](int n) {
                          if (n == 2) {
                            go.store(true);
                            return false;  // the second fold slice's lock fails
                          }
                          return true;
                        },
                        {}};
  bool threw = false;
  {
    const ArmLocks arm(hooks);
    try {
      static_cast<void>(m.keys());
    } catch (const std::system_error& e) {
      threw = e.code() == std::error_code(EINVAL, std::generic_category());
    }
  }
  const bool was_dropped = eventually([&] { return dropped.load(); });
  stop.store(true);
  other.join();
  EXPECT_TRUE(threw) << "the read did not meet the failed lock";
  EXPECT_TRUE(was_dropped) << "the lane stayed pinned";
  EXPECT_EQ(MetricsPeer::lane_count(m), 0u);
  EXPECT_EQ(m.get_data(), counted);
}

// A read of the cumulative totals forgets a drained name only if nobody
// counted it again: here another thread counts it in its lane just before
// the read's forgetting takes the lock, after the read's fold. The name is
// kept, at its total from before, and the next read shows the count on top
// of it, not a counter reset.
TEST(ForgetLineTest, ANameCountedInALaneJustBeforeTheForgettingIsKept) {
  std::chrono::steady_clock::time_point now{std::chrono::seconds(1)};
  Metrics m;
  m.keep_cumulative_totals();
  m.forget_drained_after(std::chrono::milliseconds(20), [&now] { return now; });
  velnora_test::JobThread worker;
  worker.run([&m] { m.add("x"); });  // "x" joins the worker's lane
  static_cast<void>(m.get_data_and_clear());
  now += std::chrono::milliseconds(20);
  bool counted = false;
  // The read's locks: the second lock (1), the fold (2), the copy (3),
  // then the forgetting (4).
  const LockHooks hooks{[&](int n) {
                          if (n == 4 && !counted) {
                            counted = true;
                            worker.run([&m] { m.add("x", 5); });  // in the lane, no lock
                          }
                          return true;
                        },
                        {}};
  std::map<std::string, std::uint64_t> first;
  {
    const ArmLocks arm(hooks);
    first = m.cumulative_totals();
  }
  ASSERT_TRUE(counted) << "the read took fewer locks than a fold, a copy and a forgetting";
  EXPECT_EQ(first, (std::map<std::string, std::uint64_t>{{"x", 1}}));
  EXPECT_EQ(m.cumulative_totals(), (std::map<std::string, std::uint64_t>{{"x", 6}}));
}

}  // namespace
