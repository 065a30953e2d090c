// The endpoint that the real Prometheus server scrapes in
// prometheus_server_test.sh: one registry of awkward counter names, and one
// whose counts wrapped past 32 bits between two scrapes. Listens on a
// free loopback port, prints one JSON line with the port and every counter
// (names in hex, with the count the server must end up holding) and the
// series view's count of names sent to its fallback, then serves until
// SIGTERM or SIGINT.
//
// Usage: velnora-prometheus-fixture
//        [--web.config.file FILE CA_FILE USER PASSWORD_FILE]
// With a web configuration file (taken as the example program takes it,
// --web.config.file=FILE too) it serves as that file says (HTTPS and basic
// auth, in prometheus_tls_test.sh), and scrapes itself trusting CA_FILE, as
// USER with the password in PASSWORD_FILE. Its command line and signals are
// handled by the examples' own helpers.

#include <climits>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "args.h"
#include "awkward_names.h"
#include "http_client.h"
#include "http_endpoint.h"
#include "series_names.h"
#include "stop_signals.h"
#ifdef VELNORA_FIXTURE_WEB_CONFIG
#include "web_config.h"
#endif

namespace {

// The fixture's own scrape: over plain HTTP, or over TLS with basic auth
// as the arguments say.
struct SelfScrape {
  bool tls = false;
  velnora_test::ClientTls client;
  std::string authorization;

  [[nodiscard]] bool operator()(std::uint16_t port) const {
    if (!tls) {
      return velnora_test::fetch(port).has_value();
    }
    const auto reply = velnora_test::fetch_tls(port, client, {{"Authorization", authorization}});
    return reply.has_value() && reply->status == 200;
  }
};

}  // namespace

int main(int argc, char** argv) {
  velnora::HttpEndpoint::Options options;
  SelfScrape self_scrape;
  // The example's option, then what the fixture's own scrape needs.
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  std::size_t next = 0;
  std::optional<std::string> web_config;
  if (!velnora_examples::take_web_config_file(args, next, web_config) ||
      args.size() - next != (web_config ? 3 : 0)) {
    std::cerr << "usage: " << argv[0] << " [--web.config.file FILE CA_FILE USER PASSWORD_FILE]\n";
    return 2;
  }
  if (web_config) {
#ifdef VELNORA_FIXTURE_WEB_CONFIG
    velnora::read_web_config(*web_config, options);
    std::ifstream password_file{std::string(args[next + 2])};
    const std::string password(std::istreambuf_iterator<char>(password_file), {});
    self_scrape.tls = !options.tls.cert_file.empty();
    self_scrape.client.ca_file = std::string(args[next]);
    self_scrape.authorization =
        velnora_test::basic_authorization(std::string(args[next + 1]), password);
#else
    std::cerr << argv[0] << ": built without velnora::web_config\n";
    return 2;
#endif
  }

  const velnora_examples::StopSignals stop_signals;

  // Declared before the endpoint, which must not outlive it.
  velnora::Metrics wrapped;
  velnora::Metrics series;
  velnora::HttpEndpoint endpoint(options);
  auto tricky = std::make_shared<velnora::Metrics>();
  endpoint.expose(velnora::PrometheusFamily("velnora_tricky", "name",
                                            "Awkward names: \"quoted\", back\\slash,\nnewline"),
                  tricky);
  endpoint.expose(velnora::PrometheusFamily("velnora_wrapped", "event"), wrapped);
  endpoint.expose(
      velnora::PrometheusSeries(velnora::PrometheusFamily("velnora_unseries", "name"),
                                {{"velnora_requests_total", "Requests, by code and method"}}),
      series);

  unsigned int count = 1;
  for (const auto& name : velnora_test::awkward_names()) {
    tricky->add(name, count++);
  }
  tricky->add("largest", UINT_MAX);

  // Wraps three times before the first scrape: the server must still see
  // the whole total, which 32 bits cannot hold.
  for (int i = 0; i < 3; ++i) {
    wrapped.add("past 32 bits", UINT_MAX);
  }
  wrapped.add("\xff", 3);
  const std::map<std::string, std::uint64_t> wrapped_totals{{"past 32 bits", 3ULL * UINT_MAX},
                                                            {"\xff", 3}};

  // Names that are series, each with the labels the server must store, and
  // names that are not, which go whole into the fallback family.
  const velnora_test::SeriesCases cases = velnora_test::series_cases();
  for (const velnora_test::SeriesCase& c : cases) {
    series.add(c.name, c.count);
  }
  series.add(R"(velnora_requests_total{code="200",method="GET"})", UINT_MAX);  // wraps
  series.add(R"(velnora_requests_total{code="200",method="GET"})", UINT_MAX);
  const std::uint64_t wrapped_series = 2ULL * UINT_MAX;
  std::map<std::string, unsigned int> unseries;
  for (const velnora_test::SeriesCase& c : cases) {
    if (c.labels.empty()) {
      unseries[c.name] += c.count;
    }
  }
  if (!self_scrape(endpoint.port())) {
    std::cerr << "the fixture could not scrape itself\n";
    return 1;
  }

  std::cout << "{\"port\": " << endpoint.port() << ", \"families\": {";
  velnora_test::print_counts("velnora_tricky", "name", tricky->get_data(), false);
  velnora_test::print_counts("velnora_wrapped", "event", wrapped_totals, false);
  velnora_test::print_counts("velnora_unseries", "name", unseries, true);
  std::cout << "}, \"series\": [";
  velnora_test::print_series(cases, wrapped_series);
  // The exposition's own sample for the series view: its names that went to
  // the fallback family.
  std::cout << ", ";
  velnora_test::print_sample({{"__name__", std::string(velnora::kPrometheusFallbackFamily)},
                              {"family", "velnora_unseries"}},
                             unseries.size());
  std::cout << "]}" << std::endl;

  stop_signals.wait();
  return 0;
}
