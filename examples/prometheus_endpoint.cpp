// Counts events from a few threads and serves the counts to Prometheus.
//
// Usage: velnora-prometheus-example [--web.config.file FILE] PORT [ADDRESS]
//
// Serves http://ADDRESS:PORT/metrics (ADDRESS is 127.0.0.1 unless given;
// PORT 0 picks a free one) until SIGINT or SIGTERM, or https:// with basic
// auth as the web configuration FILE sets them (the file that Prometheus's
// own servers take). Requests and bytes are counted into one registry whose
// names are Prometheus series, built from their labels by
// velnora::series_name and served as they are: requests by method and route
// (`example_requests_total{method="GET",route="/items"}`), bytes by
// direction through handles, which the endpoint exports as 64-bit totals
// that keep rising when a 32-bit count wraps. The registry is limited to
// 100 names, as any registry whose names come from requests should be: a
// route past them would be counted under example_requests_total{route=
// "other"}. --help or -h prints the usage and exits 0; a bad argument
// prints the usage line and exits 2.

#include <velnora/http_endpoint.h>
#include <velnora/metrics.h>
#include <velnora/prometheus.h>
#include <velnora/series_name.h>
#ifdef VELNORA_EXAMPLE_WEB_CONFIG
#include <velnora/web_config.h>
#endif

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "args.h"
#include "stop_signals.h"

namespace {

constexpr int kWorkers = 3;

constexpr const char* kArguments = " [--web.config.file FILE] PORT [ADDRESS]\n";

int usage(const char* program) {
  std::cerr << "usage: " << program << kArguments;
  return 2;
}

int help(const char* program) {
  std::cout << "usage: " << program << kArguments
            << "Counts made-up requests from a few threads and serves them at\n"
            << "http://ADDRESS:PORT/metrics until SIGINT or SIGTERM. ADDRESS is 127.0.0.1\n"
            << "unless given (0.0.0.0 or :: for every interface); PORT 0 picks a free port.\n"
            << "FILE is a Prometheus web configuration file: HTTPS and basic auth as it says.\n";
  return 0;
}

// The series the example counts: requests by method and route, two labels.
// A route is the template a request matched, never its raw path: a path
// from outside would make a series per request.
const std::array<std::string, 4>& request_series() {
  static const std::array<std::string, 4> series{
      velnora::series_name("example_requests_total", {{"method", "GET"}, {"route", "/"}}),
      velnora::series_name("example_requests_total", {{"method", "GET"}, {"route", "/items"}}),
      velnora::series_name("example_requests_total", {{"method", "POST"}, {"route", "/items"}}),
      velnora::series_name("example_requests_total",
                           {{"method", "GET"}, {"route", "/items/{id}"}})};
  return series;
}

void work(velnora::Metrics& counts, velnora::Counter bytes_in, velnora::Counter bytes_out,
          const std::atomic<bool>& stop, unsigned int seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::size_t> route(0, request_series().size() - 1);
  std::uniform_int_distribution<unsigned int> size(100, 5000);
  while (!stop.load()) {
    counts.add(request_series()[route(random)]);
    bytes_in.add(size(random));  // handles: no name looked up per event
    bytes_out.add(size(random));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (velnora_examples::asks_for_help(argc, argv)) {
    return help(argv[0]);
  }
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  std::size_t next = 0;
  std::optional<std::string> web_config;
  if (!velnora_examples::take_web_config_file(args, next, web_config)) {
    return usage(argv[0]);
  }
  const std::size_t positional = args.size() - next;
  if (positional < 1 || positional > 2) {
    return usage(argv[0]);
  }
  const std::optional<std::uint16_t> port = velnora_examples::parse_port(args[next]);
  if (!port) {
    std::cerr << argv[0] << ": not a port number (0 to 65535): \"" << args[next] << "\"\n";
    return usage(argv[0]);
  }
  velnora::HttpEndpoint::Options options;
  options.port = *port;
  if (positional == 2) {
    options.address = std::string(args[next + 1]);
    if (!velnora_examples::is_address(options.address)) {
      std::cerr << argv[0] << ": not an IPv4 or IPv6 address: \"" << options.address << "\"\n";
      return usage(argv[0]);
    }
  }
  if (web_config) {
#ifdef VELNORA_EXAMPLE_WEB_CONFIG
    try {
      velnora::read_web_config(*web_config, options);
    } catch (const std::exception& e) {
      std::cerr << argv[0] << ": " << e.what() << "\n";
      return 1;
    }
#else
    std::cerr << argv[0] << ": built without velnora::web_config (yaml-cpp): "
              << "--web.config.file is not available\n";
    return 2;
#endif
  }

  // Before any thread starts, so that every thread leaves the signals to
  // stop_signals.wait() below.
  const velnora_examples::StopSignals stop_signals;

  try {
    // At most 100 names, the overflow name's place among them.
    auto counts = std::make_shared<velnora::Metrics>(
        std::map<std::string, unsigned int>{}, 100,
        velnora::series_name("example_requests_total", {{"route", "other"}}));
    velnora::HttpEndpoint endpoint(options);
    // Every name is a series; any that is not would go to the fallback
    // family, whole.
    endpoint.expose(velnora::PrometheusSeries(
                        velnora::PrometheusFamily("example_other_total", "name", "Other events"),
                        {{"example_requests_total", "Requests served, by method and route"},
                         {"example_bytes_total", "Bytes moved, by direction"}}),
                    counts);
    const velnora::Counter bytes_in =
        counts->counter(velnora::series_name("example_bytes_total", {{"direction", "in"}}));
    const velnora::Counter bytes_out =
        counts->counter(velnora::series_name("example_bytes_total", {{"direction", "out"}}));
    const char* scheme = options.tls.enabled() ? "https" : "http";
    std::cout << "serving "
              << velnora_examples::url(scheme, endpoint.address(), endpoint.port(), "/metrics")
              << std::endl;

    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (unsigned int i = 0; i < kWorkers; ++i) {
      workers.emplace_back(work, std::ref(*counts), bytes_in, bytes_out, std::cref(stop), i + 1);
    }
    stop_signals.wait();
    stop.store(true);
    for (auto& worker : workers) {
      worker.join();
    }
  } catch (const std::exception& e) {
    std::cerr << argv[0] << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}
