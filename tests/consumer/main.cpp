#include <velnora/metrics.h>

#include <iostream>
#include <thread>

int main() {
  velnora::Metrics metrics;
  metrics.add("requests");
  std::thread worker([&metrics] {
    metrics.add("requests");
    metrics.add("requests");  // from this thread's lane
  });
  worker.join();
  ++metrics["errors"];
  if (metrics.find("absent").has_value()) {
    return 1;
  }
  for (const auto& entry : metrics.get_data_and_clear()) {
    std::cout << entry.first << ' ' << entry.second << '\n';
  }
  return metrics.keys().empty() ? 0 : 1;
}
