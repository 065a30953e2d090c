// What Metrics::visit_cumulative_totals gives, gathered, for tests that
// compare it with what they expect:
//
//   const velnora_test::Gathered got = velnora_test::visited(registry);
//   EXPECT_EQ(got.starts, 1);
//
// Thread safety: a Gathered is filled by the one visit it is given to.

#ifndef VELNORA_TESTS_GATHERED_TOTALS_H_
#define VELNORA_TESTS_GATHERED_TOTALS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "metrics.h"

namespace velnora_test {

// Every call's names and totals in order, and how many names `start`
// announced.
class Gathered : public velnora::Metrics::TotalsVisitor {
 public:
  std::vector<std::pair<std::string, std::uint64_t>> totals;
  std::vector<std::size_t> calls;  // the count of each visit
  std::size_t announced = 0;
  int starts = 0;
  std::function<void()> during;  // called in each visit

  void start(std::size_t names) override {
    announced = names;
    ++starts;
  }
  void visit(const velnora::Metrics::NameTotal* items, std::size_t count) override {
    calls.push_back(count);
    for (std::size_t i = 0; i < count; ++i) {
      totals.emplace_back(std::string(items[i].name), items[i].total);
    }
    if (during) {
      during();
    }
  }
};

// One visit of `registry`'s cumulative totals, gathered.
inline Gathered visited(velnora::Metrics& registry) {
  Gathered gathered;
  registry.visit_cumulative_totals(gathered);
  return gathered;
}

}  // namespace velnora_test

#endif  // VELNORA_TESTS_GATHERED_TOTALS_H_
