// The Pushgateway client against a recording server on 127.0.0.1: the
// request line for each grouping key, the method of each call, the body
// (the endpoint's exposition, plain or gzip), the Authorization header,
// answers outside 2xx, refused connections, each timeout, and the
// arguments refused before anything is sent.

#include "pushgateway.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "awkward_names.h"
#include "case_name.h"
#include "http_client.h"
#include "http_endpoint.h"
#include "pushgateway_internal.h"
#include "test_certificates.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using velnora::PrometheusFamily;
using velnora::Pushgateway;
using velnora::PushgatewayError;

struct Recorded {
  std::uint16_t peer_port = 0;  // the client's
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  [[nodiscard]] std::string header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? "<none>" : found->second;
  }
};

// What the recording server does with each connection.
struct Behaviour {
  unsigned int status = 200;
  std::string body;
  bool read = true;        // false: accepts and never reads
  bool answer = true;      // false: reads the request and never answers
  int receive_buffer = 0;  // SO_RCVBUF of accepted sockets when not 0
};

// An HTTP server on a free 127.0.0.1 port, on a thread of its own, that
// records every request and answers as told. Stopped when destroyed.
class RecordingServer {
 public:
  explicit RecordingServer(Behaviour behaviour = {})
      : behaviour_(std::move(behaviour)), acceptor_(io_) {
    const tcp::endpoint local(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(local.protocol());
    if (behaviour_.receive_buffer != 0) {
      // Set on the listener, so that accepted sockets start with it.
      acceptor_.set_option(asio::socket_base::receive_buffer_size(behaviour_.receive_buffer));
    }
    acceptor_.bind(local);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;
  RecordingServer(RecordingServer&&) = delete;
  RecordingServer& operator=(RecordingServer&&) = delete;
  ~RecordingServer() { stop(); }

  // Stops serving and closes every connection. Idempotent.
  void stop() {
    if (thread_.joinable()) {
      io_.stop();
      thread_.join();
      held_.clear();
    }
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  [[nodiscard]] std::vector<Recorded> requests() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  struct Connection {
    explicit Connection(tcp::socket s) : stream(std::move(s)) {}
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    http::response<http::string_body> response;
  };

  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) {
        return;
      }
      auto connection = std::make_shared<Connection>(std::move(socket));
      held_.push_back(connection);  // kept open until the server stops
      if (behaviour_.read) {
        read(connection);
      }
      accept();
    });
  }

  void read(const std::shared_ptr<Connection>& connection) {
    connection->parser.body_limit(std::uint64_t{1} << 30);
    http::async_read(
        connection->stream, connection->buffer, connection->parser,
        [this, connection](beast::error_code ec, std::size_t /*bytes*/) {
          if (ec) {
            return;
          }
          const auto& request = connection->parser.get();
          Recorded recorded;
          beast::error_code peer_error;
          recorded.peer_port = connection->stream.socket().remote_endpoint(peer_error).port();
          recorded.method = std::string(request.method_string());
          recorded.target = std::string(request.target());
          for (const auto& field : request) {
            std::string name(field.name_string());
            for (auto& c : name) {
              c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            recorded.headers[name] = std::string(field.value());
          }
          recorded.body = request.body();
          {
            const std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(std::move(recorded));
          }
          if (!behaviour_.answer) {
            return;
          }
          auto& response = connection->response;
          response.version(11);
          response.result(behaviour_.status);
          response.set(http::field::content_type, "text/plain; charset=utf-8");
          // A 204 answer has no body.
          response.body() = behaviour_.status == 204 ? "" : behaviour_.body;
          response.keep_alive(false);
          response.prepare_payload();
          http::async_write(connection->stream, response,
                            [connection](beast::error_code /*ec*/, std::size_t /*bytes*/) {
                              beast::error_code ignored;
                              connection->stream.socket().shutdown(tcp::socket::shutdown_send,
                                                                   ignored);
                            });
        });
  }

  Behaviour behaviour_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::vector<std::shared_ptr<Connection>> held_;
  std::mutex mutex_;
  std::vector<Recorded> requests_;
  std::thread thread_;
};

// A port on 127.0.0.1 that nothing listens on, for as long as this lives:
// bound by a socket that never listens, so that connections to it are
// refused and no other process can take the port meanwhile.
class ClosedPort {
 public:
  ClosedPort() : socket_(io_) {
    const tcp::endpoint local(asio::ip::make_address_v4("127.0.0.1"), 0);
    socket_.open(local.protocol());
    socket_.bind(local);
  }

  [[nodiscard]] std::uint16_t port() const { return socket_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::socket socket_;
};

// Runs `call`, which must throw a std::system_error; returns it with how
// long the call took.
template <typename Call>
std::pair<std::system_error, std::chrono::steady_clock::duration> system_error_of(Call call) {
  const auto start = std::chrono::steady_clock::now();
  try {
    call();
  } catch (const std::system_error& e) {
    return {e, std::chrono::steady_clock::now() - start};
  }
  ADD_FAILURE() << "no std::system_error";
  return {std::system_error(std::error_code()), std::chrono::steady_clock::now() - start};
}

// --- The request line for each grouping key ---------------------------------

struct PathCase {
  const char* what;
  std::string job;
  Pushgateway::GroupingKey grouping;
  std::string path;
  const char* url_suffix = "";
};

std::ostream& operator<<(std::ostream& out, const PathCase& c) { return out << c.what; }

class PathTest : public testing::TestWithParam<PathCase> {};

TEST_P(PathTest, RequestTargetIsTheDocumentedGroupPath) {
  const PathCase& c = GetParam();
  RecordingServer server;
  const Pushgateway gateway(server.url() + c.url_suffix, c.job, c.grouping);
  EXPECT_EQ(gateway.path(), c.path);
  gateway.push();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].target, c.path);
  EXPECT_EQ(requests[0].header("host"), "127.0.0.1:" + std::to_string(server.port()));
}

// The base64 forms were computed apart from this code (Python's
// base64.urlsafe_b64encode, padding stripped).
INSTANTIATE_TEST_SUITE_P(
    Grouping, PathTest,
    testing::Values(
        PathCase{"job only", "batch", {}, "/metrics/job/batch"},
        PathCase{
            "plain value", "batch", {{"instance", "db-1"}}, "/metrics/job/batch/instance/db-1"},
        PathCase{"unreserved characters",
                 "a-b.c_d~e",
                 {{"v", "A-Z.a_z~09"}},
                 "/metrics/job/a-b.c_d~e/v/A-Z.a_z~09"},
        PathCase{"labels in name order",
                 "batch",
                 {{"zone", "b"}, {"area", "a"}},
                 "/metrics/job/batch/area/a/zone/b"},
        PathCase{"job with slash", "batch/nightly", {}, "/metrics/job@base64/YmF0Y2gvbmlnaHRseQ"},
        PathCase{"value with slash",
                 "batch",
                 {{"path", "/var/tmp"}},
                 "/metrics/job/batch/path@base64/L3Zhci90bXA"},
        PathCase{"empty value", "batch", {{"empty", ""}}, "/metrics/job/batch/empty@base64/="},
        PathCase{"non-ASCII value",
                 "batch",
                 {{"city", "Z\xc3\xbcrich"}},
                 "/metrics/job/batch/city@base64/WsO8cmljaA"},
        PathCase{"space", "batch", {{"s", "a b"}}, "/metrics/job/batch/s@base64/YSBi"},
        PathCase{"dot segments",
                 "batch",
                 {{"one", "."}, {"two", ".."}},
                 "/metrics/job/batch/one@base64/Lg/two@base64/Li4"},
        PathCase{"one byte", "batch", {{"v", "/"}}, "/metrics/job/batch/v@base64/Lw"},
        PathCase{"two bytes", "batch", {{"v", "//"}}, "/metrics/job/batch/v@base64/Ly8"},
        PathCase{"three bytes", "batch", {{"v", "///"}}, "/metrics/job/batch/v@base64/Ly8v"},
        PathCase{"URL-safe alphabet",
                 "batch",
                 {{"minus", ">>>"}, {"underscore", "???"}},
                 "/metrics/job/batch/minus@base64/Pj4-/underscore@base64/Pz8_"},
        PathCase{"percent and query characters",
                 "batch",
                 {{"v", "%?#"}},
                 "/metrics/job/batch/v@base64/JT8j"},
        PathCase{"everything at once",
                 "batch/nightly",
                 {{"empty", ""}, {"path", "/var/tmp"}, {"plain", "ok"}},
                 "/metrics/job@base64/YmF0Y2gvbmlnaHRseQ/empty@base64/=/path@base64/L3Zhci90bXA/"
                 "plain/ok"},
        PathCase{"URL prefix", "batch", {}, "/gateway/metrics/job/batch", "/gateway"},
        PathCase{
            "URL prefix with trailing slashes", "batch", {}, "/a/b/metrics/job/batch", "/a/b//"},
        PathCase{"URL ending in a slash", "batch", {}, "/metrics/job/batch", "/"}),
    velnora_test::CaseName());

// --- Methods and bodies -------------------------------------------------------

struct MethodCase {
  const char* what;
  void (Pushgateway::*call)() const;
  const char* method;
  bool has_body;
};

std::ostream& operator<<(std::ostream& out, const MethodCase& c) { return out << c.what; }

class MethodTest : public testing::TestWithParam<MethodCase> {};

TEST_P(MethodTest, SendsItsMethodAndTheBodyItCarries) {
  const MethodCase& c = GetParam();
  RecordingServer server;
  velnora::Metrics registry;
  registry.add("done", 3);
  Pushgateway gateway(server.url(), "batch", {{"instance", "a"}});
  gateway.add(PrometheusFamily("batch_events", "event", "Events"), registry);
  (gateway.*c.call)();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].method, c.method);
  EXPECT_EQ(requests[0].target, "/metrics/job/batch/instance/a");
  EXPECT_EQ(requests[0].header("content-encoding"), "<none>");
  EXPECT_EQ(requests[0].header("authorization"), "<none>");
  if (c.has_body) {
    EXPECT_EQ(requests[0].header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(requests[0].body,
              "# HELP batch_events Events\n# TYPE batch_events counter\n"
              "batch_events{event=\"done\"} 3\n");
  } else {
    EXPECT_EQ(requests[0].header("content-type"), "<none>");
    EXPECT_EQ(requests[0].body, "");
  }
  // A snapshot: the counts stay.
  EXPECT_EQ(registry.get_data(), (std::map<std::string, unsigned int>{{"done", 3}}));
}

INSTANTIATE_TEST_SUITE_P(
    Calls, MethodTest,
    testing::Values(MethodCase{"push", &Pushgateway::push, "PUT", true},
                    MethodCase{"push_add", &Pushgateway::push_add, "POST", true},
                    MethodCase{"remove", &Pushgateway::remove, "DELETE", false}),
    velnora_test::CaseName());

TEST(PushgatewayBody, PushWithNoRegistrySendsAnEmptyBody) {
  RecordingServer server;
  const Pushgateway gateway(server.url(), "batch");
  gateway.push();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[0].header("content-length"), "0");
}

// The body is the text the HTTP endpoint serves for the same registries,
// at every size, plain and gzip-compressed.
class BodyTest : public testing::TestWithParam<std::tuple<std::size_t, bool>> {};

TEST_P(BodyTest, EqualsTheEndpointsExposition) {
  const auto [names, gzip] = GetParam();
  auto awkward = std::make_shared<velnora::Metrics>();
  unsigned int count = 1;
  for (const auto& name : velnora_test::awkward_names()) {
    awkward->add(name, count++);
  }
  auto numbered = std::make_shared<velnora::Metrics>();
  for (std::size_t i = 0; i < names; ++i) {
    numbered->add("event number " + std::to_string(i), static_cast<unsigned int>(i + 1));
  }
  const PrometheusFamily awkward_family("push_awkward", "name", "Awkward \"names\"\n");
  const PrometheusFamily numbered_family("push_numbered", "event");

  velnora::HttpEndpoint endpoint;
  endpoint.expose(awkward_family, awkward);
  endpoint.expose(numbered_family, numbered);
  const auto scraped = velnora_test::fetch(endpoint.port());
  ASSERT_TRUE(scraped.has_value());
  ASSERT_EQ(scraped->status, 200U);

  RecordingServer server;
  Pushgateway::Options options;
  options.gzip = gzip;
  Pushgateway gateway(server.url(), "batch", {}, options);
  gateway.add(awkward_family, *awkward);
  gateway.add(numbered_family, *numbered);
  gateway.push();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1U);
  if (gzip) {
    EXPECT_EQ(requests[0].header("content-encoding"), "gzip");
    EXPECT_LT(requests[0].body.size(), scraped->body.size());
    EXPECT_EQ(velnora_test::gunzip(requests[0].body), scraped->body);
  } else {
    EXPECT_EQ(requests[0].header("content-encoding"), "<none>");
    EXPECT_EQ(requests[0].body, scraped->body);
  }
  EXPECT_EQ(requests[0].header("content-length"), std::to_string(requests[0].body.size()));
}

INSTANTIATE_TEST_SUITE_P(Sizes, BodyTest,
                         testing::Combine(testing::Values(0, 1, 2, 300, 5000), testing::Bool()));

TEST(PushgatewayBody, EveryPushReadsTheRegistryAgain) {
  RecordingServer server;
  velnora::Metrics registry;
  Pushgateway gateway(server.url(), "batch");
  gateway.add(PrometheusFamily("batch_events", "event"), registry);
  registry.add("a");
  gateway.push();
  registry.add("a");
  registry.add("b");
  gateway.push_add();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_THAT(requests[0].body, HasSubstr("batch_events{event=\"a\"} 1\n"));
  EXPECT_THAT(requests[0].body, Not(HasSubstr("\"b\"")));
  EXPECT_THAT(requests[1].body, HasSubstr("batch_events{event=\"a\"} 2\n"));
  EXPECT_THAT(requests[1].body, HasSubstr("batch_events{event=\"b\"} 1\n"));
}

// --- Basic auth -------------------------------------------------------------

TEST(PushgatewayAuth, SendsTheCredentialsInTheAuthorizationHeader) {
  RecordingServer server;
  Pushgateway::Options options;
  options.username = "user";
  options.password = "pa:ss w\xc3\xb6rd";
  const Pushgateway gateway(server.url(), "batch", {}, options);
  gateway.push();
  gateway.remove();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2U);
  // base64 of "user:pa:ss wörd", computed apart from this code.
  EXPECT_EQ(requests[0].header("authorization"), "Basic dXNlcjpwYTpzcyB3w7ZyZA==");
  EXPECT_EQ(requests[1].header("authorization"), "Basic dXNlcjpwYTpzcyB3w7ZyZA==");
}

TEST(PushgatewayAuth, RefusedAnswerDoesNotShowTheCredentials) {
  RecordingServer server({401, "Unauthorized\n"});
  Pushgateway::Options options;
  options.username = "someone";
  options.password = "hunter2-secret";
  const Pushgateway gateway(server.url(), "batch", {}, options);
  try {
    gateway.push();
    FAIL() << "a 401 answer did not throw";
  } catch (const PushgatewayError& e) {
    EXPECT_EQ(e.status(), 401U);
    EXPECT_THAT(e.what(), Not(HasSubstr("hunter2-secret")));
    EXPECT_THAT(e.what(), Not(HasSubstr("aHVudGVy")));  // nor its base64
  }
}

TEST(PushgatewayAuth, RefusesCredentialsOverPlainHttpBeyondLoopback) {
  Pushgateway::Options options;
  options.username = "user";
  options.password = "secret";
  for (const char* url : {"http://192.0.2.1:9091", "http://[2001:db8::1]:9091"}) {
    try {
      const Pushgateway gateway(url, "batch", {}, options);
      ADD_FAILURE() << url << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr("loopback")) << url;
      EXPECT_THAT(e.what(), Not(HasSubstr("secret")));
    }
  }
  // Loopback, by address and by name, is fine.
  EXPECT_NO_THROW(Pushgateway("http://127.0.0.2:9091", "batch", {}, options));
  EXPECT_NO_THROW(Pushgateway("http://[::1]:9091", "batch", {}, options));
  EXPECT_NO_THROW(Pushgateway("http://localhost:9091", "batch", {}, options));
}

TEST(PushgatewayAuth, RefusesAUsernameWithAColon) {
  Pushgateway::Options options;
  options.username = "us:er";
  EXPECT_THROW(Pushgateway("http://127.0.0.1:9091", "batch", {}, options), std::invalid_argument);
}

// --- Failures -----------------------------------------------------------------

struct StatusCase {
  const char* what;
  unsigned int status;
  bool throws;
};

std::ostream& operator<<(std::ostream& out, const StatusCase& c) { return out << c.what; }

class StatusTest : public testing::TestWithParam<StatusCase> {};

TEST_P(StatusTest, ThrowsOutside2xxWithStatusAndBodyStart) {
  const StatusCase& c = GetParam();
  // 300 bytes, more than the error keeps; what it does not keep is 'Z's.
  std::string body = "push rejected: line 1: bad \"thing\"\n";
  while (body.size() < PushgatewayError::kBodyStartBytes) {
    body += static_cast<char>('a' + body.size() % 26);
  }
  body.append(100, 'Z');
  RecordingServer server({c.status, body});
  const Pushgateway gateway(server.url(), "batch", {{"path", "/tmp"}});
  if (!c.throws) {
    EXPECT_NO_THROW(gateway.push());
    return;
  }
  try {
    gateway.push_add();
    FAIL() << "status " << c.status << " did not throw";
  } catch (const PushgatewayError& e) {
    EXPECT_EQ(e.status(), c.status);
    EXPECT_EQ(e.body_start(), body.substr(0, PushgatewayError::kBodyStartBytes));
    const std::string what = e.what();
    EXPECT_THAT(what, HasSubstr(" " + std::to_string(c.status) + " "));
    EXPECT_THAT(what, HasSubstr("POST /metrics/job/batch/path@base64/L3RtcA"));
    EXPECT_THAT(what, HasSubstr("127.0.0.1:" + std::to_string(server.port())));
    EXPECT_THAT(what, HasSubstr("push rejected: line 1: bad \"thing\"\\x0A"));
    EXPECT_THAT(what, HasSubstr(body.substr(PushgatewayError::kBodyStartBytes - 10, 10)));
    EXPECT_THAT(what, Not(HasSubstr("Z")));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, StatusTest,
    testing::Values(StatusCase{"ok", 200, false}, StatusCase{"accepted", 202, false},
                    StatusCase{"no content", 204, false}, StatusCase{"redirect", 301, true},
                    StatusCase{"bad request", 400, true}, StatusCase{"unauthorized", 401, true},
                    StatusCase{"not found", 404, true}, StatusCase{"server error", 500, true},
                    StatusCase{"unavailable", 503, true}),
    velnora_test::CaseName());

TEST(PushgatewayFailure, RefusedConnectionNamesAddressAndPort) {
  const ClosedPort closed;
  const std::uint16_t port = closed.port();
  const Pushgateway gateway("http://127.0.0.1:" + std::to_string(port), "batch");
  const auto [error, took] = system_error_of([&] { gateway.push(); });
  EXPECT_EQ(error.code(), std::errc::connection_refused);
  EXPECT_THAT(error.what(), HasSubstr("cannot connect to 127.0.0.1:" + std::to_string(port)));
  EXPECT_LT(took, 5s);
}

TEST(PushgatewayFailure, RefusedConnectionOverIpv6NamesAddressAndPort) {
  const ClosedPort closed;
  const std::uint16_t port = closed.port();
  const Pushgateway gateway("http://[::1]:" + std::to_string(port), "batch");
  const auto [error, took] = system_error_of([&] { gateway.remove(); });
  // Without IPv6 the address cannot even be reached; either way it is named.
  EXPECT_THAT(error.what(), HasSubstr("cannot connect to [::1]:" + std::to_string(port)));
  EXPECT_LT(took, 5s);
}

TEST(PushgatewayTimeout, ReadTimeoutFiresWhenTheGatewayNeverAnswers) {
  Behaviour silent;
  silent.answer = false;
  RecordingServer server(silent);
  Pushgateway::Options options;
  options.read_timeout = 200ms;
  const Pushgateway gateway(server.url(), "batch", {}, options);
  const auto [error, took] = system_error_of([&] { gateway.push(); });
  EXPECT_EQ(error.code(), std::errc::timed_out);
  EXPECT_THAT(error.what(), HasSubstr("cannot read the answer from 127.0.0.1:"));
  EXPECT_THAT(error.what(), HasSubstr("200 ms"));
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(server.requests().size(), 1U);
}

TEST(PushgatewayTimeout, WriteTimeoutFiresWhenTheGatewayNeverReads) {
  Behaviour deaf;
  deaf.read = false;
  deaf.receive_buffer = 4096;
  RecordingServer server(deaf);
  // 32 MiB, more than the socket buffers on both sides can take.
  velnora::Metrics registry;
  for (int i = 0; i < 32; ++i) {
    registry.add(std::to_string(i) + std::string(std::size_t{1} << 20, 'x'));
  }
  Pushgateway::Options options;
  options.write_timeout = 300ms;
  Pushgateway gateway(server.url(), "batch", {}, options);
  gateway.add(PrometheusFamily("big", "name"), registry);
  const auto [error, took] = system_error_of([&] { gateway.push(); });
  EXPECT_EQ(error.code(), std::errc::timed_out);
  EXPECT_THAT(error.what(), HasSubstr("cannot send the request to 127.0.0.1:"));
  EXPECT_LT(took, 10s);
}

TEST(PushgatewayTimeout, ConnectTimeoutFiresWhenTheListenQueueIsFull) {
  // A listener that never accepts, with the shortest queue: once the queue
  // is full the system drops further connection attempts, so that a
  // connect hangs as it would to a host that does not answer.
  asio::io_context io;
  tcp::acceptor listener(io);
  const tcp::endpoint local(asio::ip::make_address_v4("127.0.0.1"), 0);
  listener.open(local.protocol());
  listener.bind(local);
  listener.listen(0);
  const tcp::endpoint target = listener.local_endpoint();
  std::vector<std::unique_ptr<tcp::socket>> fillers;
  bool full = false;
  for (int i = 0; i < 16 && !full; ++i) {
    auto socket = std::make_unique<tcp::socket>(io);
    bool connected = false;
    socket->async_connect(target, [&connected](beast::error_code ec) { connected = !ec; });
    io.restart();
    io.run_for(200ms);
    full = !connected;
    fillers.push_back(std::move(socket));
  }
  ASSERT_TRUE(full) << "the listen queue never filled";

  Pushgateway::Options options;
  options.connect_timeout = 300ms;
  const Pushgateway gateway("http://127.0.0.1:" + std::to_string(target.port()), "batch", {},
                            options);
  const auto [error, took] = system_error_of([&] { gateway.push(); });
  EXPECT_EQ(error.code(), std::errc::timed_out);
  EXPECT_THAT(error.what(),
              HasSubstr("cannot connect to 127.0.0.1:" + std::to_string(target.port())));
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
}

// --- Arguments refused before anything is sent --------------------------------

struct BadArgumentCase {
  const char* what;
  std::string url;
  std::string job;
  Pushgateway::GroupingKey grouping;
  const char* message;  // a part of the exception's message
};

std::ostream& operator<<(std::ostream& out, const BadArgumentCase& c) { return out << c.what; }

class BadArgumentTest : public testing::TestWithParam<BadArgumentCase> {};

TEST_P(BadArgumentTest, ThrowsInvalidArgument) {
  const BadArgumentCase& c = GetParam();
  try {
    const Pushgateway gateway(c.url, c.job, c.grouping);
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr(c.message));
  }
}

constexpr const char* kGood = "http://127.0.0.1:9091";

INSTANTIATE_TEST_SUITE_P(
    Urls, BadArgumentTest,
    testing::Values(
        BadArgumentCase{"empty URL", "", "j", {}, "does not begin with http:// or https://"},
        BadArgumentCase{"no scheme", "127.0.0.1:9091", "j", {}, "does not begin with http://"},
        BadArgumentCase{"other scheme", "ftp://127.0.0.1:9091", "j", {}, "does not begin"},
        BadArgumentCase{"no host", "http://", "j", {}, "no host"},
        BadArgumentCase{"no host before port", "http://:9091", "j", {}, "no host"},
        BadArgumentCase{"port zero", "http://h:0", "j", {}, "port must be a number"},
        BadArgumentCase{"port too large", "http://h:65536", "j", {}, "port must be a number"},
        BadArgumentCase{"port not a number", "http://h:90x1", "j", {}, "port must be a number"},
        BadArgumentCase{"empty port", "http://h:", "j", {}, "port must be a number"},
        BadArgumentCase{"query", "http://h:1/p?x=1", "j", {}, "query or a fragment"},
        BadArgumentCase{"fragment", "http://h:1#top", "j", {}, "query or a fragment"},
        BadArgumentCase{"unclosed IPv6", "http://[::1:9091", "j", {}, "no closing ']'"},
        BadArgumentCase{"bad IPv6", "http://[zz]:9091", "j", {}, "not an IPv6 address"},
        BadArgumentCase{"junk after IPv6", "http://[::1]x:9091", "j", {}, "only a port"},
        BadArgumentCase{"bad host character", "http://h_st:1", "j", {}, "the host may hold"},
        BadArgumentCase{"space in prefix", "http://h:1/a b", "j", {}, "the path may hold"},
        BadArgumentCase{
            "credentials in URL", "http://user:secret@h:1", "j", {}, "carries user information"}),
    velnora_test::CaseName());

INSTANTIATE_TEST_SUITE_P(
    Groups, BadArgumentTest,
    testing::Values(
        BadArgumentCase{"empty job", kGood, "", {}, "the job name is empty"},
        BadArgumentCase{"job not UTF-8", kGood, "caf\xc3", {}, "not valid UTF-8"},
        BadArgumentCase{"empty label name", kGood, "j", {{"", "v"}}, "label name is empty"},
        BadArgumentCase{
            "label starting with a digit", kGood, "j", {{"1a", "v"}}, "'1' at position 0"},
        BadArgumentCase{"label with a dash", kGood, "j", {{"a-b", "v"}}, "'-' at position 1"},
        BadArgumentCase{
            "label with non-ASCII", kGood, "j", {{"caf\xc3\xa9", "v"}}, "byte 0xC3 at position 3"},
        BadArgumentCase{"reserved label", kGood, "j", {{"__name", "v"}}, "reserved"},
        BadArgumentCase{"job as a label", kGood, "j", {{"job", "v"}}, "\"job\" is taken"},
        BadArgumentCase{
            "encoding marker as a label", kGood, "j", {{"velnora_encoding", "v"}}, "reserved"},
        BadArgumentCase{"value not UTF-8", kGood, "j", {{"a", "\xff"}}, "not valid UTF-8"}),
    velnora_test::CaseName());

TEST(PushgatewayArguments, CredentialsInTheUrlAreNotRepeated) {
  try {
    const Pushgateway gateway("http://user:secret@127.0.0.1:9091", "batch");
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), Not(HasSubstr("secret")));
  }
}

TEST(PushgatewayArguments, AcceptsEveryFormOfUrl) {
  for (const char* url :
       {"http://127.0.0.1:9091", "HTTP://127.0.0.1:9091", "http://localhost", "http://[::1]:9091/",
        "http://gateway.example:9091/a/b", "http://h:1/p%20q"}) {
    EXPECT_NO_THROW(Pushgateway(url, "batch")) << url;
  }
}

TEST(PushgatewayArguments, TimeoutsMustBePositive) {
  for (auto Pushgateway::Options::*timeout :
       {&Pushgateway::Options::connect_timeout, &Pushgateway::Options::write_timeout,
        &Pushgateway::Options::read_timeout}) {
    for (const auto value : {0ms, -1ms}) {
      Pushgateway::Options options;
      options.*timeout = value;
      EXPECT_THROW(Pushgateway(kGood, "batch", {}, options), std::invalid_argument);
    }
  }
  Pushgateway::Options options;
  options.connect_timeout = options.write_timeout = options.read_timeout = 1ms;
  EXPECT_NO_THROW(Pushgateway(kGood, "batch", {}, options));
}

TEST(PushgatewayArguments, CaFileOnlyForHttps) {
  Pushgateway::Options options;
  options.ca_file = "/nonexistent/ca.pem";
  try {
    const Pushgateway gateway("http://127.0.0.1:9091", "batch", {}, options);
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("not https"));
  }
}

struct FileCase {
  const char* what;
  // Which option gets the path: "ca", "cert" or "key" (the others good).
  std::string option;
  // "missing", "dir" or a text to write.
  std::string kind;
  int error;  // of the std::system_error; 0: std::invalid_argument
  std::string message;
};

std::ostream& operator<<(std::ostream& out, const FileCase& c) { return out << c.what; }

class FileTest : public testing::TestWithParam<FileCase> {};

TEST_P(FileTest, AFileThatCannotBeUsedIsNamedWithTheReason) {
  const FileCase& c = GetParam();
  const velnora_test::TestCertificates certs;
  std::string path = certs.dir + "/" + c.what + ".pem";
  if (c.kind == "dir") {
    ASSERT_TRUE(std::filesystem::create_directory(path));
  } else if (c.kind != "missing") {
    path = certs.write(std::string(c.what) + ".pem", c.kind);
  }
  Pushgateway::Options options;
  options.ca_file = c.option == "ca" ? path : certs.ca_cert;
  options.cert_file = c.option == "cert" ? path : certs.client_cert;
  options.key_file = c.option == "key" ? path : certs.client_key;
  try {
    const Pushgateway gateway("https://127.0.0.1:9091", "batch", {}, options);
    FAIL() << "accepted";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), c.error) << e.what();
    EXPECT_THAT(e.what(), HasSubstr("\"" + path + "\": " + c.message));
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(c.error, 0) << e.what();
    EXPECT_THAT(e.what(), HasSubstr("\"" + path + "\": " + c.message));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, FileTest,
    testing::Values(FileCase{"missing_ca", "ca", "missing", ENOENT, "No such file or directory"},
                    FileCase{"directory_as_ca", "ca", "dir", 0, "it is a directory"},
                    FileCase{"garbage_ca", "ca", "not a certificate\n", 0, "no certificate"},
                    FileCase{"missing_cert", "cert", "missing", ENOENT,
                             "No such file or directory"},
                    FileCase{"garbage_cert", "cert", "not a certificate\n", 0, "no start line"},
                    FileCase{"missing_key", "key", "missing", ENOENT, "No such file or directory"},
                    FileCase{"directory_as_key", "key", "dir", 0, "it is a directory"}),
    velnora_test::CaseName());

TEST(PushgatewayArguments, AClientCertificateAndItsKeyGoTogether) {
  const velnora_test::TestCertificates certs;
  Pushgateway::Options cert_only;
  cert_only.cert_file = certs.client_cert;
  EXPECT_THROW(Pushgateway("https://127.0.0.1:9091", "batch", {}, cert_only),
               std::invalid_argument);
  Pushgateway::Options key_only;
  key_only.key_file = certs.client_key;
  EXPECT_THROW(Pushgateway("https://127.0.0.1:9091", "batch", {}, key_only), std::invalid_argument);
  // And only over https.
  Pushgateway::Options both;
  both.cert_file = certs.client_cert;
  both.key_file = certs.client_key;
  EXPECT_THROW(Pushgateway("http://127.0.0.1:9091", "batch", {}, both), std::invalid_argument);
}

// A gateway that asks for a client certificate: the endpoint itself, which
// answers the group's path with 404 once the handshake has let the client
// in.
TEST(PushgatewayTls, OffersItsClientCertificate) {
  const velnora_test::TestCertificates certs;
  velnora::HttpEndpoint::Options server;
  server.tls.cert_file = certs.server_cert;
  server.tls.key_file = certs.server_key;
  server.tls.client_ca_file = certs.ca_cert;
  const velnora::HttpEndpoint endpoint(server);
  const std::string url = "https://127.0.0.1:" + std::to_string(endpoint.port());
  Pushgateway::Options options;
  options.ca_file = certs.ca_cert;
  options.cert_file = certs.client_cert;
  options.key_file = certs.client_key;
  try {
    Pushgateway(url, "batch", {}, options).push();
    FAIL() << "a PUT to the endpoint succeeded";
  } catch (const PushgatewayError& e) {
    EXPECT_EQ(e.status(), 404U);
  }
  Pushgateway::Options without;
  without.ca_file = certs.ca_cert;
  EXPECT_THROW(Pushgateway(url, "batch", {}, without).push(), std::system_error);
}

TEST(PushgatewayTls, AnHttpsUrlWithoutAPortGoesToPort443) {
  Pushgateway::Options options;
  options.connect_timeout = 2s;
  try {
    Pushgateway("https://127.0.0.1/prefix", "batch", {}, options).push();
    FAIL() << "something on 127.0.0.1:443 took a push";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), HasSubstr("127.0.0.1:443"));
  }
  try {
    Pushgateway("http://127.0.0.1/prefix", "batch", {}, options).push();
    FAIL() << "something on 127.0.0.1:80 took a push";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), HasSubstr("127.0.0.1:80"));
  }
}

// --- Name resolution, through the resolver seam ---------------------------------

// Has host names resolve as `resolver` says for the life of the object.
class Resolving {
 public:
  explicit Resolving(velnora::internal::PushgatewayResolver resolver) {
    velnora::internal::set_pushgateway_resolver(std::move(resolver));
  }
  Resolving(const Resolving&) = delete;
  Resolving& operator=(const Resolving&) = delete;
  Resolving(Resolving&&) = delete;
  Resolving& operator=(Resolving&&) = delete;
  ~Resolving() { velnora::internal::set_pushgateway_resolver({}); }
};

asio::ip::address address(const char* text) { return asio::ip::make_address(text); }

TEST(PushgatewayResolution, CredentialsInTheClearGoToNoHostThatResolvesOffTheLoopback) {
  RecordingServer server;
  std::vector<std::string> asked;
  const Resolving resolving([&asked](const std::string& host) {
    asked.push_back(host);
    return std::vector<asio::ip::address>{address("192.0.2.1"), address("2001:db8::1")};
  });
  Pushgateway::Options options;
  options.username = "user";
  options.password = "secret";
  const Pushgateway gateway("http://gateway.test:" + std::to_string(server.port()), "batch", {},
                            options);
  try {
    gateway.push();
    FAIL() << "pushed";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("loopback"));
    EXPECT_THAT(e.what(), HasSubstr("192.0.2.1, 2001:db8::1"));
    EXPECT_THAT(e.what(), Not(HasSubstr("secret")));
  }
  EXPECT_THAT(asked, testing::ElementsAre("gateway.test"));
  EXPECT_TRUE(server.requests().empty());
}

TEST(PushgatewayResolution, CredentialsInTheClearGoToTheLoopbackAddressAmongOthers) {
  RecordingServer server;
  const Resolving resolving([](const std::string& /*host*/) {
    return std::vector<asio::ip::address>{address("192.0.2.1"), address("127.0.0.1")};
  });
  Pushgateway::Options options;
  options.username = "user";
  options.password = "secret";
  Pushgateway("http://gateway.test:" + std::to_string(server.port()), "batch", {}, options).push();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].header("host"), "gateway.test:" + std::to_string(server.port()));
  EXPECT_THAT(requests[0].header("authorization"), HasSubstr("Basic "));
}

TEST(PushgatewayResolution, AResolverThatNeverAnswersTimesOutAtTheConnectTimeout) {
  // Released at the end of the test; the lookup, left behind, ends then.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  const Resolving resolving([released](const std::string& /*host*/) {
    released.wait();
    return std::vector<asio::ip::address>{address("127.0.0.1")};
  });
  Pushgateway::Options options;
  options.connect_timeout = 200ms;
  const Pushgateway gateway("http://gateway.test:9091", "batch", {}, options);
  const auto [error, took] = system_error_of([&] { gateway.push(); });
  EXPECT_EQ(error.code(), std::errc::timed_out);
  EXPECT_THAT(error.what(), HasSubstr("cannot resolve gateway.test:9091"));
  EXPECT_THAT(error.what(), HasSubstr("200 ms"));
  release->set_value();
}

TEST(PushgatewayResolution, AFailedLookupNamesTheHostWithTheResolversReason) {
  const Resolving resolving([](const std::string& /*host*/) -> std::vector<asio::ip::address> {
    throw std::system_error(std::make_error_code(std::errc::host_unreachable), "lookup");
  });
  const Pushgateway gateway("http://gateway.test:9091", "batch");
  const auto [error, took] = system_error_of([&] { gateway.push(); });
  EXPECT_EQ(error.code(), std::errc::host_unreachable);
  EXPECT_THAT(error.what(), HasSubstr("cannot resolve gateway.test:9091"));
}

TEST(PushgatewayResolution, TheSystemsResolverNamesAnUnknownHost) {
  // .invalid never resolves (RFC 6761).
  const Pushgateway gateway("http://no-such-host.invalid:9091", "batch");
  const auto [error, took] = system_error_of([&] { gateway.push(); });
  EXPECT_THAT(error.what(), HasSubstr("cannot resolve no-such-host.invalid:9091"));
}

TEST(PushgatewaySocket, HasNoDelaySet) {
  Behaviour silent;
  silent.answer = false;
  RecordingServer server(silent);
  Pushgateway::Options options;
  options.read_timeout = 30s;
  const Pushgateway gateway(server.url(), "batch", {}, options);
  std::thread pushing([&] { EXPECT_THROW(gateway.push(), std::system_error); });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (server.requests().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  const auto requests = server.requests();
  std::optional<bool> no_delay;
  if (!requests.empty()) {
    no_delay = velnora_test::no_delay_of(requests[0].peer_port, server.port());
  }
  // Ends the push: the server's connections close with it.
  server.stop();
  pushing.join();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(no_delay, std::optional<bool>(true));
}

TEST(PushgatewayArguments, FamilyLabelMayNotBeAGroupingLabel) {
  velnora::Metrics registry;
  Pushgateway gateway(kGood, "batch", {{"instance", "a"}});
  EXPECT_THROW(gateway.add(PrometheusFamily("f", "instance"), registry), std::invalid_argument);
  EXPECT_THROW(gateway.add(PrometheusFamily("g", "job"), registry), std::invalid_argument);
  // A series view's fallback family no less.
  EXPECT_THROW(gateway.add(velnora::PrometheusSeries(PrometheusFamily("s", "instance")), registry),
               std::invalid_argument);
  EXPECT_THROW(gateway.add(velnora::PrometheusSeries(PrometheusFamily("t", "job")), registry),
               std::invalid_argument);
  gateway.add(PrometheusFamily("h", "event"), registry);
  try {
    gateway.add(PrometheusFamily("h", "other"), registry);
    FAIL() << "a second family named h was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("\"h\""));
  }
}

TEST(PushgatewayArguments, OneRegistryUnderTwoFamiliesIsRefused) {
  velnora::Metrics registry;
  Pushgateway gateway(kGood, "batch");
  gateway.add(PrometheusFamily("first", "event"), registry);
  try {
    gateway.add(PrometheusFamily("second", "event"), registry);
    FAIL() << "one registry added twice";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("this registry is already added as \"first\""));
  }
  EXPECT_THROW(gateway.add(velnora::PrometheusSeries(PrometheusFamily("third", "name")), registry),
               std::invalid_argument);
  // Added as series first, the same.
  Pushgateway views(kGood, "batch");
  views.add(velnora::PrometheusSeries(PrometheusFamily("first_other", "name")), registry);
  try {
    views.add(PrometheusFamily("second", "event"), registry);
    FAIL() << "one registry added twice";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("this registry is already added as \"first_other\""));
  }
}

// A registry refused for a family that another registry has is not taken
// for added: it goes under a free family afterwards, laid out either way.
TEST(PushgatewayArguments, ARegistryRefusedForItsFamilyGoesUnderAnother) {
  RecordingServer server;
  velnora::Metrics first;
  velnora::Metrics second;
  velnora::Metrics third;
  first.add("x");
  second.add("y");
  third.add("z");
  third.add("not a series");
  Pushgateway gateway(server.url(), "batch");
  gateway.add(PrometheusFamily("kept", "event"), first);
  EXPECT_THROW(gateway.add(PrometheusFamily("kept", "other"), second), std::invalid_argument);
  EXPECT_THROW(gateway.add(velnora::PrometheusSeries(PrometheusFamily("kept", "name")), third),
               std::invalid_argument);
  gateway.add(PrometheusFamily("later", "event"), second);
  gateway.add(velnora::PrometheusSeries(PrometheusFamily("later_other", "name")), third);
  gateway.push();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].body,
            "# HELP kept Counted by velnora\n# TYPE kept counter\nkept{event=\"x\"} 1\n"
            "# HELP later Counted by velnora\n# TYPE later counter\nlater{event=\"y\"} 1\n"
            "# HELP later_other Counted by velnora\n"
            "# TYPE later_other counter\n"
            "later_other{name=\"not a series\"} 1\n"
            "# HELP z Counted by velnora\n# TYPE z counter\nz 1\n"
            "# HELP velnora_fallback_names Counter names that are not series, sent whole to the "
            "fallback family named\n"
            "# TYPE velnora_fallback_names gauge\n"
            "velnora_fallback_names{family=\"later_other\"} 1\n");
}

// A registry of series names: each series pushed as itself, and a series
// with a label the gateway sets (the job, a grouping label) pushed whole in
// the fallback family, so that the gateway cannot merge it with another.
TEST(PushgatewayBody, SeriesArePushedAsThemselves) {
  RecordingServer server;
  velnora::Metrics registry;
  Pushgateway gateway(server.url(), "batch", {{"instance", "a"}});
  gateway.add(velnora::PrometheusSeries(PrometheusFamily("batch_other_total", "name")), registry);
  registry.add(R"(batch_files_total{outcome="removed"})", 3);
  registry.add(R"(batch_files_total{instance="b"})", 1);
  registry.add(R"(batch_files_total{job="other"})", 2);
  gateway.push();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].body,
            "# HELP batch_files_total Counted by velnora\n"
            "# TYPE batch_files_total counter\n"
            "batch_files_total{outcome=\"removed\"} 3\n"
            "# HELP batch_other_total Counted by velnora\n"
            "# TYPE batch_other_total counter\n"
            "batch_other_total{name=\"batch_files_total{instance=\\\"b\\\"}\"} 1\n"
            "batch_other_total{name=\"batch_files_total{job=\\\"other\\\"}\"} 2\n"
            "# HELP velnora_fallback_names Counter names that are not series, sent whole to the "
            "fallback family named\n"
            "# TYPE velnora_fallback_names gauge\n"
            "velnora_fallback_names{family=\"batch_other_total\"} 2\n");
}

// Pushes send cumulative 64-bit totals: wraps before the first push arrive
// whole, and a drain between two pushes lowers nothing.
TEST(PushgatewayBody, PushesCarryWrapsAndDrains) {
  RecordingServer server;
  velnora::Metrics registry;
  Pushgateway gateway(server.url(), "batch");
  gateway.add(PrometheusFamily("batch_bytes", "kind"), registry);
  for (int i = 0; i < 3; ++i) {
    registry.add("read", UINT_MAX);
  }
  registry.add("read", 10);
  gateway.push();
  static_cast<void>(registry.get_data_and_clear());
  registry.add("read", 5);
  gateway.push();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2U);
  const std::uint64_t first = 3 * std::uint64_t{UINT_MAX} + 10;
  EXPECT_THAT(requests[0].body, HasSubstr("batch_bytes{kind=\"read\"} " + std::to_string(first)));
  EXPECT_THAT(requests[1].body,
              HasSubstr("batch_bytes{kind=\"read\"} " + std::to_string(first + 5)));
}

TEST(PushgatewayArguments, FailedAddLeavesTheBodyAsItWas) {
  RecordingServer server;
  velnora::Metrics registry;
  registry.add("x");
  Pushgateway gateway(server.url(), "batch", {{"instance", "a"}});
  gateway.add(PrometheusFamily("kept", "event"), registry);
  EXPECT_THROW(gateway.add(PrometheusFamily("dropped", "instance"), registry),
               std::invalid_argument);
  EXPECT_THROW(gateway.add(PrometheusFamily("kept", "event"), registry), std::invalid_argument);
  gateway.push();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].body,
            "# HELP kept Counted by velnora\n# TYPE kept counter\nkept{event=\"x\"} 1\n");
}

TEST(PushgatewayThreads, ConcurrentPushesEachArrive) {
  RecordingServer server;
  velnora::Metrics registry;
  Pushgateway gateway(server.url(), "batch");
  gateway.add(PrometheusFamily("batch_events", "event"), registry);
  constexpr std::size_t kThreads = 4;
  constexpr std::size_t kPushes = 10;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (std::size_t i = 0; i < kPushes; ++i) {
        registry.add("pushed");
        gateway.push_add();
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  const auto requests = server.requests();
  EXPECT_EQ(requests.size(), kThreads * kPushes);
  // Each push reads the registry after its own thread's add: the largest
  // count sent is the final one.
  unsigned long largest = 0;
  const std::string sample = "batch_events{event=\"pushed\"} ";
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    const std::size_t at = request.body.find(sample);
    ASSERT_NE(at, std::string::npos) << request.body;
    largest = std::max(largest, std::stoul(request.body.substr(at + sample.size())));
  }
  EXPECT_EQ(largest, static_cast<unsigned long>(kThreads * kPushes));
}

}  // namespace
