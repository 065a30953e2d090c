#include <velnora/metrics.h>
#include <velnora/statsd.h>

#include <iostream>
#include <memory>

int main() {
  velnora::Metrics counts;
  std::shared_ptr<velnora::Metrics> own;
  {
    // The discard port: a datagram there goes nowhere, and says nothing.
    velnora::StatsdReporter reporter("udp://127.0.0.1:9");
    reporter.add(counts);
    counts.add("requests", 3);
    own = reporter.metrics();
  }  // the last send
  const auto totals = own->cumulative_totals();
  std::cout << "sends: " << totals.at("velnora_statsd_sends_total")
            << ", events read: " << totals.at("velnora_statsd_events_read_total") << "\n";
  return 0;
}
