// Allocation-failure injection into the HTTP endpoint. The global operator
// new is replaced (see failing_new.h) by one that, once armed, fails
// allocations made by one kind of thread: the endpoint's own threads, or
// the test's thread while it constructs an endpoint. It fails the k-th such
// allocation, or every n-th. Every connection must then be answered (200
// with the exact exposition, 500 or 503) or closed, the process must live,
// the totals must be intact for the next scrape, and every connection slot
// must come back. The same replacement counts live allocations, for the
// totals of vanished names.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "exposition_parser.h"
#include "failing_new.h"
#include "http_client.h"
#include "http_endpoint.h"
#include "own_process.h"

namespace {

// Which threads an armed failure applies to.
enum Role : int { kEndpointThread = 0, kTestThread = 1 };

thread_local int t_role = kEndpointThread;  // the test's thread says otherwise
std::atomic<int> g_target{-1};              // the role whose allocations may fail
std::atomic<long> g_countdown{0};           // > 0: the allocation taking it to 0 fails
std::atomic<long> g_every{0};               // > 0: every g_every-th allocation fails
std::atomic<long> g_counted{0};             // allocations counted for g_every
std::atomic<long> g_fired{0};               // failures so far
std::atomic<bool> g_count_tasks{false};     // record the threads alive at a failure
std::atomic<int> g_most_tasks_at_failure{0};
using velnora_test::g_live;  // allocations not yet freed

}  // namespace

bool velnora_test::allocation_fails() noexcept {
  if (t_role != g_target.load(std::memory_order_relaxed)) {
    return false;
  }
  const bool counted_down =
      g_countdown.load(std::memory_order_relaxed) > 0 && g_countdown.fetch_sub(1) == 1;
  const long every = g_every.load(std::memory_order_relaxed);
  if (!counted_down && !(every > 0 && g_counted.fetch_add(1) % every == every - 1)) {
    return false;
  }
  g_fired.fetch_add(1);
  if (g_count_tasks.load()) {
    const int now = velnora_test::threads();
    int most = g_most_tasks_at_failure.load();
    while (now > most && !g_most_tasks_at_failure.compare_exchange_weak(most, now)) {
    }
  }
  return true;
}

namespace {

using namespace std::chrono_literals;
using velnora::HttpEndpoint;
using velnora::PrometheusFamily;
using velnora_test::HttpClient;
using velnora_test::Reply;
using Totals = std::map<std::string, std::uint64_t>;
using Exported = std::map<std::string, Totals>;  // by family

// Failures armed for one scope, on threads of `role`.
class Armed {
 public:
  Armed(Role role, long countdown, long every) {
    g_fired.store(0);
    g_counted.store(0);
    g_countdown.store(countdown);
    g_every.store(every);
    g_target.store(role);
  }
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;
  Armed(Armed&&) = delete;
  Armed& operator=(Armed&&) = delete;
  ~Armed() { disarm(); }

  static void disarm() {
    g_target.store(-1);
    g_countdown.store(0);
    g_every.store(0);
  }
};

// Runs on the test's thread: its allocations fail only when it asks.
class EndpointFailureTest : public testing::Test {
 protected:
  void SetUp() override { t_role = kTestThread; }
  void TearDown() override { Armed::disarm(); }
};

// The samples of every family in an exposition, or a failure.
Exported parse(const std::string& body) {
  std::vector<velnora_test::Family> families;
  EXPECT_EQ(velnora_test::parse_exposition(body, families), "");
  Exported exported;
  for (const auto& family : families) {
    Totals& totals = exported[family.name];
    for (const auto& sample : family.samples) {
      totals[velnora_test::counter_name(sample, "n")] = sample.value;
    }
  }
  return exported;
}

// How long a test waits for the endpoint to do what it must: give a slot
// back, arm its listener again, answer or close a connection. Only a
// failing test waits this long, so it is generous, for busy machines and
// sanitizers.
constexpr auto kPatience = 60s;

// What one connection got.
struct Outcome {
  std::optional<Reply> reply;
  bool closed = false;  // by the server, within kPatience
};

// One GET of /metrics on a connection of its own; when it gets no answer,
// waits (unless told not to) for the server to close the connection.
Outcome scrape(std::uint16_t port, bool gzip, bool wait_for_close = true) {
  Outcome outcome;
  HttpClient client(port);
  if (!client.connected()) {
    return outcome;
  }
  const velnora_test::Headers headers =
      gzip ? velnora_test::Headers{{"Accept-Encoding", "gzip"}} : velnora_test::Headers{};
  if (client.request("GET", "/metrics", headers)) {
    outcome.reply = client.read();
  }
  outcome.closed =
      wait_for_close && !outcome.reply.has_value() && client.closed_by_server(kPatience);
  return outcome;
}

// A failed connection got a 500 or 503 or was closed; one that got a 200
// got exactly `expected`.
void expect_answered_or_closed(const Outcome& outcome, const Exported& expected) {
  if (!outcome.reply.has_value()) {
    EXPECT_TRUE(outcome.closed) << "neither answered nor closed";
    return;
  }
  const Reply& reply = *outcome.reply;
  if (reply.status == 200) {
    const std::string body =
        reply.header("content-encoding") == "gzip" ? velnora_test::gunzip(reply.body) : reply.body;
    EXPECT_EQ(parse(body), expected);
  } else {
    EXPECT_THAT(reply.status, testing::AnyOf(500U, 503U));
    EXPECT_EQ(reply.header("connection"), "close");
  }
}

// An unarmed scrape answers 200 with exactly `expected`. It is tried again
// until it is served, within kPatience, while the endpoint may not be ready
// for it yet: a failure may have left the listener to be armed again (the
// connection is then closed unanswered), and the connections the test has
// just closed give their slots back only once the endpoint sees them close
// (until then it answers 503).
void expect_exported(std::uint16_t port, const Exported& expected) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  Outcome outcome;
  for (;;) {
    outcome = scrape(port, false, false);
    const bool busy = outcome.reply.has_value() && outcome.reply->status == 503;
    if ((outcome.reply.has_value() && !busy) || std::chrono::steady_clock::now() >= deadline) {
      break;
    }
    std::this_thread::sleep_for(10ms);  // the poll's interval, not a wait for the slots
  }
  ASSERT_TRUE(outcome.reply.has_value()) << "no answer within " << kPatience.count() << " s";
  ASSERT_EQ(outcome.reply->status, 200U) << outcome.reply->body;
  EXPECT_EQ(parse(outcome.reply->body), expected);
}

// Every slot is free: `limit` connections are served at once, and one more
// is answered 503. Tried again within kPatience, as slots come back when the
// endpoint sees their connections close, and the one more is closed
// unanswered while earlier refusals are still in flight.
void expect_every_slot_free(std::uint16_t port, std::size_t limit) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<std::unique_ptr<HttpClient>> held;
    bool served = true;
    for (std::size_t i = 0; served && i < limit; ++i) {
      held.push_back(std::make_unique<HttpClient>(port));
      const bool sent = held.back()->request("GET", "/metrics");
      const std::optional<Reply> reply = sent ? held.back()->read() : std::nullopt;
      served = reply.has_value() && reply->status == 200;
    }
    if (served) {
      HttpClient extra(port);
      if (const std::optional<Reply> busy = extra.read(); busy.has_value()) {
        EXPECT_EQ(busy->status, 503U);
        return;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << limit << " connections and a refused one were not served at once within "
                << kPatience.count() << " s";
}

std::string long_name(int i) {
  return "a counter name longer than a short string, " + std::to_string(i);
}

// A registry whose counts wrap and one emptied and refilled between
// scrapes, exposed on one endpoint, with the totals they must export.
struct Scene {
  explicit Scene(HttpEndpoint::Options options) : endpoint(std::move(options)) {
    endpoint.expose(PrometheusFamily("steady", "n"), steady);
    endpoint.expose(PrometheusFamily("refilled", "n"), refilled);
  }

  // Moves every count between two scrapes: "wrapping" by 2^31, so that it
  // wraps every second time; the others a little; one name is new to
  // `steady` each time, which the export step must insert; and `refilled`
  // is emptied and loaded with names new to it, while its old names must
  // go.
  void count(int round) {
    constexpr unsigned int kHalf = 1U << 31U;
    steady.add("wrapping", kHalf);
    expected["steady"]["wrapping"] += kHalf;
    steady.add(long_name(100 + round), 1);
    expected["steady"][long_name(100 + round)] = 1;
    for (int i = 0; i < 4; ++i) {
      steady.add(long_name(i), static_cast<unsigned int>(round + 1));
      expected["steady"][long_name(i)] += static_cast<unsigned int>(round + 1);
    }
    Totals& refills = expected["refilled"];
    refills.clear();
    std::map<std::string, unsigned int> fresh;
    for (int i = 0; i < 3; ++i) {
      const std::string name = long_name(1000 * (round % 2) + i);
      fresh[name] = static_cast<unsigned int>(i + 1);
      refills[name] = static_cast<unsigned int>(i + 1);
    }
    refilled.set(fresh);
  }

  // Declared before the endpoint, which must not outlive them.
  velnora::Metrics steady;
  velnora::Metrics refilled;
  HttpEndpoint endpoint;
  Exported expected;
};

struct SingleCase {
  bool gzip;
  // Whether the armed scrape renders into the buffer that the scrapes
  // before it left (the registry as it was), or its text has outgrown that
  // buffer, which it frees and allocates anew (the registry counted on).
  bool into_kept_buffer;
};

class SingleFailureTest : public EndpointFailureTest,
                          public testing::WithParamInterface<SingleCase> {};

TEST_P(SingleFailureTest, EveryPointOfAScrapeIsAnsweredOrClosedAndLosesNothing) {
  HttpEndpoint::Options options;
  options.max_connections = 3;
  int k = 1;
  for (; k < 3000; ++k) {
    SCOPED_TRACE("failing allocation " + std::to_string(k));
    // A scene of its own for each point, so that every armed scrape makes
    // the same allocations.
    Scene scene(options);
    const std::uint16_t port = scene.endpoint.port();
    scene.count(0);
    expect_exported(port, scene.expected);
    if (GetParam().into_kept_buffer) {
      // The second renders as much as the first into a buffer reserved for
      // that much, which the armed one then renders into again.
      expect_exported(port, scene.expected);
    } else {
      scene.count(1);
      for (int i = 0; i < 200; ++i) {
        scene.steady.add(long_name(10000 + i), 1);
        scene.expected["steady"][long_name(10000 + i)] = 1;
      }
    }
    Outcome outcome;
    long fired = 0;
    {
      const Armed armed(kEndpointThread, k, 0);
      outcome = scrape(port, GetParam().gzip);
      fired = g_fired.load();
    }
    expect_answered_or_closed(outcome, scene.expected);
    // Whatever that scrape lost, the next one exports every count, and
    // the failed connection's slot is back.
    expect_exported(port, scene.expected);
    expect_every_slot_free(port, options.max_connections);
    if (fired == 0) {
      break;  // the scrape made fewer than k allocations: every point is done
    }
  }
  EXPECT_GT(k, 20) << "too few allocations on the endpoint's threads to be a scrape";
}

INSTANTIATE_TEST_SUITE_P(Encodings, SingleFailureTest,
                         testing::Values(SingleCase{false, false}, SingleCase{true, false},
                                         SingleCase{false, true}, SingleCase{true, true}),
                         [](const testing::TestParamInfo<SingleCase>& single) {
                           return std::string(single.param.gzip ? "gzip" : "plain") +
                                  (single.param.into_kept_buffer ? "_into_the_kept_buffer"
                                                                 : "_outgrowing_the_kept_buffer");
                         });

class RepeatedFailureTest : public EndpointFailureTest, public testing::WithParamInterface<long> {};

TEST_P(RepeatedFailureTest, ConnectionsOverAndUnderTheLimitAreAnsweredOrClosed) {
  HttpEndpoint::Options options;
  options.max_connections = 2;
  options.threads = 2;
  Scene scene(options);
  const std::uint16_t port = scene.endpoint.port();
  scene.count(0);
  expect_exported(port, scene.expected);
  long fired = 0;
  for (int round = 1; round <= 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    scene.count(round);
    std::vector<std::unique_ptr<HttpClient>> clients;
    std::vector<Outcome> outcomes(3);
    {
      const Armed armed(kEndpointThread, 0, GetParam());
      // Three at once, over a limit of two.
      for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<HttpClient>(port));
        static_cast<void>(clients.back()->request("GET", "/metrics"));
      }
      for (std::size_t i = 0; i < clients.size(); ++i) {
        outcomes[i].reply = clients[i]->read();
        outcomes[i].closed =
            !outcomes[i].reply.has_value() && clients[i]->closed_by_server(kPatience);
      }
      fired += g_fired.load();
    }
    clients.clear();
    for (const Outcome& outcome : outcomes) {
      expect_answered_or_closed(outcome, scene.expected);
    }
    expect_exported(port, scene.expected);
  }
  EXPECT_GT(fired, 0);
  expect_every_slot_free(port, options.max_connections);
}

INSTANTIATE_TEST_SUITE_P(EveryNth, RepeatedFailureTest, testing::Values(2L, 3L, 7L, 31L));

// What the constructor leaves behind when it fails is read from this
// process itself: its threads, its descriptors and its listening sockets,
// which no other process can change.
TEST_F(EndpointFailureTest, AFailedConstructionLeavesNothingListeningOrRunning) {
  {
    // Built and gone first, so that what the process sets up once for any
    // endpoint is in the baseline.
    const HttpEndpoint first;
  }
  const int baseline = velnora_test::threads();
  const int descriptors = velnora_test::open_descriptors();
  ASSERT_GT(baseline, 0);
  ASSERT_GT(descriptors, 0);
  ASSERT_THAT(velnora_test::listening_ports(), testing::IsEmpty());
  HttpEndpoint::Options options;
  options.threads = 3;
  g_most_tasks_at_failure.store(0);
  g_count_tasks.store(true);
  std::unique_ptr<HttpEndpoint> endpoint;
  int k = 1;
  for (; k < 3000 && endpoint == nullptr; ++k) {
    SCOPED_TRACE("failing allocation " + std::to_string(k));
    try {
      const Armed armed(kTestThread, k, 0);
      endpoint = std::make_unique<HttpEndpoint>(options);
    } catch (const std::bad_alloc&) {
    } catch (const std::system_error& e) {
      // Asio reports some allocation failures so.
      EXPECT_EQ(e.code(), std::errc::not_enough_memory) << e.what();
    }
    if (endpoint == nullptr) {
      EXPECT_EQ(velnora_test::threads_settled_at(baseline), baseline)
          << "a thread was left running";
      EXPECT_EQ(velnora_test::open_descriptors(), descriptors) << "a descriptor was left open";
      EXPECT_THAT(velnora_test::listening_ports(), testing::IsEmpty()) << "something listens";
    }
  }
  g_count_tasks.store(false);
  ASSERT_NE(endpoint, nullptr);
  // Some failure came while a worker thread was already running: the
  // start of a later one failed, and the constructor stopped the first.
  EXPECT_GT(g_most_tasks_at_failure.load(), baseline);
  // The endpoint built listens and holds descriptors, and is seen to.
  EXPECT_THAT(velnora_test::listening_ports(), testing::ElementsAre(endpoint->port()));
  EXPECT_GT(velnora_test::open_descriptors(), descriptors);
  velnora::Metrics registry;
  registry.add("after", 1);
  endpoint->expose(PrometheusFamily("built", "n"), registry);
  expect_exported(endpoint->port(), {{"built", {{"after", 1}}}});
  endpoint.reset();
  EXPECT_EQ(velnora_test::threads_settled_at(baseline), baseline);
  EXPECT_THAT(velnora_test::listening_ports(), testing::IsEmpty());
}

// An exposed registry keeps cumulative totals, a node per name beside its
// own; a set that replaces the names frees both, and the next scrape keeps
// nothing of them either.
TEST_F(EndpointFailureTest, TotalsOfNamesThatASetRemovedAreFreed) {
  constexpr int kNames = 2000;
  // The registry's node and name for each, and its cumulative total's.
  constexpr long kAllocations = 4L * kNames;
  velnora::Metrics registry;
  HttpEndpoint endpoint;
  endpoint.expose(PrometheusFamily("vanishing", "n"), registry);
  const long empty = g_live.load();
  // On a thread that then exits, so that its lane goes too.
  std::thread([&registry] {
    for (int i = 0; i < kNames; ++i) {
      registry.add(long_name(i), 1);
    }
  }).join();
  EXPECT_GE(g_live.load() - empty, kAllocations);
  const std::optional<Reply> first = velnora_test::fetch(endpoint.port());
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->status, 200U);
  registry.set({{"left", 1}});
  const std::optional<Reply> second = velnora_test::fetch(endpoint.port());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->body,
            "# HELP vanishing Counted by velnora\n"
            "# TYPE vanishing counter\n"
            "vanishing{n=\"left\"} 1\n");
  // (Give or take the connections' last buffers.)
  EXPECT_LE(g_live.load(), empty + 60);
}

// The heap a scrape holds beside what it held before: a text's buffer when
// its text outgrew the one kept between scrapes (which goes first, so that
// the two are never held at once), next to nothing when it renders into it.
class ScrapeHeapTest : public EndpointFailureTest, public testing::WithParamInterface<bool> {};

TEST_P(ScrapeHeapTest, HoldsOneBufferOfItsTextAtMost) {
  const bool grown = GetParam();
  velnora::Metrics registry;
  for (int i = 0; i < 100000; ++i) {
    registry.add(long_name(i), 1);
  }
  HttpEndpoint endpoint;
  endpoint.expose(PrometheusFamily("held", "n"), registry);
  // Read and dropped a piece at a time: the test's side holds no body.
  const auto scrape = [&endpoint] {
    HttpClient client(endpoint.port());
    EXPECT_TRUE(client.request("GET", "/metrics", {{"Connection", "close"}}));
    std::size_t received = 0;
    EXPECT_TRUE(client.closed_by_server(kPatience, &received));
    return static_cast<long long>(received);
  };
  scrape();
  const long long text = scrape();  // the first into a buffer kept
  ASSERT_GT(text, 5LL << 20U);
  if (grown) {
    // Past what the kept buffer holds, which the first scrape reserved
    // for a typical line per name.
    for (int i = 100000; i < 140000; ++i) {
      registry.add(long_name(i), 1);
    }
  }
  const long long before = velnora_test::g_live_bytes.load();
  velnora_test::reset_peak_bytes();
  scrape();
  const long long more = velnora_test::g_peak_bytes.load() - before;
  // Grown: the new buffer less the old one, against both at once.
  EXPECT_LT(more, grown ? text / 2 : text / 20) << "bytes more, for a text of " << text;
}

INSTANTIATE_TEST_SUITE_P(Texts, ScrapeHeapTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& grown) {
                           return grown.param ? "outgrew_the_kept_buffer" : "the_same_size";
                         });

}  // namespace
