// Counts requests (through a handle) and errors (by name) from four threads
// into one registry, then reads one count and drains them all, as a
// reporter would.

#include <velnora/metrics.h>

#include <iostream>
#include <thread>
#include <vector>

int main() {
  velnora::Metrics metrics;
  // A handle resolves its name once: each add is then a store, at the floor.
  const velnora::Counter requests = metrics.counter("requests");

  std::vector<std::thread> workers(4);
  for (std::thread& worker : workers) {
    worker = std::thread([&metrics, requests] {
      for (int request = 0; request < 1000; ++request) {
        requests.add();
        if (request % 100 == 0) {
          metrics.add("errors");
        }
      }
    });
  }
  for (std::thread& worker : workers) {
    worker.join();
  }

  // find reads one count, or nothing when the name was never counted.
  std::cout << "errors: " << metrics.find("errors").value_or(0) << '\n';
  std::cout << "timeouts: " << (metrics.find("timeouts") ? "counted" : "never counted") << '\n';

  // A drain takes every count and leaves the registry empty.
  for (const auto& [name, count] : metrics.get_data_and_clear()) {
    std::cout << name << ' ' << count << '\n';
  }
  std::cout << "names left: " << metrics.keys().size() << '\n';
}
