// An HTTP endpoint that serves velnora::Metrics registries to a Prometheus
// server in the text exposition format (see prometheus.h).
//
//   auto requests = std::make_shared<velnora::Metrics>();
//   velnora::HttpEndpoint::Options options;
//   options.port = 9464;                    // 0 picks a free port
//   velnora::HttpEndpoint endpoint(options);  // listens on 127.0.0.1:9464
//   endpoint.expose(velnora::PrometheusFamily("app_requests", "route", "Requests by route"),
//                   requests);
//   requests->add("GET /");                 // from any thread
//   // GET http://127.0.0.1:9464/metrics now answers with the counts.
//
// Requests are served by Boost.Beast on Asio threads owned by the endpoint
// (one by default). Each connection is asynchronous: a client that stalls
// holds no thread and no lock, only its socket and buffers, until its read
// or write timeout closes it. `GET` (and `HEAD`) on the configured path
// answer 200 with `Content-Type: text/plain; version=0.0.4; charset=utf-8`,
// whatever the `Accept` header prefers, gzip-compressed when
// `Accept-Encoding` allows gzip. Other paths get 404, other methods 405 with
// `Allow: GET, HEAD`, malformed requests 400, a request line and headers
// over the size limit 431, a request body over it 413; those connections
// are then closed.
//
// Scrapes and counting: each scrape copies a registry under the registry's
// own lock (`get_data`), then formats, compresses and writes with no lock of
// the registry held, so counting waits at most for that copy and never for a
// client. At 100,000 names that copy holds the registry's lock for
// milliseconds; a registry exposed in draining mode is instead emptied at
// each scrape (`get_data_and_clear`, O(1) under the lock) and its counts are
// added into 64-bit totals that the endpoint keeps and exports, so they never
// wrap. In draining mode the endpoint must be the only one that drains the
// registry: counts taken by another `get_data_and_clear`, or removed by
// `clear` or `set`, never reach the totals. References returned by the
// registry's `operator[]` die at every scrape, so count with `add`; and a
// name counted again after a scrape is inserted again. Should memory run out
// while a scrape adds drained counts into the totals, that scrape answers
// 500 and keeps the counts not yet added; the next scrape adds them first.
//
// Ownership: `expose` takes a `std::shared_ptr` and the endpoint keeps the
// registry alive until the endpoint is destroyed.
//
// Thread safety: `expose`, `port` and `address` may be called from any
// thread at any time, concurrently with scrapes and with each other.

#ifndef VELNORA_EXPORTERS_HTTP_ENDPOINT_H_
#define VELNORA_EXPORTERS_HTTP_ENDPOINT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "metrics.h"
#include "prometheus.h"

namespace velnora {

class HttpEndpoint {
 public:
  struct Options {
    // An IPv4 or IPv6 address literal. The loopback address by default: to
    // listen on all interfaces, say "0.0.0.0" or "::".
    std::string address = "127.0.0.1";
    // 0 asks the system for a free port; `port()` tells which.
    std::uint16_t port = 0;
    // The path served, compared with the request target up to any `?`.
    std::string path = "/metrics";
    // The most bytes taken for the request line and headers together, and
    // separately for a request body.
    std::size_t max_request_bytes = std::size_t{16} * 1024;
    // How long a client may take to send a whole request, counted from the
    // connection's accept or from the end of the previous response on a
    // kept-alive connection, and to take a whole response. Past either, the
    // connection is closed.
    std::chrono::milliseconds read_timeout = std::chrono::seconds(10);
    std::chrono::milliseconds write_timeout = std::chrono::seconds(30);
    // Connections beyond this many are closed as soon as they are accepted.
    std::size_t max_connections = 64;
    // Threads that serve connections and format scrapes.
    unsigned int threads = 1;
  };

  // How a registry's counts reach the exposition.
  enum class Mode {
    // Each scrape copies the registry; it is left as it is.
    kSnapshot,
    // Each scrape empties the registry into 64-bit totals kept by the
    // endpoint (see the top of this file for what that asks of the caller).
    kDrain,
  };

  // Listens on `options.address` and `options.port` and starts serving.
  // Throws `std::invalid_argument` when the address is not an address
  // literal, the path does not begin with '/', or `threads` is 0, and
  // `std::system_error` when the socket cannot be opened, bound or put to
  // listen; its message names the address and port and the system's reason,
  // e.g. "cannot listen on 127.0.0.1:9464: Address already in use".
  HttpEndpoint();
  explicit HttpEndpoint(Options options);

  // Stops serving: closes the listener and every connection, in flight or
  // not, waits for the endpoint's threads to finish what they are doing and
  // joins them, then releases the registries.
  ~HttpEndpoint();

  HttpEndpoint(const HttpEndpoint&) = delete;
  HttpEndpoint& operator=(const HttpEndpoint&) = delete;
  HttpEndpoint(HttpEndpoint&&) = delete;
  HttpEndpoint& operator=(HttpEndpoint&&) = delete;

  // Adds `registry`, exported under `family` after those exposed before,
  // from the next scrape on. The endpoint shares ownership of `registry`
  // until it is destroyed. Throws `std::invalid_argument` when `registry` is
  // null or another registry is already exposed under the same family name,
  // in which case nothing is added.
  void expose(PrometheusFamily family, std::shared_ptr<Metrics> registry,
              Mode mode = Mode::kSnapshot);

  // The port listened on: the one asked for, or the one the system picked.
  [[nodiscard]] std::uint16_t port() const noexcept;
  // The address listened on, as given.
  [[nodiscard]] const std::string& address() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velnora

#endif  // VELNORA_EXPORTERS_HTTP_ENDPOINT_H_
