#include <velnora/batch.h>
#include <velnora/metrics.h>

#include <iostream>

int main() {
  velnora::Metrics metrics;
  metrics.add("requests");
  {
    velnora::Batch batch(metrics);
    batch.add("requests", 2);
  }  // flushed here
  ++metrics["errors"];
  if (metrics.find("absent").has_value()) {
    return 1;
  }
  for (const auto& entry : metrics.get_data_and_clear()) {
    std::cout << entry.first << ' ' << entry.second << '\n';
  }
  return metrics.keys().empty() ? 0 : 1;
}
