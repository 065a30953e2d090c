// The exposition at scale ("scale/<row>/<series>"): one registry of 100,000
// or 1,000,000 series names, each with two labels written in order (about
// 70 bytes of text a series), in four families, its map's nodes laid out in
// the names' order, as a registry loaded with a copy of counts is (the
// whole-map rows' convention). The rows, timed alone:
//
// - render: the series view rendered through `PrometheusExposition` (text
//   0.0.4), its read of the registry included; render_openmetrics: the same
//   in OpenMetrics 1.0.0;
// - render_scattered, floor_scattered: render and floor over a registry of
//   the same names whose nodes lie in the order the names were first
//   counted (random against their byte order), as a long-running service's
//   do: the walk of the map then misses the cache at every node, for both;
// - floor: a `get_data` copy (the registry's own) and the same lines written
//   from it with `std::to_chars`, appended to a string that grows as it
//   needs: what a plain exporter of the registry would do;
// - prometheus_cpp: prometheus-cpp's `Registry::Collect` and
//   `TextSerializer::Serialize` over the same series (when it is built in);
// - zlib1: zlib at level 1 over the rendered text, in one pass, gzip
//   framing, as the endpoint compresses;
// - scrape_identity, scrape_gzip: a `GET /metrics` of an `HttpEndpoint`
//   exposing the registry, over a kept-alive loopback connection, from the
//   request's first byte sent to the response's last byte received; the
//   body is read and dropped, not decompressed;
// - send_floor: the same request answered over the same kind of connection
//   by a plain server thread that sends the rendered text, held in memory
//   already mapped, behind a fixed header, with blocking sends and no
//   render: what sending the body over loopback costs alone, the floor
//   under the identity scrape's time beside the render's.
//
// Each velnora row reports `body_bytes` and, for render and the scrapes,
// `peak_heap_ratio`: the most heap bytes held at once during the call (all
// threads, the endpoint's included) over the size of the text. For the
// scrapes, held at once counts from before the first scrape, so that the
// buffer the endpoint keeps between scrapes is counted in every one.
// render, the scrapes and send_floor also report `minor_faults`: the
// process's minor page faults per call (getrusage), pages that the system
// mapped for it afresh.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "heap_count.h"
#include "metrics.h"
#include "prometheus.h"

#ifdef VELNORA_BENCH_PROMETHEUS
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#endif

#ifdef VELNORA_BENCH_HTTP
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "http_endpoint.h"
#endif

#include <sys/resource.h>

namespace {

using Counts = std::map<std::string, unsigned int>;

constexpr std::array<std::int64_t, 2> kScaleSeries{100000, 1000000};

// One series: its family, its two labels (in order), its count.
struct Series {
  std::string family;
  std::array<std::pair<std::string, std::string>, 2> labels;
  unsigned int count;
};

// `n` series in four families, the same on every run.
std::vector<Series> make_series(std::size_t n) {
  std::mt19937 random(31415);  // NOLINT(cert-msc32-c,cert-msc51-cpp)
  std::uniform_int_distribution<int> letter('a', 'z');
  std::uniform_int_distribution<unsigned int> count(0, 9999999);
  const auto word = [&](int low, int high) {
    std::string w(static_cast<std::size_t>(std::uniform_int_distribution<int>(low, high)(random)),
                  ' ');
    for (auto& c : w) {
      c = static_cast<char>(letter(random));
    }
    return w;
  };
  static constexpr std::array<const char*, 6> kCodes{"200", "201", "204", "400", "404", "500"};
  std::vector<Series> series;
  series.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string id = std::to_string(i);
    Series s;
    switch (i % 4) {
      case 0:
        s = {
            "http_requests_total",
            {{{"code", kCodes[i / 4 % kCodes.size()]}, {"route", "/api/" + word(3, 8) + "/" + id}}},
            0};
        break;
      case 1:
        s = {"http_response_bytes_total",
             {{{"direction", i / 4 % 2 == 0 ? "in" : "out"}, {"route", "/v2/" + word(3, 6) + id}}},
             0};
        break;
      case 2:
        s = {"jobs_processed_total", {{{"queue", word(6, 14) + id}, {"worker", "w" + id}}}, 0};
        break;
      default:
        s = {"cache_lookups_total", {{{"cache", word(5, 12) + id}, {"result", "hit"}}}, 0};
        break;
    }
    s.count = count(random);
    series.push_back(std::move(s));
  }
  return series;
}

std::string series_name(const Series& s) {
  std::string name = s.family;
  name += '{';
  for (const auto& [label, value] : s.labels) {
    name.append(label).append("=\"").append(value).append("\",");
  }
  name.back() = '}';
  return name;
}

// The registry of `n` series, exposed through a series view; made once per
// size and kept, since a million names take seconds to load.
struct Scale {
  Scale(std::size_t n, bool scattered) : series(make_series(n)) {
    // Nodes made in the series' order, which is random against the names'.
    Counts counts;
    for (const auto& s : series) {
      counts.emplace(series_name(s), s.count);
    }
    if (!scattered) {
      Counts in_order;
      for (auto& entry : counts) {
        in_order.emplace_hint(in_order.end(), entry);
      }
      counts.swap(in_order);
    }
    registry = std::make_shared<velnora::Metrics>(std::move(counts));
    exposition.add(view(), *registry);
  }

  static velnora::PrometheusSeries view() {
    return velnora::PrometheusSeries(
        velnora::PrometheusFamily("app_other_total", "name", "Counters whose names are not series"),
        {{"http_requests_total", "Requests served"},
         {"http_response_bytes_total", "Bytes sent and received"},
         {"jobs_processed_total", "Jobs done"},
         {"cache_lookups_total", "Cache lookups"}});
  }

  std::vector<Series> series;
  std::shared_ptr<velnora::Metrics> registry;
  velnora::PrometheusExposition exposition;
};

Scale& scale(std::int64_t n, bool scattered = false) {
  static std::array<std::unique_ptr<Scale>, 2 * kScaleSeries.size()> made;
  const auto at = static_cast<std::size_t>(std::find(kScaleSeries.begin(), kScaleSeries.end(), n) -
                                           kScaleSeries.begin()) +
                  (scattered ? kScaleSeries.size() : 0);
  if (!made[at]) {
    made[at] = std::make_unique<Scale>(static_cast<std::size_t>(n), scattered);
  }
  return *made[at];
}

// Times `call` alone; what it returns is destroyed after the clock stops.
template <typename Call>
auto timed(benchmark::State& state, Call&& call) {
  const auto start = std::chrono::steady_clock::now();
  auto result = call();
  const auto stop = std::chrono::steady_clock::now();
  state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
  return result;
}

// The process's minor page faults so far.
std::int64_t minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

void report_faults(benchmark::State& state, std::int64_t faults) {
  state.counters["minor_faults"] =
      static_cast<double>(faults) /
      static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

void report_body(benchmark::State& state, std::size_t bytes, std::int64_t peak) {
  state.counters["body_bytes"] = static_cast<double>(bytes);
  if (peak >= 0) {
    state.counters["peak_heap_ratio"] = static_cast<double>(peak) / static_cast<double>(bytes);
  }
}

template <bool kOpenMetrics, bool kScattered>
void render_rows(benchmark::State& state) {
  Scale& s = scale(state.range(0), kScattered);
  velnora::PrometheusExposition::RenderOptions options;
  if (kOpenMetrics) {
    options.format = velnora::PrometheusFormat::kOpenMetrics;
  }
  std::size_t bytes = 0;
  std::int64_t peak = 0;
  std::int64_t faults = 0;
  for (auto _ : state) {
    velnora_bench::start_heap_tracking();
    const std::int64_t faults_before = minor_faults();
    auto text = timed(state, [&] { return s.exposition.render(options); });
    faults += minor_faults() - faults_before;
    peak = std::max(peak, velnora_bench::stop_heap_tracking());
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  report_body(state, bytes, peak);
  report_faults(state, faults);
}

template <bool kScattered>
void floor_rows(benchmark::State& state) {
  Scale& s = scale(state.range(0), kScattered);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = timed(state, [&] {
      const Counts copy = s.registry->get_data();
      std::string out;
      for (const auto& [name, count] : copy) {
        out.append(name);
        out.push_back(' ');
        std::array<char, 24> digits{};
        const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), count).ptr;
        out.append(digits.data(), end);
        out.push_back('\n');
      }
      return out;
    });
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  report_body(state, bytes, -1);
}

// gzip of `text` at level 1, in one pass, as the endpoint makes it.
std::string gzip_level_1(const std::string& text) {
  z_stream stream{};
  constexpr int kGzipWindowBits = 15 + 16;
  constexpr int kMemLevel = 8;
  if (deflateInit2(&stream, 1, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) {
    throw std::runtime_error("deflate failed");
  }
  return out;
}

void zlib_rows(benchmark::State& state) {
  const std::string text = scale(state.range(0)).exposition.render();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto packed = timed(state, [&] { return gzip_level_1(text); });
    bytes = packed.size();
    benchmark::DoNotOptimize(packed.data());
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}

#ifdef VELNORA_BENCH_PROMETHEUS
// The same series in a prometheus-cpp registry, made once per size.
prometheus::Registry& prometheus_registry(std::int64_t n) {
  static std::array<std::unique_ptr<prometheus::Registry>, kScaleSeries.size()> made;
  const auto at = static_cast<std::size_t>(std::find(kScaleSeries.begin(), kScaleSeries.end(), n) -
                                           kScaleSeries.begin());
  if (!made[at]) {
    made[at] = std::make_unique<prometheus::Registry>();
    std::map<std::string, prometheus::Family<prometheus::Counter>*> families;
    for (const auto& s : scale(n).series) {
      auto& family = families[s.family];
      if (family == nullptr) {
        family = &prometheus::BuildCounter().Name(s.family).Help("Counted").Register(*made[at]);
      }
      family
          ->Add({{s.labels[0].first, s.labels[0].second}, {s.labels[1].first, s.labels[1].second}})
          .Increment(s.count);
    }
  }
  return *made[at];
}

void prometheus_cpp_rows(benchmark::State& state) {
  prometheus::Registry& registry = prometheus_registry(state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = timed(state, [&] {
      const prometheus::TextSerializer serializer;
      return serializer.Serialize(registry.Collect());
    });
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
#endif

#ifdef VELNORA_BENCH_HTTP
// A client that sends one GET at a time on one kept-alive connection and
// reads the whole answer into a buffer it reuses, as fast as the socket
// gives it: what it costs the server is what the row times.
class Scraper {
 public:
  explicit Scraper(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (fd_ < 0 ||
        ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      throw std::runtime_error("cannot connect to the endpoint");
    }
    buffer_.resize(std::size_t{1} << 20U);
  }
  Scraper(const Scraper&) = delete;
  Scraper& operator=(const Scraper&) = delete;
  Scraper(Scraper&&) = delete;
  Scraper& operator=(Scraper&&) = delete;
  ~Scraper() { ::close(fd_); }

  // Sends `request` and reads the answer; returns its body's size.
  std::size_t get(std::string_view request) {
    for (std::size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        throw std::runtime_error("send failed");
      }
      sent += static_cast<std::size_t>(n);
    }
    std::size_t have = 0;
    std::size_t header_end = std::string_view::npos;
    while (header_end == std::string_view::npos) {
      have += receive(have);
      header_end = std::string_view(buffer_.data(), have).find("\r\n\r\n");
    }
    const std::string_view head(buffer_.data(), header_end);
    if (head.substr(0, 12) != "HTTP/1.1 200") {
      throw std::runtime_error("the endpoint did not answer 200");
    }
    const std::size_t at = head.find("Content-Length: ");
    if (at == std::string_view::npos) {
      throw std::runtime_error("no Content-Length");
    }
    std::size_t length = 0;
    std::from_chars(head.data() + at + 16, head.data() + head.size(), length);
    std::size_t body = have - (header_end + 4);
    while (body < length) {
      body += receive(0);
    }
    return length;
  }

 private:
  std::size_t receive(std::size_t at) {
    const ssize_t n = ::recv(fd_, buffer_.data() + at, buffer_.size() - at, 0);
    if (n <= 0) {
      throw std::runtime_error("the endpoint closed the connection");
    }
    return static_cast<std::size_t>(n);
  }

  int fd_;
  std::vector<char> buffer_;
};

template <bool kGzip>
void scrape_rows(benchmark::State& state) {
  Scale& s = scale(state.range(0));
  velnora::HttpEndpoint endpoint;
  endpoint.expose(Scale::view(), s.registry);
  Scraper scraper(endpoint.port());
  const std::string request = std::string("GET /metrics HTTP/1.1\r\nHost: bench\r\n") +
                              (kGzip ? "Accept-Encoding: gzip\r\n" : "") + "\r\n";
  // From before the first scrape, which sizes what later ones reserve and
  // leaves the buffer that the next one renders into: that buffer is held
  // in every scrape, and counted in each one's peak.
  velnora_bench::start_heap_tracking();
  scraper.get(request);
  std::size_t bytes = 0;
  std::int64_t faults = 0;
  for (auto _ : state) {
    const std::int64_t faults_before = minor_faults();
    bytes = timed(state, [&] { return scraper.get(request); });
    faults += minor_faults() - faults_before;
  }
  const std::int64_t peak = velnora_bench::stop_heap_tracking();
  report_body(state, bytes, peak);
  report_faults(state, faults);
  // The ratio to the text for gzip too, which is what the scrape renders.
  if (kGzip) {
    state.counters["peak_heap_ratio"] =
        static_cast<double>(peak) / static_cast<double>(s.exposition.render().size());
  }
}

// A server of one connection on a thread of its own, that answers each
// request with `text` behind a fixed header, sent from memory already
// mapped with blocking sends: sending alone, the floor under a scrape.
class SendFloorServer {
 public:
  explicit SendFloorServer(const std::string& text)
      : answer_("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" +
                text),
        listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot listen for the send floor");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  SendFloorServer(const SendFloorServer&) = delete;
  SendFloorServer& operator=(const SendFloorServer&) = delete;
  SendFloorServer(SendFloorServer&&) = delete;
  SendFloorServer& operator=(SendFloorServer&&) = delete;
  // After the client has closed its connection, which ends the thread's
  // loop; the listener's shutdown ends an accept still waiting.
  ~SendFloorServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  void serve() {
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) {
      return;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::array<char, 4096> request{};
    std::string buffered;
    for (;;) {
      const ssize_t n = ::recv(fd, request.data(), request.size(), 0);
      if (n <= 0) {
        break;
      }
      buffered.append(request.data(), static_cast<std::size_t>(n));
      for (std::size_t end = buffered.find("\r\n\r\n"); end != std::string::npos;
           end = buffered.find("\r\n\r\n")) {
        buffered.erase(0, end + 4);
        send_all(fd);
      }
    }
    ::close(fd);
  }

  void send_all(int fd) const {
    for (std::size_t sent = 0; sent < answer_.size();) {
      const ssize_t n = ::send(fd, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        return;
      }
      sent += static_cast<std::size_t>(n);
    }
  }

  std::string answer_;
  int listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

void send_floor_rows(benchmark::State& state) {
  const std::string text = scale(state.range(0)).exposition.render();
  SendFloorServer server(text);
  std::size_t bytes = 0;
  std::int64_t faults = 0;
  {
    Scraper scraper(server.port());
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: bench\r\n\r\n";
    scraper.get(request);
    for (auto _ : state) {
      const std::int64_t faults_before = minor_faults();
      bytes = timed(state, [&] { return scraper.get(request); });
      faults += minor_faults() - faults_before;
    }
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
  report_faults(state, faults);
}
#endif

}  // namespace

void register_scale_rows() {
  std::vector<std::pair<const char*, void (*)(benchmark::State&)>> rows{
      {"scale/render", render_rows<false, false>},
      {"scale/render_openmetrics", render_rows<true, false>},
      {"scale/floor", floor_rows<false>},
      {"scale/render_scattered", render_rows<false, true>},
      {"scale/floor_scattered", floor_rows<true>},
      {"scale/zlib1", zlib_rows},
#ifdef VELNORA_BENCH_PROMETHEUS
      {"scale/prometheus_cpp", prometheus_cpp_rows},
#endif
#ifdef VELNORA_BENCH_HTTP
      {"scale/scrape_identity", scrape_rows<false>},
      {"scale/scrape_gzip", scrape_rows<true>},
      {"scale/send_floor", send_floor_rows},
#endif
  };
  for (const auto& [name, function] : rows) {
    auto* bench = benchmark::RegisterBenchmark(name, function);
    for (const std::int64_t n : kScaleSeries) {
      bench->Arg(n);
    }
    bench->UseManualTime()->Unit(benchmark::kMillisecond);
  }
}
