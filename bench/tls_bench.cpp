// velnora-tls-bench: what HTTPS with basic auth costs a scrape of a
// 100,000-name registry, against plain HTTP in the same run.
//
// Each iteration is one scrape as Prometheus makes it (GET /metrics with
// Accept-Encoding: gzip, the whole compressed body read), either on one
// kept-alive connection, as Prometheus scrapes, or on a new connection
// each time, which adds the TCP and TLS handshakes; and, to show the cost
// of encrypting ten times the bytes, without gzip. With basic auth the
// credential is verified once by bcrypt (cost 10) and then found in the
// endpoint's cache; the bcrypt row shows what each scrape would pay
// without it. Plain and https scrapes alternate within each run, and the
// counters give their ratio (wall_ratio, cpu_ratio: https over plain).
//
// Usage: velnora-tls-bench [Google Benchmark flags]. All traffic stays on
// 127.0.0.1; the certificates are made at start-up and removed at exit.

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "basic_auth.h"
#include "http_client.h"
#include "http_endpoint.h"
#include "password_hash.h"
#include "test_certificates.h"

namespace {

constexpr std::size_t kNames = 100000;
constexpr const char* kUser = "prometheus";
constexpr const char* kPassword = "a scraper's password";
constexpr unsigned long kBcryptCost = 10;

const velnora_test::TestCertificates& certificates() {
  static const auto* const certs = new velnora_test::TestCertificates();
  return *certs;
}

std::string password_hash() { return velnora_test::bcrypt_hash(kPassword, "$2b$", kBcryptCost); }

// An endpoint on a free loopback port serving one 100,000-name registry,
// over plain HTTP or over TLS with basic auth.
class Served {
 public:
  explicit Served(bool secure) : endpoint_(options(secure)) {
    auto registry = std::make_shared<velnora::Metrics>();
    for (std::size_t i = 0; i < kNames; ++i) {
      registry->add("bench counter name number " + std::to_string(i), static_cast<unsigned int>(i));
    }
    endpoint_.expose(velnora::PrometheusFamily("bench", "name"), std::move(registry));
  }

  [[nodiscard]] std::uint16_t port() const { return endpoint_.port(); }

 private:
  static velnora::HttpEndpoint::Options options(bool secure) {
    velnora::HttpEndpoint::Options options;
    if (secure) {
      options.tls.cert_file = certificates().server_cert;
      options.tls.key_file = certificates().server_key;
      options.basic_auth_users[kUser] = password_hash();
    }
    return options;
  }

  velnora::HttpEndpoint endpoint_;
};

// A scraping client; every operation has a ten-second deadline.
class Scraper {
 public:
  Scraper(std::uint16_t port, bool secure) : port_(port), secure_(secure) {
    if (secure_) {
      authorization_ = velnora_test::basic_authorization(kUser, kPassword);
    }
  }

  // One scrape; connects first when there is no connection. Returns the
  // size of the body.
  std::size_t scrape(bool keep_alive, bool gzip) {
    if (!client_) {
      connect();
    }
    velnora_test::Headers headers;
    if (gzip) {
      headers.emplace_back("Accept-Encoding", "gzip");
    }
    if (!authorization_.empty()) {
      headers.emplace_back("Authorization", authorization_);
    }
    if (!keep_alive) {
      headers.emplace_back("Connection", "close");
    }
    const auto reply =
        client_->request("GET", "/metrics", headers) ? client_->read() : std::nullopt;
    if (!reply || reply->status != 200) {
      throw std::runtime_error("scrape failed");
    }
    if (!keep_alive) {
      client_.reset();
    }
    return reply->body.size();
  }

 private:
  void connect() {
    if (secure_) {
      velnora_test::ClientTls tls;
      tls.ca_file = certificates().ca_cert;
      client_.emplace(port_, tls);
    } else {
      client_.emplace(port_);
    }
    if (!client_->connected()) {
      const std::string why = client_->handshake_error();
      client_.reset();
      throw std::runtime_error("connect failed: " + why);
    }
  }

  std::uint16_t port_;
  bool secure_;
  std::optional<velnora_test::HttpClient> client_;
  std::string authorization_;
};

double seconds_of_cpu() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Plain and https scrapes taken in turns, so that both see the same load on
// a shared machine; state.range(0): 1 for one kept-alive connection per
// endpoint, 0 for a new connection per scrape; state.range(1): 1 to ask for
// gzip, 0 not to. The counters give each side's mean wall and process CPU
// time per scrape (the endpoint's threads included) and their ratios.
void BM_ScrapeInTurns(benchmark::State& state) {
  const bool keep_alive = state.range(0) != 0;
  const bool gzip = state.range(1) != 0;
  Served plain(false);
  Served secure(true);
  Scraper plain_scraper(plain.port(), false);
  Scraper secure_scraper(secure.port(), true);
  // The first https scrape verifies the credential with bcrypt and caches it.
  std::size_t bytes =
      plain_scraper.scrape(keep_alive, gzip) + secure_scraper.scrape(keep_alive, gzip);
  using Clock = std::chrono::steady_clock;
  std::array<double, 2> wall{};
  std::array<double, 2> cpu{};
  for (auto _ : state) {
    for (std::size_t side = 0; side < 2; ++side) {
      const auto start = Clock::now();
      const double cpu_start = seconds_of_cpu();
      bytes = (side == 0 ? plain_scraper : secure_scraper).scrape(keep_alive, gzip);
      cpu[side] += seconds_of_cpu() - cpu_start;
      wall[side] += std::chrono::duration<double>(Clock::now() - start).count();
      benchmark::DoNotOptimize(bytes);
    }
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["plain_ms"] = wall[0] / n * 1e3;
  state.counters["https_ms"] = wall[1] / n * 1e3;
  state.counters["wall_ratio"] = wall[1] / wall[0];
  state.counters["plain_cpu_ms"] = cpu[0] / n * 1e3;
  state.counters["https_cpu_ms"] = cpu[1] / n * 1e3;
  state.counters["cpu_ratio"] = cpu[1] / cpu[0];
  state.counters["body_bytes"] = static_cast<double>(bytes);
  state.SetLabel(std::string(keep_alive ? "kept-alive" : "new connection each") +
                 (gzip ? ", gzip" : ", identity"));
}
BENCHMARK(BM_ScrapeInTurns)
    ->ArgsProduct({{1, 0}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// What one scrape would pay without the cache: bcrypt at cost 10.
void BM_BcryptVerify(benchmark::State& state) {
  const std::string hash = password_hash();
  for (auto _ : state) {
    benchmark::DoNotOptimize(velnora::bcrypt(kPassword, hash));
  }
}
BENCHMARK(BM_BcryptVerify)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
