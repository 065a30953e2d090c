// A client that pushes velnora::Metrics registries to a Prometheus
// Pushgateway, for jobs that end before any server could scrape them.
//
//   velnora::Metrics events;
//   velnora::Pushgateway gateway("http://127.0.0.1:9091", "nightly_cleanup",
//                                {{"host", "db-1"}});
//   gateway.add(velnora::PrometheusFamily("cleanup_events_total", "event", "Events seen"),
//               events);
//   events.add("file removed");  // ... the job runs ...
//   gateway.push();              // PUT /metrics/job/nightly_cleanup/host/db-1
//
// The gateway keeps what it was sent, grouped by job and grouping key, and
// serves it to the Prometheus server, whose scrape configuration should set
// `honor_labels: true` so that the job and grouping labels stay as pushed.
//
// The body is the text exposition of prometheus.h, exactly what the HTTP
// endpoint serves for the same registries: every counter name arrives as it
// is when it is valid UTF-8, and percent-encoded with the
// `velnora_encoding="percent"` marker otherwise. Each registry is read once
// per push, by its cumulative totals (`Metrics::cumulative_totals`): 64-bit,
// kept by the registry, so that every wrap arrives whole and a drain by the
// registry's reporter between two pushes lowers nothing. Pushing leaves the
// counts in place.
//
// Groups are addressed as the Pushgateway documents:
// `/metrics/job/<job>{/<label>/<value>}`. A job or value made only of
// letters, digits and `-._~` (and not `.` or `..`) goes into the path as it
// is; any other, one with `/` or a space or a byte outside ASCII among them,
// goes as `<label>@base64/<URL-safe base64 without padding>`, and an empty
// value as `<label>@base64/=`.
//
// Requests go over HTTP/1.1 through Boost.Beast, one connection per call
// (with TCP_NODELAY set), over TLS (OpenSSL, through Asio) for an
// `https://` URL: the gateway's certificate is verified against the CA
// file given, or the system's certificates, and must name the URL's host
// in its subject alternative names (the subject's common name is not taken
// for a host name); a client certificate is offered when one is given. Basic
// auth credentials, when given, go in the `Authorization` header; they are
// never written to an error message, and over plain HTTP they are sent to
// loopback addresses only.
//
// Thread safety: `push`, `push_add`, `remove` and the accessors may run on
// any number of threads at once (each call has a connection of its own);
// `add` must not run concurrently with any other member. The registries do
// their own locking, so they may count while a push reads them.

#ifndef VELNORA_EXPORTERS_PUSHGATEWAY_H_
#define VELNORA_EXPORTERS_PUSHGATEWAY_H_

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "metrics.h"
#include "prometheus.h"

namespace velnora {

// A gateway's answer outside 2xx. `what()` names the method, the path, the
// status and the start of the body.
class PushgatewayError : public std::runtime_error {
 public:
  PushgatewayError(const std::string& message, unsigned int status, std::string body_start)
      : std::runtime_error(message), status_(status), body_start_(std::move(body_start)) {}

  // The HTTP status code, e.g. 400.
  [[nodiscard]] unsigned int status() const noexcept { return status_; }
  // The first bytes of the answer's body (at most `kBodyStartBytes`), as
  // received.
  [[nodiscard]] const std::string& body_start() const noexcept { return body_start_; }

  static constexpr std::size_t kBodyStartBytes = 200;

 private:
  unsigned int status_;
  std::string body_start_;
};

class Pushgateway {
 public:
  // Grouping labels beyond the job, by name.
  using GroupingKey = std::map<std::string, std::string>;

  struct Options {
    // Resolving the host, connecting and, for https, the TLS handshake,
    // together. A host name is looked up on a thread of its own, since the
    // system's resolver cannot be cut short: past the timeout the push
    // fails, and the lookup ends unwatched. An address literal needs none.
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(5);
    // Writing the whole request.
    std::chrono::milliseconds write_timeout = std::chrono::seconds(10);
    // Reading the whole answer, counted from the end of the request.
    std::chrono::milliseconds read_timeout = std::chrono::seconds(10);
    // Compresses the body with gzip (sent with `Content-Encoding: gzip`).
    bool gzip = false;
    // For https: the PEM file of the certificates that may sign the
    // gateway's; empty for the system's default ones.
    std::string ca_file;
    // For https to a gateway that asks for client certificates: this
    // client's certificate chain and its key (not encrypted), PEM files,
    // both or neither.
    std::string cert_file;
    std::string key_file;
    // Basic auth, when `username` is not empty. The username may not hold
    // ':'. Over plain HTTP, only to a loopback address.
    std::string username;
    std::string password;
  };

  // Pushes to the gateway at `url` (`http://host:port[/prefix]` or
  // `https://host:port[/prefix]`; the port defaults to 80 or 443; `host` is
  // a name, an IPv4 address or an IPv6 address in brackets), into the group
  // of `job` and `grouping`. Nothing is sent until a push.
  //
  // Throws `std::invalid_argument` when the URL is not of that form (it is
  // named only when it carries no credentials), holds a query, a fragment
  // or user information; when `job`
  // is empty or not valid UTF-8; when a grouping label name does not match
  // `[a-zA-Z_][a-zA-Z0-9_]*`, begins with `__`, is `job` or
  // `velnora_encoding` (the same rules and messages as `PrometheusFamily`);
  // when a grouping value is not valid UTF-8; when a timeout is not
  // positive; when the username holds ':'; when credentials would go over
  // plain HTTP to an address literal that is not loopback; when `ca_file`,
  // `cert_file` or `key_file` is given for an http URL, the certificate
  // without its key or the key without its certificate, or such a file is
  // not a regular file or holds nothing OpenSSL can use (the message names
  // it and gives OpenSSL's reason); `std::system_error` when such a file
  // cannot be read (the message names it, with the system's reason, e.g.
  // "No such file or directory"). Costs the size of the arguments, and for
  // https the reading of those files.
  Pushgateway(const std::string& url, std::string job, GroupingKey grouping, Options options);
  // The same with the default options, and with no grouping labels.
  Pushgateway(const std::string& url, std::string job, GroupingKey grouping = {});

  ~Pushgateway();
  Pushgateway(const Pushgateway&) = delete;
  Pushgateway& operator=(const Pushgateway&) = delete;
  // A moved-from client may only be assigned to or destroyed.
  Pushgateway(Pushgateway&&) noexcept;
  Pushgateway& operator=(Pushgateway&&) noexcept;

  // Adds `registry`, pushed as one family (`family`) or as series (`series`,
  // see prometheus.h), and makes it keep cumulative totals
  // (`Metrics::keep_cumulative_totals`), which every push sends. Does not
  // take ownership: `registry` must outlive every later push. Throws
  // `std::invalid_argument`, adding nothing, when this registry is added
  // already (the message names the family it was added as), when another
  // registry is already added under the same family name, or when the
  // family's (or the fallback family's) label is `job` or one of the
  // grouping labels (the gateway would overwrite every counter name with the
  // group's value); and what `keep_cumulative_totals` throws. A series name
  // with the label `job` or a grouping label is pushed in the fallback
  // family, whole, for the same reason.
  void add(PrometheusFamily family, Metrics& registry);
  void add(const PrometheusSeries& series, Metrics& registry);

  // PUT: the group then holds exactly the families pushed, every family
  // pushed before and not now is gone. A push with no registry added
  // empties the group.
  //
  // Every push renders all registries (O(total bytes of the names), plus
  // the compression when asked for), then makes one request on a new
  // connection. Throws `PushgatewayError` when the gateway answers outside
  // 2xx; `std::system_error` when the host cannot be resolved or connected
  // to (its message names the host and port, e.g. "cannot connect to
  // 127.0.0.1:9091: Connection refused"), when a timeout passes (code
  // `std::errc::timed_out`, the message says which step, resolving the
  // host included), when the TLS handshake or the certificate check fails
  // (OpenSSL's reason in the message), or when the connection fails;
  // `std::runtime_error` when credentials would go over plain HTTP to a
  // host name that resolves to no loopback address (nothing is then
  // connected to; of the addresses it resolves to, only loopback ones are
  // tried); and what `get_data` throws, and `std::bad_alloc`.
  void push() const;
  // POST: replaces, in the group, only the families pushed; the group's
  // other families stay. Within a family the registry's snapshot replaces
  // the whole family: names no longer in the registry go. Costs and throws
  // as `push`.
  void push_add() const;
  // DELETE: removes the whole group from the gateway, for a job that is
  // retired. Sends no body. Throws as `push`.
  void remove() const;

  // The request target of the group: the URL's prefix (if any), then e.g.
  // "/metrics/job/nightly_cleanup/host/db-1".
  [[nodiscard]] const std::string& path() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velnora

#endif  // VELNORA_EXPORTERS_PUSHGATEWAY_H_
