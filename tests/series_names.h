// Counter names for the real-server tests of names that are series: each
// with the labels (names and values) of the series the server must hold for
// it, or none for a name that is not a series and goes whole into the
// fallback family. The fallback family is velnora_unseries; the series
// families are velnora_requests_total and velnora_plain_total. Names of one
// series add up.

#ifndef VELNORA_TESTS_SERIES_NAMES_H_
#define VELNORA_TESTS_SERIES_NAMES_H_

#include <cstdint>
#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "awkward_names.h"

namespace velnora_test {

// A name counted into the registry of series, and the labels (names and
// values, hex) of the series the server must hold for it; none for a name
// that is not a series. Names of one series add up.
struct SeriesCase {
  std::string name;
  unsigned int count;
  std::vector<std::pair<std::string, std::string>> labels;  // with __name__ first
};
using SeriesCases = std::vector<SeriesCase>;

inline SeriesCases series_cases() {
  using L = std::vector<std::pair<std::string, std::string>>;
  const L get_200{{"__name__", "velnora_requests_total"}, {"code", "200"}, {"method", "GET"}};
  const L plain{{"__name__", "velnora_plain_total"}};
  return {
      // One series, three ways: label order, a trailing comma.
      {R"(velnora_requests_total{method="GET",code="200"})", 5, get_200},
      {R"(velnora_requests_total{code="200",method="GET",})", 7, get_200},
      {R"(velnora_requests_total{code="500",method="POST"})",
       3,
       {{"__name__", "velnora_requests_total"}, {"code", "500"}, {"method", "POST"}}},
      // Escapes undone, a raw tab and newline kept; a value in UTF-8.
      {R"(velnora_requests_total{path="a\"b\\c\nd"})",
       4,
       {{"__name__", "velnora_requests_total"}, {"path", "a\"b\\c\nd"}}},
      {"velnora_requests_total{path=\"tab\there\nraw\"}",
       6,
       {{"__name__", "velnora_requests_total"}, {"path", "tab\there\nraw"}}},
      {"velnora_requests_total{path=\"caf\xC3\xA9\"}",
       2,
       {{"__name__", "velnora_requests_total"}, {"path", "caf\xC3\xA9"}}},
      // No labels, `{}` and an empty value: one series.
      {"velnora_plain_total", 1, plain},
      {"velnora_plain_total{}", 2, plain},
      {R"(velnora_plain_total{gone=""})", 3, plain},
      // Not series: the fallback family takes them whole.
      {R"(velnora_requests_total{bad label="x"})", 8, {}},
      {R"(velnora_requests_total{__reserved="x"})", 9, {}},
      {R"(velnora_requests_total{a="1",a="2"})", 10, {}},
      {R"(velnora_requests_total{a="stray \ backslash"})", 11, {}},
      {"velnora_requests_total{a=\"\xFF\"}", 12, {}},
      {R"(up{job="x"})", 13, {}},
      {R"(velnora_unseries{name="x"})", 14, {}},
      {"velnora_requests_total {}", 15, {}},
  };
}

// Prints one series, labels (with __name__) and value, as print_series
// prints each.
inline void print_sample(const std::vector<std::pair<std::string, std::string>>& labels,
                         std::uint64_t value) {
  std::cout << "{\"labels\": {";
  const char* comma = "";
  for (const auto& [label, label_value] : labels) {
    std::cout << comma << "\"" << label << "\": \"" << hex(label_value) << "\"";
    comma = ", ";
  }
  std::cout << "}, \"total\": " << value << "}";
}

// Prints every series the cases make, with its total: each case's count,
// and `wrapped` more for the first.
inline void print_series(const SeriesCases& cases, std::uint64_t wrapped) {
  std::map<std::vector<std::pair<std::string, std::string>>, std::uint64_t> totals;
  for (const SeriesCase& c : cases) {
    if (!c.labels.empty()) {
      totals[c.labels] += c.count;
    }
  }
  totals[cases.front().labels] += wrapped;
  const char* separator = "";
  for (const auto& [labels, total] : totals) {
    std::cout << separator;
    print_sample(labels, total);
    separator = ", ";
  }
}

}  // namespace velnora_test

#endif  // VELNORA_TESTS_SERIES_NAMES_H_
