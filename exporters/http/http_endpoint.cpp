#include "http_endpoint.h"

#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "basic_auth.h"
#include "endpoint_config.h"
#include "gzip.h"
#include "handler_memory.h"
#include "http_endpoint_internal.h"

namespace velnora {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Level 1: an exposition compresses well at any level, and this one costs
// the least CPU.
constexpr int kGzipLevel = 1;
constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kOpenMetricsContentType =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";
constexpr std::string_view kAllow = "GET, HEAD";
constexpr unsigned int kHttp10 = 10;
constexpr unsigned int kHttp11 = 11;
// After the last response on a connection, what the client still sends is
// read and dropped for this long at most, and this much at most, before the
// socket is closed: closing with unread data would reset the connection and
// could destroy the response before the client has read it.
constexpr std::chrono::milliseconds kLingerTime(1000);
constexpr std::size_t kLingerBytes = 1 << 20;
// How long a worker thread waits before it arms the listener's accept again
// after arming it failed (out of memory, most likely).
constexpr std::chrono::milliseconds kAcceptRetry(100);

// What a scrape exports: an exposition of every exposed registry, each by
// its cumulative totals, and the registries the endpoint keeps alive (a
// reference's with no owner). Never changed: `expose` makes the next one, so
// that a scrape renders the one it took with no lock of the endpoint held.
struct Exports {
  PrometheusExposition exposition;
  // The registries, and the family each is exposed as, in expose order.
  std::vector<std::pair<std::shared_ptr<Metrics>, std::string>> registries;
};

// What the connections share with the endpoint; each connection keeps it
// alive, so that it outlives them however the endpoint stops.
struct State {
  State(HttpEndpoint::Options o, const asio::ip::address& address)
      : options(std::move(o)), config(options, address) {}

  // The exports as they stand: taken under the lock, so that a scrape
  // renders without holding it.
  std::shared_ptr<const Exports> current() {
    const std::lock_guard<std::mutex> lock(mutex);
    return exports;
  }

  const HttpEndpoint::Options options;
  // TLS, basic auth and headers, as they stand.
  internal::EndpointConfig config;
  // Runs bcrypt; set by the endpoint when basic auth may be asked for, and
  // stopped only after the serving threads are joined.
  BcryptPool* pool = nullptr;
  // Connections being served, and connections being refused with a 503.
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> refusals{0};
  std::mutex mutex;
  std::shared_ptr<const Exports> exports = std::make_shared<const Exports>();
  // The last scrape's buffer, for the next to render into.
  internal::BodyBuffer bodies;
};

// The request's Accept fields, joined as one list.
template <typename Fields>
std::string accept_of(const Fields& fields) {
  std::string accept;
  const auto range = fields.equal_range(http::field::accept);
  for (auto field = range.first; field != range.second; ++field) {
    if (!accept.empty()) {
      accept += ", ";
    }
    accept.append(field->value().data(), field->value().size());
  }
  return accept;
}

// Whether the request's Accept-Encoding fields allow a gzip response: gzip
// (or its old name x-gzip) listed with a non-zero weight, or not listed and
// `*` with a non-zero weight.
template <typename Fields>
bool accepts_gzip(const Fields& fields) {
  std::optional<bool> gzip_allowed;
  std::optional<bool> any_allowed;
  const auto range = fields.equal_range(http::field::accept_encoding);
  for (auto field = range.first; field != range.second; ++field) {
    for (const auto& coding : http::ext_list(field->value())) {
      bool allowed = true;
      for (const auto& param : coding.second) {
        if (beast::iequals(param.first, "q")) {
          allowed = internal::positive_qvalue(param.second);
        }
      }
      if (beast::iequals(coding.first, "gzip") || beast::iequals(coding.first, "x-gzip")) {
        gzip_allowed = allowed;
      } else if (coding.first == "*") {
        any_allowed = allowed;
      }
    }
  }
  return gzip_allowed.value_or(any_allowed.value_or(false));
}

std::string_view target_path(std::string_view target) { return target.substr(0, target.find('?')); }

// One of the endpoint's slots for connections, taken when a connection is
// accepted and given back when whatever holds it is destroyed, on every path.
class Slot {
 public:
  // Takes one of `limit` slots counted by `taken`; holds none when all are
  // taken.
  Slot(std::atomic<std::size_t>& taken, std::size_t limit) {
    if (taken.fetch_add(1) < limit) {
      taken_ = &taken;
    } else {
      taken.fetch_sub(1);
    }
  }
  Slot(Slot&& other) noexcept : taken_(std::exchange(other.taken_, nullptr)) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  Slot& operator=(Slot&&) = delete;
  ~Slot() {
    if (taken_ != nullptr) {
      taken_->fetch_sub(1);
    }
  }

  explicit operator bool() const noexcept { return taken_ != nullptr; }

 private:
  std::atomic<std::size_t>* taken_ = nullptr;
};

// One connection over `Stream`, PlainStream or TlsStream: both take the
// same request path, TLS adding the handshake before it and close_notify
// after it.
template <typename Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>> {
 public:
  using Request = http::request<http::string_body>;
  using Response = http::response<http::string_body>;
  using std::enable_shared_from_this<Connection<Stream>>::shared_from_this;
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  // `security` is what the connection is served with: over TLS, its
  // context makes the stream.
  Connection(std::shared_ptr<State> state, tcp::socket socket, Slot slot,
             std::shared_ptr<const internal::Security> security)
      : stream_(make_stream(std::move(socket), *security)),
        tls_(security->tls),
        security_(std::move(security)),
        state_(std::move(state)),
        slot_(std::move(slot)) {}

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection(Connection&&) = delete;
  Connection& operator=(Connection&&) = delete;

  ~Connection() = default;

  // Starts on the connection's strand.
  void start() {
    asio::dispatch(stream_.get_executor(),
                   beast::bind_front_handler(&Connection::begin, shared_from_this()));
  }

  // Starts answering `text`, a whole fixed answer that the connection's
  // configuration holds, on the connection's strand, without reading; over
  // TLS after the handshake, without which the client could not read it.
  void start_refusal(const std::string& text) {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this(), &text] {
      try {
        if constexpr (kTls) {
          self->tcp_layer().expires_after(self->state_->options.read_timeout);
          self->stream_.async_handshake(ssl::stream_base::server,
                                        [self, &text](beast::error_code ec) {
                                          try {
                                            if (ec) {
                                              self->close();
                                            } else {
                                              self->write_fixed(text);
                                            }
                                          } catch (...) {
                                            self->close();
                                          }
                                        });
        } else {
          self->write_fixed(text);
        }
      } catch (...) {
        self->close();
      }
    });
  }

 private:
  // What the bcrypt check posts back: the outcome, nothing when the check
  // itself failed. Its memory is the connection's own (see HandlerMemory).
  struct Verified {
    using allocator_type = internal::HandlerAllocator<Verified>;
    [[nodiscard]] allocator_type get_allocator() const noexcept {
      return allocator_type(self->handler_memory_);
    }
    void operator()() { self->on_verified(outcome); }

    std::shared_ptr<Connection> self;
    std::optional<bool> outcome;
  };

  static Stream make_stream(tcp::socket socket, const internal::Security& security) {
    if constexpr (kTls) {
      return Stream(std::move(socket), security.tls->context());
    } else {
      return Stream(std::move(socket));
    }
  }

  beast::tcp_stream& tcp_layer() { return beast::get_lowest_layer(stream_); }

  void begin() {
    if constexpr (kTls) {
      try {
        // The handshake and the first request share one read timeout.
        tcp_layer().expires_after(state_->options.read_timeout);
        stream_.async_handshake(
            ssl::stream_base::server,
            beast::bind_front_handler(&Connection::on_handshake, shared_from_this()));
      } catch (...) {
        close();
      }
    } else {
      read();
    }
  }

  void on_handshake(beast::error_code ec) {
    if (ec) {
      // Plain HTTP, a client that does not trust the certificate, or no
      // client certificate where one is needed: nothing to answer.
      close();
      return;
    }
    try {
      read_request();
    } catch (...) {
      fail();
    }
  }

  // Every handler that can fail catches here or in the worker thread's
  // loop: the connection then answers 500 when no response is on its way,
  // and closes; a handler that throws out drops the last reference to its
  // connection, which closes the socket and gives the slot back.
  void read() {
    try {
      tcp_layer().expires_after(state_->options.read_timeout);
      read_request();
    } catch (...) {
      fail();
    }
  }

  // Reads a request under the timeout already set.
  void read_request() {
    parser_.emplace();
    parser_->header_limit(limit(state_->options.max_request_bytes));
    parser_->body_limit(state_->options.max_request_bytes);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&Connection::on_read, shared_from_this()));
  }

  static std::uint32_t limit(std::size_t bytes) {
    return bytes > std::numeric_limits<std::uint32_t>::max()
               ? std::numeric_limits<std::uint32_t>::max()
               : static_cast<std::uint32_t>(bytes);
  }

  void on_read(beast::error_code ec, std::size_t /*bytes*/) {
    if (!ec) {
      respond(parser_->get());
      return;
    }
    if (ec == http::error::header_limit) {
      refuse(http::status::request_header_fields_too_large);
    } else if (ec == http::error::body_limit) {
      refuse(http::status::payload_too_large);
    } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      refuse(http::status::bad_request);
    } else {
      // The client went away, or took too long: nothing to answer.
      close();
    }
  }

  void respond(const Request& request) {
    try {
      answer(request);
    } catch (...) {
      fail();
    }
  }

  // A new response of the request's version, with the configured headers.
  void start_response(unsigned int version, bool keep_alive) {
    response_ = Response();
    text_bytes_.reset();
    response_.version(version);
    response_.keep_alive(keep_alive);
    for (const auto& [name, value] : security_->headers) {
      response_.set(name, value);
    }
  }

  static unsigned int version_of(const Request& request) {
    return request.version() == kHttp10 ? kHttp10 : kHttp11;
  }

  void answer(const Request& request) {
    // Basic auth and headers as they stand now, when a web configuration
    // file changed since the last request.
    security_ = state_->config.for_request(security_);
    if (refused_by_config(request)) {
      return;
    }
    start_response(version_of(request), request.keep_alive());
    if (security_->auth != nullptr) {
      BasicAuth::Attempt attempt;
      switch (security_->auth->lookup(request[http::field::authorization], attempt)) {
        case BasicAuth::Verdict::kGranted:
          break;
        case BasicAuth::Verdict::kRefused:
          unauthorized();
          write();
          return;
        case BasicAuth::Verdict::kNeedsBcrypt:
          verify_elsewhere(std::move(attempt));
          return;
      }
    }
    serve(request);
    write();
  }

  // Has the pool run bcrypt for `attempt`, then answers on this
  // connection's thread (`on_verified`). Nothing of the connection is
  // touched meanwhile: it neither reads nor writes until then.
  void verify_elsewhere(BasicAuth::Attempt attempt) {
    assert(state_->pool != nullptr);
    state_->pool->submit([self = shared_from_this(), auth = security_->auth,
                          attempt = std::move(attempt)]() mutable noexcept {
      std::optional<bool> outcome;
      try {
        outcome = auth->verify(attempt);
      } catch (...) {
        // Out of memory: answered 500.
      }
      auto executor = self->stream_.get_executor();
      // Allocates nothing (HandlerMemory): this thread keeps no reference.
      asio::post(executor, Verified{std::move(self), outcome});
    });
  }

  void on_verified(std::optional<bool> outcome) {
    try {
      if (!outcome) {
        fail();
        return;
      }
      if (*outcome) {
        // The file may have been refused while bcrypt ran.
        security_ = state_->config.for_request(security_);
        if (refused_by_config(parser_->get())) {
          return;
        }
        serve(parser_->get());
      } else {
        unauthorized();
      }
      write();
    } catch (...) {
      fail();
    }
  }

  // While the web configuration file is refused, every request gets 500
  // and its connection closes, before any credential is looked at: a
  // scrape fails, so the target shows down, and nothing is served with
  // less than the last configuration taken in. Returns whether it did.
  bool refused_by_config(const Request& request) {
    if (!security_->refuse_all) {
      return false;
    }
    start_response(version_of(request), false);
    plain(http::status::internal_server_error, "Internal server error\n");
    write();
    return true;
  }

  // 401, and the connection closes after it: a client guessing passwords
  // must connect again for each guess.
  void unauthorized() {
    plain(http::status::unauthorized, "Unauthorized\n");
    response_.set(http::field::www_authenticate, security_->auth->challenge());
    response_.keep_alive(false);
  }

  // The answer to an authorized request.
  void serve(const Request& request) {
    if (target_path(request.target()) != state_->options.path) {
      plain(http::status::not_found, "Not found\n");
    } else if (request.method() != http::verb::get && request.method() != http::verb::head) {
      plain(http::status::method_not_allowed, "Method not allowed\n");
      response_.set(http::field::allow, kAllow);
    } else {
      try {
        exposition(request);
      } catch (const std::exception&) {
        start_response(version_of(request), false);
        plain(http::status::internal_server_error, "The exposition could not be made\n");
      }
    }
  }

  void exposition(const Request& request) {
    const bool head = request.method() == http::verb::head;
    const bool compress = accepts_gzip(request);
    const std::shared_ptr<const Exports> exports = state_->current();
    // OpenMetrics when the client prefers it and the families allow it.
    const bool openmetrics = exports->exposition.renders_openmetrics() &&
                             internal::prefers_openmetrics(accept_of(request));
    response_.result(http::status::ok);
    response_.set(http::field::content_type, openmetrics ? kOpenMetricsContentType : kContentType);
    response_.set(http::field::vary, "Accept, Accept-Encoding");
    if (compress) {
      response_.set(http::field::content_encoding, "gzip");
    }
    if (head && compress) {
      // The compressed length is known only by compressing a body that
      // would then be thrown away: this answer goes without Content-Length.
      return;
    }
    PrometheusExposition::RenderOptions options;
    options.format = openmetrics ? PrometheusFormat::kOpenMetrics : PrometheusFormat::kText;
    options.created = state_->options.openmetrics_created;
    // Into the last scrape's buffer, whose pages are mapped already.
    std::string body = state_->bodies.take();
    exports->exposition.render(options, body);
    const std::size_t text_bytes = body.size();
    if (compress) {
      // Over the text itself: no room for a second copy.
      body = internal::gzip_over(std::move(body), kGzipLevel, "the exposition");
    }
    response_.content_length(body.size());
    if (head) {
      state_->bodies.give(std::move(body), text_bytes);
    } else {
      response_.body() = std::move(body);
      text_bytes_ = text_bytes;
    }
  }

  void plain(http::status status, std::string_view text) {
    response_.result(status);
    response_.set(http::field::content_type, "text/plain; charset=utf-8");
    response_.body() = std::string(text);
    response_.content_length(text.size());
  }

  // Answers a request that could not be read, then closes.
  void refuse(http::status status) {
    try {
      start_response(kHttp11, false);
      plain(status, std::string(http::obsolete_reason(status)) + "\n");
      write();
    } catch (...) {
      fail();
    }
  }

  // Answers 500 from the fixed text and closes. Called after something
  // failed, perhaps inside Beast, whose stream may then be left holding a
  // timer that it no longer tracks: so the answer is written straight to
  // the socket, as much as it takes at once (all of it, unless the client
  // left earlier answers unread), with no allocation and no wait. Only
  // while no response is being written. Over TLS, where bytes written past
  // OpenSSL would corrupt the stream, it closes without an answer.
  void fail() noexcept {
    if constexpr (!kTls) {
      beast::error_code ignored;
      tcp::socket& socket = stream_.socket();
      const std::string& text = security_->failed;
      socket.non_blocking(true, ignored);
      socket.write_some(asio::buffer(text.data(), text.size()), ignored);
    }
    close();
  }

  // Writes `text`, a whole response that outlives the connection, then
  // closes.
  void write_fixed(std::string_view text) {
    tcp_layer().expires_after(state_->options.write_timeout);
    asio::async_write(stream_, asio::buffer(text.data(), text.size()),
                      [self = shared_from_this()](beast::error_code ec, std::size_t /*bytes*/) {
                        if (ec) {
                          self->close();
                        } else {
                          self->linger();
                        }
                      });
  }

  void write() {
    tcp_layer().expires_after(state_->options.write_timeout);
    http::async_write(stream_, response_,
                      beast::bind_front_handler(&Connection::on_write, shared_from_this()));
  }

  void on_write(beast::error_code ec, std::size_t /*bytes*/) {
    // The body is sent: its memory goes now, not when the next request
    // comes, which for a scrape is an interval away; an exposition's to
    // the next scrape.
    if (text_bytes_.has_value()) {
      state_->bodies.give(std::move(response_.body()), *text_bytes_);
      text_bytes_.reset();
    }
    std::string().swap(response_.body());
    if (ec) {
      close();
    } else if (!response_.keep_alive()) {
      linger();
    } else {
      read();
    }
  }

  // Ends the sending side, then drops what the client still sends until it
  // closes its side too, or the linger time or size runs out. Over TLS,
  // close_notify ends it, and OpenSSL reads until the client's.
  void linger() {
    tcp_layer().expires_after(kLingerTime);
    if constexpr (kTls) {
      try {
        stream_.async_shutdown(
            [self = shared_from_this()](beast::error_code /*ec*/) { self->close(); });
      } catch (...) {
        close();
      }
    } else {
      beast::error_code ignored;
      tcp_layer().socket().shutdown(tcp::socket::shutdown_send, ignored);
      buffer_.clear();
      discard();
    }
  }

  void discard() {
    constexpr std::size_t kChunk = 4096;
    try {
      stream_.async_read_some(buffer_.prepare(kChunk),
                              [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                self->lingered_ += n;
                                if (ec || self->lingered_ >= kLingerBytes) {
                                  self->close();
                                } else {
                                  self->discard();
                                }
                              });
    } catch (...) {
      close();
    }
  }

  void close() noexcept {
    beast::error_code ignored;
    tcp_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcp_layer().socket().close(ignored);
  }

  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Response response_;
  // When `response_` holds an exposition: the size of its text, before any
  // compression.
  std::optional<std::size_t> text_bytes_;
  std::size_t lingered_ = 0;
  // The context the stream was made with, kept while the stream lives
  // whatever `security_` becomes.
  std::shared_ptr<const internal::TlsContext> tls_;
  // What this connection is served with; its requests take the newest.
  std::shared_ptr<const internal::Security> security_;
  internal::HandlerMemory handler_memory_;
  std::shared_ptr<State> state_;
  Slot slot_;  // after `state_`, which holds its count: given back first
};

std::string describe(const tcp::endpoint& endpoint) {
  const std::string address = endpoint.address().to_string();
  const std::string port = std::to_string(endpoint.port());
  return endpoint.address().is_v6() ? "[" + address + "]:" + port : address + ":" + port;
}

void throw_if(const beast::error_code& ec, const tcp::endpoint& endpoint) {
  if (ec) {
    // Asio reports socket failures with the system's error numbers.
    throw std::system_error(std::error_code(ec.value(), std::system_category()),
                            "cannot listen on " + describe(endpoint));
  }
}

}  // namespace

namespace internal {

int qvalue_thousandths(std::string_view q) noexcept {
  // qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] )
  if (q.empty() || (q[0] != '0' && q[0] != '1')) {
    return -1;
  }
  const bool one = q[0] == '1';
  q.remove_prefix(1);
  constexpr int kOne = 1000;
  if (q.empty()) {
    return one ? kOne : 0;
  }
  constexpr std::size_t kMostDecimals = 3;
  if (q[0] != '.' || q.size() > 1 + kMostDecimals) {
    return -1;
  }
  int thousandths = 0;
  int scale = kOne;
  for (const char c : q.substr(1)) {
    if (c < '0' || c > '9' || (one && c != '0')) {
      return -1;
    }
    scale /= 10;
    thousandths += (c - '0') * scale;
  }
  return one ? kOne : thousandths;
}

bool positive_qvalue(std::string_view q) noexcept { return qvalue_thousandths(q) > 0; }

std::string BodyBuffer::take() {
  std::string body;
  const std::lock_guard<std::mutex> lock(mutex_);
  body.swap(kept_);
  return body;
}

void BodyBuffer::give(std::string body, std::size_t text_bytes) {
  body.clear();
  const std::size_t most = text_bytes / kKeptRatioDenominator * kKeptRatioNumerator + kKeptSlack;
  if (body.capacity() > most) {
    return;  // freed as it goes
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    body.swap(kept_);
  }
  // `body` now holds the one kept before, if any, freed as it goes.
}

std::size_t BodyBuffer::kept_capacity() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  // A string's own room for a short text is no buffer.
  return kept_.capacity() > std::string().capacity() ? kept_.capacity() : 0;
}

namespace {

bool is_tchar(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_insensitive(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

// Reads the elements of an Accept field value: `type/subtype *(;
// name=value)`, values tokens or quoted strings, elements between commas.
class AcceptReader {
 public:
  explicit AcceptReader(std::string_view text) noexcept : text_(text) {}

  // A parameter's value, unquoted into a buffer of its own; a longer one
  // than any value compared here matches nothing.
  struct Value {
    std::array<char, 32> bytes{};
    std::size_t size = 0;
    bool too_long = false;
    [[nodiscard]] std::string_view view() const noexcept { return {bytes.data(), size}; }
  };

  // Reads the next element into `type` and `subtype`, and calls
  // `param(name, value)` for each of its parameters; returns false at the
  // end. `ok` says whether the element parsed; one that did not is passed
  // over to the next comma outside a quoted string.
  template <typename Param>
  bool next(std::string_view& type, std::string_view& subtype, bool& ok, Param&& param) noexcept {
    skip_separators();
    if (at_ == text_.size()) {
      return false;
    }
    ok = element(type, subtype, param);
    if (!ok) {
      skip_element();
    }
    return true;
  }

 private:
  template <typename Param>
  bool element(std::string_view& type, std::string_view& subtype, Param&& param) noexcept {
    type = token();
    if (type.empty() || !take('/')) {
      return false;
    }
    subtype = token();
    if (subtype.empty()) {
      return false;
    }
    for (;;) {
      skip_whitespace();
      if (at_ == text_.size() || text_[at_] == ',') {
        return true;
      }
      if (!take(';')) {
        return false;
      }
      skip_whitespace();
      const std::string_view name = token();
      if (name.empty() || !take('=')) {
        return false;
      }
      Value value;
      if (!read_value(value)) {
        return false;
      }
      param(name, value);
    }
  }

  bool read_value(Value& value) noexcept {
    const auto put = [&value](char c) {
      if (value.size == value.bytes.size()) {
        value.too_long = true;
      } else {
        value.bytes[value.size++] = c;
      }
    };
    if (at_ < text_.size() && text_[at_] == '"') {
      for (++at_; at_ < text_.size(); ++at_) {
        const char c = text_[at_];
        if (c == '"') {
          ++at_;
          return true;
        }
        if (c == '\\') {
          if (++at_ == text_.size()) {
            return false;
          }
        }
        put(text_[at_]);
      }
      return false;  // unclosed
    }
    const std::string_view plain = token();
    for (const char c : plain) {
      put(c);
    }
    return !plain.empty();
  }

  std::string_view token() noexcept {
    const std::size_t start = at_;
    while (at_ < text_.size() && is_tchar(text_[at_]) && text_[at_] != '/') {
      ++at_;
    }
    return text_.substr(start, at_ - start);
  }

  bool take(char c) noexcept {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  void skip_whitespace() noexcept {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t')) {
      ++at_;
    }
  }

  void skip_separators() noexcept {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == ',')) {
      ++at_;
    }
  }

  void skip_element() noexcept {
    bool quoted = false;
    for (; at_ < text_.size(); ++at_) {
      const char c = text_[at_];
      if (quoted && c == '\\') {
        ++at_;
      } else if (c == '"') {
        quoted = !quoted;
      } else if (c == ',' && !quoted) {
        return;
      }
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// Whether a range's parameter `name=value` holds for `offered`.
bool parameter_holds(std::string_view name, const AcceptReader::Value& value,
                     const MediaType& offered) noexcept {
  if (value.too_long) {
    return false;
  }
  if (same_insensitive(name, "version")) {
    return value.view() == offered.version;
  }
  if (same_insensitive(name, "charset")) {
    return same_insensitive(value.view(), "utf-8");
  }
  if (same_insensitive(name, "escaping")) {
    for (const std::string_view scheme : {"allow-utf-8", "underscores", "dots", "values"}) {
      if (value.view() == scheme) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

int accept_weight(std::string_view accept, const MediaType& offered) noexcept {
  AcceptReader reader(accept);
  std::string_view type;
  std::string_view subtype;
  bool ok = false;
  // The most specific matching range so far, and its weight.
  int best = -1;
  int weight_of_best = 0;
  for (;;) {
    bool weighed = false;
    int weight = 1000;
    int parameters = 0;
    bool holds = true;
    const bool more = reader.next(
        type, subtype, ok, [&](std::string_view name, const AcceptReader::Value& value) {
          if (weighed) {
            return;  // what follows the weight extends it, and says nothing of the type
          }
          if (same_insensitive(name, "q")) {
            weighed = true;
            weight = value.too_long ? -1 : qvalue_thousandths(value.view());
            return;
          }
          ++parameters;
          holds = holds && parameter_holds(name, value, offered);
        });
    if (!more) {
      break;
    }
    const bool any_type = type == "*";
    const bool any_subtype = subtype == "*";
    if (!ok || (any_type && !any_subtype) || !holds) {
      continue;
    }
    if ((!any_type && !same_insensitive(type, offered.type)) ||
        (!any_subtype && !same_insensitive(subtype, offered.subtype))) {
      continue;
    }
    constexpr int kPerLevel = 1000;
    const int specificity =
        (static_cast<int>(!any_type) + static_cast<int>(!any_subtype)) * kPerLevel + parameters;
    if (specificity > best) {
      best = specificity;
      weight_of_best = weight < 0 ? 0 : weight;
    }
  }
  return weight_of_best;
}

bool prefers_openmetrics(std::string_view accept) noexcept {
  const int openmetrics = accept_weight(accept, kOpenMetricsFormat);
  return openmetrics > 0 && openmetrics > accept_weight(accept, kTextFormat);
}

}  // namespace internal

// Carried by the listener's handlers. Should Asio destroy one without
// calling it, as when an allocation fails inside Asio before the handler
// is called, the listener is left with nothing pending: then this marks it
// to be armed again (see `Impl::work`).
class AcceptWatch {
 public:
  explicit AcceptWatch(std::atomic<bool>& stalled) : stalled_(&stalled) {}
  AcceptWatch(AcceptWatch&& other) noexcept : stalled_(std::exchange(other.stalled_, nullptr)) {}
  AcceptWatch(const AcceptWatch&) = delete;
  AcceptWatch& operator=(const AcceptWatch&) = delete;
  AcceptWatch& operator=(AcceptWatch&&) = delete;
  ~AcceptWatch() {
    if (stalled_ != nullptr) {
      stalled_->store(true);
    }
  }

  // The handler was called.
  void called() noexcept { stalled_ = nullptr; }

 private:
  std::atomic<bool>* stalled_;
};

struct HttpEndpoint::Impl {
  Impl(Options options, const asio::ip::address& address)
      : state(std::make_shared<State>(std::move(options), address)),
        contexts(state->options.threads),
        acceptor(contexts[0].io),
        retry(contexts[0].io) {
    // A watched file may ask for basic auth later.
    if (!state->options.basic_auth_users.empty() || state->config.watched()) {
      pool = std::make_unique<BcryptPool>(state->options.auth_threads);
      state->pool = pool.get();
    }
  }

  void accept() {
    // The connections go to the threads in turn.
    Context& next = contexts[accepted++ % contexts.size()];
    acceptor.async_accept(next.io, [this, watch = AcceptWatch(stalled)](
                                       beast::error_code ec, tcp::socket socket) mutable {
      watch.called();
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
        return;
      }
      if (!ec) {
        serve(std::move(socket));
      }
      try {
        if (ec) {
          // Out of descriptors or memory, most likely: accepting again at
          // once would spin on the same error.
          retry.expires_after(kAcceptRetry);
          retry.async_wait(
              [this, watch = AcceptWatch(stalled)](beast::error_code wait_error) mutable {
                watch.called();
                if (!wait_error) {
                  accept_again();
                }
              });
        } else {
          accept();
        }
      } catch (...) {
        stalled.store(true);
        throw;
      }
    });
  }

  // `accept` from a handler: when it cannot be armed, the worker thread
  // that catches the exception tries again (see `work`).
  void accept_again() {
    try {
      accept();
    } catch (...) {
      stalled.store(true);
      throw;
    }
  }

  // Gives `socket` a connection of its own, or refuses it when every slot
  // is taken, or answers it 500 while the web configuration file is
  // refused. Never throws: when memory runs out the socket is closed, and a
  // slot taken is given back.
  void serve(tcp::socket socket) noexcept {
    try {
      // A response goes out at once rather than after the client's delayed
      // ACK of what came before it (Nagle's algorithm): TLS 1.3's session
      // tickets would otherwise hold the first answer back by ~40 ms.
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::shared_ptr<const internal::Security> security = state->config.for_connection();
      if (security->tls != nullptr) {
        serve_as<TlsStream>(std::move(socket), std::move(security));
      } else {
        serve_as<PlainStream>(std::move(socket), std::move(security));
      }
    } catch (...) {
      // The socket closes as it goes, with whatever connection held it.
    }
  }

  template <typename Stream>
  void serve_as(tcp::socket socket, std::shared_ptr<const internal::Security> security) {
    if (security->refuse_all) {
      // While the file is refused: a 500, over TLS after a handshake with
      // the last context taken in, as a fixed answer counted as a refusal.
      if (Slot refusal(state->refusals, state->options.max_connections); refusal) {
        const std::string& text = security->failed;
        std::make_shared<Connection<Stream>>(state, std::move(socket), std::move(refusal),
                                             std::move(security))
            ->start_refusal(text);
      }
    } else if (Slot slot(state->connections, state->options.max_connections); slot) {
      std::make_shared<Connection<Stream>>(state, std::move(socket), std::move(slot),
                                           std::move(security))
          ->start();
    } else if (Slot refusal(state->refusals, state->options.max_connections); refusal) {
      const std::string& text = security->busy;
      std::make_shared<Connection<Stream>>(state, std::move(socket), std::move(refusal),
                                           std::move(security))
          ->start_refusal(text);
    }
  }

  // What each of the endpoint's threads runs until the endpoint stops. A
  // handler that throws ends with its connection, not with the thread:
  // `run` is called again, and the listener is armed again if the
  // exception came from arming it.
  void work(asio::io_context& io) noexcept {
    for (;;) {
      try {
        io.run();
        return;
      } catch (...) {
        // The handler's connection, if any, went with the exception.
      }
      while (stalled.exchange(false)) {
        std::this_thread::sleep_for(kAcceptRetry);
        if (io.stopped()) {
          return;
        }
        try {
          // Posted to the listener's thread, so that only a handler
          // touches the acceptor.
          asio::post(contexts[0].io, [this] { accept_again(); });
        } catch (...) {
          stalled.store(true);
        }
      }
    }
  }

  void stop() noexcept {
    for (Context& context : contexts) {
      context.io.stop();
    }
  }

  // Each thread runs an io_context of its own, so that the handlers of a
  // connection run one at a time on one thread with no strand: Asio's
  // strands cannot be made safely when memory runs out (a failed
  // allocation while one is made destroys it half built).
  struct Context {
    Context() : keep_running(io.get_executor()) {}
    asio::io_context io{1};
    // Keeps `run` from returning while no work is queued, as when arming
    // the listener failed, until `io.stop()`.
    asio::executor_work_guard<asio::io_context::executor_type> keep_running;
  };

  std::shared_ptr<State> state;
  std::vector<Context> contexts;  // the listener's first
  std::size_t accepted = 0;       // changed by the accept handler only
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  // Set when the listener's next accept could not be armed.
  std::atomic<bool> stalled{false};
  std::uint16_t port = 0;
  std::vector<std::thread> threads;
  // Last, so that it stops first should the constructor fail; otherwise
  // stopped by the destructor once the serving threads are joined, which
  // its dropped jobs need: they destroy connections.
  std::unique_ptr<BcryptPool> pool;
};

HttpEndpoint::HttpEndpoint() : HttpEndpoint(Options()) {}

HttpEndpoint::HttpEndpoint(Options options) {
  if (options.path.empty() || options.path[0] != '/') {
    throw std::invalid_argument("path \"" + options.path + "\" does not begin with '/'");
  }
  if (options.threads == 0) {
    throw std::invalid_argument("an endpoint needs at least one thread");
  }
  if (options.auth_threads == 0) {
    throw std::invalid_argument("an endpoint needs at least one thread for basic auth");
  }
  beast::error_code ec;
  const asio::ip::address address = asio::ip::make_address(options.address, ec);
  if (ec) {
    throw std::invalid_argument("\"" + options.address + "\" is not an IPv4 or IPv6 address");
  }
  const tcp::endpoint wanted(address, options.port);
  const unsigned int thread_count = options.threads;
  impl_ = std::make_unique<Impl>(std::move(options), address);
  tcp::acceptor& acceptor = impl_->acceptor;
  acceptor.open(wanted.protocol(), ec);
  throw_if(ec, wanted);
  // Lets a restarted process bind while the old one's connections linger
  // in TIME_WAIT; it does not allow two listeners on one port.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  throw_if(ec, wanted);
  acceptor.bind(wanted, ec);
  throw_if(ec, wanted);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  throw_if(ec, wanted);
  impl_->port = acceptor.local_endpoint().port();
  impl_->accept();
  impl_->threads.reserve(thread_count);
  try {
    for (unsigned int i = 0; i < thread_count; ++i) {
      impl_->threads.emplace_back(
          [impl = impl_.get(), &io = impl_->contexts[i].io] { impl->work(io); });
    }
  } catch (...) {
    // Threads already started must be stopped and joined before they are
    // destroyed; the listener closes as `impl_` goes.
    impl_->stop();
    for (auto& thread : impl_->threads) {
      thread.join();
    }
    throw;
  }
}

HttpEndpoint::~HttpEndpoint() {
  impl_->stop();
  for (auto& thread : impl_->threads) {
    thread.join();
  }
  if (impl_->pool != nullptr) {
    impl_->pool->stop();
  }
  // Destroying the io_context destroys the handlers still queued, and with
  // them every connection and its socket; then the registrations go.
}

template <typename Layout>
void HttpEndpoint::expose_as(Layout layout, const std::string& family,
                             std::shared_ptr<Metrics> registry) {
  if (registry == nullptr) {
    throw std::invalid_argument("family \"" + family + "\": the registry is null");
  }
  State& state = *impl_->state;
  const std::lock_guard<std::mutex> lock(state.mutex);
  for (const auto& [other, other_family] : state.exports->registries) {
    if (other == registry) {
      std::string message = "family \"" + family;
      message += "\": this registry is already exposed as \"";
      message += other_family;
      message += '"';
      throw std::invalid_argument(message);
    }
  }
  auto next = std::make_shared<Exports>(*state.exports);
  Metrics& exposed = *registry;
  next->registries.emplace_back(std::move(registry), family);
  // Refuses a family name already taken; makes the registry keep its
  // cumulative totals.
  next->exposition.add(std::move(layout), exposed);
  state.exports = std::move(next);
}

void HttpEndpoint::expose(PrometheusFamily family, std::shared_ptr<Metrics> registry) {
  const std::string name = family.name();
  expose_as(std::move(family), name, std::move(registry));
}

void HttpEndpoint::expose(PrometheusFamily family, Metrics& registry) {
  // Owns nothing: the caller keeps the registry alive.
  expose(std::move(family), std::shared_ptr<Metrics>(std::shared_ptr<Metrics>(), &registry));
}

void HttpEndpoint::expose(PrometheusSeries series, std::shared_ptr<Metrics> registry) {
  const std::string name = series.fallback().name();
  expose_as(std::move(series), name, std::move(registry));
}

void HttpEndpoint::expose(PrometheusSeries series, Metrics& registry) {
  expose(std::move(series), std::shared_ptr<Metrics>(std::shared_ptr<Metrics>(), &registry));
}

std::uint16_t HttpEndpoint::port() const noexcept { return impl_->port; }

const std::string& HttpEndpoint::address() const noexcept { return impl_->state->options.address; }

}  // namespace velnora
