// The endpoint that the real Prometheus server scrapes in
// prometheus_server_test.sh: one registry of awkward counter names, copied
// at each scrape, and one drained into totals past 32 bits. Listens on a
// free loopback port, prints one JSON line with the port and every counter
// (names in hex, with the count the server must end up holding), then
// serves until SIGTERM or SIGINT.

#include <climits>
#include <csignal>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "awkward_names.h"
#include "http_client.h"
#include "http_endpoint.h"

int main() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  velnora::HttpEndpoint endpoint;
  auto tricky = std::make_shared<velnora::Metrics>();
  auto drained = std::make_shared<velnora::Metrics>();
  endpoint.expose(velnora::PrometheusFamily("velnora_tricky", "name",
                                            "Awkward names: \"quoted\", back\\slash,\nnewline"),
                  tricky);
  endpoint.expose(velnora::PrometheusFamily("velnora_drained", "event"), drained,
                  velnora::HttpEndpoint::Mode::kDrain);

  unsigned int count = 1;
  for (const auto& name : velnora_test::awkward_names()) {
    tricky->add(name, count++);
  }
  tricky->add("largest", UINT_MAX);

  // One scrape of its own drains the first UINT_MAX into the totals, so
  // that the server sees a total that 32 bits cannot hold.
  drained->add("past 32 bits", UINT_MAX);
  drained->add("\xff", 3);
  if (!velnora_test::fetch(endpoint.port()).has_value()) {
    std::cerr << "the fixture could not scrape itself\n";
    return 1;
  }
  drained->add("past 32 bits", UINT_MAX);
  const std::map<std::string, std::uint64_t> drained_totals{{"past 32 bits", 2ULL * UINT_MAX},
                                                            {"\xff", 3}};

  std::cout << "{\"port\": " << endpoint.port() << ", \"families\": {";
  velnora_test::print_counts("velnora_tricky", "name", tricky->get_data(), false);
  velnora_test::print_counts("velnora_drained", "event", drained_totals, true);
  std::cout << "}}" << std::endl;

  int signal = 0;
  sigwait(&signals, &signal);
  return 0;
}
