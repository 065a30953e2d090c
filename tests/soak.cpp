// A long run that must lose nothing: one registry, served through the HTTP
// endpoint as series, counted by short-lived threads (each lives a fraction
// of a second, by name or through handles) with deltas so large that every
// count wraps 32 bits again and again, and drained by a reporter now and
// then, while a real Prometheus scrapes it every second (tests/soak.sh).
//
// Usage: velnora-soak SECONDS RESULT_FILE
// Prints one JSON line, {"port": N}, once it serves; counts for SECONDS;
// then adds the series soak_done_total, writes RESULT_FILE (JSON: every
// series with the exact number of events counted into it, the threads, the
// wraps, and resident memory sampled through the run) and serves on until
// SIGTERM or SIGINT.

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "args.h"
#include "http_endpoint.h"
#include "stop_signals.h"

namespace {

using Clock = std::chrono::steady_clock;

// The series counted: two labels, so that the server parses them as it
// would a real service's.
std::vector<std::string> series_names() {
  std::vector<std::string> names;
  for (const char* kind : {"read", "write", "seek", "flush"}) {
    for (int shard = 0; shard < 50; ++shard) {
      names.push_back(std::string("soak_events_total{kind=\"") + kind + "\",shard=\"" +
                      std::to_string(shard) + "\"}");
    }
  }
  return names;
}

// Resident memory, from /proc/self/statm.
std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// What the threads counted, merged as each thread ends.
struct Tally {
  std::mutex mutex;
  std::vector<std::uint64_t> events;  // by series
  std::uint64_t threads = 0;
  std::uint64_t adds = 0;
};

// One short-lived thread: counts for `life` with deltas of 2^19 to 2^21, so
// that every count wraps 32 bits thousands of times a minute while its
// total stays below 2^53 (where the server's doubles hold it exactly) for
// hours; every 256th add by 0; by name or through handles; then merges its
// tally.
void count_for(velnora::Metrics& registry, const std::vector<std::string>& names,
               std::uint32_t seed, Clock::duration life, bool handles, Tally& tally) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::size_t> pick(0, names.size() - 1);
  std::uniform_int_distribution<unsigned int> delta(1U << 19U, 1U << 21U);
  std::vector<std::optional<velnora::Counter>> counters(names.size());
  std::vector<std::uint64_t> events(names.size());
  std::uint64_t adds = 0;
  const Clock::time_point end = Clock::now() + life;
  while (Clock::now() < end) {
    for (int burst = 0; burst < 256; ++burst) {
      const std::size_t i = pick(random);
      const unsigned int d = burst == 0 ? 0U : delta(random);
      if (handles) {
        if (!counters[i]) {
          counters[i] = registry.counter(names[i]);
        }
        counters[i]->add(d);
      } else {
        registry.add(names[i], d);
      }
      events[i] += d;
      ++adds;
    }
  }
  const std::lock_guard<std::mutex> lock(tally.mutex);
  for (std::size_t i = 0; i < events.size(); ++i) {
    tally.events[i] += events[i];
  }
  ++tally.threads;
  tally.adds += adds;
}

}  // namespace

int main(int argc, char** argv) {
  if (velnora_examples::asks_for_help(argc, argv)) {
    std::cout << "usage: " << argv[0] << " SECONDS RESULT_FILE\n";
    return 0;
  }
  unsigned int seconds = 0;
  const std::string_view arg = argc == 3 ? argv[1] : "";
  const auto [parsed, error] = std::from_chars(arg.data(), arg.data() + arg.size(), seconds);
  if (arg.empty() || error != std::errc() || parsed != arg.data() + arg.size() || seconds == 0) {
    std::cerr << "usage: " << argv[0] << " SECONDS RESULT_FILE\n";
    return 2;
  }
  const velnora_examples::StopSignals stop_signals;
  const std::vector<std::string> names = series_names();
  velnora::Metrics registry;
  velnora::HttpEndpoint endpoint;
  endpoint.expose(velnora::PrometheusSeries(
                      velnora::PrometheusFamily("soak_other_total", "name", "Other counters"),
                      {{"soak_events_total", "Events counted by the soak's threads"},
                       {"soak_done_total", "1 once every thread has counted its last"}}),
                  registry);
  std::cout << "{\"port\": " << endpoint.port() << "}" << std::endl;

  Tally tally;
  tally.events.resize(names.size());
  std::vector<std::pair<double, std::uint64_t>> memory;  // seconds in, resident bytes
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + std::chrono::seconds(seconds);
  constexpr int kAtOnce = 6;
  std::mt19937 random(2026);  // NOLINT(cert-msc32-c,cert-msc51-cpp): runs repeat
  std::uniform_int_distribution<int> life_ms(20, 300);
  std::vector<std::thread> threads;
  std::uint32_t seed = 1;
  Clock::time_point next_sample = start;
  Clock::time_point next_drain = start + std::chrono::seconds(2);
  std::uint64_t drains = 0;
  while (Clock::now() < end) {
    // A wave of threads, each counting for a fraction of a second.
    for (int t = 0; t < kAtOnce; ++t) {
      const auto life = std::chrono::milliseconds(life_ms(random));
      const bool handles = seed % 2 == 0;
      threads.emplace_back(count_for, std::ref(registry), std::cref(names), seed++, life, handles,
                           std::ref(tally));
    }
    for (auto& thread : threads) {
      thread.join();
    }
    threads.clear();
    const Clock::time_point now = Clock::now();
    if (now >= next_sample) {
      memory.emplace_back(std::chrono::duration<double>(now - start).count(), resident_bytes());
      next_sample = now + std::chrono::milliseconds(500);
    }
    // A reporter drains the registry now and then: the exported totals must
    // go on rising through it.
    if (now >= next_drain) {
      static_cast<void>(registry.get_data_and_clear());
      ++drains;
      next_drain = now + std::chrono::seconds(2);
    }
  }
  registry.add("soak_done_total");

  std::ofstream result(argv[2]);
  result << "{\"seconds\": " << seconds << ", \"threads\": " << tally.threads
         << ", \"adds\": " << tally.adds << ", \"drains\": " << drains << ", \"series\": {";
  for (std::size_t i = 0; i < names.size(); ++i) {
    result << (i == 0 ? "" : ", ") << "\"";
    for (const char c : names[i]) {
      result << (c == '"' ? "\\\"" : std::string(1, c));
    }
    result << "\": " << tally.events[i];
  }
  result << "}, \"memory\": [";
  for (std::size_t i = 0; i < memory.size(); ++i) {
    result << (i == 0 ? "" : ", ") << "[" << memory[i].first << ", " << memory[i].second << "]";
  }
  result << "]}\n";
  result.close();
  std::cerr << "counted: " << tally.threads << " threads, " << tally.adds << " adds\n";
  stop_signals.wait();
  return 0;
}
