#include "metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "case_name.h"
#include "counts_check.h"
#include "metrics_peer.h"

namespace {

using Counts = std::map<std::string, unsigned int>;
using Names = std::vector<std::string>;
using testing::ElementsAre;
using testing::Pair;
using velnora::Metrics;
using velnora::MetricsPeer;
using velnora_test::difference;
using velnora_test::keys_of;

static_assert(!std::is_copy_constructible<Metrics>::value, "holds a mutex");
static_assert(!std::is_move_constructible<Metrics>::value, "holds a mutex");
static_assert(!std::is_copy_assignable<Metrics>::value, "holds a mutex");
static_assert(!std::is_move_assignable<Metrics>::value, "holds a mutex");
static_assert(sizeof(unsigned int) * CHAR_BIT == 32, "counts are 32-bit");
// One add for every kind of string, with no ambiguity between overloads.
// add returns nothing: the total would need every thread's share.
static_assert(std::is_same_v<decltype(std::declval<Metrics&>().add("", 1U)), void>);
static_assert(std::is_invocable_v<decltype(&Metrics::add), Metrics&, const char*, unsigned int>);
static_assert(std::is_invocable_v<decltype(&Metrics::add), Metrics&, std::string, unsigned int>);
static_assert(
    std::is_invocable_v<decltype(&Metrics::add), Metrics&, std::string_view, unsigned int>);
static_assert(
    std::is_same_v<decltype(&Metrics::operator[]), unsigned int& (Metrics::*)(const std::string&)>,
    "operator[] keeps its signature");

// A name longer than any small-string buffer, so that it allocates.
constexpr const char* kLong = "zz-a-name-longer-than-any-small-string-buffer";

TEST(MetricsTest, NewRegistryIsEmpty) {
  Metrics m;
  EXPECT_TRUE(m.keys().empty());
  EXPECT_TRUE(m.get_data().empty());
  EXPECT_TRUE(m.get_data_and_clear().empty());
}

TEST(MetricsTest, ReadingAnAbsentNameCreatesItAtZero) {
  Metrics m;
  EXPECT_EQ(m["error"], 0u);
  EXPECT_EQ(m.keys(), Names{"error"});
  EXPECT_EQ(m.get_data(), (Counts{{"error", 0}}));
  EXPECT_EQ(m.get_data_and_clear(), (Counts{{"error", 0}}));
}

struct OrderCase {
  const char* what;
  Names inserted;
  Names expected;
};

std::ostream& operator<<(std::ostream& os, const OrderCase& c) { return os << c.what; }

class OrderTest : public testing::TestWithParam<OrderCase> {};

TEST_P(OrderTest, KeysAndSnapshotsFollowByteOrder) {
  Metrics m;
  unsigned int count = 1;
  for (const auto& name : GetParam().inserted) {
    m[name] = count++;
  }
  EXPECT_EQ(m.keys(), GetParam().expected);
  Names snapshot_order;
  for (const auto& entry : m.get_data()) {
    snapshot_order.push_back(entry.first);
    // Each name keeps its own count: nothing was folded together.
    EXPECT_EQ(entry.second, m[entry.first]);
  }
  EXPECT_EQ(snapshot_order, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Names, OrderTest,
    testing::Values(OrderCase{"access_before_error", {"error", "access"}, {"access", "error"}},
                    OrderCase{"empty_name_first", {"b", "", "a"}, {"", "a", "b"}},
                    OrderCase{"prefix_first", {"abc", "ab", "a", "abd"}, {"a", "ab", "abc", "abd"}},
                    OrderCase{"upper_before_lower", {"a", "z", "Z", "A"}, {"A", "Z", "a", "z"}},
                    OrderCase{"case_and_spaces_kept",
                              {"access", "Access", " access", "access "},
                              {" access", "Access", "access", "access "}},
                    OrderCase{"high_bytes_after_ascii",
                              {"\xff", "\x80", "z", "~", "\x7f"},
                              {"z", "~", "\x7f", "\x80", "\xff"}},
                    OrderCase{"embedded_nul",
                              {std::string("a\0b", 3), "ab", "a", std::string("a\0", 2)},
                              {"a", std::string("a\0", 2), std::string("a\0b", 3), "ab"}}),
    velnora_test::CaseName());

struct WrapCase {
  const char* what;
  unsigned int start;
  unsigned int delta;
  unsigned int expected;
};

std::ostream& operator<<(std::ostream& os, const WrapCase& c) { return os << c.what; }

class WrapTest : public testing::TestWithParam<WrapCase> {};

TEST_P(WrapTest, CountsWrapAtThirtyTwoBits) {
  const WrapCase& c = GetParam();
  Metrics m;

  m["ref"] = c.start;
  m["ref"] += c.delta;
  EXPECT_EQ(m["ref"], c.expected);

  m["add"] = c.start;
  m.add("add", c.delta);
  EXPECT_EQ(m.find("add"), c.expected);
  EXPECT_EQ(m["add"], c.expected);
  // Again, now that the name is in this thread's lane.
  m.add("add", c.delta);
  EXPECT_EQ(m.find("add"), c.expected + c.delta);
  EXPECT_EQ(m["add"], c.expected + c.delta);
}

INSTANTIATE_TEST_SUITE_P(Values, WrapTest,
                         testing::Values(WrapCase{"max_plus_one", UINT_MAX, 1, 0},
                                         WrapCase{"max_plus_max", UINT_MAX, UINT_MAX, UINT_MAX - 1},
                                         WrapCase{"two_plus_max", 2, UINT_MAX, 1},
                                         WrapCase{"below_max", UINT_MAX - 1, 1, UINT_MAX},
                                         WrapCase{"zero_delta", 7, 0, 7}),
                         velnora_test::CaseName());

TEST(MetricsTest, AddInsertsAndFindReadsTheCountAfterAdding) {
  Metrics m;
  m.add(kLong);
  EXPECT_EQ(m.find(kLong), 1u);
  m.add(kLong);
  EXPECT_EQ(m.find(kLong), 2u);
  m.add(kLong, 40);
  EXPECT_EQ(m.find(kLong), 42u);
  m.add("", 0);  // a zero delta still creates the entry
  EXPECT_EQ(m.find(""), 0u);
  ++m[kLong];
  m.add(kLong, 0);
  EXPECT_EQ(m.find(kLong), 43u);
  EXPECT_EQ(m.get_data(), (Counts{{"", 0}, {kLong, 43}}));
}

TEST(MetricsTest, SnapshotsAreIndependentOfTheRegistry) {
  Metrics m;
  m["access"] = 2;
  m[kLong] = 5;

  Counts snapshot = m.get_data();
  Names names = m.keys();

  // Registry changes do not reach earlier snapshots...
  ++m["access"];
  m["new"] = 9;
  EXPECT_EQ(snapshot, (Counts{{"access", 2}, {kLong, 5}}));
  EXPECT_EQ(names, (Names{"access", kLong}));
  m.clear();
  EXPECT_EQ(snapshot, (Counts{{"access", 2}, {kLong, 5}}));
  EXPECT_EQ(names, (Names{"access", kLong}));

  // ...and changes to snapshots do not reach the registry.
  m["access"] = 1;
  Counts copy = m.get_data();
  copy["access"] = 100;
  copy["other"] = 1;
  Names listed = m.keys();
  listed.front() = "renamed";
  EXPECT_EQ(m.get_data(), (Counts{{"access", 1}}));
  Counts drained = m.get_data_and_clear();
  drained["access"] = 50;
  drained["more"] = 1;
  EXPECT_TRUE(m.get_data().empty());
}

TEST(MetricsTest, GetDataAndClearDrainsEverything) {
  Metrics m;
  m["access"] = 2;
  m["error"] = 0;
  m[kLong] = UINT_MAX;
  EXPECT_EQ(m.get_data_and_clear(), (Counts{{"access", 2}, {"error", 0}, {kLong, UINT_MAX}}));
  EXPECT_TRUE(m.keys().empty());
  EXPECT_TRUE(m.get_data_and_clear().empty());
  // The registry is usable again afterwards, counting from zero.
  EXPECT_EQ(m["access"]++, 0u);
  EXPECT_EQ(m.get_data(), (Counts{{"access", 1}}));
}

TEST(MetricsTest, ClearRemovesEveryEntry) {
  Metrics m;
  m["a"] = 1;
  m[kLong] = 2;
  m.clear();
  EXPECT_TRUE(m.keys().empty());
  EXPECT_EQ(m["a"], 0u);
}

struct SetCase {
  const char* what;
  Counts before;
  Counts given;
};

std::ostream& operator<<(std::ostream& os, const SetCase& c) { return os << c.what; }

class SetTest : public testing::TestWithParam<SetCase> {};

TEST_P(SetTest, ReplacesAndNeverMerges) {
  const SetCase& c = GetParam();
  Metrics from_copy(c.before);
  Metrics from_move(c.before);

  from_copy.set(c.given);
  EXPECT_EQ(from_copy.get_data(), c.given);

  from_move.set(Counts(c.given));
  EXPECT_EQ(from_move.get_data(), c.given);
}

INSTANTIATE_TEST_SUITE_P(
    Maps, SetTest,
    testing::Values(SetCase{"empty_empties", {{"a", 1}, {kLong, 2}}, {}},
                    SetCase{"into_empty", {}, {{"a", 1}, {kLong, 2}}},
                    SetCase{"disjoint_names_vanish", {{"a", 1}, {"b", 2}}, {{"c", 3}}},
                    SetCase{"overlap_takes_given_counts",
                            {{"a", 1}, {"b", 2}, {kLong, 7}},
                            {{"b", 0}, {kLong, UINT_MAX}}}),
    velnora_test::CaseName());

TEST(MetricsTest, LoadingConstructorHoldsTheGivenMap) {
  const Counts given{{"", 3}, {"access", 2}, {kLong, UINT_MAX}};
  Metrics loaded(given);
  EXPECT_EQ(loaded.get_data(), given);
  EXPECT_EQ(loaded.keys(), (Names{"", "access", kLong}));

  Metrics moved_in{Counts(given)};
  EXPECT_EQ(moved_in.get_data(), given);

  Metrics empty(Counts{});
  EXPECT_TRUE(empty.get_data().empty());
}

// `size` counters named `stem` + i for i from `first`, with counts that
// differ by name. Every third name is long enough to allocate.
Counts generated(std::size_t size, std::size_t first, unsigned int salt) {
  Counts counts;
  for (std::size_t i = first; i < first + size; ++i) {
    std::string name = (i % 3 == 0 ? std::string(kLong) : std::string("n")) + std::to_string(i);
    counts.emplace(std::move(name), static_cast<unsigned int>(i) * 7U + salt);
  }
  return counts;
}

struct SizeCase {
  const char* what;
  std::size_t size;
};

std::ostream& operator<<(std::ostream& os, const SizeCase& c) { return os << c.what; }

// Whole-registry calls at sizes where a fault could hide: none, one, two,
// hundreds and thousands of entries.
class SizeTest : public testing::TestWithParam<SizeCase> {
 protected:
  [[nodiscard]] std::size_t size() const { return GetParam().size; }
};

TEST_P(SizeTest, LoadingHoldsTheGivenMap) {
  const Counts given = generated(size(), 0, 1);
  Metrics from_copy(given);
  EXPECT_EQ(difference(from_copy.get_data(), given), "");
  Metrics from_move{Counts(given)};
  EXPECT_EQ(difference(from_move.get_data(), given), "");
  EXPECT_EQ(from_move.keys(), keys_of(given));
}

TEST_P(SizeTest, SetReplacesTheWholeContents) {
  // Half the old names come back with new counts, the rest are new.
  const Counts before = generated(size(), 0, 1);
  const Counts given = generated(size(), size() / 2, 2);
  Metrics from_copy(before);
  from_copy.set(given);
  EXPECT_EQ(difference(from_copy.get_data(), given), "");
  Metrics from_move(before);
  from_move.set(Counts(given));
  EXPECT_EQ(difference(from_move.get_data(), given), "");
  EXPECT_EQ(from_move.keys(), keys_of(given));
}

TEST_P(SizeTest, ClearRemovesEveryEntry) {
  Metrics m(generated(size(), 0, 1));
  m.clear();
  EXPECT_EQ(m.keys(), Names{});
  EXPECT_EQ(difference(m.get_data(), {}), "");
}

TEST_P(SizeTest, DrainReturnsEveryEntryAndEmpties) {
  const Counts given = generated(size(), 0, 1);
  Metrics m(given);
  ++m["counted-after-loading"];
  Counts expected = given;
  ++expected["counted-after-loading"];
  EXPECT_EQ(difference(m.get_data_and_clear(), expected), "");
  EXPECT_EQ(m.keys(), Names{});
  EXPECT_EQ(difference(m.get_data_and_clear(), {}), "");
}

TEST_P(SizeTest, SnapshotsHoldEveryEntryInOrder) {
  Metrics m;
  // Inserted one by one in reverse order, unlike the loading paths above.
  const Counts given = generated(size(), 0, 3);
  for (auto it = given.rbegin(); it != given.rend(); ++it) {
    m.add(it->first, it->second);
  }
  EXPECT_EQ(m.keys(), keys_of(given));
  EXPECT_EQ(difference(m.get_data(), given), "");
}

INSTANTIATE_TEST_SUITE_P(Sizes, SizeTest,
                         testing::Values(SizeCase{"empty", 0}, SizeCase{"one", 1},
                                         SizeCase{"two", 2}, SizeCase{"hundreds", 300},
                                         SizeCase{"thousands", 5000}),
                         velnora_test::CaseName());

TEST(MetricsTest, ReferenceSurvivesInsertingOtherNames) {
  Metrics m;
  unsigned int& count = m["middle"];
  count = 5;
  for (int i = 0; i < 1000; ++i) {
    const std::string number = std::to_string(i);
    m[number] = static_cast<unsigned int>(i);
    // Appended rather than `"z" + number`, which g++ 12 at -O3 in C++20
    // mistakes for an overlapping copy (-Wrestrict).
    m.add(std::string("z").append(number));
  }
  ++count;
  EXPECT_EQ(&count, &m["middle"]);
  EXPECT_EQ(m.get_data().at("middle"), 6u);
}

TEST(MetricsTest, AddTakesEveryKindOfStringAsTheSameName) {
  Metrics m;
  const std::string as_string = kLong;
  const char* as_pointer = kLong;
  m.add(kLong);
  m.add(as_string, 2);
  m.add(as_pointer, 3);
  m.add(std::string_view(as_string), 4);
  m.add("");
  m.add(std::string_view());  // a null view is the empty name too
  EXPECT_THAT(m.get_data(), ElementsAre(Pair("", 2u), Pair(kLong, 10u)));
  // A view need not end in NUL, and may hold one.
  const std::string with_nul("a\0b-and-more", 12);
  m.add(std::string_view(with_nul).substr(0, 3), 5);
  m.add(std::string_view(with_nul).substr(0, 1), 6);
  EXPECT_EQ(m.find(std::string("a\0b", 3)), 5u);
  EXPECT_EQ(m.find("a"), 6u);
}

TEST(MetricsTest, FindReadsWithoutInserting) {
  Metrics m;
  EXPECT_EQ(m.find("error"), std::nullopt);
  EXPECT_TRUE(m.keys().empty()) << "find inserted";
  m.add("access", 3);
  m["zero"];
  EXPECT_EQ(m.find("access"), 3u);
  EXPECT_EQ(m.find("zero"), 0u) << "a count of 0 is found, not absent";
  EXPECT_EQ(m.find("Access"), std::nullopt);
  EXPECT_EQ(m.find(std::string("access\0", 7)), std::nullopt);
  const Metrics& as_const = m;
  EXPECT_EQ(as_const.find("access"), 3u);
  EXPECT_EQ(m.keys(), (Names{"access", "zero"}));
  m.get_data_and_clear();
  EXPECT_EQ(m.find("access"), std::nullopt);
}

struct AddManyCase {
  const char* what;
  Counts before;
  std::vector<std::pair<std::string, unsigned int>> deltas;
  Counts expected;
};

std::ostream& operator<<(std::ostream& os, const AddManyCase& c) { return os << c.what; }

class AddManyTest : public testing::TestWithParam<AddManyCase> {};

TEST_P(AddManyTest, AddsEachDeltaAsAddWould) {
  const AddManyCase& c = GetParam();
  Metrics m(c.before);
  std::vector<Metrics::Delta> deltas;
  for (const auto& [name, delta] : c.deltas) {
    deltas.push_back({name, delta});
  }
  m.add_many(deltas);
  EXPECT_EQ(m.get_data(), c.expected);
  EXPECT_EQ(MetricsPeer::check_index(m), "");

  // The same deltas one add at a time give the same counts.
  Metrics one_by_one(c.before);
  for (const auto& [name, delta] : c.deltas) {
    one_by_one.add(name, delta);
  }
  EXPECT_EQ(one_by_one.get_data(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Deltas, AddManyTest,
    testing::Values(
        AddManyCase{"none", {{"a", 1}}, {}, {{"a", 1}}},
        AddManyCase{"into_empty", {}, {{"b", 2}, {"a", 1}}, {{"a", 1}, {"b", 2}}},
        AddManyCase{"existing_and_new",
                    {{"a", 1}, {kLong, 2}},
                    {{kLong, 5}, {"new", 7}, {"a", 0}},
                    {{"a", 1}, {kLong, 7}, {"new", 7}}},
        AddManyCase{"repeated_new_name", {}, {{"x", 1}, {"x", 2}, {"x", 3}}, {{"x", 6}}},
        AddManyCase{"repeated_existing_name", {{"x", 1}}, {{"x", UINT_MAX}, {"x", 2}}, {{"x", 2}}},
        AddManyCase{"zero_delta_creates", {}, {{"", 0}, {"z", 0}}, {{"", 0}, {"z", 0}}},
        AddManyCase{
            "wraps", {{"w", UINT_MAX}}, {{"w", 1}, {"v", UINT_MAX}}, {{"v", UINT_MAX}, {"w", 0}}},
        AddManyCase{"grows_a_small_registry_past_its_scan",
                    {{"1", 1}, {"2", 2}, {"3", 3}},
                    {{"4", 4}, {"5", 5}, {"6", 6}, {"1", 1}, {"7", 7}},
                    {{"1", 2}, {"2", 2}, {"3", 3}, {"4", 4}, {"5", 5}, {"6", 6}, {"7", 7}}}),
    velnora_test::CaseName());

// Names of every length from 0 to 70 that share their bytes, so that a hash or
// comparison that skips or overreads a tail would fold two of them together.
std::vector<std::string> prefixes_of_a_long_name() {
  const std::string all = std::string("abcdefgh\0ijklmnopqrstuvwxyz", 27) + std::string(43, 'q');
  std::vector<std::string> names;
  for (std::size_t length = 0; length <= all.size(); ++length) {
    names.push_back(all.substr(0, length));
    if (length > 0) {
      // The same name with its last byte changed.
      std::string changed = names.back();
      changed.back() = static_cast<char>(changed.back() ^ 0x01);
      names.push_back(changed);
    }
  }
  return names;
}

TEST(MetricsTest, NamesOfEveryLengthStayApart) {
  Metrics m;
  const std::vector<std::string> names = prefixes_of_a_long_name();
  Counts expected;
  unsigned int count = 1;
  for (const auto& name : names) {
    m.add(name, count);
    expected[name] = count++;
  }
  EXPECT_EQ(m.get_data(), expected);
  for (const auto& [name, want] : expected) {
    EXPECT_EQ(m.find(name), want) << "length " << name.size();
  }
  EXPECT_EQ(MetricsPeer::check_index(m), "");
}

// Registries grown one name at a time through every index size up to a few
// thousand names, and through the small-registry search (up to 4 names) and
// out of it. The index must match the map after every insertion.
class IndexGrowthTest : public testing::TestWithParam<std::size_t> {};

TEST_P(IndexGrowthTest, IndexMatchesTheMapAtEverySize) {
  const std::size_t count = GetParam();
  Metrics m;
  Counts expected;
  std::size_t growths = 0;
  std::size_t capacity = MetricsPeer::index_capacity(m);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = "name-" + std::to_string(i * 7919 % 100003);
    if (i % 2 == 0) {
      m.add(name, static_cast<unsigned int>(i));
    } else {
      m[name] = static_cast<unsigned int>(i);
    }
    expected[name] = static_cast<unsigned int>(i);
    const bool grew = MetricsPeer::index_capacity(m) != capacity;
    growths += grew ? 1 : 0;
    capacity = MetricsPeer::index_capacity(m);
    // Every step while small, and every growth; the rest at the end.
    if (i < 64 || grew) {
      ASSERT_EQ(MetricsPeer::check_index(m), "") << "after " << i + 1 << " names";
    }
  }
  ASSERT_EQ(MetricsPeer::check_index(m), "");
  EXPECT_EQ(m.get_data(), expected);
  for (const auto& [name, want] : expected) {
    ASSERT_EQ(m.find(name), want) << name;
    m.add(name, 0);
    ASSERT_EQ(m.find(name), want) << name;
  }
  EXPECT_EQ(m.find("name-absent"), std::nullopt);
  EXPECT_EQ(m.keys().size(), count);
  if (count > 16) {
    EXPECT_GT(growths, 0u);
  }

  // Emptied and loaded again, the index follows.
  m.clear();
  EXPECT_EQ(MetricsPeer::check_index(m), "");
  EXPECT_EQ(m.find("name-0"), std::nullopt);
  m.set(expected);
  EXPECT_EQ(MetricsPeer::check_index(m), "");
  EXPECT_EQ(m.get_data_and_clear(), expected);
  EXPECT_EQ(MetricsPeer::check_index(m), "");
}

INSTANTIATE_TEST_SUITE_P(Sizes, IndexGrowthTest,
                         testing::Values(std::size_t{0}, std::size_t{1}, std::size_t{2},
                                         std::size_t{4}, std::size_t{5}, std::size_t{13},
                                         std::size_t{100}, std::size_t{769}, std::size_t{3100}));

TEST(MetricsTest, GenerationMovesOnlyWhenCountsAreRemovedOrReplaced) {
  velnora::Metrics m;
  const std::uint64_t start = m.generation();
  m.add("a");
  m.add("b", 7);
  m.add_many({{"a", 1}, {"c", 2}});
  m["d"] = 5;
  (void)m.find("a");
  (void)m.get_data();
  (void)m.keys();
  EXPECT_EQ(m.generation(), start);

  m.clear();
  EXPECT_EQ(m.generation(), start + 1);
  m.set({{"x", 1}});
  EXPECT_EQ(m.generation(), start + 2);
  EXPECT_THAT(m.get_data_and_clear(), testing::ElementsAre(testing::Pair("x", 1U)));
  EXPECT_EQ(m.generation(), start + 3);
  // An empty registry cleared is still a reset that a reader must see.
  m.clear();
  EXPECT_EQ(m.generation(), start + 4);
}

}  // namespace
