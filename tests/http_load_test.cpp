// Several scrapers at once while threads count and more registries are
// exposed: every response is 200 and parses, no count ever
// goes down between two scrapes of one scraper, and once counting stops the
// endpoint exports exactly what was counted. Run under ThreadSanitizer too.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "exposition_parser.h"
#include "http_client.h"
#include "http_endpoint.h"

namespace {

using velnora::HttpEndpoint;
using Totals = std::map<std::string, std::uint64_t>;

constexpr int kCounters = 4;
constexpr int kScrapers = 4;
constexpr int kScrapesEach = 60;
constexpr std::size_t kNames = 300;
constexpr int kLateRegistries = 20;

std::string name_of(std::size_t i) {
  // Some names need escaping or encoding, as real ones might.
  switch (i % 4) {
    case 0:
      return "plain " + std::to_string(i);
    case 1:
      return "quote\" and \\ " + std::to_string(i);
    case 2:
      return "line\nbreak " + std::to_string(i);
    default:
      return "bad \xff utf8 " + std::to_string(i);
  }
}

// The counts of the "load" family in one scrape's body, by counter name;
// fails the test when the body does not parse or that family is missing.
Totals counts_in(const std::string& body) {
  std::vector<velnora_test::Family> families;
  const std::string error = velnora_test::parse_exposition(body, families);
  EXPECT_EQ(error, "");
  EXPECT_FALSE(families.empty());
  Totals counts;
  const auto load = std::find_if(families.begin(), families.end(),
                                 [](const velnora_test::Family& f) { return f.name == "load"; });
  EXPECT_NE(load, families.end());
  if (load != families.end()) {
    for (const auto& sample : load->samples) {
      counts[velnora_test::counter_name(sample, "name")] = sample.value;
    }
  }
  return counts;
}

TEST(LoadTest, ConcurrentScrapesWhileCounting) {
  HttpEndpoint::Options options;
  options.threads = 2;
  HttpEndpoint endpoint(options);
  auto registry = std::make_shared<velnora::Metrics>();
  endpoint.expose(velnora::PrometheusFamily("load", "name"), registry);

  std::atomic<bool> stop{false};
  std::vector<std::thread> counters;
  counters.reserve(kCounters);
  std::vector<std::uint64_t> added(kCounters, 0);
  for (int t = 0; t < kCounters; ++t) {
    counters.emplace_back([&, t] {
      // Every name at least once, however little time the machine gives
      // this thread before the scrapes are through.
      const auto first = static_cast<std::size_t>(t);
      for (std::size_t i = first; i < first + kNames || !stop.load(); ++i) {
        registry->add(name_of(i % kNames));
        ++added[static_cast<std::size_t>(t)];
      }
    });
  }

  std::atomic<int> ok_responses{0};
  std::vector<std::thread> scrapers;
  scrapers.reserve(kScrapers);
  for (int s = 0; s < kScrapers; ++s) {
    scrapers.emplace_back([&, s] {
      Totals last;
      // Half keep one connection alive as Prometheus does, half reconnect;
      // half ask for gzip.
      std::unique_ptr<velnora_test::HttpClient> client;
      const velnora_test::Headers headers =
          s % 2 == 0 ? velnora_test::Headers{{"Accept-Encoding", "gzip"}} : velnora_test::Headers{};
      for (int i = 0; i < kScrapesEach; ++i) {
        if (client == nullptr || s >= kScrapers / 2) {
          client = std::make_unique<velnora_test::HttpClient>(endpoint.port());
        }
        ASSERT_TRUE(client->request("GET", "/metrics", headers));
        const std::optional<velnora_test::Reply> reply = client->read();
        ASSERT_TRUE(reply.has_value());
        ASSERT_EQ(reply->status, 200U);
        const Totals now = counts_in(s % 2 == 0 ? velnora_test::gunzip(reply->body) : reply->body);
        for (const auto& [name, count] : last) {
          const auto found = now.find(name);
          ASSERT_NE(found, now.end()) << "a name disappeared";
          ASSERT_GE(found->second, count) << "a count went down";
        }
        last = now;
        ok_responses.fetch_add(1);
      }
    });
  }
  // Registration while scrapes read the list of registries.
  std::thread exposer([&] {
    for (int i = 0; i < kLateRegistries; ++i) {
      auto late = std::make_shared<velnora::Metrics>();
      late->add("late");
      endpoint.expose(velnora::PrometheusFamily("late_" + std::to_string(i), "name"), late);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  exposer.join();
  for (auto& scraper : scrapers) {
    scraper.join();
  }
  stop.store(true);
  for (auto& counter : counters) {
    counter.join();
  }
  EXPECT_EQ(ok_responses.load(), kScrapers * kScrapesEach);

  // Counting has stopped: the next scrape holds every count exactly.
  const std::optional<velnora_test::Reply> reply = velnora_test::fetch(endpoint.port());
  ASSERT_TRUE(reply.has_value());
  const Totals exported = counts_in(reply->body);
  std::vector<velnora_test::Family> families;
  ASSERT_EQ(velnora_test::parse_exposition(reply->body, families), "");
  EXPECT_EQ(families.size(), 1U + kLateRegistries);
  std::uint64_t total = 0;
  for (const auto& entry : exported) {
    total += entry.second;
  }
  std::uint64_t expected = 0;
  for (const std::uint64_t n : added) {
    expected += n;
  }
  EXPECT_EQ(total, expected);
  EXPECT_EQ(exported.size(), kNames);
}

}  // namespace
