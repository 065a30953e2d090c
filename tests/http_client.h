// A small HTTP client for the endpoint's tests, built on Boost.Beast: every
// operation has a deadline, so a server that misbehaves fails a test
// instead of hanging it. Connects to 127.0.0.1 only, over plain TCP or over
// TLS (verifying the server's certificate for 127.0.0.1, and offering a
// client certificate when given one).

#ifndef VELNORA_TESTS_HTTP_CLIENT_H_
#define VELNORA_TESTS_HTTP_CLIENT_H_

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velnora_test {

struct Reply {
  unsigned int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // as received

  [[nodiscard]] std::string header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? "" : found->second;
  }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// What a TLS client trusts and presents, as PEM files.
struct ClientTls {
  std::string ca_file;    // the CA that signed the server's certificate
  std::string cert_file;  // the client's own certificate, or empty
  std::string key_file;
  bool only_tls12 = false;  // offer TLS 1.2 and no later version
};

// The value of an Authorization header for basic auth.
std::string basic_authorization(const std::string& user, const std::string& password);

class HttpClient {
 public:
  // Connects to 127.0.0.1:`port`; `connected()` says whether it worked.
  // `no_delay` sets TCP_NODELAY on the client's side, as Go's clients (and
  // so Prometheus) do on every connection; Beast leaves it unset.
  explicit HttpClient(std::uint16_t port,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10),
                      bool no_delay = false);
  // Connects and completes a TLS handshake; `connected()` says whether both
  // worked, `handshake_error()` why the handshake did not.
  HttpClient(std::uint16_t port, const ClientTls& tls,
             std::chrono::milliseconds timeout = std::chrono::seconds(10), bool no_delay = false);
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  HttpClient(HttpClient&&) = delete;
  HttpClient& operator=(HttpClient&&) = delete;
  ~HttpClient();

  [[nodiscard]] bool connected() const { return connected_; }
  [[nodiscard]] const std::string& handshake_error() const { return handshake_error_; }
  // The client's own port, 0 when not connected.
  [[nodiscard]] std::uint16_t local_port() const;

  // Writes `bytes` as they are; false when the connection failed.
  bool send(std::string_view bytes);
  // Writes an HTTP/1.1 request.
  bool request(const std::string& method, const std::string& target, const Headers& headers = {});
  // Whether bytes of an answer have arrived and wait to be read. Plain
  // connections only.
  [[nodiscard]] bool answer_ready();
  // Reads one response; nothing when the connection ends or the deadline
  // passes first. The answer to HEAD has no body whatever its headers say.
  std::optional<Reply> read(bool head = false);
  // Waits up to `within` for the server to close the connection, reading
  // and discarding whatever comes, and adding its size to `*received` when
  // given; true when it closed, or an earlier read already saw it close or
  // reset the connection.
  bool closed_by_server(std::chrono::milliseconds within, std::size_t* received = nullptr);
  // Aborts the connection with a reset.
  void reset();
  // The bytes that have reached this end of the connection and wait to be
  // read (over TLS, still encrypted); 0 once the connection is closed.
  [[nodiscard]] std::size_t unread_bytes();

 private:
  void run();
  // Remembers that the server ended the connection, when `ec` says so.
  void note_end(const boost::beast::error_code& ec);
  // Calls `f` with the stream that requests go through: TLS's or TCP's.
  template <typename F>
  void with_stream(F f) {
    if (tls_) {
      f(*tls_);
    } else {
      f(stream_);
    }
  }

  std::chrono::milliseconds timeout_;
  boost::asio::io_context io_;
  boost::beast::tcp_stream stream_;
  std::optional<boost::asio::ssl::context> context_;
  std::optional<boost::beast::ssl_stream<boost::beast::tcp_stream&>> tls_;
  boost::beast::flat_buffer buffer_;
  bool connected_ = false;
  bool ended_ = false;
  std::string handshake_error_;
};

// What a TLS client offers, for a handshake that shows what a server
// agrees to (probe_tls). OpenSSL's names throughout; empty for OpenSSL's
// defaults, which the system's policy (OPENSSL_CONF) may change.
struct ProbeOptions {
  int min_version = 0;  // TLS1_VERSION, ..., TLS1_3_VERSION; 0 for the default
  int max_version = 0;
  std::string ciphers;       // TLS 1.2 and older, e.g. "AES128-SHA"
  std::string ciphersuites;  // TLS 1.3
  std::string groups;        // e.g. "X25519:P-256"
  std::vector<std::string> alpn;
  bool security_level_0 = false;  // to offer what OpenSSL 3 otherwise will not
  ClientTls tls;                  // the CA to verify against, and a client certificate
};

// What one handshake and one `GET /metrics` on it came to.
struct ProbeResult {
  bool handshake = false;
  std::string version;      // "TLSv1.2"
  std::string cipher;       // OpenSSL's name
  std::string group;        // OpenSSL's short name: "X25519", "prime256v1", ...
  std::string alpn;         // what the server chose, or empty
  long serial = -1;         // of the server's certificate
  int alert = -1;           // the last alert the server sent (70: protocol_version, ...)
  int client_alert = -1;    // the last alert the client sent
  unsigned int status = 0;  // of the GET, 0 when none came
  std::map<std::string, std::string> headers;  // of the GET; names in lower case
  // Whether the server asked for a client certificate, and the CA names it
  // sent with the request, each as RFC 2253 text ("CN=velnora test CA").
  bool certificate_requested = false;
  std::vector<std::string> client_ca_names;
};

// Why a client set up as `options` say cannot offer all that they ask for
// with this OpenSSL, as built and under the system's policy: a version it
// cannot use (`min_version` and `max_version`, each tried alone), a suite
// named in `ciphers` or `ciphersuites` that it would not offer at those
// versions and its security level (OpenSSL drops an unknown name silently
// while another is left, so each is looked for), a group in `groups` that it
// does not know, or no suite at all; nothing when it can offer everything
// asked. Aliases in `ciphers` ("ALL", "!aNULL", "@SECLEVEL=0") are not names
// of suites and are not looked for one by one. The reason names what is
// missing and OpenSSL's version, for a test to skip with. Cost: a few
// client contexts, no connection. Thread-safe. Throws std::runtime_error
// when OpenSSL cannot make a context.
std::optional<std::string> cannot_offer(const ProbeOptions& options);

// Connects to 127.0.0.1:`port`, completes a handshake offering exactly
// what `options` says, then asks for /metrics; every step within ten
// seconds. The first call has the process ignore SIGPIPE. Throws
// std::runtime_error, with cannot_offer's reason, when the client cannot
// offer what `options` asks (a test should skip then: see cannot_offer),
// or naming the setting OpenSSL refused (a CA, a certificate, ALPN).
ProbeResult probe_tls(std::uint16_t port, const ProbeOptions& options);

// The TCP_NODELAY setting of this process's socket from 127.0.0.1:`local`
// to 127.0.0.1:`peer`, found among its descriptors; nothing when there is
// none. Lets a test see what a server or client in the process set.
std::optional<bool> no_delay_of(std::uint16_t local, std::uint16_t peer);

// One request on a connection of its own.
std::optional<Reply> fetch(std::uint16_t port, const std::string& method = "GET",
                           const std::string& target = "/metrics", const Headers& headers = {});
// One GET of /metrics over TLS on a connection of its own.
std::optional<Reply> fetch_tls(std::uint16_t port, const ClientTls& tls,
                               const Headers& headers = {});

// The text that a gzip body holds; throws std::runtime_error when it is not
// a complete gzip stream.
std::string gunzip(const std::string& compressed);

}  // namespace velnora_test

#endif  // VELNORA_TESTS_HTTP_CLIENT_H_
