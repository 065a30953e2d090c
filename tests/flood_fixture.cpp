// The endpoint that the real Prometheus server scrapes in
// prometheus_flood_test.sh: one registry limited to 1,000 names, its names
// series of `flood_requests_total` by path and its overflow name
// `flood_overflow_total`. Listens on a free loopback port and prints one
// JSON line with the port. Once the file GO exists (the test makes it when
// the server has scraped the endpoint once), four threads flood the
// registry with the series of 10 million distinct paths, each path counted
// once, and a hot path through a handle every 16 events; they take at
// least MIN_SECONDS, so that the server scrapes while they count. Then it
// writes DONE, one JSON line with the events counted, and serves until
// SIGTERM or SIGINT. Every wait is bounded.
//
// Usage: velnora-flood-fixture GO DONE [MIN_SECONDS]

#include <velnora/http_endpoint.h>
#include <velnora/metrics.h>
#include <velnora/prometheus.h>
#include <velnora/series_name.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "stop_signals.h"

namespace {

constexpr std::size_t kNames = 1000;
constexpr std::uint64_t kPaths = 10'000'000;
constexpr unsigned int kThreads = 4;
constexpr std::uint64_t kChunks = 100;  // each thread's paths, in paced steps

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::cerr << "usage: " << argv[0] << " GO DONE [MIN_SECONDS]\n";
    return 2;
  }
  const std::filesystem::path go = argv[1];
  const std::string done = argv[2];
  const double min_seconds = argc == 4 ? std::strtod(argv[3], nullptr) : 8.0;
  const velnora_examples::StopSignals stop_signals;

  velnora::Metrics requests({}, kNames, velnora::series_name("flood_overflow_total", {}));
  velnora::HttpEndpoint endpoint;
  endpoint.expose(velnora::PrometheusSeries(
                      velnora::PrometheusFamily("flood_other_total", "name", "Not series"),
                      {{"flood_requests_total", "Requests by path"},
                       {"flood_overflow_total", "Requests whose path found no room"}}),
                  requests);
  std::cout << "{\"port\": " << endpoint.port() << "}" << std::endl;

  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(go)) {
    if (std::chrono::steady_clock::now() > give_up) {
      std::cerr << "no " << go << " within 60 s\n";
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  const velnora::Counter hot =
      requests.counter(velnora::series_name("flood_requests_total", {{"path", "/"}}));
  std::vector<std::uint64_t> events(kThreads, 0);
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (unsigned int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::uint64_t& counted = events[t];
      const std::uint64_t per_thread = kPaths / kThreads;
      const std::uint64_t first = t * per_thread;
      std::string name;
      for (std::uint64_t chunk = 0; chunk < kChunks; ++chunk) {
        for (std::uint64_t i = chunk * per_thread / kChunks; i < (chunk + 1) * per_thread / kChunks;
             ++i) {
          const std::string path = "/items/" + std::to_string(first + i);
          name.clear();
          const velnora::SeriesLabel label{"path", path};
          velnora::append_series_name(name, "flood_requests_total", &label, 1);
          requests.add(name);
          ++counted;
          if (i % 16 == 0) {
            hot.add();
            ++counted;
          }
        }
        // Paced, so that the flood lasts while the server scrapes.
        std::this_thread::sleep_until(
            start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(min_seconds * static_cast<double>(chunk + 1) /
                                                      static_cast<double>(kChunks))));
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  std::uint64_t total = 0;
  for (const std::uint64_t part : events) {
    total += part;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  {
    std::ofstream out(done + ".part");
    out << "{\"events\": " << total << ", \"seconds\": " << seconds << "}\n";
  }
  std::filesystem::rename(done + ".part", done);
  stop_signals.wait();
  return 0;
}
