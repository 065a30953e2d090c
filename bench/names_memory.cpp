// Resident memory of a registry that names from outside stream through, as
// an exporter keeps it (cumulative totals kept), measured from
// /proc/self/status: its resident size (VmRSS) after the first 100,000
// names, and its peak (VmHWM) over the whole run.
//
//   velnora-names-memory [limited|unlimited] [NAMES]
//
// limited (the default): 4 million distinct names (or NAMES) through a
// registry limited to 10,000 names that forgets a drained name after 20 ms,
// with a drain and a read of the cumulative totals every 50,000 adds.
// unlimited: the same stream through a registry as 0.3.0 had it (no limit,
// nothing forgotten), for comparison. Prints one JSON line: the figures, the
// peak against the size after 100,000 names, and, limited, how many new
// names the last rounds admitted.

#include <velnora/metrics.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <string_view>

namespace {

// A field of /proc/self/status in kB (VmRSS, VmHWM), or 0.
long status_kb(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, field.size(), field) == 0 && line.size() > field.size() &&
        line[field.size()] == ':') {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return 0;
}

constexpr std::size_t kLimit = 10000;
constexpr std::size_t kRound = 50000;
constexpr std::size_t kFirst = 100000;
constexpr std::string_view kOverflow = "other";

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "limited";
  if (mode != "limited" && mode != "unlimited") {
    std::cerr << "usage: " << argv[0] << " [limited|unlimited] [NAMES]\n";
    return 2;
  }
  const bool limited = mode == "limited";
  const std::size_t names = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 4000000;
  velnora::Metrics m;
  m.keep_cumulative_totals();  // as an exporter does
  if (limited) {
    m.limit_names(kLimit, std::string(kOverflow));
    m.forget_drained_after(std::chrono::milliseconds(20));
  }
  long rss_after_first = 0;
  std::size_t admitted_last_rounds = 0;  // new names admitted in the last 10 rounds
  std::size_t kept_at_end = 0;
  std::string name;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < names; ++i) {
    name = "request/path/";
    name += std::to_string(i);
    m.add(name);
    if ((i + 1) % kRound == 0) {
      const std::map<std::string, unsigned int> drained = m.get_data_and_clear();
      const std::map<std::string, std::uint64_t> totals = m.cumulative_totals();
      kept_at_end = totals.size();
      if (i + 1 + 10 * kRound > names) {
        admitted_last_rounds += drained.size() - drained.count(std::string(kOverflow));
      }
    }
    if (i + 1 == kFirst) {
      rss_after_first = status_kb("VmRSS");
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long peak = status_kb("VmHWM");
  const long rss_end = status_kb("VmRSS");
  std::cout << R"({"mode": ")" << mode << R"(", "names": )" << names
            << ", \"rss_after_100000_kb\": " << rss_after_first << ", \"peak_kb\": " << peak
            << ", \"rss_end_kb\": " << rss_end << ", \"peak_vs_after_100000\": "
            << static_cast<double>(peak) / static_cast<double>(rss_after_first)
            << ", \"cumulative_names_at_end\": " << kept_at_end
            << ", \"new_names_admitted_in_last_10_rounds\": " << admitted_last_rounds
            << ", \"seconds\": " << seconds << "}" << std::endl;
  return 0;
}
