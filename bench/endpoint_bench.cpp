// velnora-endpoint-bench: what serving a registry over HTTP costs counting.
//
// 1. The longest wait of one `add` while a 100,000-name registry is
//    scraped over and over, beside the longest wait in the same run with no
//    scrape at all.
// 2. `add` throughput of several threads with no client connected, and with
//    a client that requested large responses and never reads them.
//
// Usage: velnora-endpoint-bench [--quick]. Prints markdown tables; every
// figure is compared with a baseline from the same run, since absolute
// times on a shared machine mean little. All traffic stays on 127.0.0.1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http_endpoint.h"

namespace {

using Clock = std::chrono::steady_clock;
using velnora::HttpEndpoint;

constexpr std::size_t kNames = 100000;

std::vector<std::string> names() {
  std::vector<std::string> result;
  result.reserve(kNames);
  for (std::size_t i = 0; i < kNames; ++i) {
    result.push_back("bench counter name number " + std::to_string(i));
  }
  return result;
}

// A blocking loopback connection whose every send and receive gives up
// after ten seconds.
class Socket {
 public:
  explicit Socket(std::uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    timeval timeout{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&&) = delete;
  Socket& operator=(Socket&&) = delete;
  ~Socket() { close(fd_); }

  bool send_all(std::string_view bytes) {
    while (ok_ && !bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ok_ = n > 0;
      bytes.remove_prefix(ok_ ? static_cast<std::size_t>(n) : bytes.size());
    }
    return ok_;
  }

  // Reads until the server closes; returns the bytes read.
  std::size_t drain() {
    std::vector<char> buffer(1 << 16);
    std::size_t total = 0;
    for (ssize_t n = 1; ok_ && n > 0;) {
      n = recv(fd_, buffer.data(), buffer.size(), 0);
      total += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    return total;
  }

 private:
  int fd_;
  bool ok_ = false;
};

bool scrape(std::uint16_t port) {
  Socket socket(port);
  return socket.send_all(
             "GET /metrics HTTP/1.1\r\nHost: b\r\nAccept-Encoding: gzip\r\n"
             "Connection: close\r\n\r\n") &&
         socket.drain() > 0;
}

struct WaitResult {
  double max_us;
  double p999_us;
  std::size_t adds;
  int scrapes;
};

// Counts over every name from one thread, timing each add, while `scrapes`
// scrapes run back to back (none when 0, for the baseline).
WaitResult add_waits(int scrapes, std::chrono::milliseconds idle) {
  const std::vector<std::string> all = names();
  auto registry = std::make_shared<velnora::Metrics>();
  for (const auto& name : all) {
    registry->add(name);
  }
  HttpEndpoint endpoint;
  endpoint.expose(velnora::PrometheusFamily("bench", "name"), registry);

  std::atomic<bool> stop{false};
  std::vector<double> waits;
  waits.reserve(1 << 24);
  std::thread counter([&] {
    for (std::size_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
      const auto start = Clock::now();
      registry->add(all[i % all.size()]);
      const auto stop_time = Clock::now();
      waits.push_back(std::chrono::duration<double, std::micro>(stop_time - start).count());
    }
  });
  int done = 0;
  if (scrapes == 0) {
    std::this_thread::sleep_for(idle);
  }
  for (int i = 0; i < scrapes; ++i) {
    done += scrape(endpoint.port()) ? 1 : 0;
  }
  stop.store(true);
  counter.join();
  std::sort(waits.begin(), waits.end());
  const auto p999 = static_cast<std::size_t>(static_cast<double>(waits.size()) * 0.999);
  return {waits.back(), waits[std::min(p999, waits.size() - 1)], waits.size(), done};
}

// Adds per second from `threads` threads over `duration`, with a stalled
// client connected when `stalled`.
double add_rate(bool stalled, int threads, std::chrono::milliseconds duration) {
  const std::vector<std::string> all = names();
  auto registry = std::make_shared<velnora::Metrics>();
  for (const auto& name : all) {
    registry->add(name);
  }
  HttpEndpoint endpoint;
  endpoint.expose(velnora::PrometheusFamily("bench", "name"), registry);
  std::unique_ptr<Socket> client;
  if (stalled) {
    client = std::make_unique<Socket>(endpoint.port());
    std::string requests;
    for (int i = 0; i < 16; ++i) {
      requests += "GET /metrics HTTP/1.1\r\nHost: b\r\n\r\n";
    }
    client->send_all(requests);
    // Let the endpoint fill the socket buffers and block on its write.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> adds{0};
  std::vector<std::thread> workers;
  workers.reserve(static_cast<std::size_t>(threads));
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::uint64_t mine = 0;
      for (auto i = static_cast<std::size_t>(t) * 7919; !stop.load(std::memory_order_relaxed);
           ++i) {
        registry->add(all[i % all.size()]);
        ++mine;
      }
      adds.fetch_add(mine);
    });
  }
  std::this_thread::sleep_for(duration);
  stop.store(true);
  for (auto& worker : workers) {
    worker.join();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(adds.load()) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const int scrapes = quick ? 3 : 40;
  const auto duration = std::chrono::milliseconds(quick ? 200 : 2000);
  const int repeats = quick ? 1 : 3;

  std::printf("velnora-endpoint-bench%s\n\n", quick ? " (quick smoke run: not a measurement)" : "");
  std::printf(
      "Longest wait of one add while a %zu-name registry is scraped %d times back to back\n"
      "(gzip on; the baseline counts for as long with no scrape)\n\n",
      kNames, scrapes);
  const WaitResult scraped = add_waits(scrapes, {});
  const WaitResult idle = add_waits(0, std::chrono::milliseconds(quick ? 200 : 3000));
  std::printf("| scrapes | scrapes answered | adds timed | longest wait | 99.9th percentile |\n");
  std::printf("|---|---|---|---|---|\n");
  const auto row = [](const char* mode, const WaitResult& r) {
    std::printf("| %s | %d | %zu | %.1f µs | %.2f µs |\n", mode, r.scrapes, r.adds, r.max_us,
                r.p999_us);
  };
  row("back to back (get_data per scrape)", scraped);
  row("none (baseline)", idle);
  std::printf("\nlongest wait, scraped / baseline: %.1f\n\n", scraped.max_us / idle.max_us);

  constexpr int kThreads = 4;
  std::printf("add throughput, %d threads over %zu names, %lld ms each, best of %d\n\n", kThreads,
              kNames, static_cast<long long>(duration.count()), repeats);
  double none = 0;
  double stalled = 0;
  for (int i = 0; i < repeats; ++i) {
    none = std::max(none, add_rate(false, kThreads, duration));
    stalled = std::max(stalled, add_rate(true, kThreads, duration));
  }
  std::printf("| client | adds per second |\n|---|---|\n");
  std::printf("| none | %.3g |\n| stalled (requested, never reads) | %.3g |\n", none, stalled);
  std::printf("\nstalled / none: %.3f\n", stalled / none);
  return 0;
}
