// Allocation-failure injection: the global operator new is replaced (see
// failing_new.h) by one that fails at the k-th allocation once armed. Every operation is run with
// k = 1, 2, ... until it succeeds; each failure must reach the caller as
// std::bad_alloc with the registry (its map and its index), and the caller's
// argument, exactly as they were and no allocation left behind. The same
// replacement counts allocations, for the calls that must make none.

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "case_name.h"
#include "failing_new.h"
#include "metrics.h"
#include "metrics_peer.h"
#include "numbered.h"

namespace {

std::atomic<long> g_countdown{0};  // > 0: the allocation that takes it to 0 fails
std::atomic<bool> g_fired{false};
using velnora_test::g_live;  // allocations not yet freed
using velnora_test::g_made;  // allocations ever made

}  // namespace

bool velnora_test::allocation_fails() noexcept {
  if (g_countdown.load(std::memory_order_relaxed) > 0 && g_countdown.fetch_sub(1) == 1) {
    g_fired.store(true);
    return true;
  }
  return false;
}

namespace {

using Counts = std::map<std::string, unsigned int>;
using velnora::Metrics;
using velnora::MetricsPeer;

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
      {"add_many with new names",
       [fresh, existing](Step& s) {
         s.registry.add_many({{existing, 5}, {fresh, 1}, {long_name("other"), 2}, {fresh, 3}});
       },
       with(with(with(initial(), existing, 7), fresh, 4), long_name("other"), 2)},
      {"keep_cumulative_totals", [](Step& s) { s.registry.keep_cumulative_totals(); }, initial()},
      {"keys", [](Step& s) { static_cast<void>(s.registry.keys()); }, initial()},
      {"totals", [](Step& s) { static_cast<void>(s.registry.totals()); }, initial()},
      {"cumulative_totals", [](Step& s) { static_cast<void>(s.registry.cumulative_totals()); },
       initial()},
      {"get_data", [](Step& s) { static_cast<void>(s.registry.get_data()); }, initial()},
      // The visitor's own allocations fail too, and reach the caller.
      {"visit_cumulative_totals",
       [](Step& s) {
         struct Copy : Metrics::TotalsVisitor {
           std::map<std::string, std::uint64_t> copied;
           void start(std::size_t /*names*/) override {}
           void visit(const Metrics::NameTotal* totals, std::size_t count) override {
             for (std::size_t i = 0; i < count; ++i) {
               copied.emplace(totals[i].name, totals[i].total);
             }
           }
         } copy;
         s.registry.visit_cumulative_totals(copy);
       },
       initial()},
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
    const long live_without_argument = g_live.load();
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
      // A map passed by value is the call's own: a failure frees it.
      EXPECT_EQ(g_live.load(), c.keeps_argument ? live_before : live_without_argument)
          << "live allocations changed by failure " << k;
      EXPECT_EQ(registry.get_data(), initial()) << "registry changed by failure " << k;
      EXPECT_EQ(MetricsPeer::check_index(registry), "") << "after failure " << k;
      EXPECT_EQ(MetricsPeer::handle_count(registry), 0u) << "a handle left by failure " << k;
      EXPECT_FALSE(registry.keeps_cumulative()) << "keeping after failure " << k;
      EXPECT_FALSE(loaded.has_value());
      if (c.keeps_argument) {
        EXPECT_EQ(argument, replacement()) << "argument changed by failure " << k;
      }
      continue;
    }
    ASSERT_FALSE(g_fired.load()) << "an injected failure was swallowed, k=" << k;
    succeeded = true;
    EXPECT_EQ(registry.get_data(), c.expected_after);
    EXPECT_EQ(MetricsPeer::check_index(registry), "");
    ASSERT_EQ(loaded.has_value(), c.loads);
    if (c.loads) {
      EXPECT_EQ(loaded->get_data(), replacement());
      EXPECT_EQ(MetricsPeer::check_index(*loaded), "");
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

// `count` names of 40 bytes or more, so that each allocates its own buffer.
Counts long_names(std::size_t count) {
  Counts counts;
  for (std::size_t i = 0; i < count; ++i) {
    counts[long_name(std::to_string(i))] = static_cast<unsigned int>(i);
  }
  return counts;
}

// For k = 1, 2, ... until `call` succeeds: runs `setup`, then `call` with the
// k-th allocation failing, then `check(k, allocations the failed call left
// live)` or, after the success, `succeeded()`. Returns the number of failure
// points.
template <typename Setup, typename Call, typename Check, typename Done>
long fail_each_allocation(Setup setup, Call call, Check check, Done succeeded) {
  for (long k = 1; k <= 10000; ++k) {
    setup();
    const long live = g_live.load();
    bool threw = false;
    g_fired.store(false);
    g_countdown.store(k);
    try {
      call();
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    g_countdown.store(0);
    if (!threw) {
      EXPECT_FALSE(g_fired.load()) << "an injected failure was swallowed, k=" << k;
      succeeded();
      return k - 1;
    }
    EXPECT_TRUE(g_fired.load()) << "bad_alloc without an injected failure, k=" << k;
    check(k, g_live.load() - live);
  }
  ADD_FAILURE() << "never succeeded";
  return 0;
}

// What a thread's first add into a registry allocates for its lane: the lane,
// the copy of the name, and the lane's items, folded totals and slots.
constexpr long kLaneAllocations = 5;

// Registries whose index is exactly full, so that one more name must grow
// it: the index's allocation is then the first to fail.
class IndexGrowthFailureTest : public testing::TestWithParam<std::size_t> {};

TEST_P(IndexGrowthFailureTest, InsertionWhoseIndexCannotGrowChangesNothing) {
  const Counts before = long_names(GetParam());
  const std::string fresh = long_name("fresh");
  std::optional<Metrics> m;
  std::size_t capacity_before = 0;
  const long failures = fail_each_allocation(
      [&] {
        m.emplace(before);
        capacity_before = MetricsPeer::index_capacity(*m);
        ASSERT_EQ(MetricsPeer::index_room(*m), before.size()) << "index not full";
      },
      [&] { m->add(fresh, 9); },
      [&](long k, long left_live) {
        EXPECT_EQ(m->get_data(), before) << "map changed by failure " << k;
        EXPECT_EQ(MetricsPeer::check_index(*m), "") << "after failure " << k;
        if (k <= kLaneAllocations + 1) {
          EXPECT_EQ(MetricsPeer::index_capacity(*m), capacity_before) << "growth half done";
        }
        // The thread's new lane is freed whole. An index that grew before
        // the node failed keeps its larger array; only a registry that had
        // none gains one.
        EXPECT_EQ(left_live, k > kLaneAllocations + 1 && capacity_before == 0 ? 1 : 0)
            << "failure " << k;
      },
      [&] {
        Counts after = before;
        after[fresh] = 9;
        EXPECT_EQ(m->get_data(), after);
        EXPECT_EQ(MetricsPeer::check_index(*m), "");
        EXPECT_GT(MetricsPeer::index_capacity(*m), capacity_before);
      });
  EXPECT_EQ(failures, kLaneAllocations + 3)
      << "the thread's new lane, its copy of the name and its three tables, "
         "then the index, the node and the name each allocate once";
}

INSTANTIATE_TEST_SUITE_P(FullIndexes, IndexGrowthFailureTest,
                         testing::Values(std::size_t{0}, std::size_t{12}, std::size_t{24},
                                         std::size_t{96}, std::size_t{768}, std::size_t{3072}));

// A thread's first add into a registry makes its lane: the lane, the copy of
// a long name and the lane's three blocks. A failure at any of them leaves
// the registry as it was and nothing allocated; after the success the name
// is counted in the lane with no allocation.
TEST(LaneAllocFailureTest, AFailedLaneCreationLeavesNothing) {
  const std::string existing = long_name("beta");
  std::optional<Metrics> m;
  const long failures = fail_each_allocation(
      [&] { m.emplace(initial()); }, [&] { m->add(existing, 5); },
      [&](long k, long left_live) {
        EXPECT_EQ(left_live, 0) << "failure " << k;
        EXPECT_EQ(m->get_data(), initial()) << "registry changed by failure " << k;
        EXPECT_EQ(MetricsPeer::lane_count(*m), 0u) << "failure " << k;
      },
      [&] {
        EXPECT_EQ(MetricsPeer::lane_count(*m), 1u);
        const long made = g_made.load();
        m->add(existing, 3);
        EXPECT_EQ(g_made.load() - made, 0) << "the name is not in the lane";
        EXPECT_EQ(m->get_data(), with(initial(), existing, 10));
      });
  EXPECT_EQ(failures, kLaneAllocations);
}

// A lane full at its current size grows all its blocks at once for a name
// new to it: a failure leaves the lane and the registry as they were, and
// the names the lane held are still counted in it.
class LaneGrowthFailureTest : public testing::TestWithParam<std::size_t> {};

TEST_P(LaneGrowthFailureTest, AFailedGrowthLeavesTheLaneWorking) {
  const std::size_t held = GetParam();
  const Counts before = long_names(held + 1);
  std::vector<std::string> names;
  for (const auto& entry : before) {
    names.push_back(entry.first);
  }
  const std::string& fresh = names.back();
  std::optional<Metrics> m;
  const long failures = fail_each_allocation(
      [&] {
        m.emplace(before);
        for (std::size_t i = 0; i < held; ++i) {
          m->add(names[i]);  // fills the lane to its current size
        }
      },
      [&] { m->add(fresh, 7); },
      [&](long k, long left_live) {
        EXPECT_EQ(left_live, 0) << "failure " << k;
        Counts expected = before;
        for (std::size_t i = 0; i < held; ++i) {
          ++expected[names[i]];
        }
        EXPECT_EQ(m->get_data(), expected) << "failure " << k;
        const long made = g_made.load();
        m->add(names[0], 2);
        EXPECT_EQ(g_made.load() - made, 0) << "the lane lost a name at failure " << k;
        expected[names[0]] += 2;
        EXPECT_EQ(m->get_data(), expected) << "failure " << k;
      },
      [&] {
        Counts expected = before;
        for (std::size_t i = 0; i < held; ++i) {
          ++expected[names[i]];
        }
        expected[fresh] += 7;
        EXPECT_EQ(m->get_data(), expected);
        const long made = g_made.load();
        m->add(fresh);
        EXPECT_EQ(g_made.load() - made, 0) << "the new name is not in the lane";
      });
  // The names are 42 bytes, short enough to sit in the lane's item.
  EXPECT_EQ(failures, 3) << "the lane's three blocks";
}

// Lane sizes at which the next name grows the lane: 4, 8, ... 512.
INSTANTIATE_TEST_SUITE_P(FullLanes, LaneGrowthFailureTest,
                         testing::Values(std::size_t{4}, std::size_t{8}, std::size_t{64},
                                         std::size_t{512}));

// A fold that must insert a name (the lane counted it after the map lost
// it) inserts the node before it takes the lane's part: at every failure
// the count stays where it was, still seen, and lands once at the next read.
// The same for a handle's count, which its lane keeps by slot.
struct FoldCase {
  const char* what;
  std::function<void(Metrics&, const std::string&)> read;
};

std::ostream& operator<<(std::ostream& os, const FoldCase& c) { return os << c.what; }

// The read, and whether the lane's counts are a handle's (or a name's).
using FoldFailureCase = std::tuple<FoldCase, bool>;

class FoldFailureTest : public testing::TestWithParam<FoldFailureCase> {};

TEST_P(FoldFailureTest, AFailedFoldKeepsTheUnfoldedCount) {
  const FoldCase& read = std::get<0>(GetParam());
  const bool through_handles = std::get<1>(GetParam());
  const std::string name = long_name("folded");
  const std::string other = long_name("other");
  std::optional<Metrics> m;
  std::vector<velnora::Counter> handles;
  const auto count = [&](std::size_t i, unsigned int delta) {
    if (through_handles) {
      handles[i].add(delta);
    } else {
      m->add(i == 0 ? name : other, delta);
    }
  };
  const long failures = fail_each_allocation(
      [&] {
        handles.clear();
        m.emplace();
        if (through_handles) {
          handles.push_back(m->counter(name));
          handles.push_back(m->counter(other));
        }
        count(0, 1);
        count(1, 1);
        m->clear();  // the lane keeps both, the map neither
        count(0, 7);
        count(1, 2);
      },
      [&] { read.read(*m, name); },
      [&](long k, long /*left_live*/) {
        EXPECT_EQ(m->find(name), 7u) << "failure " << k;
        EXPECT_EQ(m->find(other), 2u) << "failure " << k;
        EXPECT_EQ(MetricsPeer::check_index(*m), "") << "failure " << k;
        EXPECT_EQ(m->get_data(), (Counts{{name, 7}, {other, 2}})) << "failure " << k;
        EXPECT_EQ(m->get_data(), (Counts{{name, 7}, {other, 2}})) << "folded twice, " << k;
      },
      [&] {});
  EXPECT_GE(failures, 3) << "the index, the node and the name";
}

std::string fold_failure_name(const testing::TestParamInfo<FoldFailureCase>& param_info) {
  const auto& [read, through_handles] = param_info.param;
  std::string name = read.what;
  for (char& ch : name) {
    ch = std::isalnum(static_cast<unsigned char>(ch)) != 0 ? ch : '_';
  }
  return name + (through_handles ? "_handles" : "_names");
}

INSTANTIATE_TEST_SUITE_P(
    Readers, FoldFailureTest,
    testing::Combine(
        testing::Values(
            FoldCase{"get_data",
                     [](Metrics& m, const std::string&) { static_cast<void>(m.get_data()); }},
            FoldCase{"keys", [](Metrics& m, const std::string&) { static_cast<void>(m.keys()); }},
            FoldCase{
                "get_data_and_clear",
                [](Metrics& m, const std::string&) { static_cast<void>(m.get_data_and_clear()); }},
            FoldCase{"operator[]", [](Metrics& m, const std::string& name) { ++m[name]; }}),
        testing::Bool()),
    fold_failure_name);

// A thread's first use of a handle makes the room its lane needs: a new
// lane and its handle block, or a larger block for a later slot. A failure
// at any point leaves the registry (and its slots) as it was and nothing
// allocated; after the success, counting allocates nothing. So does add(0),
// which inserts the name again after a clear.
struct FirstUseCase {
  const char* what;
  bool lane_exists;  // the thread has a lane already, covering the first slots
  std::size_t slot;  // the handle's slot: past the lane's first block of 8
};

std::ostream& operator<<(std::ostream& os, const FirstUseCase& c) { return os << c.what; }

class HandleFirstUseFailureTest : public testing::TestWithParam<FirstUseCase> {};

TEST_P(HandleFirstUseFailureTest, AFailedFirstUseLeavesTheRegistryAsItWas) {
  const FirstUseCase& c = GetParam();
  std::optional<Metrics> m;
  std::vector<velnora::Counter> handles;
  Counts before;
  const long failures = fail_each_allocation(
      [&] {
        handles.clear();
        m.emplace(initial());
        for (std::size_t i = 0; i <= c.slot; ++i) {
          handles.push_back(m->counter(long_name(velnora_test::numbered("h", i))));
        }
        if (c.lane_exists) {
          handles.front().add();  // the lane, covering slots 0 to 7
        }
        before = m->get_data();
      },
      [&] { handles.back().add(5); },
      [&](long k, long left_live) {
        EXPECT_EQ(left_live, 0) << "failure " << k;
        EXPECT_EQ(m->get_data(), before) << "registry changed by failure " << k;
        EXPECT_EQ(MetricsPeer::check_index(*m), "") << "failure " << k;
        EXPECT_EQ(MetricsPeer::lane_count(*m), c.lane_exists ? 1u : 0u) << "failure " << k;
      },
      [&] {
        const long made = g_made.load();
        handles.back().add(2);
        EXPECT_EQ(g_made.load() - made, 0) << "the handle's slot is not in the lane";
        EXPECT_EQ(m->find(long_name(velnora_test::numbered("h", c.slot))), 7u);
      });
  EXPECT_EQ(failures, c.lane_exists ? 2 : 3) << "the lane, then its two handle blocks";
}

INSTANTIATE_TEST_SUITE_P(Cases, HandleFirstUseFailureTest,
                         testing::Values(FirstUseCase{"a new lane", false, 0},
                                         FirstUseCase{"a new lane for a later slot", false, 20},
                                         FirstUseCase{"a lane that grows", true, 8},
                                         FirstUseCase{"a lane that grows far", true, 300}),
                         velnora_test::CaseName());

TEST(HandleFirstUseFailureTest, AddZeroAfterAClearChangesNothingWhenItFails) {
  std::optional<Metrics> m;
  std::optional<velnora::Counter> handle;
  const std::string name = long_name("zero");
  const long failures = fail_each_allocation(
      [&] {
        m.emplace(initial());
        handle.emplace(m->counter(name));
        handle->add();
        m->clear();
      },
      [&] { handle->add(0); },
      [&](long k, long left_live) {
        // The cleared registry's index grows before the node fails, and
        // keeps the room.
        EXPECT_LE(left_live, 1) << "failure " << k;
        EXPECT_TRUE(m->get_data().empty()) << "failure " << k;
        EXPECT_EQ(MetricsPeer::check_index(*m), "") << "failure " << k;
      },
      [&] {
        EXPECT_EQ(m->get_data(), (Counts{{name, 0}}));
      });
  EXPECT_GE(failures, 3) << "the index, the node and the name";
}

// counter() for a new name: the slot's record, room for it among the slots
// and in their index, then the name's node in the map. A failure leaves the
// registry and its slots as they were; only room that grew stays, and none
// is left behind where there was room already.
class HandleCreationFailureTest : public testing::TestWithParam<std::size_t> {};

TEST_P(HandleCreationFailureTest, AFailedCounterLeavesTheRegistryAsItWas) {
  const std::size_t handles_before = GetParam();
  const std::string fresh = long_name("fresh");
  std::optional<Metrics> m;
  const long failures = fail_each_allocation(
      [&] {
        m.emplace(initial());
        for (std::size_t i = 0; i < handles_before; ++i) {
          static_cast<void>(m->counter(long_name(velnora_test::numbered("h", i))));
        }
      },
      [&] { static_cast<void>(m->counter(fresh)); },
      [&](long k, long left_live) {
        EXPECT_EQ(MetricsPeer::handle_count(*m), handles_before) << "failure " << k;
        EXPECT_EQ(m->find(fresh), std::nullopt) << "failure " << k;
        EXPECT_EQ(MetricsPeer::check_index(*m), "") << "failure " << k;
        EXPECT_LE(left_live, handles_before == 0 ? 2 : 0) << "failure " << k;
      },
      [&] {
        EXPECT_EQ(MetricsPeer::handle_count(*m), handles_before + 1);
        EXPECT_EQ(m->find(fresh), 0u);
      });
  EXPECT_GE(failures, 4) << "the record, its name, the slots' room and the map's node";
}

// No handle yet, so that every container grows; three, so that none does.
INSTANTIATE_TEST_SUITE_P(HandlesBefore, HandleCreationFailureTest,
                         testing::Values(std::size_t{0}, std::size_t{3}));

// With cumulative totals kept, inserting a name takes its pending node too,
// on every path that inserts; a failure at any point leaves the map, the
// index and the pending nodes matched (checked by check_index), and a drain
// then carries every name.
struct InsertionCase {
  const char* what;
  std::function<void(Metrics&, const std::string& fresh)> insert;
  unsigned int counted;  // what `insert` counts under `fresh`
  long least_failures;
};

std::ostream& operator<<(std::ostream& os, const InsertionCase& c) { return os << c.what; }

class CumulativeFailureTest : public testing::TestWithParam<InsertionCase> {};

TEST_P(CumulativeFailureTest, AFailedInsertionKeepsThePendingNodesMatched) {
  const InsertionCase& c = GetParam();
  std::optional<Metrics> m;
  const std::string fresh = long_name("fresh");
  const long failures = fail_each_allocation(
      [&] {
        m.emplace(initial());
        m->keep_cumulative_totals();
      },
      [&] { c.insert(*m, fresh); },
      [&](long k, long /*left_live*/) {
        EXPECT_EQ(m->get_data(), initial()) << "failure " << k;
        EXPECT_EQ(MetricsPeer::check_index(*m), "") << "failure " << k;
      },
      [&] {
        EXPECT_EQ(MetricsPeer::check_index(*m), "");
        static_cast<void>(m->get_data_and_clear());
        const std::map<std::string, std::uint64_t> totals = m->cumulative_totals();
        EXPECT_EQ(totals.size(), initial().size() + 1);
        EXPECT_EQ(totals.at(fresh), c.counted);
      });
  EXPECT_GE(failures, c.least_failures);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, CumulativeFailureTest,
    testing::Values(
        // The lane's blocks, the index, the pending node, the node.
        InsertionCase{"add", [](Metrics& m, const std::string& fresh) { m.add(fresh, 4); }, 4, 4},
        // The new nodes and their names, the index, the pending nodes.
        InsertionCase{"add_many",
                      [](Metrics& m, const std::string& fresh) {
                        m.add_many({{fresh, 3}, {long_name("alpha"), 1}, {fresh, 1}});
                      },
                      4, 4},
        // The index, the pending node, the node.
        InsertionCase{"operator_brackets",
                      [](Metrics& m, const std::string& fresh) { m[fresh] += 4; }, 4, 3},
        // The record, its name, the slots' room, the index, the pending node, the node.
        InsertionCase{
            "counter",
            [](Metrics& m, const std::string& fresh) { static_cast<void>(m.counter(fresh)); }, 0,
            4}),
    velnora_test::CaseName());

// Near a name limit the insert path does more: it asks whether the name
// has room, makes the overflow name exist when it has none, and, while
// cumulative totals are kept, indexes a name new to the roster of names the
// limit counts. A failure at any allocation on any of these paths leaves
// the registry as it was: the same counts, the same names held, the map,
// the index, the pending nodes and the roster matched (check_index).
struct NearLimitCase {
  const char* what;
  bool keep;         // cumulative totals kept, so that the roster is too
  std::size_t room;  // places left: 0 (full) or 1
  std::function<void(Metrics&)> call;
  Counts added;               // what a successful call adds to the contents
  std::size_t held_after;     // the names held after a success
  bool overflow_made = true;  // whether `added` makes the overflow name exist
};

std::ostream& operator<<(std::ostream& os, const NearLimitCase& c) { return os << c.what; }

class NearLimitFailureTest : public testing::TestWithParam<NearLimitCase> {};

const std::string& limit_overflow() {
  static const std::string name = long_name("overflow");
  return name;
}

TEST_P(NearLimitFailureTest, AFailureAtAnyPointLeavesTheRegistryAsItWas) {
  const NearLimitCase& c = GetParam();
  // initial()'s five names, and one more kept only for cumulative totals
  // when they are kept: "kept" drained, the others counted since.
  const std::string kept = long_name("kept");
  std::optional<Metrics> m;
  Counts before;
  std::size_t held_before = 0;
  const long failures = fail_each_allocation(
      [&] {
        m.emplace();
        if (c.keep) {
          m->keep_cumulative_totals();
          m->add(kept, 3);
          static_cast<void>(m->get_data_and_clear());
        }
        held_before = initial().size() + (c.keep ? 1 : 0);
        // Places for the names held, the overflow name's, and `room`.
        m->limit_names(held_before + 1 + c.room, limit_overflow());
        for (const auto& [name, count] : initial()) {
          m->add(name, count);
        }
        before = initial();
      },
      [&] { c.call(*m); },
      [&](long k, long /*left_live*/) {
        EXPECT_EQ(m->get_data(), before) << "failure " << k;
        EXPECT_EQ(m->name_limit()->held, held_before) << "failure " << k;
        EXPECT_EQ(MetricsPeer::check_index(*m), "") << "failure " << k;
        if (c.keep) {
          EXPECT_EQ(m->cumulative_totals().count(kept), 1u) << "failure " << k;
        }
      },
      [&] {
        Counts after = before;
        for (const auto& [name, count] : c.added) {
          after[name] += count;
        }
        EXPECT_EQ(m->get_data(), after);
        EXPECT_EQ(m->name_limit()->held, held_before + c.held_after);
        EXPECT_EQ(MetricsPeer::check_index(*m), "");
      });
  EXPECT_GE(failures, 2) << "at least an index's room and a node";
}

INSTANTIATE_TEST_SUITE_P(
    Paths, NearLimitFailureTest,
    testing::Values(
        NearLimitCase{"add_taking_the_last_place",
                      false,
                      1,
                      [](Metrics& m) { m.add(long_name("fresh"), 4); },
                      {{long_name("fresh"), 4}},
                      1},
        NearLimitCase{"add_taking_the_last_place_kept",
                      true,
                      1,
                      [](Metrics& m) { m.add(long_name("fresh"), 4); },
                      {{long_name("fresh"), 4}},
                      1},
        NearLimitCase{"add_with_no_room",
                      false,
                      0,
                      [](Metrics& m) { m.add(long_name("fresh"), 4); },
                      {{limit_overflow(), 4}},
                      1},
        NearLimitCase{"add_with_no_room_kept",
                      true,
                      0,
                      [](Metrics& m) { m.add(long_name("fresh"), 4); },
                      {{limit_overflow(), 4}},
                      1},
        NearLimitCase{"add_of_a_kept_name_with_no_room",
                      true,
                      0,
                      [](Metrics& m) { m.add(long_name("kept"), 2); },
                      {{long_name("kept"), 2}},
                      0},
        NearLimitCase{"add_many_across_the_limit",
                      false,
                      1,
                      [](Metrics& m) {
                        m.add_many({{long_name("fresh"), 1},
                                    {long_name("beta"), 2},
                                    {long_name("later"), 5},
                                    {long_name("fresh"), 3}});
                      },
                      {{long_name("fresh"), 4}, {long_name("beta"), 2}, {limit_overflow(), 5}},
                      2},
        NearLimitCase{"add_many_across_the_limit_kept",
                      true,
                      1,
                      [](Metrics& m) {
                        m.add_many({{long_name("kept"), 1},
                                    {long_name("fresh"), 2},
                                    {long_name("later"), 5}});
                      },
                      {{long_name("kept"), 1}, {long_name("fresh"), 2}, {limit_overflow(), 5}},
                      2},
        NearLimitCase{"operator_brackets_with_no_room_kept",
                      true,
                      0,
                      [](Metrics& m) { m[long_name("fresh")] += 4; },
                      {{limit_overflow(), 4}},
                      1},
        NearLimitCase{"counter_taking_the_last_place_kept",
                      true,
                      1,
                      [](Metrics& m) { static_cast<void>(m.counter(long_name("fresh"))); },
                      {{long_name("fresh"), 0}},
                      1},
        NearLimitCase{"counter_with_no_room_kept",
                      true,
                      0,
                      [](Metrics& m) { static_cast<void>(m.counter(long_name("fresh"))); },
                      {{limit_overflow(), 0}},
                      1},
        NearLimitCase{"keep_cumulative_totals_indexing_the_names_held",
                      false,
                      1,
                      [](Metrics& m) { m.keep_cumulative_totals(); },
                      {},
                      0}),
    velnora_test::CaseName());

// `set` on a limited registry that keeps cumulative totals indexes the
// names it loads, before the locks: a failure changes nothing, and the
// names kept before stay kept.
TEST(NearLimitFailureTest, AFailedSetKeepsTheNamesHeld) {
  Counts loaded = initial();
  loaded.erase(long_name("alpha"));
  loaded[long_name("loaded")] = 6;
  std::optional<Metrics> m;
  const long failures = fail_each_allocation(
      [&] {
        m.emplace(initial(), initial().size() + 2, limit_overflow());
        m->keep_cumulative_totals();
        static_cast<void>(m->get_data_and_clear());
        m->add(long_name("beta"), 1);
      },
      [&] { m->set(loaded); },
      [&](long k, long /*left_live*/) {
        EXPECT_EQ(m->get_data(), (Counts{{long_name("beta"), 1}})) << "failure " << k;
        EXPECT_EQ(m->name_limit()->held, initial().size()) << "failure " << k;
        EXPECT_EQ(MetricsPeer::check_index(*m), "") << "failure " << k;
      },
      [&] {
        EXPECT_EQ(m->get_data(), loaded);
        EXPECT_EQ(m->name_limit()->held, loaded.size());
        EXPECT_EQ(MetricsPeer::check_index(*m), "");
      });
  EXPECT_GE(failures, 3) << "the index, the pending nodes and the roster";
}

// The fold of a lane's count of a name the map lost, with room for it or
// not: the count stays unfolded at every failure, and lands once, under
// the name or the overflow name, at the next read.
TEST(NearLimitFailureTest, AFailedFoldNearTheLimitKeepsTheUnfoldedCount) {
  const std::string name = long_name("folded");
  for (const std::size_t room : {std::size_t{0}, std::size_t{1}}) {
    std::optional<Metrics> m;
    const long failures = fail_each_allocation(
        [&] {
          m.emplace();
          m->limit_names(initial().size() + 1 + room, limit_overflow());
          m->add(name);
          m->clear();  // the lane keeps the name, the map loses it
          m->add(name, 7);
          for (const auto& [other, count] : initial()) {
            m->add(other, count);
          }
        },
        [&] { static_cast<void>(m->keys()); },
        [&](long k, long /*left_live*/) {
          EXPECT_EQ(m->find(room == 1 ? name : limit_overflow()), 7u) << "failure " << k;
          EXPECT_EQ(MetricsPeer::check_index(*m), "") << "failure " << k;
          EXPECT_EQ(m->get_data(), with(initial(), room == 1 ? name : limit_overflow(), 7))
              << "failure " << k;
        },
        [&] { EXPECT_EQ(m->get_data(), with(initial(), room == 1 ? name : limit_overflow(), 7)); });
    EXPECT_GE(failures, 2) << "room " << room;
  }
}

// Limiting a registry that keeps cumulative totals indexes the names kept:
// a failure leaves it without a limit.
TEST(NearLimitFailureTest, AFailedLimitLeavesNoLimit) {
  std::optional<Metrics> m;
  const long failures = fail_each_allocation(
      [&] {
        m.emplace(initial());
        m->keep_cumulative_totals();
        static_cast<void>(m->get_data_and_clear());
        m->add(long_name("alpha"));
      },
      [&] { m->limit_names(10, limit_overflow()); },
      [&](long k, long /*left_live*/) {
        EXPECT_EQ(m->name_limit(), std::nullopt) << "failure " << k;
        EXPECT_EQ(MetricsPeer::check_index(*m), "") << "failure " << k;
      },
      [&] {
        EXPECT_EQ(m->name_limit()->held, initial().size());
        EXPECT_EQ(MetricsPeer::check_index(*m), "");
      });
  EXPECT_GE(failures, 1) << "the roster's table";
}

// Counting a name that exists allocates nothing, whatever the registry's
// size (a small registry is searched without its index).
class NoAllocationTest : public testing::TestWithParam<std::size_t> {};

TEST_P(NoAllocationTest, CountingAnExistingNameAllocatesNothing) {
  constexpr unsigned int kCalls = 1000;
  static const char* const kName = "http.server.requests.2xx.total.by-routes";
  ASSERT_EQ(std::char_traits<char>::length(kName), 40u);
  Counts counts = long_names(GetParam() - 1);
  counts[kName] = 0;
  Metrics m(counts);
  const std::string as_string(kName);
  const std::string other = long_name("0");
  const std::vector<Metrics::Delta> deltas{{kName, 1}, {other, 1}};

  m.add(kName);        // the name joins this thread's lane
  m.add_many(deltas);  // `other` joins the registry
  long made = g_made.load();
  for (unsigned int i = 0; i < kCalls; ++i) {
    m.add(kName);
  }
  EXPECT_EQ(g_made.load() - made, 0) << "add(const char*)";

  made = g_made.load();
  unsigned int found = 0;
  for (unsigned int i = 0; i < kCalls; ++i) {
    ++m[as_string];
    found += m.find(kName).has_value() ? 1 : 0;
    m.add_many(deltas);
  }
  EXPECT_EQ(g_made.load() - made, 0) << "operator[], find or add_many";
  EXPECT_EQ(found, kCalls);
  EXPECT_EQ(m.find(kName), 3 * kCalls + 2);
}

INSTANTIATE_TEST_SUITE_P(RegistrySizes, NoAllocationTest,
                         testing::Values(std::size_t{1}, std::size_t{2}, std::size_t{5},
                                         std::size_t{300}, std::size_t{5000}));

// keys allocates its vector once, at its final size, beside one buffer per
// name too long for the small-string buffer: nothing is reallocated as it
// fills.
class KeysAllocationTest : public testing::TestWithParam<std::size_t> {};

TEST_P(KeysAllocationTest, AllocatesTheVectorOnceAndEachNameOnce) {
  const std::size_t count = GetParam();
  Metrics m(long_names(count));
  const long made = g_made.load();
  const std::vector<std::string> names = m.keys();
  const long expected = static_cast<long>(count) + (count > 0 ? 1 : 0);
  EXPECT_EQ(g_made.load() - made, expected);
  EXPECT_EQ(names.size(), count);
}

INSTANTIATE_TEST_SUITE_P(RegistrySizes, KeysAllocationTest,
                         testing::Values(std::size_t{0}, std::size_t{1}, std::size_t{2},
                                         std::size_t{3}, std::size_t{300}, std::size_t{5000}));

}  // namespace
