// A short batch job that counts its events and pushes them to a Prometheus
// Pushgateway once, at the end, since it may be gone before any scrape.
//
// Usage: velnora-push-example GATEWAY_URL JOB
//
// GATEWAY_URL is http://host:port (or https://...), e.g.
// http://127.0.0.1:9091; the counts go to the group of JOB with the label
// instance set to this host's name, replacing what the job pushed last time.
// Exits 0 when the gateway took them, 1 when the push failed (the reason on
// stderr), 2 on bad usage. --help or -h prints the usage and exits 0.

#include <unistd.h>
#include <velnora/metrics.h>
#include <velnora/prometheus.h>
#include <velnora/pushgateway.h>

#include <array>
#include <exception>
#include <iostream>
#include <string>

#include "args.h"

namespace {

// The job's work: here, sorting a few made-up files into kept and removed.
void clean_up(velnora::Metrics& files, velnora::Metrics& bytes) {
  constexpr std::array<unsigned int, 8> kSizes{120, 4096, 0, 65536, 512, 7, 300000, 2048};
  for (const unsigned int size : kSizes) {
    const char* outcome = size == 0 || size > 100000 ? "removed" : "kept";
    files.add(outcome);
    bytes.add(outcome, size);
  }
}

std::string host_name() {
  std::array<char, 256> name{};
  if (gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') {
    return "unknown";
  }
  return name.data();
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = argc > 0 ? argv[0] : "velnora-push-example";
  constexpr const char* kArguments = " GATEWAY_URL JOB\n";
  if (velnora_examples::asks_for_help(argc, argv)) {
    std::cout << "usage: " << program << kArguments
              << "Counts a made-up cleanup job's files and pushes the counts once to the\n"
              << "Pushgateway at GATEWAY_URL (http://HOST:PORT or https://...), as JOB with\n"
              << "instance set to this host's name. Exits 0 when the gateway took them, 1 when\n"
              << "the push failed, 2 on bad usage.\n";
    return 0;
  }
  if (argc != 3) {
    std::cerr << "usage: " << program << kArguments;
    return 2;
  }
  try {
    velnora::Metrics files;
    velnora::Metrics bytes;
    velnora::Pushgateway gateway(argv[1], argv[2], {{"instance", host_name()}});
    gateway.add(
        velnora::PrometheusFamily("cleanup_files_total", "outcome", "Files seen, by outcome"),
        files);
    gateway.add(
        velnora::PrometheusFamily("cleanup_bytes_total", "outcome", "Bytes seen, by outcome"),
        bytes);

    clean_up(files, bytes);

    gateway.push();
    std::cout << "pushed " << files.get_data().size() << " outcomes to " << argv[1]
              << gateway.path() << "\n";
  } catch (const std::invalid_argument& e) {
    std::cerr << argv[0] << ": " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << argv[0] << ": push failed: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
