// Lock-failure injection: pthread_mutex_lock (and pthread_mutex_trylock) is
// replaced by one that, once armed, fails with EINVAL instead of locking. Every operation must then
// throw std::system_error carrying that error, with the registry exactly as
// it was.
//
// The same replacement, with pthread_mutex_unlock's, counts the locks each
// thread holds, and the replaced operator delete counts what is freed while
// one is held: the calls that drop a whole registry's contents must free
// them after releasing its lock.
//
// And the lock can pause a thread: armed on it, the thread's n-th lock from
// then on first runs a given action, so that a test can put a call of its
// choosing between two holds of a registry's lock by another call.

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <new>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "case_name.h"
#include "metrics.h"
#include "metrics_peer.h"

namespace {

std::atomic<bool> g_fail_locks{false};
thread_local int t_locks_held = 0;
// Allocations this thread made while it held a lock, this hold and at most.
thread_local long t_allocations_this_hold = 0;
thread_local long t_most_allocations_in_a_hold = 0;
thread_local long t_holds = 0;
// The pause: the locks this thread takes before it (0: none armed), and the
// action, run once just before the thread takes that lock.
thread_local int t_locks_until_pause = 0;
thread_local const std::function<void()>* t_pause = nullptr;

void held_one_more() {
  if (++t_locks_held == 1) {
    t_allocations_this_hold = 0;
    ++t_holds;
  }
}
std::atomic<bool> g_watch_frees{false};
std::atomic<long> g_frees_watched{0};
std::atomic<long> g_frees_under_lock{0};

using LockFunction = int (*)(pthread_mutex_t*);

LockFunction real_lock() {
  static const auto real = reinterpret_cast<LockFunction>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
  return real;
}

LockFunction real_unlock() {
  static const auto real = reinterpret_cast<LockFunction>(dlsym(RTLD_NEXT, "pthread_mutex_unlock"));
  return real;
}

void* allocate(std::size_t size) {
  if (t_locks_held > 0) {
    ++t_allocations_this_hold;
  }
  void* p = std::malloc(size == 0 ? 1 : size);  // NOLINT(cppcoreguidelines-no-malloc)
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  return p;
}

void deallocate(void* p) noexcept {
  if (p != nullptr && g_watch_frees.load(std::memory_order_relaxed)) {
    g_frees_watched.fetch_add(1, std::memory_order_relaxed);
    if (t_locks_held > 0) {
      g_frees_under_lock.fetch_add(1, std::memory_order_relaxed);
    }
  }
  std::free(p);  // NOLINT(cppcoreguidelines-no-malloc)
}

}  // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
  if (t_locks_until_pause > 0 && --t_locks_until_pause == 0) {
    (*t_pause)();
  }
  if (g_fail_locks.load()) {
    return EINVAL;
  }
  const int result = real_lock()(mutex);
  if (result == 0) {
    held_one_more();
  }
  return result;
}

// Counted too, so that an unlock after a successful try_lock keeps the
// count right. Armed, it fails as the lock does: a caller that tries first
// and then locks must meet the failure too.
extern "C" int pthread_mutex_trylock(pthread_mutex_t* mutex) {
  if (g_fail_locks.load()) {
    return EINVAL;
  }
  static const auto real =
      reinterpret_cast<LockFunction>(dlsym(RTLD_NEXT, "pthread_mutex_trylock"));
  const int result = real(mutex);
  if (result == 0) {
    held_one_more();
  }
  return result;
}

extern "C" int pthread_mutex_unlock(pthread_mutex_t* mutex) {
  if (--t_locks_held == 0) {
    t_most_allocations_in_a_hold = std::max(t_most_allocations_in_a_hold, t_allocations_this_hold);
  }
  return real_unlock()(mutex);
}

// malloc and free underneath, so that the counts above see every free.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { deallocate(p); }
void operator delete[](void* p) noexcept { deallocate(p); }
void operator delete(void* p, std::size_t) noexcept { deallocate(p); }
void operator delete[](void* p, std::size_t) noexcept { deallocate(p); }

namespace {

using Counts = std::map<std::string, unsigned int>;
using velnora::Metrics;

const Counts& initial() {
  static const Counts counts{{"access", 2}, {"error", 0}, {std::string(40, 'n'), 7}};
  return counts;
}

struct LockCase {
  const char* what;
  std::function<void(Metrics&)> run;
};

std::ostream& operator<<(std::ostream& os, const LockCase& c) { return os << c.what; }

class LockFailureTest : public testing::TestWithParam<LockCase> {};

void expect_system_error_and_no_change(const LockCase& c) {
  Metrics m(initial());
  g_fail_locks.store(true);
  std::error_code code;
  try {
    c.run(m);
  } catch (const std::system_error& e) {
    code = e.code();
  }
  g_fail_locks.store(false);
  EXPECT_EQ(code, std::error_code(EINVAL, std::generic_category()));
  EXPECT_EQ(m.get_data(), initial());
}

TEST_P(LockFailureTest, ThrowsSystemErrorAndChangesNothing) {
  expect_system_error_and_no_change(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Operations, LockFailureTest,
    testing::Values(
        LockCase{"operator[] inserting", [](Metrics& m) { ++m["new"]; }},
        LockCase{"operator[] existing", [](Metrics& m) { ++m["access"]; }},
        LockCase{"add", [](Metrics& m) { m.add("access"); }},
        LockCase{"add_many",
                 [](Metrics& m) {
                   m.add_many({{"access", 1}, {"new", 2}});
                 }},
        LockCase{"find", [](Metrics& m) { static_cast<void>(m.find("access")); }},
        LockCase{"set",
                 [](Metrics& m) {
                   m.set(Counts{{"other", 1}});
                 }},
        LockCase{"clear", [](Metrics& m) { m.clear(); }},
        LockCase{"keys", [](Metrics& m) { static_cast<void>(m.keys()); }},
        LockCase{"get_data", [](Metrics& m) { static_cast<void>(m.get_data()); }},
        LockCase{"get_data_and_clear", [](Metrics& m) { m.get_data_and_clear(); }},
        LockCase{"loading another registry", [](Metrics&) { Metrics other(initial()); }},
        LockCase{"counter", [](Metrics& m) { static_cast<void>(m.counter("new")); }},
        LockCase{"totals", [](Metrics& m) { static_cast<void>(m.totals()); }},
        LockCase{"keep_cumulative_totals", [](Metrics& m) { m.keep_cumulative_totals(); }},
        LockCase{"cumulative_totals", [](Metrics& m) { static_cast<void>(m.cumulative_totals()); }},
        LockCase{"visit_cumulative_totals",
                 [](Metrics& m) {
                   struct Nothing : Metrics::TotalsVisitor {
                     void start(std::size_t /*names*/) override {}
                     void visit(const Metrics::NameTotal* /*totals*/,
                                std::size_t /*count*/) override {}
                   } nothing;
                   m.visit_cumulative_totals(nothing);
                 }}),
    velnora_test::CaseName());

// The calls that take the lock for a short hold take it at once while the
// process has had only one thread (as it has when a test runs on its own),
// and otherwise try it first and wait in line when that fails, locking only
// then: the failure must reach the caller that way too. One thread started
// and joined makes the process multi-threaded for good.
class LockFailureInAThreadedProcessTest : public testing::TestWithParam<LockCase> {};

TEST_P(LockFailureInAThreadedProcessTest, ThrowsSystemErrorAndChangesNothing) {
  std::thread([] {}).join();
  expect_system_error_and_no_change(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    ShortHolds, LockFailureInAThreadedProcessTest,
    testing::Values(LockCase{"operator[] inserting", [](Metrics& m) { ++m["new"]; }},
                    LockCase{"operator[] existing", [](Metrics& m) { ++m["access"]; }},
                    LockCase{"add", [](Metrics& m) { m.add("access"); }},
                    LockCase{"add_many",
                             [](Metrics& m) {
                               m.add_many({{"access", 1}, {"new", 2}});
                             }},
                    LockCase{"find", [](Metrics& m) { static_cast<void>(m.find("access")); }},
                    LockCase{"counter", [](Metrics& m) { static_cast<void>(m.counter("new")); }}),
    velnora_test::CaseName());

// A name this thread has counted before is counted in its lane, with no
// lock to fail; every reader then sees it.
TEST(LockFailureTest, AddOfANameInTheLaneTakesNoLock) {
  Metrics m(initial());
  m.add("access");
  g_fail_locks.store(true);
  m.add("access", 4);
  g_fail_locks.store(false);
  Counts expected = initial();
  expected["access"] += 5;
  EXPECT_EQ(m.get_data(), expected);
}

// A lane holds at most kLaneNames names: with the lock failing, every name
// that joined it still counts, and each name past the cap, counted through
// the lock, fails and changes nothing.
TEST(LockFailureTest, NamesPastTheLanesCapTakeTheLock) {
  constexpr std::size_t kPast = 3;
  const std::size_t cap = velnora::internal::kLaneNames;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < cap + kPast; ++i) {
    names.push_back("capped-" + std::to_string(i));
  }
  Metrics m;
  for (const std::string& name : names) {
    m.add(name);  // each name's first add takes the lock; the first `cap` join the lane
  }
  std::vector<std::size_t> refused;
  g_fail_locks.store(true);
  for (std::size_t i = 0; i < names.size(); ++i) {
    try {
      m.add(names[i], 2);
    } catch (const std::system_error&) {
      refused.push_back(i);
    }
  }
  g_fail_locks.store(false);
  EXPECT_THAT(refused, testing::ElementsAre(cap, cap + 1, cap + 2));
  Counts expected;
  for (std::size_t i = 0; i < names.size(); ++i) {
    expected[names[i]] = i < cap ? 3 : 1;
  }
  EXPECT_EQ(m.get_data(), expected);
}

// A thread's first use of a handle, and add(0), take the lock: with it
// failing they throw and change nothing; once the thread's lane covers the
// handle, counting through it takes no lock.
TEST(LockFailureTest, AHandlesFirstUseTakesTheLockLaterOnesDoNot) {
  Metrics m(initial());
  const velnora::Counter access = m.counter("access");
  g_fail_locks.store(true);
  for (const unsigned int delta : {1U, 0U}) {
    EXPECT_THROW(access.add(delta), std::system_error) << "add(" << delta << ")";
  }
  g_fail_locks.store(false);
  EXPECT_EQ(m.get_data(), initial());
  access.add();  // this thread's lane now covers the handle
  g_fail_locks.store(true);
  access.add(4);
  EXPECT_THROW(access.add(0), std::system_error);
  g_fail_locks.store(false);
  Counts expected = initial();
  expected["access"] += 5;
  EXPECT_EQ(m.get_data(), expected);
}

// Names longer than the small-string buffer, so that every name is a
// block of its own to free.
Counts long_names(std::size_t count) {
  Counts counts;
  for (std::size_t i = 0; i < count; ++i) {
    counts.emplace("a.name.long.enough.to.live.on.the.heap." + std::to_string(i), 1);
  }
  return counts;
}

struct DropCase {
  const char* what;
  std::function<void(Metrics&)> run;
};

std::ostream& operator<<(std::ostream& os, const DropCase& c) { return os << c.what; }

class FreeOutsideLockTest : public testing::TestWithParam<DropCase> {};

TEST_P(FreeOutsideLockTest, FreesTheOldContentsAfterReleasingTheLock) {
  for (const std::size_t count : {std::size_t{1}, std::size_t{5}, std::size_t{300}}) {
    Metrics m(long_names(count));
    g_frees_watched.store(0);
    g_frees_under_lock.store(0);
    g_watch_frees.store(true);
    GetParam().run(m);
    g_watch_frees.store(false);
    // Each name's node and its heap buffer at least.
    EXPECT_GE(g_frees_watched.load(), static_cast<long>(2 * count)) << count << " names";
    EXPECT_EQ(g_frees_under_lock.load(), 0) << count << " names";
    EXPECT_EQ(m.get_data(), Counts{});
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, FreeOutsideLockTest,
                         testing::Values(DropCase{"clear", [](Metrics& m) { m.clear(); }},
                                         DropCase{"set", [](Metrics& m) { m.set(Counts{}); }},
                                         DropCase{"get_data_and_clear",
                                                  [](Metrics& m) {
                                                    static_cast<void>(m.get_data_and_clear());
                                                  }}),
                         velnora_test::CaseName());

}  // namespace

namespace {

// Reads hold the lock for one slice of names at a time: copying a name
// allocates its node (and its buffer, for a long name), so no hold of the
// lock may allocate for more names than a slice; and folding the lanes of
// many names takes as many holds as it takes slices.
TEST(SliceBoundTest, ReadsHoldTheLockForOneSliceAtATime) {
  constexpr std::size_t kNames = 5000;
  const std::size_t slice = velnora::MetricsPeer::slice();
  Metrics m(long_names(kNames));
  struct Read {
    const char* what;
    std::function<void()> run;
    long allocations_per_name;
  };
  const std::array<Read, 3> reads{{
      {"get_data", [&m] { static_cast<void>(m.get_data()); }, 2},
      {"keys", [&m] { static_cast<void>(m.keys()); }, 1},
      {"totals", [&m] { static_cast<void>(m.totals()); }, 2},
  }};
  for (const Read& read : reads) {
    t_most_allocations_in_a_hold = 0;
    t_holds = 0;
    read.run();
    EXPECT_LE(t_most_allocations_in_a_hold, read.allocations_per_name * static_cast<long>(slice))
        << read.what;
    EXPECT_GE(t_holds, static_cast<long>(kNames / slice)) << read.what;
  }
  // Three threads' lanes of 1,024 names each, all unfolded.
  const Counts names = long_names(1024);
  for (int t = 0; t < 3; ++t) {
    std::thread([&m, &names] {
      for (const auto& entry : names) {
        m.add(entry.first);
        m.add(entry.first);
      }
    }).join();
  }
  t_holds = 0;
  static_cast<void>(m.keys());
  EXPECT_GE(t_holds, static_cast<long>(3 * std::size_t{1024} / slice + kNames / slice));
  Counts expected = long_names(kNames);
  for (const auto& entry : names) {
    expected[entry.first] += 6;
  }
  EXPECT_EQ(m.get_data(), expected);
}

}  // namespace

namespace {

// While it lives, runs `action` just before the calling thread's `n`-th lock
// from its construction on. Other threads are not paused.
class PauseAtLock {
 public:
  PauseAtLock(int n, const std::function<void()>& action) {
    t_pause = &action;
    t_locks_until_pause = n;
  }
  ~PauseAtLock() { t_locks_until_pause = 0; }
  PauseAtLock(const PauseAtLock&) = delete;
  PauseAtLock& operator=(const PauseAtLock&) = delete;
  PauseAtLock(PauseAtLock&&) = delete;
  PauseAtLock& operator=(PauseAtLock&&) = delete;
};

// A thread's lane of 2 slices of names, each counted twice, the second in
// the lane; the thread has exited, so that its lane is due to be dropped.
Counts count_on_an_exited_thread(Metrics& m) {
  const std::size_t slice = velnora::MetricsPeer::slice();
  static_assert(2 * velnora::MetricsPeer::slice() <= velnora::internal::kLaneNames);
  Counts counted;
  for (std::size_t i = 0; i < 2 * slice; ++i) {
    counted["pinned-" + std::to_string(i)] = 3;
  }
  std::thread([&m, &counted] {
    for (const auto& entry : counted) {
      m.add(entry.first);     // through the lock; the name joins the lane
      m.add(entry.first, 2);  // in the lane
    }
  }).join();
  return counted;
}

struct BetweenSlicesCase {
  const char* what;
  std::function<void(Metrics&)> run;
  bool resets;  // then the registry holds `left` afterwards, else what was counted
  Counts left;
};

std::ostream& operator<<(std::ostream& os, const BetweenSlicesCase& c) { return os << c.what; }

class BetweenSlicesTest : public testing::TestWithParam<BetweenSlicesCase> {};

// A reader that folds the lanes a slice at a time keeps its place in a lane
// while it lets others have the lock. A call that folds or discards every
// lane between two of its slices, and so would drop the exited thread's
// lane, must leave that lane linked for the reader to resume in (dropped,
// it would be read after it was freed); the reader drops it once through.
TEST_P(BetweenSlicesTest, ALaneAReaderIsPartwayThroughStaysUntilTheReaderIsThrough) {
  const BetweenSlicesCase& c = GetParam();
  Metrics m;
  const Counts counted = count_on_an_exited_thread(m);
  ASSERT_EQ(velnora::MetricsPeer::lane_count(m), 1u);
  bool ran = false;
  std::size_t lanes_meanwhile = 0;
  const std::function<void()> between = [&] {
    std::thread([&m, &c] { c.run(m); }).join();
    lanes_meanwhile = velnora::MetricsPeer::lane_count(m);
    ran = true;
  };
  {
    const PauseAtLock pause(2, between);  // the second slice of the reader's fold
    static_cast<void>(m.keys());
  }
  ASSERT_TRUE(ran) << "the reader folded in one slice";
  EXPECT_EQ(lanes_meanwhile, 1u) << "the lane was dropped while a reader was partway through it";
  EXPECT_EQ(velnora::MetricsPeer::lane_count(m), 0u) << "the reader kept the exited thread's lane";
  EXPECT_EQ(m.get_data(), c.resets ? c.left : counted);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, BetweenSlicesTest,
    testing::Values(BetweenSlicesCase{"get_data_and_clear",
                                      [](Metrics& m) { static_cast<void>(m.get_data_and_clear()); },
                                      true, Counts{}},
                    BetweenSlicesCase{"clear", [](Metrics& m) { m.clear(); }, true, Counts{}},
                    BetweenSlicesCase{"clear_keeping_cumulative_totals",
                                      [](Metrics& m) {
                                        m.keep_cumulative_totals();
                                        m.clear();
                                      },
                                      true, Counts{}},
                    BetweenSlicesCase{"set",
                                      [](Metrics& m) {
                                        m.set(Counts{{"other", 1}});
                                      },
                                      true, Counts{{"other", 1}}},
                    BetweenSlicesCase{"get_data",
                                      [](Metrics& m) { static_cast<void>(m.get_data()); }, false,
                                      Counts{}},
                    BetweenSlicesCase{"keys", [](Metrics& m) { static_cast<void>(m.keys()); },
                                      false, Counts{}}),
    velnora_test::CaseName());

// set indexes the incoming contents before it takes the locks, and asks
// first whether cumulative totals are kept. When keeping begins in between,
// each incoming name must still get its pending node, so that a drain
// carries it into the cumulative totals.
TEST(SetTest, KeepingThatBeginsWhileSetIndexesCarriesEveryIncomingName) {
  Metrics m(Counts{{"old", 1}});
  const Counts incoming = long_names(300);
  bool kept = false;
  const std::function<void()> keep = [&m, &kept] {
    std::thread([&m] { m.keep_cumulative_totals(); }).join();
    kept = true;
  };
  {
    const PauseAtLock pause(1, keep);  // set's first lock, once the index is built
    m.set(incoming);
  }
  ASSERT_TRUE(kept) << "set took no lock";
  ASSERT_TRUE(m.keeps_cumulative());
  EXPECT_EQ(velnora::MetricsPeer::check_index(m), "");
  EXPECT_EQ(m.get_data_and_clear(), incoming);
  const std::string& first = incoming.begin()->first;
  m.add(first, 5);
  std::map<std::string, std::uint64_t> want;
  for (const auto& [name, count] : incoming) {
    want[name] = count;
  }
  want[first] += 5;
  EXPECT_EQ(m.cumulative_totals(), want);
}

}  // namespace
