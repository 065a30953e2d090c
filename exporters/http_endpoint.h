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
// (one by default). Connections are dealt to the threads in turn, and all
// of a connection's work runs on its thread, so a long scrape delays the
// other connections of that thread only. Each connection is asynchronous:
// a client that stalls holds no thread and no lock, only its socket and
// buffers, until its read or write timeout closes it. `GET` (and `HEAD`) on the configured path
// answer 200 with `Content-Type: text/plain; version=0.0.4; charset=utf-8`,
// whatever the `Accept` header prefers, gzip-compressed when
// `Accept-Encoding` allows gzip. Other paths get 404, other methods 405 with
// `Allow: GET, HEAD`, malformed requests 400, a request line and headers
// over the size limit 431, a request body over it 413; those connections
// are then closed. A `HEAD` answer carries the headers a `GET` would, but
// the body is not compressed, so when gzip is allowed it has no
// `Content-Length`.
//
// Connections beyond `max_connections` are answered
// `503 Service Unavailable` with `Retry-After: 1` from a fixed text, without
// reading the request, and closed; up to `max_connections` such answers may
// be in flight at once, and connections beyond those too are closed at once.
// Should memory run out (or anything else fail) while a connection is
// served, that connection is answered `500 Internal Server Error` from a
// fixed text and closed (over TLS, closed without it, as a text written
// past the TLS layer would corrupt the stream), or, when even that cannot
// be sent, closed; the
// endpoint and the other connections carry on, and the connection's slot is
// given back. A scrape that fails so loses no count: the next one exports
// every total.
//
// Scrapes and counting: each scrape copies a registry under the registry's
// own lock (`get_data`), then formats, compresses and writes with no lock of
// the registry held, so counting waits at most for that copy and never for a
// client. The registry is never changed by a scrape.
//
// Counts past 32 bits: a registry's counts are 32-bit and wrap, but the
// endpoint exports each name as a 64-bit total. It keeps, for each exposed
// registry and each name, the total it last exported; at each scrape it adds
// how far the count moved since the previous scrape, modulo 2^32, so a count
// that wrapped between two scrapes keeps rising in Prometheus. That is exact
// as long as fewer than 2^32 events land on one name between two scrapes.
// What Prometheus sees:
//
// - Counting with `add` (wraps included): a series that only rises.
// - `clear`, `set` or `get_data_and_clear` on the registry between two
//   scrapes (the endpoint sees them through `Metrics::generation`): every
//   name restarts from the count it has at the next scrape, as if the
//   process had restarted, and Prometheus handles it as a counter reset.
// - A count written smaller through the reference of `operator[]`: the
//   endpoint cannot tell it from a wrap, and adds the difference modulo
//   2^32, close to 2^32, to the total. Lower counts through `set` instead.
// - A name that leaves the registry leaves the exposition, and the endpoint
//   forgets its total; counted again later, it starts from its count then.
//
// Ownership: `expose` takes either a `std::shared_ptr`, and the endpoint
// keeps the registry alive until the endpoint is destroyed, or a reference,
// and the caller keeps the registry alive until the endpoint is destroyed.
//
// HTTPS and basic auth, for an endpoint scraped from another host: set
// `options.tls.cert_file` and `key_file` and the endpoint speaks only TLS
// (1.2 or later, through OpenSSL), with the same answers as over plain
// HTTP; a client that sends plain HTTP gets no answer, only a closed
// connection. With `client_ca_file` set, every client must present a
// certificate that a CA in that file signed (mutual TLS). With
// `basic_auth_users` set, every request needs an `Authorization: Basic`
// header whose password matches the user's bcrypt hash; any other gets 401
// with `WWW-Authenticate: Basic realm="..."`. Verified credentials are
// remembered for 60 seconds, as a keyed hash, never as the password (see
// basic_auth.h in the sources), so a scrape pays bcrypt's cost about once a
// minute. Passwords are never logged nor echoed. Credentials sent in the
// clear could be read on the network: basic auth without TLS is refused
// unless the address is a loopback one. velnora/web_config.h reads these
// options from the web configuration file that Prometheus's own servers
// take.
//
// Thread safety: `expose`, `port` and `address` may be called from any
// thread at any time, concurrently with scrapes and with each other.

#ifndef VELNORA_EXPORTERS_HTTP_ENDPOINT_H_
#define VELNORA_EXPORTERS_HTTP_ENDPOINT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "metrics.h"
#include "prometheus.h"

namespace velnora {

class HttpEndpoint {
 public:
  // The oldest TLS version a client may speak.
  enum class TlsVersion {
    kTls12,
    kTls13,
  };

  // Where the server's certificate and key are, in PEM; TLS is on when
  // `cert_file` is not empty.
  struct TlsOptions {
    // The server's certificate first, then any intermediate CA certificates.
    std::string cert_file;
    // The private key of the certificate, not encrypted.
    std::string key_file;
    // When not empty, the CA certificates that a client's certificate must
    // be signed by: a client without one is refused during the handshake.
    std::string client_ca_file;
    TlsVersion min_version = TlsVersion::kTls12;
  };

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
    // Connections served at once. Those beyond are answered 503 and closed
    // (see above).
    std::size_t max_connections = 64;
    // Threads that serve connections and format scrapes, each with the
    // connections dealt to it.
    unsigned int threads = 1;
    // HTTPS, when `tls.cert_file` is set.
    TlsOptions tls;
    // User name to the bcrypt hash ("$2b$...", "$2y$..." or "$2a$...") of
    // its password; when not empty, every request must authenticate as one
    // of them. Only over TLS, or on a loopback address.
    std::map<std::string, std::string> basic_auth_users;
    // The realm that a 401's WWW-Authenticate names.
    std::string realm = "velnora";
  };

  // Listens on `options.address` and `options.port` and starts serving.
  // Throws `std::invalid_argument` when the address is not an address
  // literal, the path does not begin with '/', `threads` is 0, a TLS file is
  // given without the certificate or key it goes with, a user's hash is not
  // a bcrypt hash, basic auth is asked for without TLS on an address that
  // is not a loopback one, or a certificate, key or CA file holds nothing
  // OpenSSL can use (the message names the file and OpenSSL's reason, e.g.
  // "cannot use the private key file \"/etc/app/key.pem\": key values
  // mismatch"); `std::system_error` when such a file cannot be read (with
  // the system's reason), and when the socket cannot be opened, bound or
  // put to listen; its message names the address and port and the system's
  // reason, e.g. "cannot listen on 127.0.0.1:9464: Address already in use".
  // Throws `std::system_error` when a thread cannot be started, and
  // `std::bad_alloc`; in every case nothing is left listening or running.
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
  // null, when another registry is already exposed under the same family
  // name, or when this registry is already exposed (under any family: the
  // message names both), and `std::bad_alloc`; in every case nothing is
  // added.
  void expose(PrometheusFamily family, std::shared_ptr<Metrics> registry);
  // The same for a registry that the caller owns and keeps alive, at the
  // same address, until the endpoint is destroyed.
  void expose(PrometheusFamily family, Metrics& registry);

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
