// The HTTP endpoint: what each request gets, gzip, binding, ownership,
// 64-bit totals across wraps and resets, and hostile or broken clients
// after which the next real scrape must still be answered.

#include "http_endpoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "case_name.h"
#include "exposition_parser.h"
#include "gzip.h"
#include "http_client.h"
#include "http_endpoint_internal.h"
#include "own_process.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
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
// How long a test waits for the endpoint to do what it must (give a slot
// back, start writing a response); only a failing test waits this long.
constexpr auto kPatience = 60s;

// Waits, within kPatience, for the endpoint to have begun writing a
// response to `client`; false when it has not.
bool response_begun(HttpClient& client) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (client.unread_bytes() == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(5ms);  // the poll's interval
  }
  return true;
}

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

// The endpoint's exposition of `registry` in OpenMetrics, `_created` aside.
std::string expected_openmetrics(const std::shared_ptr<velnora::Metrics>& registry) {
  velnora::PrometheusExposition exposition;
  exposition.add(PrometheusFamily("test_events", "event", "Test events"), *registry);
  velnora::PrometheusExposition::RenderOptions options;
  options.format = velnora::PrometheusFormat::kOpenMetrics;
  return exposition.render(options);
}

constexpr const char* kOpenMetricsType =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";

// The format an `Accept` header gets, end to end; the weights themselves
// are the table below's.
struct AcceptCase {
  const char* what;
  std::string accept;  // empty: no header
  bool openmetrics;
};

std::ostream& operator<<(std::ostream& os, const AcceptCase& c) { return os << c.what; }

class AcceptTest : public testing::TestWithParam<AcceptCase> {};

TEST_P(AcceptTest, AnswersTheFormatTheClientPrefers) {
  Served served;
  Headers headers;
  if (!GetParam().accept.empty()) {
    headers.emplace_back("Accept", GetParam().accept);
  }
  for (const char* method : {"GET", "HEAD"}) {
    HttpClient client(served.endpoint.port());
    ASSERT_TRUE(client.request(method, "/metrics", headers));
    const std::optional<Reply> reply = client.read(std::string(method) == "HEAD");
    ASSERT_TRUE(reply.has_value()) << method;
    EXPECT_EQ(reply->status, 200U);
    EXPECT_EQ(reply->header("content-type"),
              GetParam().openmetrics ? kOpenMetricsType : kContentType)
        << method;
    EXPECT_EQ(reply->header("vary"), "Accept, Accept-Encoding");
    const std::string text = GetParam().openmetrics ? expected_openmetrics(served.registry)
                                                    : expected_text(served.registry);
    EXPECT_EQ(reply->header("content-length"), std::to_string(text.size())) << method;
    EXPECT_EQ(reply->body, std::string(method) == "HEAD" ? "" : text);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Headers, AcceptTest,
    testing::Values(
        AcceptCase{"none", "", false},
        AcceptCase{"prometheus_openmetrics_first", kPrometheusAccept, true},
        AcceptCase{"openmetrics_only", "application/openmetrics-text;version=1.0.0", true},
        AcceptCase{"anything", "*/*", false},
        AcceptCase{"text_preferred", "text/plain;version=0.0.4,application/openmetrics-text;q=0.9",
                   false},
        AcceptCase{"only_an_older_openmetrics", "application/openmetrics-text;version=0.0.1",
                   false},
        AcceptCase{"nothing_served", "image/png", false}),
    velnora_test::CaseName());

// Two Accept fields are one list.
TEST(HttpEndpointTest, ReadsEveryAcceptField) {
  Served served;
  const std::optional<Reply> reply =
      fetch(served.endpoint.port(), "GET", "/metrics",
            {{"Accept", "text/plain;q=0.2"}, {"Accept", "application/openmetrics-text"}});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->header("content-type"), kOpenMetricsType);
  EXPECT_EQ(reply->body, expected_openmetrics(served.registry));
}

struct WeightCase {
  const char* what;
  std::string accept;
  int openmetrics;  // the weight, in thousandths
  int text;
};

std::ostream& operator<<(std::ostream& os, const WeightCase& c) { return os << c.what; }

class AcceptWeightTest : public testing::TestWithParam<WeightCase> {};

TEST_P(AcceptWeightTest, WeighsEachFormatByItsMostSpecificRange) {
  const WeightCase& c = GetParam();
  EXPECT_EQ(velnora::internal::accept_weight(c.accept, velnora::internal::kOpenMetricsFormat),
            c.openmetrics);
  EXPECT_EQ(velnora::internal::accept_weight(c.accept, velnora::internal::kTextFormat), c.text);
  EXPECT_EQ(velnora::internal::prefers_openmetrics(c.accept),
            c.openmetrics > 0 && c.openmetrics > c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, AcceptWeightTest,
    testing::Values(
        WeightCase{"empty", "", 0, 0}, WeightCase{"prometheus_2_42", kPrometheusAccept, 1000, 500},
        WeightCase{"prometheus_3",
                   "application/openmetrics-text;version=1.0.0;escaping=allow-utf-8;q=0.5,"
                   "application/openmetrics-text;version=0.0.1;q=0.4,text/plain;version=1.0.0;"
                   "escaping=allow-utf-8;q=0.3,text/plain;version=0.0.4;q=0.2,*/*;q=0.1",
                   500, 200},
        WeightCase{"anything", "*/*", 1000, 1000},
        WeightCase{"anything_weighed", "*/*;q=0.3", 300, 300},
        WeightCase{"type_wildcard", "application/*;q=0.7,*/*;q=0.1", 700, 100},
        WeightCase{"subtype_beats_type_wildcard", "text/plain;q=0.2,text/*;q=0.9", 0, 200},
        WeightCase{"parameters_beat_none",
                   "application/openmetrics-text;q=0.2,"
                   "application/openmetrics-text;version=1.0.0;q=0.6",
                   600, 0},
        WeightCase{"more_parameters_beat_fewer",
                   "text/plain;version=0.0.4;charset=utf-8;q=0.1,text/plain;version=0.0.4;q=0.9", 0,
                   100},
        WeightCase{"of_equals_the_first", "text/plain;q=0.4,text/plain;q=0.8", 0, 400},
        WeightCase{"order_does_not_matter", "*/*;q=0.1,application/openmetrics-text;version=1.0.0",
                   1000, 100},
        WeightCase{"other_version_matches_nothing",
                   "application/openmetrics-text;version=0.0.1,text/plain;version=0.0.3", 0, 0},
        WeightCase{"unknown_parameter_matches_nothing",
                   "application/openmetrics-text;foo=bar,text/plain", 0, 1000},
        WeightCase{"charset_utf8_any_case", "text/plain;charset=UTF-8", 0, 1000},
        WeightCase{"other_charset", "text/plain;charset=latin1", 0, 0},
        WeightCase{"quoted_values",
                   "application/openmetrics-text;version=\"1.0.0\";charset=\"utf-8\"", 1000, 0},
        WeightCase{"quoted_pair", "text/plain;version=\"0.0\\.4\"", 0, 1000},
        WeightCase{"case_insensitive_names", "APPLICATION/OpenMetrics-Text;VERSION=1.0.0;Q=0.5",
                   500, 0},
        WeightCase{"whitespace", " text/plain ; q=0.5 ,\tapplication/openmetrics-text ; q=0.25 ",
                   250, 500},
        WeightCase{"zero_refuses", "application/openmetrics-text;q=0,*/*", 0, 1000},
        WeightCase{"zero_of_the_most_specific_wins",
                   "application/openmetrics-text;version=1.0.0;q=0,application/*", 0, 0},
        WeightCase{"malformed_weight_weighs_nothing", "application/openmetrics-text;q=1.5", 0, 0},
        WeightCase{"parameters_after_the_weight_are_not_the_types",
                   "application/openmetrics-text;q=0.5;version=0.0.1", 500, 0},
        WeightCase{"escaping_schemes",
                   "application/openmetrics-text;escaping=underscores;q=0.9,"
                   "text/plain;escaping=other",
                   900, 0},
        WeightCase{"no_slash_is_passed_over", "openmetrics,text/plain;q=0.5", 0, 500},
        WeightCase{"wildcard_type_with_a_subtype_is_passed_over", "*/plain,*/*;q=0.1", 100, 100},
        WeightCase{"unclosed_quote_is_passed_over",
                   "text/plain;version=\"0.0.4,application/openmetrics-text", 0, 0},
        WeightCase{"bad_parameter_is_passed_over",
                   "application/openmetrics-text;version,text/plain;q=0.5", 0, 500},
        WeightCase{"quoted_comma_stays_in_its_element",
                   "text/plain;charset=\"a,b\",application/openmetrics-text;q=0.5", 500, 0},
        WeightCase{"empty_elements", ",, ,application/openmetrics-text;q=0.5,,", 500, 0},
        WeightCase{"long_value_matches_nothing",
                   "text/plain;version=0.0.4000000000000000000000000000000000000", 0, 0}),
    velnora_test::CaseName());

// With `openmetrics_created`, an OpenMetrics scrape has a `_created`
// sample after each `_total` one; a text scrape never has one.
TEST(HttpEndpointTest, WritesCreatedSamplesInOpenMetricsWhenAskedTo) {
  for (const bool created : {false, true}) {
    HttpEndpoint::Options options;
    options.openmetrics_created = created;
    Served served(2, options);
    const std::optional<Reply> openmetrics =
        fetch(served.endpoint.port(), "GET", "/metrics", {{"Accept", kPrometheusAccept}});
    ASSERT_TRUE(openmetrics.has_value());
    EXPECT_EQ(openmetrics->header("content-type"), kOpenMetricsType);
    const std::string a_line =
        "test_events_total{event=\"a fairly long counter name, number 1\"} 1\n";
    EXPECT_THAT(openmetrics->body, HasSubstr(a_line));
    if (created) {
      EXPECT_THAT(
          openmetrics->body,
          HasSubstr(a_line +
                    "test_events_created{event=\"a fairly long counter name, number 1\"} "));
    } else {
      EXPECT_THAT(openmetrics->body, Not(HasSubstr("_created")));
      EXPECT_EQ(openmetrics->body, expected_openmetrics(served.registry));
    }
    const std::optional<Reply> text = fetch(served.endpoint.port());
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->body, expected_text(served.registry));
  }
}

// An exposition whose families cannot be written in OpenMetrics is served
// in the text format, whatever is preferred.
TEST(HttpEndpointTest, ServesTextWhenTheFamiliesCannotBeOpenMetrics) {
  HttpEndpoint endpoint;
  auto first = std::make_shared<velnora::Metrics>();
  auto second = std::make_shared<velnora::Metrics>();
  first->add("a");
  endpoint.expose(PrometheusFamily("jobs", "queue"), first);
  endpoint.expose(PrometheusFamily("jobs_created", "queue"), second);
  const std::optional<Reply> reply =
      fetch(endpoint.port(), "GET", "/metrics", {{"Accept", kPrometheusAccept}});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200U);
  EXPECT_EQ(reply->header("content-type"), kContentType);
  EXPECT_THAT(reply->body, HasSubstr("jobs{queue=\"a\"} 1\n"));
}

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
  EXPECT_EQ(reply->header("vary"), "Accept, Accept-Encoding");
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
    EXPECT_TRUE(client.closed_by_server(kPatience));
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
  EXPECT_TRUE(cut_off || slow.closed_by_server(kPatience));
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
  // Twenty responses of megabytes each fit in no socket buffer: once the
  // first has begun, the endpoint's writes to this client wait.
  ASSERT_TRUE(response_begun(stalled));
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

// A connection over the limit gets the fixed 503 and is closed. While as
// many refusals as slots are still in flight, a new one is closed without
// an answer: then it tries again, within kPatience.
void expect_busy(std::uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    HttpClient client(port);
    const std::optional<Reply> reply = client.read();
    if (!reply.has_value()) {
      std::this_thread::sleep_for(20ms);
      continue;
    }
    EXPECT_EQ(reply->status, 503U);
    EXPECT_EQ(reply->header("retry-after"), "1");
    EXPECT_EQ(reply->header("connection"), "close");
    EXPECT_EQ(reply->body, "Too many connections\n");
    EXPECT_TRUE(client.closed_by_server(kPatience));
    return;
  }
  ADD_FAILURE() << "no 503 within " << kPatience.count() << " s";
}

TEST(HttpEndpointTest, AnswersConnectionsBeyondTheLimitWith503) {
  HttpEndpoint::Options options;
  options.max_connections = 2;
  Served served(3, options);
  HttpClient first(served.endpoint.port());
  HttpClient second(served.endpoint.port());
  ASSERT_TRUE(first.request("GET", "/metrics"));
  ASSERT_TRUE(second.request("GET", "/metrics"));
  ASSERT_TRUE(first.read().has_value());
  ASSERT_TRUE(second.read().has_value());
  expect_busy(served.endpoint.port());
  // The two held connections still work.
  ASSERT_TRUE(first.request("GET", "/metrics"));
  EXPECT_TRUE(first.read().has_value());
}

using Held = std::vector<std::unique_ptr<HttpClient>>;

// `count` connections held open at once, each answered 200; empty when any
// is refused or unanswered.
Held hold(std::uint16_t port, std::size_t count) {
  Held clients;
  for (std::size_t i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<HttpClient>(port));
    if (!clients.back()->request("GET", "/metrics")) {
      return {};
    }
    const std::optional<Reply> reply = clients.back()->read();
    if (!reply.has_value() || reply->status != 200) {
      return {};
    }
  }
  return clients;
}

// `hold`, tried again within kPatience: the endpoint gives a slot back when
// it sees its connection close, a moment after the client has gone.
Held hold_soon(std::uint16_t port, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    Held held = hold(port, count);
    if (!held.empty()) {
      return held;
    }
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

class SlotTest : public testing::TestWithParam<std::size_t> {};

TEST_P(SlotTest, SlotsComeBackAfterConnectionsOverTheLimitAreRefused) {
  const std::size_t limit = GetParam();
  HttpEndpoint::Options options;
  options.max_connections = limit;
  Served served(3, options);
  const std::uint16_t port = served.endpoint.port();
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const Held held = hold_soon(port, limit);
    ASSERT_EQ(held.size(), limit);
    // More refusals than slots, one at a time, then some left by their
    // clients with a reset.
    for (std::size_t i = 0; i < limit + 2; ++i) {
      expect_busy(port);
    }
    for (int i = 0; i < 3; ++i) {
      HttpClient rude(port);
      rude.reset();
    }
  }
  EXPECT_EQ(hold_soon(port, limit).size(), limit);
}

INSTANTIATE_TEST_SUITE_P(Limits, SlotTest, testing::Values(std::size_t{1}, std::size_t{3}));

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
  // Stopped while the first response is on its way and the others wait.
  ASSERT_TRUE(response_begun(*clients.front()));
  endpoint.reset();
  // Every connection is closed, answered or not, and nothing of this
  // process listens any more.
  for (auto& client : clients) {
    EXPECT_TRUE(client->closed_by_server(kPatience));
  }
  EXPECT_THAT(velnora_test::listening_ports(), testing::IsEmpty());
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
  velnora::Metrics owned_by_caller;
  EXPECT_THROW(served.endpoint.expose(PrometheusFamily("test_events", "n"), owned_by_caller),
               std::invalid_argument);
  served.expect_scrape_works();
}

// How a registry is handed to `expose`: shared or by reference.
enum class Form { kShared, kReference };

struct TwiceCase {
  const char* what;
  Form first;
  Form second;
};

std::ostream& operator<<(std::ostream& os, const TwiceCase& c) { return os << c.what; }

class ExposeTwiceTest : public testing::TestWithParam<TwiceCase> {};

TEST_P(ExposeTwiceTest, RefusesOneRegistryUnderASecondFamily) {
  HttpEndpoint endpoint;
  auto registry = std::make_shared<velnora::Metrics>();
  registry->add("one", 1);
  const auto expose = [&](Form form, const char* family) {
    if (form == Form::kShared) {
      endpoint.expose(PrometheusFamily(family, "n"), registry);
    } else {
      endpoint.expose(PrometheusFamily(family, "n"), *registry);
    }
  };
  expose(GetParam().first, "first_family");
  try {
    expose(GetParam().second, "second_family");
    ADD_FAILURE() << "one registry exposed twice";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("\"first_family\""));
    EXPECT_THAT(e.what(), HasSubstr("\"second_family\""));
  }
  const std::optional<Reply> reply = fetch(endpoint.port());
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body,
            "# HELP first_family Counted by velnora\n"
            "# TYPE first_family counter\n"
            "first_family{n=\"one\"} 1\n");
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ExposeTwiceTest,
    testing::Values(TwiceCase{"shared_then_shared", Form::kShared, Form::kShared},
                    TwiceCase{"shared_then_reference", Form::kShared, Form::kReference},
                    TwiceCase{"reference_then_shared", Form::kReference, Form::kShared},
                    TwiceCase{"reference_then_reference", Form::kReference, Form::kReference}),
    velnora_test::CaseName());

// The same registry under the same family is the registry's fault, not
// another registry's: the message says so.
TEST(HttpEndpointTest, OneRegistryTwiceUnderOneFamilyNamesTheRegistry) {
  HttpEndpoint endpoint;
  velnora::Metrics registry;
  endpoint.expose(PrometheusFamily("events", "n"), registry);
  try {
    endpoint.expose(PrometheusFamily("events", "n"), registry);
    ADD_FAILURE() << "one registry exposed twice";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("this registry is already exposed as \"events\""));
    EXPECT_THAT(e.what(), Not(HasSubstr("another registry")));
  }
}

// A refused expose leaves the endpoint as it was: a registry refused for a
// family that another registry has is neither kept alive nor taken for
// exposed, and goes under a free family afterwards.
TEST(HttpEndpointTest, ARefusedExposeLeavesNothingBehind) {
  velnora::Metrics first;
  velnora::Metrics second;
  first.add("one", 1);
  second.add("not a series", 2);
  HttpEndpoint endpoint;
  endpoint.expose(PrometheusFamily("events", "n"), first);
  std::weak_ptr<velnora::Metrics> watch;
  {
    auto refused = std::make_shared<velnora::Metrics>();
    watch = refused;
    EXPECT_THROW(endpoint.expose(PrometheusFamily("events", "n"), refused), std::invalid_argument);
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_THROW(endpoint.expose(PrometheusFamily("events", "other"), second), std::invalid_argument);
  EXPECT_THROW(endpoint.expose(velnora::PrometheusSeries(PrometheusFamily("events", "n")), second),
               std::invalid_argument);
  endpoint.expose(velnora::PrometheusSeries(PrometheusFamily("more_events", "n")), second);
  const std::optional<Reply> reply = fetch(endpoint.port());
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body,
            "# HELP events Counted by velnora\n# TYPE events counter\nevents{n=\"one\"} 1\n"
            "# HELP more_events Counted by velnora\n"
            "# TYPE more_events counter\n"
            "more_events{n=\"not a series\"} 2\n"
            "# HELP velnora_fallback_names Counter names that are not series, sent whole to the "
            "fallback family named\n"
            "# TYPE velnora_fallback_names gauge\n"
            "velnora_fallback_names{family=\"more_events\"} 1\n");
}

// A registry of series names beside one family: one group per family in
// byte order, the series with their labels sorted, the rest in the
// fallback, and a series family that another registry's family shares in
// one group.
TEST(HttpEndpointTest, ServesSeriesBesideAFamily) {
  HttpEndpoint endpoint;
  velnora::Metrics series;
  velnora::Metrics family;
  endpoint.expose(PrometheusFamily("jobs_total", "queue", "Jobs by queue"), family);
  endpoint.expose(velnora::PrometheusSeries(PrometheusFamily("other_total", "name"),
                                            {{"http_requests_total", "Requests served"}}),
                  series);
  series.add(R"(http_requests_total{method="GET",code="200"})", 3);
  series.add(R"(http_requests_total{code="200",method="GET",})", 2);  // the same series
  series.add(R"(jobs_total{queue="fast"})", 4);
  series.add("not a series", 1);
  family.add("slow", 5);
  const std::optional<Reply> reply = fetch(endpoint.port());
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body,
            "# HELP http_requests_total Requests served\n"
            "# TYPE http_requests_total counter\n"
            "http_requests_total{code=\"200\",method=\"GET\"} 5\n"
            "# HELP jobs_total Jobs by queue\n"
            "# TYPE jobs_total counter\n"
            "jobs_total{queue=\"fast\"} 4\n"
            "jobs_total{queue=\"slow\"} 5\n"
            "# HELP other_total Counted by velnora\n"
            "# TYPE other_total counter\n"
            "other_total{name=\"not a series\"} 1\n"
            "# HELP velnora_fallback_names Counter names that are not series, sent whole to the "
            "fallback family named\n"
            "# TYPE velnora_fallback_names gauge\n"
            "velnora_fallback_names{family=\"other_total\"} 1\n");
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
    EXPECT_EQ(reply->body,
              "# HELP owned Counted by velnora\n# TYPE owned counter\nowned{n=\"kept\"} 5\n");
  }
  EXPECT_TRUE(watch.expired());
}

TEST(HttpEndpointTest, ServesARegistryTheCallerOwns) {
  velnora::Metrics registry;  // declared first: it outlives the endpoint
  HttpEndpoint endpoint;
  endpoint.expose(PrometheusFamily("by_reference", "n"), registry);
  registry.add("seen", 2);
  const std::optional<Reply> reply = fetch(endpoint.port());
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body,
            "# HELP by_reference Counted by velnora\n"
            "# TYPE by_reference counter\n"
            "by_reference{n=\"seen\"} 2\n");
  registry.add("seen", 3);
  EXPECT_EQ(fetch(endpoint.port())->body,
            "# HELP by_reference Counted by velnora\n"
            "# TYPE by_reference counter\n"
            "by_reference{n=\"seen\"} 5\n");
}

TEST(HttpEndpointTest, HeadWithGzipIsNotCompressed) {
  Served served(2000);
  HttpClient client(served.endpoint.port());
  ASSERT_TRUE(client.request("HEAD", "/metrics", {{"Accept-Encoding", "gzip"}}));
  const std::optional<Reply> head = client.read(true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200U);
  EXPECT_EQ(head->header("content-encoding"), "gzip");
  EXPECT_EQ(head->header("content-type"), kContentType);
  // Its length would be known only by compressing.
  EXPECT_EQ(head->headers.count("content-length"), 0U);
  EXPECT_EQ(head->body, "");
  // The connection goes on.
  ASSERT_TRUE(client.request("GET", "/metrics", {{"Accept-Encoding", "gzip"}}));
  const std::optional<Reply> get = client.read();
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(velnora_test::gunzip(get->body), expected_text(served.registry));
}

// The kept buffer: scrapes render into the last one's buffer.

struct ReuseCase {
  const char* what;
  bool gzip;
  bool openmetrics;
};

std::ostream& operator<<(std::ostream& os, const ReuseCase& c) { return os << c.what; }

class BodyReuseTest : public testing::TestWithParam<ReuseCase> {};

// Scrape after scrape over one connection, each rendered into the buffer
// of the one before while that buffer is large enough: each body is
// exactly the registry's exposition as it stands, whether the text stays
// the same, grows, shrinks to a few lines (and so to much less than the
// buffer holds) or grows again, and whatever HEAD requests come between.
TEST_P(BodyReuseTest, EachScrapeIsExactlyTheRegistryAsItStands) {
  Served served(20000);
  HttpClient client(served.endpoint.port());
  Headers headers;
  if (GetParam().gzip) {
    headers.emplace_back("Accept-Encoding", "gzip");
  }
  if (GetParam().openmetrics) {
    headers.emplace_back("Accept", kPrometheusAccept);
  }
  const auto expect_body = [&](const std::string& when) {
    SCOPED_TRACE(when);
    ASSERT_TRUE(client.request("GET", "/metrics", headers));
    const std::optional<Reply> reply = client.read();
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->status, 200U);
    EXPECT_EQ(reply->header("content-length"), std::to_string(reply->body.size()));
    const std::string text = GetParam().gzip ? velnora_test::gunzip(reply->body) : reply->body;
    std::string expected = expected_text(served.registry);
    if (GetParam().openmetrics) {
      // The family without its _total, which the test family has not.
      std::string lines;
      for (std::size_t at = 0; at < expected.size();) {
        const std::size_t end = expected.find('\n', at) + 1;
        std::string line = expected.substr(at, end - at);
        if (line.rfind("test_events{", 0) == 0) {
          line.insert(std::string("test_events").size(), "_total");
        }
        lines += line;
        at = end;
      }
      expected = lines + "# EOF\n";
    }
    EXPECT_EQ(text, expected);
  };
  for (int round = 0; round < 3; ++round) {
    expect_body("the same registry, scrape " + std::to_string(round));
  }
  served.registry->add("a fairly long counter name, number 7", 1000000000);
  expect_body("a count grown by ten digits");
  ASSERT_TRUE(client.request("HEAD", "/metrics", headers));
  ASSERT_TRUE(client.read(true).has_value());
  for (std::size_t i = 20000; i < 30000; ++i) {
    served.registry->add("a fairly long counter name, number " + std::to_string(i), 3);
  }
  expect_body("half as many names again");
  served.registry->set({{"left", 2}, {"right", 5}});
  expect_body("shrunk to two names");
  expect_body("two names again");
  for (std::size_t i = 0; i < 20000; ++i) {
    served.registry->add("a fairly long counter name, number " + std::to_string(i), 1);
  }
  expect_body("grown again");
}

INSTANTIATE_TEST_SUITE_P(Encodings, BodyReuseTest,
                         testing::Values(ReuseCase{"identity", false, false},
                                         ReuseCase{"gzip", true, false},
                                         ReuseCase{"identity_openmetrics", false, true},
                                         ReuseCase{"gzip_openmetrics", true, true}),
                         velnora_test::CaseName());

// A buffer is kept only once its body is sent: a scrape that comes while
// another's large body is still being written renders into a buffer of its
// own, and the body being written is sent as it was rendered.
TEST(HttpEndpointTest, ABodyStillBeingSentIsNotRenderedInto) {
  HttpEndpoint::Options options;
  options.write_timeout = 60s;  // the client that waits stays connected
  Served served(100000, options);
  served.expect_scrape_works();  // leaves its buffer for the next
  const std::string before = expected_text(served.registry);
  // A response of megabytes that this client does not read yet: the
  // endpoint's write of it waits on the socket buffers.
  HttpClient waiting(served.endpoint.port());
  ASSERT_TRUE(waiting.request("GET", "/metrics"));
  ASSERT_TRUE(response_begun(waiting));
  // Every line of the next text differs from the one in flight.
  for (std::size_t i = 0; i < 100000; ++i) {
    served.registry->add("a fairly long counter name, number " + std::to_string(i), 1);
  }
  served.expect_scrape_works();
  served.expect_scrape_works();
  const std::optional<Reply> first = waiting.read();
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->status, 200U);
  EXPECT_TRUE(first->body == before) << "the body in flight changed while it was sent";
  served.expect_scrape_works();
}

#ifdef __GLIBC__
// The heap in use, as glibc counts it: in its arenas and mapped apart.
std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// The heap in use once `settled(heap)` holds, or after five seconds
// whatever it is then: the endpoint's thread lets go of what a scrape used
// just after the client has read the whole body.
template <typename Settled>
std::size_t heap_once(Settled settled) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::size_t heap = heap_in_use();
  while (!settled(heap) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    heap = heap_in_use();
  }
  return heap;
}
#endif

// What the endpoint keeps between scrapes: one buffer, about the size of the
// last text, however many scrapes there are; and none of a size that the
// last text is far below, so that a text that shrank gives its room back.
TEST(HttpEndpointTest, KeepsOneBufferOfTheLastTextBetweenScrapes) {
#ifndef __GLIBC__
  GTEST_SKIP() << "reads the heap in use through glibc's mallinfo2";
#else
  {
    // A sanitizer's allocator, for one, tells mallinfo2 nothing.
    constexpr std::size_t kMegabyte = std::size_t{1} << 20U;
    const std::size_t empty = heap_in_use();
    void* volatile block = std::malloc(kMegabyte);  // NOLINT(cppcoreguidelines-no-malloc)
    const bool reported = heap_in_use() >= empty + kMegabyte;
    std::free(block);  // NOLINT(cppcoreguidelines-no-malloc)
    if (!reported) {
      GTEST_SKIP() << "this allocator does not report its heap through mallinfo2";
    }
  }
  Served served(100000);
  const std::size_t text = expected_text(served.registry).size();
  ASSERT_GT(text, std::size_t{5} << 20U);
  const std::size_t without = heap_in_use();
  served.expect_scrape_works();
  const std::size_t kept = heap_once([&](std::size_t heap) {
    return heap >= without + text && heap <= without + text + text / 4;
  });
  EXPECT_GE(kept, without + text);
  EXPECT_LE(kept, without + text + text / 4);
  for (int i = 0; i < 5; ++i) {
    served.expect_scrape_works();
  }
  EXPECT_LE(heap_once([&](std::size_t heap) { return heap <= kept + text / 8; }), kept + text / 8)
      << "more than one buffer kept";
  served.registry->set({{"only", 1}});
  const std::size_t shrunk = heap_in_use();
  served.expect_scrape_works();
  EXPECT_LE(heap_once([&](std::size_t heap) { return heap + text <= shrunk + text / 8; }) + text,
            shrunk + text / 8)
      << "the large buffer was kept";
#endif
}

// The process's minor page faults so far: pages the system mapped afresh.
long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// A text too large for the allocator to keep in its heaps once freed (glibc
// maps anything past 32 MB anew each time, and unmaps it when it is freed):
// each scrape after the first writes into the buffer the one before left,
// so that the system maps no page of it again; a buffer allocated afresh
// would fault on each of its pages as the render writes it.
TEST(HttpEndpointTest, RendersEachScrapeIntoMemoryAlreadyMapped) {
  Served served(640000);
  const std::size_t pages = expected_text(served.registry).size() / 4096;
  ASSERT_GT(pages, std::size_t{10000});
  // Read and dropped a piece at a time, so that the test's own side maps
  // nothing for the body.
  const auto scrape = [&] {
    HttpClient client(served.endpoint.port());
    ASSERT_TRUE(client.request("GET", "/metrics", {{"Connection", "close"}}));
    std::size_t received = 0;
    ASSERT_TRUE(client.closed_by_server(kPatience, &received));
    EXPECT_GT(received, pages * 4096);
  };
  scrape();
  scrape();
  const long before = minor_faults();
  scrape();
  EXPECT_LT(minor_faults() - before, static_cast<long>(pages / 10));
}

using Exported = std::map<std::string, std::uint64_t>;

// The samples of family `wrap` in one scrape, by counter name.
Exported exported_by(std::uint16_t port) {
  const std::optional<Reply> reply = fetch(port);
  EXPECT_TRUE(reply.has_value());
  if (!reply.has_value()) {
    return {};
  }
  std::vector<velnora_test::Family> families;
  EXPECT_EQ(velnora_test::parse_exposition(reply->body, families), "");
  Exported exported;
  if (families.size() == 1) {
    for (const auto& sample : families[0].samples) {
      exported[velnora_test::counter_name(sample, "n")] = sample.value;
    }
  } else {
    ADD_FAILURE() << "expected one family in: " << reply->body;
  }
  return exported;
}

struct TotalStep {
  std::function<void(velnora::Metrics&)> change;  // before the scrape
  Exported exported;                              // what that scrape exports
};

struct TotalsCase {
  const char* what;
  std::vector<TotalStep> steps;
};

std::ostream& operator<<(std::ostream& os, const TotalsCase& c) { return os << c.what; }

class TotalsTest : public testing::TestWithParam<TotalsCase> {};

TEST_P(TotalsTest, ExportsEachScrapeAsExpected) {
  velnora::Metrics registry;
  HttpEndpoint endpoint;
  endpoint.expose(PrometheusFamily("wrap", "n"), registry);
  std::size_t step = 0;
  for (const TotalStep& s : GetParam().steps) {
    s.change(registry);
    EXPECT_EQ(exported_by(endpoint.port()), s.exported) << "scrape " << step;
    ++step;
  }
}

constexpr std::uint64_t kWrap = std::uint64_t{1} << 32;

INSTANTIATE_TEST_SUITE_P(
    Changes, TotalsTest,
    testing::Values(
        TotalsCase{
            "wrap_between_scrapes_adds_the_move",
            {{[](velnora::Metrics& m) { m.add("a", UINT_MAX - 1); }, {{"a", UINT_MAX - 1}}},
             // 5 more: the count wraps to 3, the total goes on.
             {[](velnora::Metrics& m) { m.add("a", 5); }, {{"a", UINT_MAX + 5ULL - 1}}},
             {[](velnora::Metrics&) {}, {{"a", UINT_MAX + 5ULL - 1}}},
             // Three more times nearly 2^32 between scrapes.
             {[](velnora::Metrics& m) { m.add("a", UINT_MAX); }, {{"a", kWrap + UINT_MAX + 3ULL}}},
             {[](velnora::Metrics& m) { m.add("a", UINT_MAX); },
              {{"a", 2 * kWrap + UINT_MAX + 2ULL}}},
             {[](velnora::Metrics& m) { m.add("a", UINT_MAX); },
              {{"a", 3 * kWrap + UINT_MAX + 1ULL}}}}},
        TotalsCase{"names_wrap_independently",
                   {{[](velnora::Metrics& m) {
                       m.add("a", UINT_MAX);
                       m.add("b", 10);
                     },
                     {{"a", UINT_MAX}, {"b", 10}}},
                    {[](velnora::Metrics& m) {
                       m.add("a", 2);
                       m.add("c", 7);
                     },
                     {{"a", kWrap + 1}, {"b", 10}, {"c", 7}}}}},
        TotalsCase{"clear_is_carried_forward",
                   {{[](velnora::Metrics& m) { m.add("a", UINT_MAX); }, {{"a", UINT_MAX}}},
                    {[](velnora::Metrics& m) { m.add("a", 10); }, {{"a", kWrap + 9}}},
                    {[](velnora::Metrics& m) {
                       m.clear();
                       m.add("a", 4);
                     },
                     {{"a", kWrap + 13}}},
                    {[](velnora::Metrics& m) { m.add("a", UINT_MAX); }, {{"a", 2 * kWrap + 12}}}}},
        TotalsCase{"a_drain_lowers_nothing",
                   {{[](velnora::Metrics& m) { m.add("a", 100); }, {{"a", 100}}},
                    {[](velnora::Metrics& m) {
                       m.add("a", 20);  // counted after the scrape, drained before the next
                       static_cast<void>(m.get_data_and_clear());
                       m.add("a", 150);
                     },
                     {{"a", 270}}}}},
        TotalsCase{"a_drained_name_stays_at_its_total",
                   {{[](velnora::Metrics& m) {
                       m.add("a", 3);
                       m.add("b", 1);
                     },
                     {{"a", 3}, {"b", 1}}},
                    {[](velnora::Metrics& m) {
                       static_cast<void>(m.get_data_and_clear());
                       m.add("b", 1);
                     },
                     {{"a", 3}, {"b", 2}}},
                    {[](velnora::Metrics& m) { m.add("a", 1); }, {{"a", 4}, {"b", 2}}}}},
        TotalsCase{"wraps_before_the_first_scrape",
                   {{[](velnora::Metrics& m) {
                       for (int i = 0; i < 5; ++i) {
                         m.add("a", UINT_MAX);
                       }
                       m.add("a", 7);
                     },
                     {{"a", 5 * std::uint64_t{UINT_MAX} + 7}}}}},
        TotalsCase{"set_is_a_reset",
                   {{[](velnora::Metrics& m) { m.add("a", UINT_MAX); }, {{"a", UINT_MAX}}},
                    {[](velnora::Metrics& m) { m.add("a", 1); }, {{"a", kWrap}}},
                    {[](velnora::Metrics& m) {
                       m.set({{"a", 1}, {"b", 2}});
                     },
                     {{"a", 1}, {"b", 2}}}}},
        TotalsCase{"names_a_set_removed_leave_and_come_back_from_their_count",
                   {{[](velnora::Metrics& m) {
                       m.add("a", UINT_MAX);
                       m.add("b", 1);
                     },
                     {{"a", UINT_MAX}, {"b", 1}}},
                    {[](velnora::Metrics& m) { m.add("a", 2); }, {{"a", kWrap + 1}, {"b", 1}}},
                    {[](velnora::Metrics& m) {
                       m.set({{"b", 1}});
                     },
                     {{"b", 1}}},
                    {[](velnora::Metrics& m) { m.add("a", 6); }, {{"a", 6}, {"b", 1}}}}},
        // A count written through operator[]'s reference is the caller's:
        // the total takes it as its low half, a smaller one as a reset.
        TotalsCase{"smaller_through_the_reference_lowers_the_total",
                   {{[](velnora::Metrics& m) { m.add("a", 5); }, {{"a", 5}}},
                    {[](velnora::Metrics& m) { m["a"] = 1; }, {{"a", 1}}}}}),
    velnora_test::CaseName());

struct QvalueCase {
  const char* what;
  std::string q;
  bool positive;
};

std::ostream& operator<<(std::ostream& os, const QvalueCase& c) { return os << c.what; }

class QvalueTest : public testing::TestWithParam<QvalueCase> {};

TEST_P(QvalueTest, ParsesAsHttpDefinesIt) {
  EXPECT_EQ(velnora::internal::positive_qvalue(GetParam().q), GetParam().positive);
}

TEST_P(QvalueTest, DecidesWhetherGzipIsSent) {
  Served served(3);
  const std::optional<Reply> reply = fetch(served.endpoint.port(), "GET", "/metrics",
                                           {{"Accept-Encoding", "gzip;q=" + GetParam().q}});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->header("content-encoding"), GetParam().positive ? "gzip" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Values, QvalueTest,
    testing::Values(
        QvalueCase{"zero", "0", false}, QvalueCase{"zero_dot", "0.", false},
        QvalueCase{"zero_three_decimals", "0.000", false}, QvalueCase{"least", "0.001", true},
        QvalueCase{"half", "0.5", true}, QvalueCase{"most_below_one", "0.999", true},
        QvalueCase{"one", "1", true}, QvalueCase{"one_dot", "1.", true},
        QvalueCase{"one_three_zeros", "1.000", true}, QvalueCase{"minus_one", "-1", false},
        QvalueCase{"minus_half", "-0.5", false}, QvalueCase{"plus_one", "+1", false},
        QvalueCase{"above_one", "1.001", false}, QvalueCase{"one_and_a_half", "1.5", false},
        QvalueCase{"two", "2", false}, QvalueCase{"four_decimals", "0.0001", false},
        QvalueCase{"one_four_zeros", "1.0000", false}, QvalueCase{"no_leading_digit", ".5", false},
        QvalueCase{"leading_zeros", "00.5", false}, QvalueCase{"empty", "", false},
        QvalueCase{"trailing_junk", "0.5x", false}, QvalueCase{"comma_decimal", "0,5", false},
        QvalueCase{"exponent", "1e0", false}, QvalueCase{"space_inside", "0. 5", false}),
    velnora_test::CaseName());

// The rule of the buffer kept: at most 5/4 of its text and 64 KiB more,
// and only the last one given.
struct KeptCase {
  const char* what;
  std::size_t capacity;  // of the buffer given
  std::size_t text;      // the size of its text
  bool kept;
};

std::ostream& operator<<(std::ostream& os, const KeptCase& c) { return os << c.what; }

class BodyBufferTest : public testing::TestWithParam<KeptCase> {};

TEST_P(BodyBufferTest, KeepsABufferOnlyWithinItsBound) {
  velnora::internal::BodyBuffer buffers;
  EXPECT_EQ(buffers.take().capacity(), std::string().capacity());
  std::string body(GetParam().capacity, 'x');
  const std::size_t capacity = body.capacity();
  const char* const data = body.data();
  buffers.give(std::move(body), GetParam().text);
  EXPECT_EQ(buffers.kept_capacity(), GetParam().kept ? capacity : 0);
  std::string taken = buffers.take();
  EXPECT_EQ(buffers.kept_capacity(), 0U);
  EXPECT_EQ(taken, "");
  if (GetParam().kept) {
    EXPECT_EQ(taken.data(), data);
    EXPECT_EQ(taken.capacity(), capacity);
  } else {
    EXPECT_EQ(taken.capacity(), std::string().capacity());
  }
}

constexpr std::size_t kSlack = velnora::internal::BodyBuffer::kKeptSlack;

INSTANTIATE_TEST_SUITE_P(
    Sizes, BodyBufferTest,
    testing::Values(KeptCase{"as_large_as_its_text", 8000000, 8000000, true},
                    KeptCase{"at_the_bound", 10000000 + kSlack, 8000000, true},
                    KeptCase{"just_past_the_bound", 10000000 + kSlack + 1, 8000000, false},
                    KeptCase{"text_shrunk_to_a_tenth", 8000000, 800000, false},
                    KeptCase{"a_small_text_within_the_slack", kSlack, 100, true},
                    KeptCase{"no_text", kSlack + 1, 0, false}),
    velnora_test::CaseName());

TEST(BodyBufferTest, KeepsOnlyTheLastGiven) {
  velnora::internal::BodyBuffer buffers;
  std::string first(1000000, 'a');
  std::string second(2000000, 'b');
  const char* const second_data = second.data();
  buffers.give(std::move(first), 1000000);
  buffers.give(std::move(second), 2000000);
  EXPECT_GE(buffers.kept_capacity(), 2000000U);
  EXPECT_EQ(buffers.take().data(), second_data);
  EXPECT_EQ(buffers.take().capacity(), std::string().capacity());
}

struct GzipSizeCase {
  const char* what;
  std::size_t bytes;
  bool fits;
};

std::ostream& operator<<(std::ostream& os, const GzipSizeCase& c) { return os << c.what; }

class GzipSizeTest : public testing::TestWithParam<GzipSizeCase> {};

TEST_P(GzipSizeTest, GuardsTheInputAndTheBoundOnTheOutput) {
  EXPECT_EQ(velnora::internal::gzip_fits(GetParam().bytes), GetParam().fits);
}

constexpr std::size_t kMostUInt = UINT_MAX;

INSTANTIATE_TEST_SUITE_P(
    Sizes, GzipSizeTest,
    testing::Values(GzipSizeCase{"nothing", 0, true}, GzipSizeCase{"a_megabyte", 1U << 20U, true},
                    // The bound adds about 0.03 % to the input.
                    GzipSizeCase{"well_below_the_limit", kMostUInt - kMostUInt / 1000, true},
                    // The input fits 32 bits, its bound does not.
                    GzipSizeCase{"input_at_the_limit", kMostUInt, false},
                    GzipSizeCase{"bound_just_past", kMostUInt - 1000, false},
                    GzipSizeCase{"input_past_the_limit", kMostUInt + std::size_t{1}, false}),
    velnora_test::CaseName());

// Compressed over the text itself: text that compresses, text that does
// not (whose output overtakes what is unread and goes apart), nothing, and
// more than one piece of output.
TEST(GzipTest, CompressesOverTheTextWhateverItHolds) {
  std::mt19937 random(5);  // NOLINT(cert-msc32-c,cert-msc51-cpp)
  std::string noise(300000, '\0');
  for (auto& c : noise) {
    c = static_cast<char>(random());
  }
  std::string lines;
  for (int i = 0; i < 100000; ++i) {
    lines += "f_total{n=\"" + std::to_string(i) + "\"} " + std::to_string(i * 7) + "\n";
  }
  for (const std::string& text : {std::string(), std::string("x"), lines, noise, lines + noise}) {
    const std::string packed = velnora::internal::gzip_over(text, 1, "the text");
    EXPECT_EQ(velnora_test::gunzip(packed), text) << text.size() << " bytes";
    if (text.size() == lines.size()) {
      EXPECT_LT(packed.size(), text.size() / 4);
    }
  }
}
}  // namespace
