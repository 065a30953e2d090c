// An HTTP endpoint that serves velnora::Metrics registries to a Prometheus
// server in the text exposition format (see prometheus.h).
//
//   auto requests = std::make_shared<velnora::Metrics>();
//   velnora::HttpEndpoint::Options options;
//   options.port = 9464;                    // 0 picks a free port
//   velnora::HttpEndpoint endpoint(options);  // listens on 127.0.0.1:9464
//   endpoint.expose(
//       velnora::PrometheusFamily("app_requests_total", "route", "Requests by route"),
//       requests);
//   requests->add("GET /");                 // from any thread
//   // GET http://127.0.0.1:9464/metrics now answers with the counts.
//
// Requests are served by Boost.Beast on Asio threads owned by the endpoint
// (one by default). Connections are dealt to the threads in turn, and all
// of a connection's work runs on its thread, so a long scrape delays the
// other connections of that thread only. Each connection is asynchronous:
// a client that stalls holds no thread and no lock, only its socket and
// buffers, until its read or write timeout closes it. `GET` (and `HEAD`) on
// the configured path answer 200 with the exposition in OpenMetrics 1.0.0
// (`Content-Type: application/openmetrics-text; version=1.0.0;
// charset=utf-8`) when the `Accept` header prefers it to the text format, as
// Prometheus's does from 2.42 on, and in the text format 0.0.4
// (`text/plain; version=0.0.4; charset=utf-8`) otherwise: without an
// `Accept` header, on a tie (`*/*`), and for an exposition whose families
// cannot be written in OpenMetrics (`PrometheusExposition::
// renders_openmetrics`); never 406. The answer says `Vary: Accept,
// Accept-Encoding`, and is gzip-compressed (zlib level 1) when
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
// Scrapes and counting: each scrape reads each registry's totals under the
// registry's own lock, a slice of names at a time, formatting each slice
// with the lock released, then compresses and writes with no lock of the
// registry held, so counting waits at most for one slice and never for a
// client; no copy of the totals is made. The registry is never changed by a
// scrape. The registries are rendered together, as `PrometheusExposition`
// renders them: one group per family over all of them, families in byte
// order.
//
// Memory: a scrape writes its text into one buffer, reserved for the size of
// the last text and a little more, and compresses it over itself, so that it
// holds little more than its text in all (1.04 to 1.06 times it, buffers and
// all, at 100,000 and 1,000,000 series). Once sent, that buffer is kept for
// the next scrape, which renders into it: a text of tens of megabytes is
// then written into pages already mapped, where a buffer allocated afresh
// would be mapped anew by the system and fault on every page as it is
// written (about a third of the render's time). Kept between scrapes: one
// buffer for the whole endpoint, the last sent, empty, of at most 5/4 of its
// text and 64 KiB more; one larger than that (a text that shrank) is freed
// once sent, and a scrape whose text outgrew the buffer frees it before it
// takes a larger one. A scrape that comes while another's body is being
// written renders into a buffer of its own. The buffer kept stays until the
// next scrape, however long that takes, or until the endpoint is destroyed.
//
// Totals: the endpoint exports each name's cumulative total
// (`Metrics::cumulative_totals`), which the registry keeps in 64 bits from
// the moment it is exposed, so no scrape interval and no first scrape loses
// a wrap, and a drain by the registry's own reporter lowers nothing the
// server sees. What Prometheus sees:
//
// - Counting with `add` or a `Counter` (wraps included): a series that only
//   rises.
// - `clear` or `get_data_and_clear` on the registry: nothing changes. A
//   name they removed is exported at its total until it is counted again,
//   and rises from there, so `increase()` counts every event, drains or not.
// - `set` (or a registry loaded by its constructor): the contents as given,
//   a name's total restarting at its count; a lower value shows as the
//   counter reset it is, and names that `set` removed leave the exposition.
// - A count written through the reference of `operator[]`: the total takes
//   the written count as its low 32 bits (a smaller count shows as a reset).
//
// Ownership: `expose` takes either a `std::shared_ptr`, and the endpoint
// keeps the registry alive until the endpoint is destroyed, or a reference,
// and the caller keeps the registry alive until the endpoint is destroyed.
//
// HTTPS and basic auth, for an endpoint scraped from another host: set
// `options.tls.cert_file` and `key_file` and the endpoint speaks only TLS
// (1.2 or later unless asked otherwise, through OpenSSL, with Go's secure
// suites by default), with the same answers as over plain HTTP; a client
// that sends plain HTTP gets no answer, only a closed connection. With a
// client CA set, every client must present a certificate that a CA in it
// signed (mutual TLS); `client_auth` picks any of Go's other policies.
// With `basic_auth_users` set, every request needs an `Authorization:
// Basic` header whose password matches the user's bcrypt hash; any other
// gets 401 with `WWW-Authenticate: Basic realm="..."`, and its connection
// is closed. bcrypt runs on threads of its own (`auth_threads`), never on
// a serving thread, so that a client guessing passwords delays only
// itself. The outcome of each check is remembered as a keyed hash, never
// as the password (see basic_auth.h in the sources): a scraper's
// credential until it goes unused for 60 seconds, so a scrape pays
// bcrypt's cost once. Passwords are never logged nor echoed. Credentials
// sent in the clear could be read on the network: basic auth without TLS
// is refused unless the address is a loopback one. Every socket has
// TCP_NODELAY set, so that a response never waits for the client's
// delayed ACK of what went before it (TLS 1.3's session tickets).
// velnora/web_config.h reads these options from the web configuration
// file that Prometheus's own servers take, and has the endpoint re-read it
// when it changes (see `Options::web_config_file`): a reload never weakens
// the endpoint, and while the file is refused every request is answered
// `500 Internal Server Error`, so that the scrape fails.
//
// Thread safety: `expose`, `port` and `address` may be called from any
// thread at any time, concurrently with scrapes and with each other.

#ifndef VELNORA_EXPORTERS_HTTP_ENDPOINT_H_
#define VELNORA_EXPORTERS_HTTP_ENDPOINT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "metrics.h"
#include "prometheus.h"

namespace velnora {

class HttpEndpoint {
 public:
  // TLS protocol versions, oldest first.
  enum class TlsVersion {
    kTls10,
    kTls11,
    kTls12,
    kTls13,
  };

  // Whether a client must present a certificate, and whether it is
  // verified: the five policies of Go's crypto/tls, which the web
  // configuration file names.
  enum class ClientAuth {
    kNone,              // NoClientCert: none is asked for
    kRequest,           // RequestClientCert: asked for; none needed; never verified
    kRequireAny,        // RequireAnyClientCert: one needed; never verified
    kVerifyIfGiven,     // VerifyClientCertIfGiven: none needed; verified when given
    kRequireAndVerify,  // RequireAndVerifyClientCert: one needed, and verified
  };

  // Key exchange groups, as Go's crypto/tls names them (CurveP256, ...).
  enum class Curve {
    kP256,
    kP384,
    kP521,
    kX25519,
  };

  // The server's certificate and key and how clients are let in; TLS is on
  // when a certificate is given (`cert_file` or `cert`).
  struct TlsOptions {
    // The server's certificate first, then any intermediate CA
    // certificates, in PEM: a file, or the text itself (not both).
    std::string cert_file;
    std::string cert;
    // The private key of the certificate, in PEM, not encrypted: a file,
    // or the text itself (not both).
    std::string key_file;
    std::string key;
    // The CA certificates, in PEM, that verify a client's certificate and
    // are named to clients in the handshake: a file, or the text itself
    // (not both).
    std::string client_ca_file;
    std::string client_ca;
    // Unset: kRequireAndVerify when a client CA is given, kNone otherwise.
    // kVerifyIfGiven and kRequireAndVerify need a client CA; kNone takes
    // none.
    std::optional<ClientAuth> client_auth;
    // When not empty, a client certificate that is verified must name one
    // of these among its subject alternative names (DNS names, email
    // addresses, IP addresses, URIs), compared exactly. Needs
    // kVerifyIfGiven or kRequireAndVerify.
    std::vector<std::string> client_allowed_sans;
    // The versions spoken, both included; unset `max_version` is the
    // newest. TLS 1.0 and 1.1 only when asked for, and then with OpenSSL's
    // security level 0, without which OpenSSL 3 would not speak them.
    TlsVersion min_version = TlsVersion::kTls12;
    std::optional<TlsVersion> max_version;
    // The suites of TLS 1.2 and older, in order, by their IANA names, which
    // are Go's ("TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"); TLS 1.3's own
    // suites are accepted and change nothing, as in Go. Empty: Go's secure
    // defaults, ECDHE key exchange with AES-GCM or ChaCha20-Poly1305 (no
    // RSA key exchange, no CBC).
    std::vector<std::string> cipher_suites;
    // The key exchange groups, in order. Empty: X25519, P-256, P-384 and
    // P-521, as Go.
    std::vector<Curve> curve_preferences;
    // Whether the server's order of `cipher_suites` wins over the client's.
    bool prefer_server_cipher_suites = true;

    // Whether these options turn TLS on.
    [[nodiscard]] bool enabled() const noexcept { return !cert_file.empty() || !cert.empty(); }
  };

  // A change to the web configuration file or to a file it names, taken in
  // or not (see Options::web_config_file).
  struct ConfigEvent {
    // False: the new configuration is served to new connections. True: it
    // could not be used, or would have weakened the endpoint, and every
    // request is answered 500 until it is mended.
    bool failed = false;
    // One line, e.g. `web configuration "/etc/app/web.yml" reloaded`. It
    // never holds a password or a hash.
    std::string message;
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
    // In OpenMetrics, a `_created` sample after each `_total` one (see
    // `PrometheusExposition::RenderOptions::created`). Off by default:
    // Prometheus 2.42 stores each as a series of its own.
    bool openmetrics_created = false;
    // HTTPS, when `tls.enabled()`.
    TlsOptions tls;
    // User name to the bcrypt hash ("$2b$...", "$2y$..." or "$2a$...") of
    // its password; when not empty, every request must authenticate as one
    // of them. Only over TLS, or on a loopback address.
    std::map<std::string, std::string> basic_auth_users;
    // The realm that a 401's WWW-Authenticate names.
    std::string realm = "velnora";
    // Threads that check passwords with bcrypt, apart from the serving
    // threads, when basic auth may be asked for; at least one.
    unsigned int auth_threads = 2;
    // Headers added to every response, 401, 500 and 503 included, e.g.
    // {"Strict-Transport-Security", "max-age=31536000"}. Names are HTTP
    // tokens other than those the endpoint sets itself; values hold no
    // control character but tab.
    std::map<std::string, std::string> headers;

    // Where `tls`, `basic_auth_users` and `headers` come from, when from a
    // web configuration file, which velnora::read_web_config
    // (velnora/web_config.h) sets with its reader. The endpoint then reads
    // the file itself when it starts, and again when the file or a file it
    // names changes (checked at most once per `config_check_interval`, at
    // a new connection or a request), so that a renewed certificate, a
    // changed password hash or a new CA needs no restart. A change is taken
    // in once the files have stood still for one interval, so that a file
    // caught half-written is not served. New connections get the new
    // configuration, requests on open connections its basic auth and
    // headers.
    //
    // A reload never weakens the endpoint: a file that would serve with
    // less than the last configuration taken in is refused, as one that
    // cannot be read or used is. Less is plain HTTP where TLS was on, no
    // basic auth where it was on, a client certificate no longer required
    // (RequireAnyClientCert, RequireAndVerifyClientCert) or no longer
    // verified (VerifyClientCertIfGiven, RequireAndVerifyClientCert) where
    // it was, or `client_allowed_sans` dropped where it was set; an emptied
    // file is such a file for an endpoint with TLS or basic auth. Other
    // changes (a CA, the allowed names, versions, suites, headers, users)
    // and stronger settings are taken in. Weakening the endpoint on purpose
    // takes a restart. While the file is refused, every request is answered
    // `500 Internal Server Error` and its connection closed, on connections
    // opened before as on new ones (over TLS after a handshake with the
    // last TLS context taken in), before any credential is checked and
    // without the metrics, so that a scrape fails and the target shows
    // down; a new connection's 500 is a fixed answer, limited as the 503's
    // are (see above). The endpoint never falls back to plain HTTP or to no
    // auth. A mended file is taken in as any change is. Empty: the options
    // are taken as given, and nothing is watched.
    std::string web_config_file;
    // Sets `tls`, `basic_auth_users` and `headers` of the options it is
    // given from the file at the path it is given; throws when the file
    // cannot be read or used. Needed with `web_config_file`. Called on the
    // constructor's thread, then on one of the endpoint's threads, one call
    // at a time.
    std::function<void(const std::string& path, Options& options)> web_config_reader;
    // The least time between two checks of the files; 0 checks at every
    // connection and request.
    std::chrono::milliseconds config_check_interval = std::chrono::seconds(1);
    // Told of each change taken in and each refusal, once each, on one of
    // the endpoint's threads, one call at a time; what it throws is
    // dropped. Empty: one line on stderr.
    std::function<void(const ConfigEvent& event)> on_config_event;
  };

  // Listens on `options.address` and `options.port` and starts serving.
  // Throws `std::invalid_argument` when the address is not an address
  // literal, the path does not begin with '/', `threads` or `auth_threads`
  // is 0, a TLS option is given without the certificate or key it goes
  // with or with one it excludes, a version, cipher suite or client auth
  // setting cannot be served (the message names the option), a header is
  // refused, a user's hash is not a bcrypt hash, basic auth is asked for
  // without TLS on an address that is not a loopback one, a certificate,
  // key or CA file is not a regular file or holds nothing OpenSSL can use
  // (the message names the file and what it holds instead, e.g. "cannot use
  // the certificate chain file \"/etc/app/key.pem\": it holds a private
  // key, not a certificate", or OpenSSL's reason, e.g. "cannot use the
  // private key file \"/etc/app/key.pem\": key values mismatch"), or
  // `web_config_file` is given without `web_config_reader`; throws what the
  // reader throws; `std::system_error` when such a file cannot be read
  // (with the system's reason), and when the socket cannot be opened, bound
  // or put to listen; its message names the address and port and the
  // system's reason, e.g. "cannot listen on 127.0.0.1:9464: Address already
  // in use". Throws `std::system_error` when a thread cannot be started,
  // and `std::bad_alloc`; in every case nothing is left listening or
  // running.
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

  // Adds `registry`, exported as one family (`family`) or as series
  // (`series`, see prometheus.h) from the next scrape on, and makes it keep
  // cumulative totals (`Metrics::keep_cumulative_totals`). The endpoint
  // shares ownership of `registry` until it is destroyed. Throws
  // `std::invalid_argument` when `registry` is null, when this registry is
  // already exposed (the message names the family it is exposed as), or
  // when another registry is already exposed under the same family name (a
  // series view's fallback family counting as its name), and what
  // `keep_cumulative_totals` throws and `std::bad_alloc`; in every case
  // nothing is added.
  void expose(PrometheusFamily family, std::shared_ptr<Metrics> registry);
  void expose(PrometheusSeries series, std::shared_ptr<Metrics> registry);
  // The same for a registry that the caller owns and keeps alive, at the
  // same address, until the endpoint is destroyed.
  void expose(PrometheusFamily family, Metrics& registry);
  void expose(PrometheusSeries series, Metrics& registry);

  // The port listened on: the one asked for, or the one the system picked.
  [[nodiscard]] std::uint16_t port() const noexcept;
  // The address listened on, as given.
  [[nodiscard]] const std::string& address() const noexcept;

 private:
  struct Impl;
  template <typename Layout>
  void expose_as(Layout layout, const std::string& family, std::shared_ptr<Metrics> registry);

  std::unique_ptr<Impl> impl_;
};

}  // namespace velnora

#endif  // VELNORA_EXPORTERS_HTTP_ENDPOINT_H_
