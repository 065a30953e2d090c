// Allocation-failure injection: the global operator new is replaced by one
// that fails at the k-th allocation once armed. Every operation is run with
// k = 1, 2, ... until it succeeds; each failure must reach the caller as
// std::bad_alloc with the registry, and the caller's argument, exactly as
// they were and no allocation left behind.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <new>
#include <optional>
#include <ostream>
#include <string>

#include "case_name.h"
#include "metrics.h"

namespace {

std::atomic<long> g_countdown{0};  // > 0: the allocation that takes it to 0 fails
std::atomic<bool> g_fired{false};
std::atomic<long> g_live{0};  // allocations not yet freed

void* allocate(std::size_t size) {
  if (g_countdown.load(std::memory_order_relaxed) > 0 && g_countdown.fetch_sub(1) == 1) {
    g_fired.store(true);
    throw std::bad_alloc();
  }
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  g_live.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void deallocate(void* p) noexcept {
  if (p != nullptr) {
    g_live.fetch_sub(1, std::memory_order_relaxed);
    std::free(p);
  }
}

void* allocate_nothrow(std::size_t size) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_nothrow(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_nothrow(size);
}
void operator delete(void* p) noexcept { deallocate(p); }
void operator delete[](void* p) noexcept { deallocate(p); }
void operator delete(void* p, std::size_t) noexcept { deallocate(p); }
void operator delete[](void* p, std::size_t) noexcept { deallocate(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { deallocate(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { deallocate(p); }

namespace {

using Counts = std::map<std::string, unsigned int>;
using velnora::Metrics;

// Names longer than the small-string buffer, so that names allocate too.
std::string long_name(const std::string& stem) { return stem + std::string(40, '.') + stem; }

const Counts& initial() {
  static const Counts counts{{long_name("alpha"), 1},
                             {long_name("beta"), 2},
                             {long_name("gamma"), 3},
                             {long_name("delta"), 4},
                             {long_name("epsilon"), 5}};
  return counts;
}

const Counts& replacement() {
  static const Counts counts{
      {long_name("beta"), 20}, {long_name("omega"), 30}, {long_name("zeta"), 40}};
  return counts;
}

struct Step {
  Metrics& registry;
  std::optional<Metrics>& loaded;  // for the loading constructor
  Counts& argument;                // the caller's map, holding replacement()
};

struct FailureCase {
  const char* what;
  std::function<void(Step&)> run;
  Counts expected_after;  // the registry's contents once the call succeeds
  bool loads = false;     // the call builds `loaded` from replacement()
  bool keeps_argument = true;
};

std::ostream& operator<<(std::ostream& os, const FailureCase& c) { return os << c.what; }

Counts with(Counts counts, const std::string& name, unsigned int count) {
  counts[name] = count;
  return counts;
}

std::vector<FailureCase> failure_cases() {
  const std::string fresh = long_name("new");
  const std::string existing = long_name("beta");
  return {
      {"operator[] inserting", [fresh](Step& s) { ++s.registry[fresh]; },
       with(initial(), fresh, 1)},
      {"operator[] existing", [existing](Step& s) { ++s.registry[existing]; },
       with(initial(), existing, 3)},
      {"add inserting", [fresh](Step& s) { s.registry.add(fresh, 7); }, with(initial(), fresh, 7)},
      {"keys", [](Step& s) { static_cast<void>(s.registry.keys()); }, initial()},
      {"get_data", [](Step& s) { static_cast<void>(s.registry.get_data()); }, initial()},
      {"get_data_and_clear", [](Step& s) { s.registry.get_data_and_clear(); }, {}},
      {"set from a copy", [](Step& s) { s.registry.set(s.argument); }, replacement()},
      {"set from a moved map", [](Step& s) { s.registry.set(std::move(s.argument)); },
       replacement(), false, false},
      {"loading from a copy", [](Step& s) { s.loaded.emplace(s.argument); }, initial(), true},
      {"loading from a moved map", [](Step& s) { s.loaded.emplace(std::move(s.argument)); },
       initial(), true, false},
  };
}

class AllocFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(AllocFailureTest, EveryFailurePointLeavesEverythingAsItWas) {
  const FailureCase& c = GetParam();
  long failure_points = 0;
  bool succeeded = false;
  for (long k = 1; k <= 10000 && !succeeded; ++k) {
    Metrics registry(initial());
    std::optional<Metrics> loaded;
    Counts argument = replacement();
    Step step{registry, loaded, argument};
    const long live_before = g_live.load();

    bool threw = false;
    g_fired.store(false);
    g_countdown.store(k);
    try {
      c.run(step);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    g_countdown.store(0);

    if (threw) {
      ++failure_points;
      ASSERT_TRUE(g_fired.load()) << "bad_alloc without an injected failure, k=" << k;
      EXPECT_EQ(g_live.load(), live_before) << "live allocations changed by failure " << k;
      EXPECT_EQ(registry.get_data(), initial()) << "registry changed by failure " << k;
      EXPECT_FALSE(loaded.has_value());
      if (c.keeps_argument) {
        EXPECT_EQ(argument, replacement()) << "argument changed by failure " << k;
      }
      continue;
    }
    ASSERT_FALSE(g_fired.load()) << "an injected failure was swallowed, k=" << k;
    succeeded = true;
    EXPECT_EQ(registry.get_data(), c.expected_after);
    ASSERT_EQ(loaded.has_value(), c.loads);
    if (c.loads) {
      EXPECT_EQ(loaded->get_data(), replacement());
    }
    if (c.keeps_argument) {
      EXPECT_EQ(argument, replacement());
    }
  }
  EXPECT_TRUE(succeeded) << c.what << " never succeeded";
  std::cout << c.what << ": " << failure_points << " failure points\n";
}

INSTANTIATE_TEST_SUITE_P(Operations, AllocFailureTest, testing::ValuesIn(failure_cases()),
                         velnora_test::CaseName());

}  // namespace
