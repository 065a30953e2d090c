#include <velnora/metrics.h>

#include <iostream>

int main() {
  velnora::Metrics metrics;
  metrics.add("requests");
  metrics.add("requests", 2);
  ++metrics["errors"];
  for (const auto& entry : metrics.get_data_and_clear()) {
    std::cout << entry.first << ' ' << entry.second << '\n';
  }
  return metrics.keys().empty() ? 0 : 1;
}
