// The HTTP endpoint: what each request gets, gzip, binding, ownership,
// draining into 64-bit totals, and hostile or broken clients after which
// the next real scrape must still be answered.

#include "http_endpoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "case_name.h"
#include "exposition_parser.h"
#include "http_client.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using velnora::HttpEndpoint;
using velnora::PrometheusFamily;
using velnora_test::fetch;
using velnora_test::Headers;
using velnora_test::HttpClient;
using velnora_test::Reply;

constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";
// What Prometheus sends when it scrapes.
constexpr const char* kPrometheusAccept =
    "application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
    "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1";

std::shared_ptr<velnora::Metrics> registry_with(std::size_t names) {
  auto registry = std::make_shared<velnora::Metrics>();
  for (std::size_t i = 0; i < names; ++i) {
    registry->add("a fairly long counter name, number " + std::to_string(i),
                  static_cast<unsigned int>(i));
  }
  return registry;
}

std::string expected_text(const std::shared_ptr<velnora::Metrics>& registry) {
  std::string text;
  PrometheusFamily("test_events", "event", "Test events").append_to(text, registry->get_data());
  return text;
}

// An endpoint on a free loopback port exposing one registry.
struct Served {
  explicit Served(std::size_t names = 3, HttpEndpoint::Options options = {})
      : registry(registry_with(names)), endpoint(std::move(options)) {
    endpoint.expose(PrometheusFamily("test_events", "event", "Test events"), registry);
  }

  // A plain scrape answers with exactly the registry's exposition.
  void expect_scrape_works() {
    const std::optional<Reply> reply = fetch(endpoint.port());
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200U);
    EXPECT_EQ(reply->body, expected_text(registry));
  }

  std::shared_ptr<velnora::Metrics> registry;
  HttpEndpoint endpoint;
};

TEST(HttpEndpointTest, ListensOnLoopbackAndAFreePortByDefault) {
  Served served;
  EXPECT_EQ(served.endpoint.address(), "127.0.0.1");
  EXPECT_NE(served.endpoint.port(), 0);
  served.expect_scrape_works();
}

struct AcceptCase {
  const char* what;
  std::string accept;
};

std::ostream& operator<<(std::ostream& os, const AcceptCase& c) { return os << c.what; }

class AcceptTest : public testing::TestWithParam<AcceptCase> {};

TEST_P(AcceptTest, AnswersTextFormatWhateverIsPreferred) {
  Served served;
  Headers headers;
  if (!GetParam().accept.empty()) {
    headers.emplace_back("Accept", GetParam().accept);
  }
  const std::optional<Reply> reply = fetch(served.endpoint.port(), "GET", "/metrics", headers);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200U);
  EXPECT_EQ(reply->header("content-type"), kContentType);
  EXPECT_EQ(reply->body, expected_text(served.registry));
}

INSTANTIATE_TEST_SUITE_P(
    Headers, AcceptTest,
    testing::Values(AcceptCase{"none", ""},
                    AcceptCase{"prometheus_openmetrics_first", kPrometheusAccept},
                    AcceptCase{"openmetrics_only", "application/openmetrics-text;version=1.0.0"},
                    AcceptCase{"anything", "*/*"}),
    velnora_test::CaseName());

struct EncodingCase {
  const char* what;
  std::string accept_encoding;  // empty: no header
  bool gzip;
};

std::ostream& operator<<(std::ostream& os, const EncodingCase& c) { return os << c.what; }

class EncodingTest : public testing::TestWithParam<EncodingCase> {};

TEST_P(EncodingTest, CompressesExactlyWhenGzipIsAllowed) {
  Served served(2000);
  Headers headers;
  if (!GetParam().accept_encoding.empty()) {
    headers.emplace_back("Accept-Encoding", GetParam().accept_encoding);
  }
  const std::optional<Reply> reply = fetch(served.endpoint.port(), "GET", "/metrics", headers);
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->status, 200U);
  EXPECT_EQ(reply->header("content-type"), kContentType);
  EXPECT_EQ(reply->header("vary"), "Accept-Encoding");
  if (GetParam().gzip) {
    EXPECT_EQ(reply->header("content-encoding"), "gzip");
    EXPECT_LT(reply->body.size(), expected_text(served.registry).size() / 4);
    EXPECT_EQ(velnora_test::gunzip(reply->body), expected_text(served.registry));
  } else {
    EXPECT_EQ(reply->header("content-encoding"), "");
    EXPECT_EQ(reply->body, expected_text(served.registry));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Headers, EncodingTest,
    testing::Values(EncodingCase{"none", "", false}, EncodingCase{"gzip", "gzip", true},
                    EncodingCase{"upper_case", "GZIP", true},
                    EncodingCase{"x_gzip", "x-gzip", true},
                    EncodingCase{"in_a_list", "br, deflate;q=0.9, gzip;q=0.5", true},
                    EncodingCase{"lowest_weight", "gzip;q=0.001", true},
                    EncodingCase{"refused", "gzip;q=0", false},
                    EncodingCase{"refused_with_decimals", "gzip;q=0.000, identity", false},
                    EncodingCase{"others_only", "br, deflate, identity", false},
                    EncodingCase{"wildcard", "*", true},
                    EncodingCase{"wildcard_refused", "*;q=0", false},
                    EncodingCase{"wildcard_but_not_gzip", "gzip;q=0, *", false},
                    EncodingCase{"malformed", ";;;,,=", false}),
    velnora_test::CaseName());

struct StatusCase {
  const char* what;
  std::string method;
  std::string target;
  unsigned int status;
};

std::ostream& operator<<(std::ostream& os, const StatusCase& c) { return os << c.what; }

class StatusTest : public testing::TestWithParam<StatusCase> {};

TEST_P(StatusTest, AnswersWithThisStatusAndKeepsTheConnection) {
  HttpEndpoint::Options options;
  options.path = "/custom/metrics";
  Served served(3, options);
  HttpClient client(served.endpoint.port());
  ASSERT_TRUE(client.request(GetParam().method, GetParam().target));
  const std::optional<Reply> reply = client.read(GetParam().method == "HEAD");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, GetParam().status);
  if (GetParam().status == 405) {
    EXPECT_EQ(reply->header("allow"), "GET, HEAD");
  }
  if (GetParam().method == "HEAD") {
    EXPECT_EQ(reply->body, "");
    EXPECT_EQ(reply->header("content-length"),
              std::to_string(expected_text(served.registry).size()));
  }
  // The same connection then serves a scrape.
  ASSERT_TRUE(client.request("GET", "/custom/metrics"));
  const std::optional<Reply> next = client.read();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->status, 200U);
  EXPECT_EQ(next->body, expected_text(served.registry));
}

INSTANTIATE_TEST_SUITE_P(
    Requests, StatusTest,
    testing::Values(StatusCase{"get", "GET", "/custom/metrics", 200},
                    StatusCase{"get_with_query", "GET", "/custom/metrics?debug=1", 200},
                    StatusCase{"head", "HEAD", "/custom/metrics", 200},
                    StatusCase{"default_path_not_served", "GET", "/metrics", 404},
                    StatusCase{"root", "GET", "/", 404},
                    StatusCase{"longer_path", "GET", "/custom/metrics/x", 404},
                    StatusCase{"trailing_slash", "GET", "/custom/metrics/", 404},
                    StatusCase{"absolute_form", "GET", "http://127.0.0.1/custom/metrics", 404},
                    StatusCase{"post", "POST", "/custom/metrics", 405},
                    StatusCase{"put", "PUT", "/custom/metrics", 405},
                    StatusCase{"delete", "DELETE", "/custom/metrics", 405},
                    StatusCase{"options", "OPTIONS", "/custom/metrics", 405},
                    StatusCase{"unknown_method", "BREW", "/custom/metrics", 405},
                    StatusCase{"post_elsewhere", "POST", "/other", 404}),
    velnora_test::CaseName());

struct BadRequestCase {
  const char* what;
  std::string bytes;
  unsigned int status;  // 0: the server closes without answering
};

std::ostream& operator<<(std::ostream& os, const BadRequestCase& c) { return os << c.what; }

class BadRequestTest : public testing::TestWithParam<BadRequestCase> {};

TEST_P(BadRequestTest, IsRefusedAndTheNextScrapeWorks) {
  HttpEndpoint::Options options;
  options.max_request_bytes = 4096;
  options.read_timeout = 2s;
  Served served(3, options);
  {
    HttpClient client(served.endpoint.port());
    ASSERT_TRUE(client.send(GetParam().bytes));
    if (GetParam().status != 0) {
      const std::optional<Reply> reply = client.read();
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->status, GetParam().status);
      EXPECT_EQ(reply->header("connection"), "close");
    }
    EXPECT_TRUE(client.closed_by_server(5s));
  }
  served.expect_scrape_works();
}

std::string many_headers(std::size_t count) {
  std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
  for (std::size_t i = 0; i < count; ++i) {
    request += "X-Filler-" + std::to_string(i) + ": " + std::string(40, 'f') + "\r\n";
  }
  return request + "\r\n";
}

INSTANTIATE_TEST_SUITE_P(
    Requests, BadRequestTest,
    testing::Values(
        BadRequestCase{"garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),
                       400},
        BadRequestCase{"text_garbage", "hello there\r\n\r\n", 400},
        BadRequestCase{"http_0_9", "GET /metrics\r\n\r\n", 400},
        BadRequestCase{"bad_version", "GET /metrics HTTP/x.y\r\n\r\n", 400},
        BadRequestCase{"header_without_colon", "GET /metrics HTTP/1.1\r\nHost x\r\n\r\n", 400},
        BadRequestCase{"bad_content_length",
                       "GET /metrics HTTP/1.1\r\nContent-Length: lots\r\n\r\n", 400},
        BadRequestCase{"bare_newlines_in_header", "GET /metrics HTTP/1.1\r\nA: b\nc\r\n\r\n", 400},
        BadRequestCase{"oversized_request_line",
                       "GET /metrics?" + std::string(8000, 'q') + " HTTP/1.1\r\n\r\n", 431},
        BadRequestCase{"oversized_headers", many_headers(200), 431},
        BadRequestCase{
            "oversized_body",
            "POST /metrics HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n" + std::string(5000, 'b'),
            413},
        BadRequestCase{"incomplete_then_silent", "GET /metrics HTTP/1.1\r\nHost: x\r\n", 0}),
    velnora_test::CaseName());

TEST(HttpEndpointTest, ClosesASlowlorisClientAtTheReadTimeout) {
  HttpEndpoint::Options options;
  options.read_timeout = 300ms;
  Served served(3, options);
  HttpClient slow(served.endpoint.port());
  ASSERT_TRUE(slow.send("GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: "));
  // One byte every 50 ms, each well within any per-read timeout; the
  // request as a whole must still be cut off, long before the 200 bytes.
  bool cut_off = false;
  for (int i = 0; i < 200 && !cut_off; ++i) {
    std::this_thread::sleep_for(50ms);
    cut_off = !slow.send("s");
  }
  EXPECT_TRUE(cut_off || slow.closed_by_server(5s));
  served.expect_scrape_works();
}

TEST(HttpEndpointTest, AClientThatNeverReadsDelaysNeitherCountingNorOtherScrapes) {
  HttpEndpoint::Options options;
  options.write_timeout = 60s;  // the stalled client stays connected throughout
  Served served(100000, options);
  // Pipelined requests whose large responses it never reads: the server's
  // writes to it fill the socket buffers and wait.
  HttpClient stalled(served.endpoint.port());
  std::string requests;
  for (int i = 0; i < 20; ++i) {
    requests += "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  }
  ASSERT_TRUE(stalled.send(requests));
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 3; ++i) {
    served.registry->add("counted while stalled");
    served.expect_scrape_works();
  }
}

TEST(HttpEndpointTest, SurvivesClientsThatDisconnectMidResponse) {
  Served served(100000);
  for (int i = 0; i < 10; ++i) {
    HttpClient client(served.endpoint.port());
    ASSERT_TRUE(client.request("GET", "/metrics"));
    std::this_thread::sleep_for(std::chrono::milliseconds(i * 3));
    if (i % 2 == 0) {
      client.reset();
    }  // otherwise closed normally when it goes out of scope
  }
  served.expect_scrape_works();
}

TEST(HttpEndpointTest, ClosesConnectionsBeyondTheLimit) {
  HttpEndpoint::Options options;
  options.max_connections = 2;
  Served served(3, options);
  HttpClient first(served.endpoint.port());
  HttpClient second(served.endpoint.port());
  ASSERT_TRUE(first.request("GET", "/metrics"));
  ASSERT_TRUE(second.request("GET", "/metrics"));
  ASSERT_TRUE(first.read().has_value());
  ASSERT_TRUE(second.read().has_value());
  HttpClient third(served.endpoint.port());
  EXPECT_TRUE(third.closed_by_server(5s));
  // The two held connections still work.
  ASSERT_TRUE(first.request("GET", "/metrics"));
  EXPECT_TRUE(first.read().has_value());
}

TEST(HttpEndpointTest, StopsWithRequestsInFlight) {
  auto endpoint = std::make_unique<Served>(100000);
  const std::uint16_t port = endpoint->endpoint.port();
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<HttpClient>(port));
    ASSERT_TRUE(clients.back()->request("GET", "/metrics", {{"Accept-Encoding", "gzip"}}));
  }
  clients.push_back(std::make_unique<HttpClient>(port));
  ASSERT_TRUE(clients.back()->send("GET /metrics HTTP/1.1\r\n"));  // half a request
  std::this_thread::sleep_for(20ms);
  endpoint.reset();
  // Every connection is closed, answered or not.
  for (auto& client : clients) {
    EXPECT_TRUE(client->closed_by_server(5s));
  }
  EXPECT_FALSE(HttpClient(port).connected());
}

TEST(HttpEndpointTest, BindFailureNamesTheAddressAndTheReason) {
  Served served;
  HttpEndpoint::Options options;
  options.port = served.endpoint.port();
  try {
    HttpEndpoint second(options);
    ADD_FAILURE() << "a second endpoint listens on port " << second.port();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EADDRINUSE);
    EXPECT_THAT(e.what(), HasSubstr("127.0.0.1:" + std::to_string(options.port)));
    EXPECT_THAT(e.what(), HasSubstr(std::generic_category().message(EADDRINUSE)));
  }
}

TEST(HttpEndpointTest, ListensOnIpv6LoopbackWhenAsked) {
  HttpEndpoint::Options options;
  options.address = "::1";
  std::unique_ptr<HttpEndpoint> first;
  try {
    first = std::make_unique<HttpEndpoint>(options);
  } catch (const std::system_error& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  options.port = first->port();
  try {
    const HttpEndpoint second(options);
    ADD_FAILURE() << "a second endpoint listens on [::1]:" << second.port();
  } catch (const std::system_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("[::1]:" + std::to_string(options.port)));
  }
}

struct BadOptionsCase {
  const char* what;
  std::string address;
  std::string path;
  unsigned int threads;
  std::string message;
};

std::ostream& operator<<(std::ostream& os, const BadOptionsCase& c) { return os << c.what; }

class BadOptionsTest : public testing::TestWithParam<BadOptionsCase> {};

TEST_P(BadOptionsTest, AreRefused) {
  HttpEndpoint::Options options;
  options.address = GetParam().address;
  options.path = GetParam().path;
  options.threads = GetParam().threads;
  try {
    const HttpEndpoint endpoint(options);
    ADD_FAILURE() << "listening on port " << endpoint.port();
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr(GetParam().message));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Options, BadOptionsTest,
    testing::Values(BadOptionsCase{"host_name", "localhost", "/metrics", 1, "\"localhost\""},
                    BadOptionsCase{"short_address", "127.1", "/metrics", 1, "\"127.1\""},
                    BadOptionsCase{"empty_address", "", "/metrics", 1, "\"\""},
                    BadOptionsCase{"relative_path", "127.0.0.1", "metrics", 1, "\"metrics\""},
                    BadOptionsCase{"empty_path", "127.0.0.1", "", 1, "\"\""},
                    BadOptionsCase{"no_thread", "127.0.0.1", "/metrics", 0, "thread"}),
    velnora_test::CaseName());

TEST(HttpEndpointTest, ExposeRefusesNullAndTakenFamilies) {
  Served served;
  EXPECT_THROW(served.endpoint.expose(PrometheusFamily("other", "n"), nullptr),
               std::invalid_argument);
  EXPECT_THROW(served.endpoint.expose(PrometheusFamily("test_events", "n"), registry_with(1)),
               std::invalid_argument);
  served.expect_scrape_works();
}

TEST(HttpEndpointTest, KeepsExposedRegistriesAliveUntilItIsDestroyed) {
  std::weak_ptr<velnora::Metrics> watch;
  {
    HttpEndpoint endpoint;
    {
      auto registry = std::make_shared<velnora::Metrics>();
      registry->add("kept", 5);
      watch = registry;
      endpoint.expose(PrometheusFamily("owned", "n"), std::move(registry));
    }
    ASSERT_FALSE(watch.expired());
    const std::optional<Reply> reply = fetch(endpoint.port());
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "# HELP owned\n# TYPE owned counter\nowned{n=\"kept\"} 5\n");
  }
  EXPECT_TRUE(watch.expired());
}

TEST(HttpEndpointTest, DrainingAddsIntoTotalsThatDoNotWrap) {
  HttpEndpoint endpoint;
  auto drained = std::make_shared<velnora::Metrics>();
  auto copied = std::make_shared<velnora::Metrics>();
  endpoint.expose(PrometheusFamily("drained", "n"), drained, HttpEndpoint::Mode::kDrain);
  endpoint.expose(PrometheusFamily("copied", "n"), copied);
  const auto scrape = [&] {
    const std::optional<Reply> reply = fetch(endpoint.port());
    return reply.has_value() ? reply->body : "no reply";
  };
  EXPECT_EQ(scrape(),
            "# HELP drained\n# TYPE drained counter\n# HELP copied\n# TYPE copied counter\n");
  drained->add("a", UINT_MAX);
  drained->add("b", 1);
  copied->add("a", UINT_MAX);
  EXPECT_EQ(
      scrape(),
      "# HELP drained\n# TYPE drained counter\ndrained{n=\"a\"} 4294967295\ndrained{n=\"b\"} 1\n"
      "# HELP copied\n# TYPE copied counter\ncopied{n=\"a\"} 4294967295\n");
  EXPECT_TRUE(drained->keys().empty());
  EXPECT_EQ(copied->keys().size(), 1U);
  drained->add("a", 2);
  copied->add("a", 2);
  // "b", not counted since, keeps its total.
  EXPECT_EQ(
      scrape(),
      "# HELP drained\n# TYPE drained counter\ndrained{n=\"a\"} 4294967297\ndrained{n=\"b\"} 1\n"
      "# HELP copied\n# TYPE copied counter\ncopied{n=\"a\"} 1\n");
}

}  // namespace
