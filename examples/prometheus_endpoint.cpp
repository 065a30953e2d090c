// Counts events from a few threads and serves the counts to Prometheus.
//
// Usage: velnora-prometheus-example PORT [ADDRESS]
//
// Serves http://ADDRESS:PORT/metrics (ADDRESS is 127.0.0.1 unless given;
// PORT 0 picks a free one) until SIGINT or SIGTERM. Requests and bytes are
// counted in two registries; the endpoint exports bytes as 64-bit totals,
// which keep rising when a 32-bit count wraps.

#include <velnora/http_endpoint.h>
#include <velnora/metrics.h>
#include <velnora/prometheus.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kWorkers = 3;

void work(velnora::Metrics& requests, velnora::Metrics& bytes, const std::atomic<bool>& stop,
          unsigned int seed) {
  static const std::array<std::string, 4> routes{"GET /", "GET /items", "POST /items",
                                                 "GET /items/{id}"};
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::size_t> route(0, routes.size() - 1);
  std::uniform_int_distribution<unsigned int> size(100, 5000);
  while (!stop.load()) {
    requests.add(routes[route(random)]);
    bytes.add("in", size(random));
    bytes.add("out", size(random));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: " << argv[0] << " PORT [ADDRESS]\n";
    return 2;
  }
  velnora::HttpEndpoint::Options options;
  try {
    const unsigned long port = std::stoul(argv[1]);
    if (port > 65535) {
      throw std::out_of_range("port");
    }
    options.port = static_cast<std::uint16_t>(port);
  } catch (const std::exception&) {
    std::cerr << argv[0] << ": not a port number: " << argv[1] << "\n";
    return 2;
  }
  if (argc == 3) {
    options.address = argv[2];
  }

  // Blocked here, before any thread starts, so that every thread inherits
  // the mask and the signals wait for sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    auto requests = std::make_shared<velnora::Metrics>();
    auto bytes = std::make_shared<velnora::Metrics>();
    velnora::HttpEndpoint endpoint(options);
    endpoint.expose(
        velnora::PrometheusFamily("example_requests", "route", "Requests served, by route"),
        requests);
    endpoint.expose(
        velnora::PrometheusFamily("example_bytes", "direction", "Bytes moved, by direction"),
        bytes);
    std::cout << "serving http://" << endpoint.address() << ":" << endpoint.port() << "/metrics"
              << std::endl;

    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (unsigned int i = 0; i < kWorkers; ++i) {
      workers.emplace_back(work, std::ref(*requests), std::ref(*bytes), std::cref(stop), i + 1);
    }
    int signal = 0;
    sigwait(&signals, &signal);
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
