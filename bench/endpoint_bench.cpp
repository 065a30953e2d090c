// velnora-endpoint-bench: what serving a registry over HTTP costs counting.
//
// 1. The longest wait of an `add` of four threads counting past a lane's
//    cap while a 100,000-name registry is scraped back to back, beside the
//    longest wait in the same run with no scrape at all (medians of 3).
// 2. `add` throughput of several threads with no client connected, and with
//    a client that requested large responses and never reads them.
// 3. The first answer on a fresh connection, timed from the end of the
//    handshake to the end of the response, over plain HTTP, TLS 1.2 and
//    TLS 1.3 (median of 7), against plain HTTP.
// 4. An authenticated scrape over TLS whose credential is cached, alone and
//    beside 8 clients guessing passwords as fast as they can (bcrypt cost
//    10; median of many scrapes).
//
// Usage: velnora-endpoint-bench [--quick] [--only SECTIONS], SECTIONS a
// comma-separated list of the numbers above. Prints markdown tables; every
// figure is compared with a baseline from the same run, since absolute
// times on a shared machine mean little. All traffic stays on 127.0.0.1;
// the certificates are made at start-up and removed at exit.

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "basic_auth.h"
#include "http_client.h"
#include "http_endpoint.h"
#include "password_hash.h"
#include "test_certificates.h"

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

// One scrape over a new connection that the endpoint closes after its
// answer; true when the answer was 200.
bool scrape(std::uint16_t port) {
  velnora_test::HttpClient client(port);
  const auto reply =
      client.request("GET", "/metrics", {{"Accept-Encoding", "gzip"}, {"Connection", "close"}})
          ? client.read()
          : std::nullopt;
  return reply && reply->status == 200;
}

struct WaitResult {
  double max_us;
  double p999_us;
  std::size_t adds;
  int scrapes;
};

constexpr int kWaitThreads = 4;
constexpr std::size_t kWaitPicks = 4096;

// Four threads count over 4,096 random picks each of the names (past a
// lane's cap, so that most adds take the registry's lock), timing each add
// for `duration` from the end of their own set-up, while scrapes run back to
// back until the last of them is through when `scraping`. Each thread times
// at least one add, however late a busy machine lets it start.
WaitResult add_waits(bool scraping, std::chrono::milliseconds duration) {
  const std::vector<std::string> all = names();
  auto registry = std::make_shared<velnora::Metrics>();
  for (const auto& name : all) {
    registry->add(name);
  }
  HttpEndpoint endpoint;
  endpoint.expose(velnora::PrometheusFamily("bench", "name"), registry);

  std::atomic<int> finished{0};
  std::vector<std::vector<double>> waits(kWaitThreads);
  std::vector<std::thread> counters;
  counters.reserve(kWaitThreads);
  for (int t = 0; t < kWaitThreads; ++t) {
    counters.emplace_back([&, t] {
      std::mt19937 random(17U + static_cast<std::uint32_t>(t));
      std::uniform_int_distribution<std::size_t> pick(0, all.size() - 1);
      std::vector<const std::string*> picks(kWaitPicks);
      for (auto& p : picks) {
        p = &all[pick(random)];
        registry->add(*p);  // the first 1,024 join this thread's lane
      }
      std::vector<double>& mine = waits[static_cast<std::size_t>(t)];
      mine.reserve(1 << 22);
      const Clock::time_point end = Clock::now() + duration;
      for (std::size_t i = 0;; ++i) {
        const auto start = Clock::now();
        registry->add(*picks[i % picks.size()]);
        const auto stop_time = Clock::now();
        mine.push_back(std::chrono::duration<double, std::micro>(stop_time - start).count());
        if (stop_time > end) {
          break;
        }
      }
      finished.fetch_add(1);
    });
  }
  int done = 0;
  while (scraping && finished.load() < kWaitThreads) {
    done += scrape(endpoint.port()) ? 1 : 0;
  }
  for (auto& counter : counters) {
    counter.join();
  }
  std::vector<double> all_waits;
  for (const auto& mine : waits) {
    all_waits.insert(all_waits.end(), mine.begin(), mine.end());
  }
  assert(!all_waits.empty());
  std::sort(all_waits.begin(), all_waits.end());
  const auto p999 = static_cast<std::size_t>(static_cast<double>(all_waits.size()) * 0.999);
  return {all_waits.back(), all_waits[std::min(p999, all_waits.size() - 1)], all_waits.size(),
          done};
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
  std::optional<velnora_test::HttpClient> client;
  if (stalled) {
    client.emplace(endpoint.port());
    std::string requests;
    for (int i = 0; i < 16; ++i) {
      requests += "GET /metrics HTTP/1.1\r\nHost: b\r\n\r\n";
    }
    client->send(requests);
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

const velnora_test::TestCertificates& certificates() {
  static const auto* const certs = new velnora_test::TestCertificates();
  return *certs;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// A client of the endpoint, as Prometheus's is (TCP_NODELAY set), over
// plain TCP or over TLS of one version. Every operation gives up after ten
// seconds.
class Client {
 public:
  // `tls_version` is 0 for plain HTTP, else TLS1_2_VERSION or
  // TLS1_3_VERSION. Connects, and completes the handshake.
  Client(std::uint16_t port, int tls_version) {
    constexpr std::chrono::seconds kTimeout(10);
    if (tls_version == 0) {
      client_.emplace(port, kTimeout, true);
    } else {
      velnora_test::ClientTls tls;
      tls.ca_file = certificates().ca_cert;
      tls.only_tls12 = tls_version == TLS1_2_VERSION;
      client_.emplace(port, tls, kTimeout, true);
    }
    if (!client_->connected()) {
      throw std::runtime_error("cannot connect: " + client_->handshake_error());
    }
  }

  // One GET /metrics; returns the status, or 0 when the connection failed.
  // `kept_alive()` then says whether the server keeps the connection.
  unsigned int get(const std::string& authorization) {
    velnora_test::Headers headers;
    if (!authorization.empty()) {
      headers.emplace_back("Authorization", authorization);
    }
    const auto reply =
        client_->request("GET", "/metrics", headers) ? client_->read() : std::nullopt;
    kept_alive_ = reply && reply->header("connection") != "close";
    return reply ? reply->status : 0;
  }

  [[nodiscard]] bool kept_alive() const { return kept_alive_; }

 private:
  std::optional<velnora_test::HttpClient> client_;
  bool kept_alive_ = true;
};

std::shared_ptr<velnora::Metrics> small_registry() {
  auto registry = std::make_shared<velnora::Metrics>();
  for (int i = 0; i < 10; ++i) {
    registry->add("name " + std::to_string(i), static_cast<unsigned int>(i + 1));
  }
  return registry;
}

// Milliseconds from the end of the handshake to the end of the first
// response, on `samples` fresh connections.
std::vector<double> first_answers(int tls_version, int samples) {
  HttpEndpoint::Options options;
  if (tls_version != 0) {
    options.tls.cert_file = certificates().server_cert;
    options.tls.key_file = certificates().server_key;
  }
  HttpEndpoint endpoint(options);
  endpoint.expose(velnora::PrometheusFamily("bench", "name"), small_registry());
  std::vector<double> times;
  for (int i = 0; i < samples; ++i) {
    Client client(endpoint.port(), tls_version);
    const auto start = Clock::now();
    if (client.get("") != 200) {
      throw std::runtime_error("the first answer was not 200");
    }
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return times;
}

struct GuessResult {
  double median_ms;
  double p90_ms;
  int scrapes;
  double guesses_per_second;
  double guesses_per_connection;
};

// Scrapes over one kept-alive TLS connection whose credential the endpoint
// has cached, one every 5 ms for `duration`, timing each, beside `guessers`
// threads that send wrong passwords (each one new) as fast as the endpoint
// answers them, on a new connection whenever the endpoint closes theirs.
GuessResult scrapes_beside_guessers(int guessers, std::chrono::milliseconds duration) {
  constexpr const char* kUser = "prometheus";
  constexpr const char* kPassword = "the scraper's password";
  HttpEndpoint::Options options;
  options.tls.cert_file = certificates().server_cert;
  options.tls.key_file = certificates().server_key;
  options.basic_auth_users[kUser] = velnora_test::bcrypt_hash(kPassword, "$2b$", 10);
  HttpEndpoint endpoint(options);
  endpoint.expose(velnora::PrometheusFamily("bench", "name"), small_registry());
  const std::string good = velnora_test::basic_authorization(kUser, kPassword);
  Client scraper(endpoint.port(), TLS1_3_VERSION);
  if (scraper.get(good) != 200) {  // verified by bcrypt, then cached
    throw std::runtime_error("the scraper was not served");
  }

  std::atomic<bool> stop{false};
  std::atomic<long> guesses{0};
  std::atomic<long> connections{0};
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(guessers));
  for (int g = 0; g < guessers; ++g) {
    threads.emplace_back([&, g] {
      std::optional<Client> client;
      for (long i = 0; !stop.load(); ++i) {
        try {
          if (!client) {
            client.emplace(endpoint.port(), TLS1_3_VERSION);
            connections.fetch_add(1);
          }
          const std::string guess = velnora_test::basic_authorization(
              kUser, "guess " + std::to_string(g) + " " + std::to_string(i));
          if (client->get(guess) == 401) {
            guesses.fetch_add(1);
          }
          if (!client->kept_alive()) {
            client.reset();
          }
        } catch (const std::exception&) {
          client.reset();
        }
      }
    });
  }
  // The guessers are at work before the timing starts: a bounded wait for
  // their first answers.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (guessers > 0 && guesses.load() < guessers && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const long guesses_before = guesses.load();
  const auto start = Clock::now();
  std::vector<double> times;
  while (Clock::now() - start < duration) {
    const auto scrape_start = Clock::now();
    if (scraper.get(good) != 200) {
      throw std::runtime_error("a scrape beside the guessers was not answered 200");
    }
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - scrape_start).count());
    std::this_thread::sleep_until(scrape_start + std::chrono::milliseconds(5));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long guessed = guesses.load() - guesses_before;
  stop.store(true);
  for (auto& thread : threads) {
    thread.join();
  }
  std::vector<double> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  const long connected = connections.load();
  return {
      median(times), sorted[sorted.size() * 9 / 10], static_cast<int>(times.size()),
      static_cast<double>(guessed) / seconds,
      connected == 0 ? 0 : static_cast<double>(guesses.load()) / static_cast<double>(connected)};
}

void first_answer_section(bool quick) {
  const int samples = quick ? 3 : 7;
  std::printf(
      "First answer on a fresh connection, from the end of the handshake to the end of the\n"
      "response (10 names; the client sets TCP_NODELAY, as Go's does; median of %d)\n\n",
      samples);
  const double plain = median(first_answers(0, samples));
  const double tls12 = median(first_answers(TLS1_2_VERSION, samples));
  const double tls13 = median(first_answers(TLS1_3_VERSION, samples));
  std::printf("| connection | first answer | against plain |\n|---|---|---|\n");
  std::printf("| plain HTTP | %.2f ms | 1.00 |\n", plain);
  std::printf("| TLS 1.2 | %.2f ms | %.2f |\n", tls12, tls12 / plain);
  std::printf("| TLS 1.3 | %.2f ms | %.2f |\n\n", tls13, tls13 / plain);
}

void guessers_section(bool quick) {
  constexpr int kGuessers = 8;
  const auto duration = std::chrono::milliseconds(quick ? 300 : 4000);
  std::printf(
      "A scrape over TLS 1.3 with its credential cached (10 names, bcrypt cost 10), alone and\n"
      "beside %d clients guessing passwords as fast as they are answered; one scrape every 5 ms\n"
      "for %lld ms, median of all\n\n",
      kGuessers, static_cast<long long>(duration.count()));
  const GuessResult idle = scrapes_beside_guessers(0, duration);
  const GuessResult attacked = scrapes_beside_guessers(kGuessers, duration);
  std::printf(
      "| guessers | scrapes | median scrape | 90th percentile | guesses answered per second | "
      "guesses per connection |\n|---|---|---|---|---|---|\n");
  std::printf("| none | %d | %.2f ms | %.2f ms | | |\n", idle.scrapes, idle.median_ms, idle.p90_ms);
  std::printf("| %d | %d | %.2f ms | %.2f ms | %.0f | %.1f |\n", kGuessers, attacked.scrapes,
              attacked.median_ms, attacked.p90_ms, attacked.guesses_per_second,
              attacked.guesses_per_connection);
  std::printf("\nmedian scrape, beside guessers / alone: %.2f\n\n",
              attacked.median_ms / idle.median_ms);
}

int run(int argc, char** argv) {
  bool quick = false;
  std::set<int> sections{1, 2, 3, 4};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      sections.clear();
      for (const char* c = argv[++i]; *c != '\0'; ++c) {
        if (*c >= '1' && *c <= '4') {
          sections.insert(*c - '0');
        }
      }
    } else {
      static_cast<void>(std::fprintf(stderr, "usage: %s [--quick] [--only SECTIONS]\n", argv[0]));
      return 2;
    }
  }
  const auto duration = std::chrono::milliseconds(quick ? 200 : 2000);
  const int repeats = quick ? 1 : 3;

  std::printf("velnora-endpoint-bench%s\n\n", quick ? " (quick smoke run: not a measurement)" : "");
  if (sections.count(1) != 0) {
    std::printf(
        "Longest add of %d threads counting over %zu random picks each of a %zu-name registry\n"
        "(past a lane's 1,024), while it is scraped back to back (gzip on), against no scrape;\n"
        "medians of 3 runs of %d ms\n\n",
        kWaitThreads, kWaitPicks, kNames, quick ? 200 : 1000);
    const auto phase = std::chrono::milliseconds(quick ? 200 : 1000);
    std::vector<WaitResult> scraped;
    std::vector<WaitResult> idle;
    for (int run = 0; run < (quick ? 1 : 3); ++run) {
      scraped.push_back(add_waits(true, phase));
      idle.push_back(add_waits(false, phase));
    }
    const auto by_longest = [](const WaitResult& a, const WaitResult& b) {
      return a.max_us < b.max_us;
    };
    std::sort(scraped.begin(), scraped.end(), by_longest);
    std::sort(idle.begin(), idle.end(), by_longest);
    const WaitResult& scraped_median = scraped[scraped.size() / 2];
    const WaitResult& idle_median = idle[idle.size() / 2];
    std::printf("| scrapes | scrapes answered | adds timed | longest wait | 99.9th percentile |\n");
    std::printf("|---|---|---|---|---|\n");
    const auto row = [](const char* mode, const WaitResult& r) {
      std::printf("| %s | %d | %zu | %.1f µs | %.2f µs |\n", mode, r.scrapes, r.adds, r.max_us,
                  r.p999_us);
    };
    row("back to back", scraped_median);
    row("none (baseline)", idle_median);
    std::printf("\nlongest wait, scraped / baseline: %.2f (target: at most 3)\n\n",
                scraped_median.max_us / idle_median.max_us);
  }
  if (sections.count(2) != 0) {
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
    std::printf("\nstalled / none: %.3f\n\n", stalled / none);
  }
  if (sections.count(3) != 0) {
    first_answer_section(quick);
  }
  if (sections.count(4) != 0) {
    guessers_section(quick);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    static_cast<void>(std::fprintf(stderr, "velnora-endpoint-bench: %s\n", e.what()));
  } catch (...) {
    static_cast<void>(std::fprintf(stderr, "velnora-endpoint-bench: failed\n"));
  }
  return 1;
}
