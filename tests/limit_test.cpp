// The name limit (`limit_names`): at most `max` names, the overflow name's
// place among them, every way of making a name exist sending a name with no
// room to the overflow name, every event counted once; what clears, drains,
// `set` and the loading constructor do to it; and the forgetting of drained
// names (`forget_drained_after`) under a clock the test moves by hand. Run
// under ThreadSanitizer too: eight threads race for the last places.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "case_name.h"
#include "gathered_totals.h"
#include "job_thread.h"
#include "metrics.h"
#include "metrics_peer.h"

namespace {

using Counts = std::map<std::string, unsigned int>;
using Totals = std::map<std::string, std::uint64_t>;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Pair;
using velnora::Metrics;
using velnora::MetricsPeer;

constexpr const char* kOther = "other";

// A registry limited to 3 names that holds "a" and "b": full, since the
// third place is the overflow name's.
struct Full {
  Metrics m;
  Full() {
    m.limit_names(3, kOther);
    m.add("a");
    m.add("b");
  }
};

struct PathCase {
  const char* what;
  // Counts 5 events of the new name "c" into `m`.
  std::function<void(Metrics& m)> count;
};

std::ostream& operator<<(std::ostream& os, const PathCase& c) { return os << c.what; }

class PastTheLimitTest : public testing::TestWithParam<PathCase> {};

// Every way of counting a name the registry does not hold counts into the
// overflow name once the registry is full, and stores the name nowhere.
TEST_P(PastTheLimitTest, CountsIntoTheOverflowNameAndStoresNothingOfTheName) {
  Full full;
  GetParam().count(full.m);
  EXPECT_EQ(full.m.find("c"), std::nullopt);
  EXPECT_EQ(full.m.find(kOther), 5u);
  EXPECT_THAT(full.m.keys(), ElementsAre("a", "b", kOther));
  EXPECT_EQ(full.m.get_data(), (Counts{{"a", 1}, {"b", 1}, {kOther, 5}}));
  EXPECT_EQ(MetricsPeer::handle_count(full.m), GetParam().what == std::string("counter") ? 1u : 0u)
      << "a refused name kept a handle slot";
  EXPECT_FALSE(MetricsPeer::in_a_lane(full.m, "c")) << "a refused name took a place in a lane";
  EXPECT_EQ(MetricsPeer::check_index(full.m), "");
}

INSTANTIATE_TEST_SUITE_P(Paths, PastTheLimitTest,
                         testing::Values(PathCase{"add", [](Metrics& m) { m.add("c", 5); }},
                                         PathCase{"add_one_at_a_time",
                                                  [](Metrics& m) {
                                                    for (int i = 0; i < 5; ++i) {
                                                      m.add("c");
                                                    }
                                                  }},
                                         PathCase{"add_many",
                                                  [](Metrics& m) {
                                                    m.add_many({{"c", 2}, {"c", 3}});
                                                  }},
                                         PathCase{"operator_brackets",
                                                  [](Metrics& m) { m["c"] += 5; }},
                                         PathCase{"counter",
                                                  [](Metrics& m) {
                                                    const velnora::Counter c = m.counter("c");
                                                    c.add(2);
                                                    c.add(3);
                                                  }},
                                         PathCase{"add_from_another_thread",
                                                  [](Metrics& m) {
                                                    std::thread([&m] {
                                                      for (int i = 0; i < 5; ++i) {
                                                        m.add("c");
                                                      }
                                                    }).join();
                                                  }}),
                         velnora_test::CaseName());

// `add(name, 0)` and `counter` make a name exist; with no room they make
// the overflow name exist instead.
TEST(LimitTest, MakingANameExistWithNoRoomMakesTheOverflowNameExist) {
  for (const bool through_a_handle : {false, true}) {
    Full full;
    if (through_a_handle) {
      static_cast<void>(full.m.counter("c"));
    } else {
      full.m.add("c", 0);
    }
    EXPECT_EQ(full.m.get_data(), (Counts{{"a", 1}, {"b", 1}, {kOther, 0}}))
        << (through_a_handle ? "counter" : "add(name, 0)");
  }
}

// Exactly `max - 1` names besides the overflow name are admitted, in the
// order they come, whether the overflow name is counted first, last or
// never; the registry never holds more than `max`.
TEST(LimitTest, AdmitsExactlyMaxMinusOneOtherNames) {
  for (const std::size_t max : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{10}}) {
    for (const int overflow_first : {0, 1, 2}) {
      Metrics m;
      m.limit_names(max, kOther);
      Counts want;
      if (overflow_first == 1) {
        m.add(kOther, 7);
        want[kOther] = 7;
      }
      for (std::size_t i = 0; i < max + 5; ++i) {
        // Appended rather than `"n" + ...`, which GCC 12 at -O3 in C++20
        // reports as an overlapping copy (its -Wrestrict false positive).
        std::string name(1, 'n');
        name += std::to_string(100 + i);
        m.add(name, 2);
        want[i + 1 < max ? name : std::string(kOther)] += 2;
      }
      if (overflow_first == 2) {
        m.add(kOther, 7);
        want[kOther] += 7;
      }
      const std::string where = "max " + std::to_string(max) + ", overflow name counted " +
                                (overflow_first == 0   ? "by refusals only"
                                 : overflow_first == 1 ? "first"
                                                       : "last");
      EXPECT_EQ(m.get_data(), want) << where;
      ASSERT_TRUE(m.name_limit().has_value()) << where;
      EXPECT_EQ(m.name_limit()->held, std::min(max, want.size())) << where;
      EXPECT_EQ(MetricsPeer::check_index(m), "") << where;
    }
  }
}

// A name the registry holds counts under its own name, full or not.
TEST(LimitTest, NamesHeldGoOnCountingUnderTheirOwnNames) {
  Full full;
  full.m.add("c");
  full.m.add("a", 4);
  const velnora::Counter b = full.m.counter("b");
  b.add(6);
  ++full.m["a"];
  EXPECT_EQ(full.m.get_data(), (Counts{{"a", 6}, {"b", 7}, {kOther, 1}}));
}

TEST(LimitTest, OperatorBracketsOfANameWithNoRoomIsTheOverflowNamesCount) {
  Full full;
  full.m.add(kOther, 3);
  full.m.add(kOther, 4);  // in this thread's lane, unfolded
  unsigned int& count = full.m["c"];
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(&count, &full.m[kOther]);
}

// add_many admits new names in the order given while there is room, the
// overflow name never needing any.
TEST(LimitTest, AddManyAdmitsNewNamesInTheOrderGiven) {
  Metrics m;
  m.limit_names(4, kOther);
  m.add("a");
  m.add_many({{"z", 1}, {"y", 2}, {"x", 3}, {"z", 4}, {"w", 5}, {kOther, 6}});
  EXPECT_EQ(m.get_data(), (Counts{{"a", 1}, {"y", 2}, {"z", 5}, {kOther, 14}}));
  EXPECT_EQ(MetricsPeer::check_index(m), "");
}

// A thread's lane keeps a name after a drain. Counted again there while the
// registry has no room, by name or through a handle made while it had
// room, its counts are the overflow name's, and `find` says so before any
// read folds them; once a clear makes room, they are its own again.
TEST(LimitTest, ALanesNameCountedAfterADrainGoesWhereTheRoomIs) {
  Metrics m;
  m.limit_names(3, kOther);
  velnora_test::JobThread worker;
  std::optional<velnora::Counter> handle;
  worker.run([&m, &handle] {
    m.add("x");
    m.add("x");  // in the lane
    handle = m.counter("h");
    handle->add(4);
  });
  EXPECT_EQ(m.get_data_and_clear(), (Counts{{"h", 4}, {"x", 2}}));
  m.add("a");
  m.add("b");  // full: "a", "b" and the overflow name's place
  worker.run([&m, &handle] {
    m.add("x", 5);  // in the lane, no lock
    handle->add(6);
  });
  EXPECT_EQ(m.find("x"), std::nullopt);
  EXPECT_EQ(m.find("h"), std::nullopt);
  EXPECT_EQ(m.find(kOther), 11u);
  EXPECT_EQ(m[kOther], 11u);
  EXPECT_EQ(m.get_data(), (Counts{{"a", 1}, {"b", 1}, {kOther, 11}}));
  m.clear();
  worker.run([&m, &handle] {
    m.add("x", 3);
    handle->add(2);
  });
  EXPECT_EQ(m.find("x"), 3u);
  EXPECT_EQ(m.get_data(), (Counts{{"h", 2}, {"x", 3}}));
  EXPECT_EQ(MetricsPeer::check_index(m), "");
}

// A handle made with no room is the overflow name's, and stays so once a
// clear makes room; one asked for then counts the name itself.
TEST(LimitTest, AHandleMadeWithNoRoomCountsIntoTheOverflowNameForGood) {
  Full full;
  const velnora::Counter refused = full.m.counter("c");
  refused.add(2);
  full.m.clear();
  refused.add(3);
  EXPECT_EQ(full.m.get_data(), (Counts{{kOther, 3}}));
  const velnora::Counter admitted = full.m.counter("c");
  admitted.add(4);
  refused.add(1);
  EXPECT_EQ(full.m.get_data(), (Counts{{"c", 4}, {kOther, 4}}));
}

// Room that comes without a clear, from a raised limit, is there at once
// for a handle whose name had lost its place, as for an add.
TEST(LimitTest, RaisingTheLimitMakesRoomAtOnce) {
  Metrics m;
  m.limit_names(3, kOther);
  const velnora::Counter h = m.counter("h");
  h.add();
  m.clear();
  m.add("a");
  m.add("b");
  h.add(2);  // no room: the overflow name's
  EXPECT_EQ(m.get_data(), (Counts{{"a", 1}, {"b", 1}, {kOther, 2}}));
  m.limit_names(5, kOther);
  h.add(3);
  m.add("c", 4);
  EXPECT_EQ(m.get_data(), (Counts{{"a", 1}, {"b", 1}, {"c", 4}, {"h", 3}, {kOther, 2}}));
}

TEST(LimitTest, AClearOrADrainFreesThePlacesOfTheNamesItRemoves) {
  for (const bool drain : {false, true}) {
    Full full;
    if (drain) {
      static_cast<void>(full.m.get_data_and_clear());
    } else {
      full.m.clear();
    }
    full.m.add("c");
    full.m.add("d");
    full.m.add("e");
    EXPECT_EQ(full.m.get_data(), (Counts{{"c", 1}, {"d", 1}, {kOther, 1}}))
        << (drain ? "get_data_and_clear" : "clear");
  }
}

struct LoadCase {
  const char* what;
  Counts counts;
  bool fits;  // under a limit of 3 names with kOther the overflow name
};

std::ostream& operator<<(std::ostream& os, const LoadCase& c) { return os << c.what; }

class LoadPastTheLimitTest : public testing::TestWithParam<LoadCase> {};

// `set` and the loading constructor take no more names than the limit
// leaves room for, the overflow name's place kept: past it they throw
// std::length_error and change nothing.
TEST_P(LoadPastTheLimitTest, SetAndTheLoadingConstructorRefuseMoreNamesThanFit) {
  const LoadCase& c = GetParam();
  Full full;
  full.m.add("a", 9);
  const Counts before = full.m.get_data();
  if (c.fits) {
    full.m.set(c.counts);
    EXPECT_EQ(full.m.get_data(), c.counts);
    const Metrics loaded(c.counts, 3, kOther);
    EXPECT_EQ(MetricsPeer::check_index(loaded), "");
  } else {
    try {
      full.m.set(c.counts);
      ADD_FAILURE() << "set took " << c.counts.size() << " names";
    } catch (const std::length_error& e) {
      EXPECT_THAT(e.what(), HasSubstr("limit of 3 names"));
    }
    EXPECT_EQ(full.m.get_data(), before);
    EXPECT_THROW(Metrics(c.counts, 3, kOther), std::length_error);
  }
  EXPECT_EQ(MetricsPeer::check_index(full.m), "");
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, LoadPastTheLimitTest,
    testing::Values(LoadCase{"none", {}, true}, LoadCase{"two", {{"p", 1}, {"q", 2}}, true},
                    LoadCase{"two_and_the_overflow_name", {{"p", 1}, {"q", 2}, {kOther, 3}}, true},
                    LoadCase{
                        "three_without_the_overflow_name", {{"p", 1}, {"q", 2}, {"r", 3}}, false},
                    LoadCase{"four", {{"p", 1}, {"q", 2}, {"r", 3}, {kOther, 4}}, false}),
    velnora_test::CaseName());

TEST(LimitTest, LimitingARegistryThatHoldsTooManyNamesThrowsAndChangesNothing) {
  Metrics m(Counts{{"a", 1}, {"b", 2}, {"c", 3}});
  EXPECT_THROW(m.limit_names(3, kOther), std::length_error);
  EXPECT_THROW(m.limit_names(2, "a"), std::length_error);
  EXPECT_THROW(m.limit_names(0, kOther), std::invalid_argument);
  EXPECT_EQ(m.name_limit(), std::nullopt);
  m.add("d");
  EXPECT_EQ(m.get_data(), (Counts{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 1}}));
  // Exactly full: the overflow name one of the four, or its place the fifth.
  m.limit_names(4, "d");
  m.limit_names(5, kOther);
  m.add("e");
  EXPECT_EQ(m.find("e"), std::nullopt);
  EXPECT_EQ(m.find(kOther), 1u);
}

// Names that this thread's lane counted after a clear are in the registry
// though not yet in its map: a limit counts them.
TEST(LimitTest, ALimitCountsTheNamesWaitingInLanes) {
  Metrics m;
  m.add("a");
  m.add("b");
  m.clear();
  m.add("a", 2);  // in the lane
  m.add("b", 3);
  EXPECT_THROW(m.limit_names(2, kOther), std::length_error);
  m.limit_names(3, kOther);
  m.add("c");
  EXPECT_EQ(m.get_data(), (Counts{{"a", 2}, {"b", 3}, {kOther, 1}}));
}

TEST(LimitTest, NameLimitReportsTheLimitTheOverflowNameAndTheNamesHeld) {
  Metrics m;
  EXPECT_EQ(m.name_limit(), std::nullopt);
  m.limit_names(10, kOther);
  m.add("a");
  m.add("b");
  std::optional<Metrics::NameLimit> limit = m.name_limit();
  ASSERT_TRUE(limit.has_value());
  EXPECT_EQ(limit->max, 10u);
  EXPECT_EQ(limit->overflow, kOther);
  EXPECT_EQ(limit->held, 2u);
  // The limit can be changed, the overflow name too.
  m.limit_names(3, "spill");
  m.add("c");
  limit = m.name_limit();
  ASSERT_TRUE(limit.has_value());
  EXPECT_EQ(limit->overflow, "spill");
  EXPECT_EQ(limit->held, 3u);
  EXPECT_EQ(m.get_data(), (Counts{{"a", 1}, {"b", 1}, {"spill", 1}}));
}

// While cumulative totals are kept, a drained name keeps its place until
// it is forgotten: drains free no room, and a name kept needs none.
TEST(LimitTest, NamesKeptForCumulativeTotalsHoldTheirPlaces) {
  Full full;
  full.m.keep_cumulative_totals();
  static_cast<void>(full.m.get_data_and_clear());
  full.m.add("c");  // no room: "a" and "b" are kept
  full.m.add("a");  // kept: counts under its name
  EXPECT_EQ(full.m.get_data(), (Counts{{"a", 1}, {kOther, 1}}));
  EXPECT_EQ(full.m.cumulative_totals(), (Totals{{"a", 2}, {"b", 1}, {kOther, 1}}));
  EXPECT_EQ(full.m.name_limit()->held, 3u);
  EXPECT_EQ(MetricsPeer::check_index(full.m), "");
}

// A clock that the test moves by hand, for `forget_drained_after`.
struct TestClock {
  std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
  Metrics::ForgetClock clock() {
    return [this] { return now; };
  }
  void advance(std::chrono::milliseconds by) { now += by; }
};

constexpr std::chrono::milliseconds kAge{20};

// A registry that keeps cumulative totals and forgets a drained name 20 ms
// after the drain, by a clock the test moves.
struct Forgetting {
  TestClock time;
  Metrics m;
  explicit Forgetting(std::optional<std::size_t> limit = std::nullopt) {
    if (limit) {
      m.limit_names(*limit, kOther);
    }
    m.keep_cumulative_totals();
    m.forget_drained_after(kAge, time.clock());
  }
};

struct ForgetCase {
  const char* what;
  std::function<void(Forgetting& f)> run;
  Totals cumulative;  // at the last read
};

std::ostream& operator<<(std::ostream& os, const ForgetCase& c) { return os << c.what; }

class ForgetTest : public testing::TestWithParam<ForgetCase> {};

// The rule holds whichever read comes last: `cumulative_totals`, or the
// visit that the exposition reads with.
TEST_P(ForgetTest, DrainedNamesLeaveTheCumulativeTotalsOnceTheirTimeIsUp) {
  Forgetting f;
  GetParam().run(f);
  EXPECT_EQ(f.m.cumulative_totals(), GetParam().cumulative);
  EXPECT_EQ(MetricsPeer::check_index(f.m), "");
  Forgetting through_visit;
  GetParam().run(through_visit);
  const velnora_test::Gathered read = velnora_test::visited(through_visit.m);
  EXPECT_EQ(Totals(read.totals.begin(), read.totals.end()), GetParam().cumulative);
  EXPECT_EQ(through_visit.m.cumulative_totals(), GetParam().cumulative);
  EXPECT_EQ(MetricsPeer::check_index(through_visit.m), "");
}

const auto drain = [](Metrics& m) { static_cast<void>(m.get_data_and_clear()); };

INSTANTIATE_TEST_SUITE_P(
    Rule, ForgetTest,
    testing::Values(ForgetCase{"drained_and_not_counted_again_in_time",
                               [](Forgetting& f) {
                                 f.m.add("gone", 3);
                                 f.m.add("stays", 1);
                                 drain(f.m);
                                 f.m.add("stays", 1);
                                 f.time.advance(kAge);
                               },
                               {{"stays", 2}}},
                    ForgetCase{"not_yet_due",
                               [](Forgetting& f) {
                                 f.m.add("kept", 3);
                                 drain(f.m);
                                 f.time.advance(kAge - std::chrono::milliseconds(1));
                               },
                               {{"kept", 3}}},
                    ForgetCase{"cleared_alike",
                               [](Forgetting& f) {
                                 f.m.add("gone", 3);
                                 f.m.clear();
                                 f.time.advance(kAge);
                               },
                               {}},
                    ForgetCase{"each_drain_starts_the_time_again",
                               [](Forgetting& f) {
                                 f.m.add("kept", 3);
                                 drain(f.m);
                                 f.time.advance(kAge / 2);
                                 f.m.add("kept", 1);
                                 drain(f.m);
                                 f.time.advance(kAge / 2);
                                 static_cast<void>(
                                     f.m.cumulative_totals());  // due from the first drain only
                               },
                               {{"kept", 4}}},
                    ForgetCase{"counted_again_before_the_read_keeps_rising",
                               [](Forgetting& f) {
                                 f.m.add("back", 3);
                                 drain(f.m);
                                 f.time.advance(kAge * 2);
                                 f.m.add("back", 1);
                               },
                               {{"back", 4}}},
                    ForgetCase{"forgotten_then_counted_again_starts_from_its_new_count",
                               [](Forgetting& f) {
                                 f.m.add("reset", 30);
                                 drain(f.m);
                                 f.time.advance(kAge);
                                 static_cast<void>(f.m.cumulative_totals());
                                 f.m.add("reset", 2);
                               },
                               {{"reset", 2}}},
                    ForgetCase{"forgotten_at_a_read_not_before",
                               [](Forgetting& f) {
                                 f.m.add("late", 3);
                                 drain(f.m);
                                 f.time.advance(kAge);
                                 f.m.add("late", 1);  // before the read: counted again in time
                               },
                               {{"late", 4}}},
                    ForgetCase{"set_drops_what_was_kept_and_its_names_are_timed_from_their_drain",
                               [](Forgetting& f) {
                                 f.m.add("old", 3);
                                 drain(f.m);
                                 f.m.set(Counts{{"loaded", 5}, {"fresh", 1}});
                                 f.time.advance(kAge);
                                 drain(f.m);  // "loaded" and "fresh" timed from here
                                 f.m.add("fresh", 1);
                                 f.time.advance(kAge / 2);
                               },
                               {{"fresh", 2}, {"loaded", 5}}},
                    ForgetCase{"set_names_forgotten_once_due",
                               [](Forgetting& f) {
                                 f.m.set(Counts{{"loaded", 5}});
                                 drain(f.m);
                                 f.time.advance(kAge);
                               },
                               {}}),
    velnora_test::CaseName());

// Names drained before forgetting was asked for are timed from the call;
// age 0 forgets a drained name at the next read; a negative age is refused.
TEST(ForgetTest, NamesDrainedBeforeTheCallAreTimedFromIt) {
  TestClock time;
  Metrics m;
  m.keep_cumulative_totals();
  m.add("early", 2);
  drain(m);
  time.advance(std::chrono::hours(1));
  m.forget_drained_after(kAge, time.clock());
  EXPECT_EQ(m.cumulative_totals(), (Totals{{"early", 2}}));
  time.advance(kAge);
  EXPECT_EQ(m.cumulative_totals(), Totals{});
  m.forget_drained_after(std::chrono::nanoseconds::zero(), time.clock());
  m.add("now", 1);
  drain(m);
  EXPECT_EQ(m.cumulative_totals(), Totals{});
  EXPECT_THROW(m.forget_drained_after(std::chrono::nanoseconds(-1)), std::invalid_argument);
}

// A clock that throws makes the drain throw before it removes anything.
TEST(ForgetTest, AClockThatThrowsLeavesTheRegistryAsItWas) {
  Metrics m;
  m.keep_cumulative_totals();
  bool fail = false;
  m.forget_drained_after(kAge, [&fail] {
    if (fail) {
      throw std::runtime_error("no time");
    }
    return std::chrono::steady_clock::time_point{};
  });
  m.add("a", 2);
  drain(m);
  m.add("b", 1);
  fail = true;
  EXPECT_THROW(drain(m), std::runtime_error);
  EXPECT_THROW(m.clear(), std::runtime_error);
  EXPECT_THROW(static_cast<void>(m.cumulative_totals()), std::runtime_error);
  fail = false;
  EXPECT_EQ(m.get_data(), (Counts{{"b", 1}}));
  EXPECT_EQ(m.cumulative_totals(), (Totals{{"a", 2}, {"b", 1}}));
}

// Forgetting frees the places of a limited registry: full of names kept
// after a drain, it admits new ones once they are forgotten, and forgets
// none that is counted again.
TEST(ForgetTest, ForgottenNamesFreeTheirPlacesUnderALimit) {
  Forgetting f(3);
  f.m.add("a");
  f.m.add("b");
  drain(f.m);
  f.m.add("c");  // no room: "a" and "b" are kept
  f.m.add("b");  // counted again: not forgotten
  f.time.advance(kAge);
  EXPECT_EQ(f.m.cumulative_totals(), (Totals{{"b", 2}, {kOther, 1}}));
  f.m.add("d");  // "a" forgotten: room for one
  f.m.add("e");
  EXPECT_EQ(f.m.get_data(), (Counts{{"b", 1}, {"d", 1}, {kOther, 2}}));
  EXPECT_EQ(f.m.name_limit()->held, 3u);
  EXPECT_EQ(MetricsPeer::check_index(f.m), "");
}

struct RaceCase {
  const char* what;
  bool keep_cumulative;  // drains then free no places: forgetting does
};

std::ostream& operator<<(std::ostream& os, const RaceCase& c) { return os << c.what; }

class LimitRaceTest : public testing::TestWithParam<RaceCase> {};

// Eight threads race for the last places of a registry limited to 32
// names, by name (locked adds of new names, lane adds of names counted
// before a drain) and through handles (made with room or without), while
// another thread drains it, and, when cumulative totals are kept, reads
// them, forgetting every drained name at once. No drain ever shows more
// than 32 names or a name outside the pool, and every event lands exactly
// once: the drains add up to the events counted.
TEST_P(LimitRaceTest, EveryEventLandsOnceAndNoDrainHoldsMoreThanTheLimit) {
  constexpr std::size_t kMax = 32;
  constexpr int kThreads = 8;
  constexpr int kEventsPerThread = 6000;
  constexpr int kEventsBetweenWaits = 600;
  constexpr std::size_t kPool = 96;
  const std::string overflow = "other";
  std::vector<std::string> pool;
  for (std::size_t i = 0; i < kPool; ++i) {
    pool.push_back("race-" + std::to_string(i));
  }
  Metrics m;
  m.limit_names(kMax, overflow);
  if (GetParam().keep_cumulative) {
    m.keep_cumulative_totals();
    m.forget_drained_after(std::chrono::nanoseconds::zero());
  }
  std::vector<unsigned long long> counted(kThreads, 0);
  std::atomic<int> counting{kThreads};
  std::mutex drains_mutex;
  std::condition_variable drain_ended;
  int drains_ended = 0;  // guarded by drains_mutex
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<std::mt19937::result_type>(500 + t));
      std::vector<velnora::Counter> handles;
      unsigned long long& mine = counted[static_cast<std::size_t>(t)];
      for (int i = 0; i < kEventsPerThread; ++i) {
        if (i > 0 && i % kEventsBetweenWaits == 0) {
          std::unique_lock<std::mutex> lock(drains_mutex);
          const int seen = drains_ended;
          drain_ended.wait(lock, [&] { return drains_ended >= seen + 1; });
        }
        const std::string& name = pool[random() % kPool];
        const auto delta = static_cast<unsigned int>(random() % 3);
        switch (random() % 4) {
          case 0:
            handles.push_back(m.counter(name));
            handles.back().add(delta);
            break;
          case 1:
            if (!handles.empty()) {
              handles[random() % handles.size()].add(delta);
              break;
            }
            m.add(name, delta);
            break;
          default:
            m.add(name, delta);
            break;
        }
        mine += delta;
      }
      counting.fetch_sub(1);
    });
  }

  std::map<std::string, unsigned long long> drained;
  int drains = 0;
  std::size_t most = 0;
  std::vector<std::string> strangers;
  const auto take = [&](const Counts& taken) {
    most = std::max(most, taken.size());
    for (const auto& [name, count] : taken) {
      if (name != overflow && name.rfind("race-", 0) != 0) {
        strangers.push_back(name);
      }
      drained[name] += count;
    }
  };
  while (counting.load() > 0) {
    if (GetParam().keep_cumulative) {
      static_cast<void>(m.cumulative_totals());
    }
    take(m.get_data_and_clear());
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
  take(m.get_data_and_clear());

  unsigned long long events = 0;
  for (const unsigned long long part : counted) {
    events += part;
  }
  unsigned long long landed = 0;
  for (const auto& entry : drained) {
    landed += entry.second;
  }
  EXPECT_EQ(landed, events) << "after " << drains << " drains";
  EXPECT_LE(most, kMax);
  EXPECT_TRUE(strangers.empty()) << strangers.front();
  EXPECT_GT(drained[overflow], 0u) << "no name was ever refused";
  EXPECT_GT(drained.size(), kMax) << "drains freed no places";
}

INSTANTIATE_TEST_SUITE_P(Registries, LimitRaceTest,
                         testing::Values(RaceCase{"drains_free_places", false},
                                         RaceCase{"kept_names_forgotten_at_each_read", true}),
                         velnora_test::CaseName());

}  // namespace
