// The StatsD reporter judged by the real StatsD daemon (statsd@0.9.0 from
// npm), which statsd_daemon_test.sh starts on 127.0.0.1 and names in
// VELNORA_STATSD_UDP_PORT, VELNORA_STATSD_TCP_PORT and
// VELNORA_STATSD_MGMT_PORT; without them every test skips. Its management
// port's `counters` must hold exactly what was counted, under the key the
// daemon makes of a DogStatsD line (`key;tag=value;...`), with
// `statsd.bad_lines_seen` at 0; its `stats` gives the largest datagram it
// took from each sender (statsd_probe_backend.js).
//
// Over UDP the reporter sends to the daemon; over a Unix datagram socket,
// which the daemon does not take, to a relay here that passes each datagram
// on unchanged to the daemon's UDP port; over TCP, to the daemon, and to a
// proxy here that goes away for two seconds and comes back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "statsd.h"
#include "statsd_peers.h"

namespace {

using testing::IsEmpty;
using velnora::Metrics;
using velnora::StatsdReporter;
using velnora_test::OwnedFd;
using Clock = std::chrono::steady_clock;

std::optional<std::uint16_t> port_from(const char* variable) {
  // Read on the test's own thread, before it starts any other.
  const char* value = std::getenv(variable);  // NOLINT(concurrency-mt-unsafe)
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(std::stoul(value));
}

struct Daemon {
  std::uint16_t udp;
  std::uint16_t tcp;
  std::uint16_t mgmt;
};

std::optional<Daemon> daemon_ports() {
  const auto udp = port_from("VELNORA_STATSD_UDP_PORT");
  const auto tcp = port_from("VELNORA_STATSD_TCP_PORT");
  const auto mgmt = port_from("VELNORA_STATSD_MGMT_PORT");
  if (!udp || !tcp || !mgmt) {
    return std::nullopt;
  }
  return Daemon{*udp, *tcp, *mgmt};
}

constexpr const char* kNoDaemon =
    "no StatsD daemon: run through statsd_daemon_test.sh, which starts one";

OwnedFd connect_loopback(std::uint16_t port) {
  OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = velnora_test::loopback(port);
  if (fd.get() < 0 ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    velnora_test::fail_errno("cannot connect to 127.0.0.1:" + std::to_string(port));
  }
  return fd;
}

// Sends `command` to the management port and returns its answer, up to
// its closing "END".
std::string management(std::uint16_t port, const std::string& command) {
  OwnedFd fd = connect_loopback(port);
  const std::string line = command + "\n";
  if (::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(line.size())) {
    velnora_test::fail_errno("send to the management port");
  }
  std::string answer;
  const auto deadline = Clock::now() + velnora_test::kStatsdPatience;
  while (answer.find("END\n") == std::string::npos && Clock::now() < deadline) {
    pollfd entry{fd.get(), POLLIN, 0};
    if (::poll(&entry, 1, 100) <= 0) {
      continue;
    }
    std::array<char, 65536> chunk{};
    const ssize_t n = ::recv(fd.get(), chunk.data(), chunk.size(), 0);
    if (n <= 0) {
      break;
    }
    answer.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return answer;
}

// The daemon's counters, from the object that `counters` prints (Node's
// util.inspect: `{ key: 1, 'a.b;t=v': 2 }`), values as printed.
std::map<std::string, std::string> counters(std::uint16_t mgmt) {
  const std::string text = management(mgmt, "counters");
  std::map<std::string, std::string> result;
  std::size_t i = text.find('{');
  const std::size_t end = text.rfind('}');
  if (i == std::string::npos || end == std::string::npos) {
    return result;
  }
  const auto skip = [&] {
    while (i < end && (text[i] == ' ' || text[i] == '\n' || text[i] == ',' || text[i] == '{')) {
      ++i;
    }
  };
  for (skip(); i < end; skip()) {
    std::string key;
    if (text[i] == '\'') {
      for (++i; i < end && text[i] != '\''; ++i) {
        if (text[i] == '\\') {
          ++i;
        }
        key += text[i];
      }
      ++i;
    } else {
      for (; i < end && text[i] != ':'; ++i) {
        key += text[i];
      }
    }
    i = text.find(':', i) + 1;
    while (i < end && text[i] == ' ') {
      ++i;
    }
    std::string value;
    for (; i < end && text[i] != ',' && text[i] != '\n' && text[i] != ' '; ++i) {
      value += text[i];
    }
    result[key] = value;
  }
  return result;
}

// The largest datagram the daemon took from each sender port.
std::map<std::string, std::uint64_t> largest_datagrams(std::uint16_t mgmt) {
  const std::string text = management(mgmt, "stats");
  std::map<std::string, std::uint64_t> result;
  const std::string marker = "velnora_probe.largest_from_";
  for (std::size_t at = text.find(marker); at != std::string::npos;
       at = text.find(marker, at + 1)) {
    const std::size_t colon = text.find(": ", at);
    result[text.substr(at + marker.size(), colon - at - marker.size())] =
        std::stoull(text.substr(colon + 2));
  }
  return result;
}

// The daemon's counters whose keys begin with `prefix`, waited for until
// they equal `expected` (or the patience runs out).
std::map<std::string, std::string> counters_when(
    std::uint16_t mgmt, const std::string& prefix,
    const std::map<std::string, std::string>& expected) {
  std::map<std::string, std::string> mine;
  const auto deadline = Clock::now() + velnora_test::kStatsdPatience;
  do {
    mine.clear();
    for (const auto& [key, value] : counters(mgmt)) {
      if (key.compare(0, prefix.size(), prefix) == 0) {
        mine[key] = value;
      }
    }
    if (mine == expected) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (Clock::now() < deadline);
  return mine;
}

std::string bad_lines(std::uint16_t mgmt) { return counters(mgmt)["statsd.bad_lines_seen"]; }

// Passes each datagram that reaches a Unix datagram socket on, unchanged,
// to the daemon's UDP port, from a UDP socket of its own.
class UnixRelay {
 public:
  UnixRelay(const std::string& path, std::uint16_t udp_port)
      : receiver_(path), out_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    const sockaddr_in address = velnora_test::loopback(udp_port);
    if (out_.get() < 0 ||
        ::connect(out_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      velnora_test::fail_errno("relay socket");
    }
    thread_ = std::thread([this] { run(); });
  }
  UnixRelay(const UnixRelay&) = delete;
  UnixRelay& operator=(const UnixRelay&) = delete;
  ~UnixRelay() {
    stop_.store(true);
    thread_.join();
  }

  [[nodiscard]] std::string address() const { return receiver_.address(); }
  [[nodiscard]] std::uint16_t port() const { return velnora_test::bound_port(out_.get()); }

 private:
  void run() {
    std::string buffer(65536, '\0');
    while (!stop_.load()) {
      pollfd entry{receiver_.fd(), POLLIN, 0};
      if (::poll(&entry, 1, 20) <= 0) {
        continue;
      }
      const ssize_t n = ::recv(receiver_.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n > 0) {
        // Paced by the daemon: a datagram waits for room rather than go.
        while (::send(out_.get(), buffer.data(), static_cast<std::size_t>(n), 0) < 0 &&
               errno == EINTR) {
        }
      }
    }
  }

  velnora_test::DatagramReceiver receiver_;
  OwnedFd out_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A TCP proxy on 127.0.0.1 in front of the daemon's TCP port, that can go
// away (refusing connections, and closing its side of each, as a server
// that shuts down does, while it still takes what the client had written)
// and come back on the same port.
class TcpProxy {
 public:
  explicit TcpProxy(std::uint16_t upstream) : upstream_(upstream) {
    listen_on(0);
    thread_ = std::thread([this] { run(); });
  }
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;
  ~TcpProxy() {
    stop_.store(true);
    thread_.join();
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] int accepted() const { return accepted_.load(); }

  void go_away() {
    const std::lock_guard<std::mutex> lock(mutex_);
    listener_.reset();
    for (auto& pair : pairs_) {
      ::shutdown(pair.down.get(), SHUT_WR);
    }
  }

  // Listens on the same port again; false if it cannot within the patience.
  bool come_back() {
    const auto deadline = Clock::now() + velnora_test::kStatsdPatience;
    while (Clock::now() < deadline) {
      try {
        const std::lock_guard<std::mutex> lock(mutex_);
        listen_on(port_);
        return true;
      } catch (const std::system_error&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    return false;
  }

 private:
  struct Pair {
    OwnedFd down;  // the reporter's connection
    OwnedFd up;    // to the daemon
  };

  void listen_on(std::uint16_t port) {
    OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    const sockaddr_in address = velnora_test::loopback(port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd.get(), 16) != 0) {
      velnora_test::fail_errno("proxy listen");
    }
    port_ = velnora_test::bound_port(fd.get());
    listener_ = std::move(fd);
  }

  void run() {
    std::vector<char> chunk(65536);
    while (!stop_.load()) {
      std::vector<pollfd> entries;
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        entries.push_back({listener_.get(), POLLIN, 0});
        for (const auto& pair : pairs_) {
          entries.push_back({pair.down.get(), POLLIN, 0});
        }
      }
      if (::poll(entries.data(), entries.size(), 20) <= 0) {
        continue;
      }
      const std::lock_guard<std::mutex> lock(mutex_);
      if (entries[0].fd >= 0 && entries[0].fd == listener_.get() &&
          (entries[0].revents & POLLIN) != 0) {
        const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          pairs_.push_back(Pair{OwnedFd(fd), connect_loopback(upstream_)});
          accepted_.fetch_add(1);
        }
      }
      for (std::size_t i = 1; i < entries.size() && i - 1 < pairs_.size(); ++i) {
        if ((entries[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
          continue;
        }
        Pair& pair = pairs_[i - 1];
        const ssize_t n = ::recv(pair.down.get(), chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (n > 0) {
          for (ssize_t sent = 0; sent < n;) {
            const ssize_t m = ::send(pair.up.get(), chunk.data() + sent,
                                     static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
            if (m <= 0) {
              break;
            }
            sent += m;
          }
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          pair.down.reset();  // the daemon drops what followed the last `\n`
          pair.up.reset();
        }
      }
      for (std::size_t i = pairs_.size(); i-- > 0;) {
        if (pairs_[i].down.get() < 0) {
          pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
    }
  }

  std::uint16_t upstream_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  OwnedFd listener_;
  std::vector<Pair> pairs_;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What eight threads count, and the keys the daemon must show for it.
struct Workload {
  std::string prefix;
  std::map<std::string, std::string> expected;

  // Counts into `counts` on eight threads for at least `duration`, each
  // through handles and by name, plain names and series; one name past 2^32
  // and one to 2^53 exactly, in whole.
  void count(Metrics& counts, std::chrono::milliseconds duration) {
    constexpr int kThreads = 8;
    std::map<std::string, std::uint64_t> totals;
    std::mutex totals_mutex;
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::map<std::string, std::uint64_t> mine;
        const std::string id = std::to_string(t);
        const velnora::Counter handle =
            counts.counter(R"(velnora_series_total{thread=")" + id + R"(",kind="handle"})");
        const velnora::Counter shared = counts.counter("plain.shared");
        const auto end = Clock::now() + duration;
        for (unsigned int i = 0; i == 0 || Clock::now() < end; ++i) {
          for (unsigned int j = 0; j < 100; ++j) {
            handle.add();
            shared.add(2);
            counts.add("plain.thread." + id + ".name " + std::to_string(j % 10));
            counts.add(R"(velnora_series_total{kind="by_name",thread=")" + id + R"("})", 3);
          }
          mine[R"(;thread=)" + id + ";kind=handle"] += 100;
          mine["plain.shared"] += 200;
          for (unsigned int j = 0; j < 10; ++j) {
            mine["plain.thread." + id + ".name_" + std::to_string(j)] += 10;
          }
          mine[";kind=by_name;thread=" + id] += 300;
        }
        if (t == 0) {
          // Past 32 bits at once, and to 2^53 exactly: the largest count the
          // daemon's doubles hold exactly.
          counts.add("plain.wrapped", UINT_MAX);
          counts.add("plain.wrapped", 2);
          mine["plain.wrapped"] += std::uint64_t{UINT_MAX} + 2;
          std::uint64_t left = std::uint64_t{1} << 53U;
          while (left != 0) {
            const auto part = static_cast<unsigned int>(std::min<std::uint64_t>(left, UINT_MAX));
            counts.add("plain.two_to_the_53", part);
            left -= part;
          }
          mine["plain.two_to_the_53"] = std::uint64_t{1} << 53U;
        }
        const std::lock_guard<std::mutex> lock(totals_mutex);
        for (const auto& [key, value] : mine) {
          totals[key] += value;
        }
      });
    }
    for (auto& thread : threads) {
      thread.join();
    }
    for (const auto& [key, value] : totals) {
      // Series keys were written from their tags on: the family goes first.
      const std::string daemon_key = prefix + (key[0] == ';' ? "velnora_series_total" + key : key);
      expected[daemon_key] = std::to_string(value);
    }
  }
};

enum class Transport { kUdp, kTcp, kUnix };

class DaemonTest : public testing::TestWithParam<Transport> {};

TEST_P(DaemonTest, HoldsExactlyWhatEightThreadsCounted) {
  const std::optional<Daemon> daemon = daemon_ports();
  if (!daemon) {
    GTEST_SKIP() << kNoDaemon;
  }
  const Transport transport = GetParam();
  const char* name = transport == Transport::kUdp   ? "udp"
                     : transport == Transport::kTcp ? "tcp"
                                                    : "unix";
  velnora_test::TempDir dir;
  std::optional<UnixRelay> relay;
  std::string address;
  switch (transport) {
    case Transport::kUdp:
      address = "udp://127.0.0.1:" + std::to_string(daemon->udp);
      break;
    case Transport::kTcp:
      address = "tcp://127.0.0.1:" + std::to_string(daemon->tcp);
      break;
    case Transport::kUnix:
      relay.emplace(dir.file("statsd.sock"), daemon->udp);
      address = relay->address();
      break;
  }
  Workload work;
  work.prefix = std::string("velnora_") + name + ".";
  auto counts = std::make_shared<Metrics>();
  StatsdReporter::Options options;
  options.interval = std::chrono::milliseconds(50);
  options.prefix = work.prefix;
  auto reporter = std::make_unique<StatsdReporter>(address, options);
  reporter->add(counts);
  work.count(*counts, std::chrono::milliseconds(500));
  const std::shared_ptr<Metrics> own = reporter->metrics();
  reporter.reset();  // sends what is left

  EXPECT_EQ(counters_when(daemon->mgmt, work.prefix, work.expected), work.expected);
  EXPECT_EQ(bad_lines(daemon->mgmt), "0");
  const auto totals = own->cumulative_totals();
  EXPECT_EQ(totals.at("velnora_statsd_events_read_total"),
            totals.at("velnora_statsd_events_sent_total"));
  if (transport == Transport::kUdp) {
    // Every sender but the relays sent UDP with the default limit.
    for (const auto& [port, largest] : largest_datagrams(daemon->mgmt)) {
      EXPECT_LE(largest, 1432U) << "from port " << port;
    }
  }
  if (transport == Transport::kUnix) {
    const auto largest = largest_datagrams(daemon->mgmt);
    ASSERT_EQ(largest.count(std::to_string(relay->port())), 1U);
    EXPECT_LE(largest.at(std::to_string(relay->port())), 8192U);
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, DaemonTest,
                         testing::Values(Transport::kUdp, Transport::kTcp, Transport::kUnix),
                         [](const testing::TestParamInfo<Transport>& param_info) {
                           switch (param_info.param) {
                             case Transport::kUdp:
                               return std::string("udp");
                             case Transport::kTcp:
                               return std::string("tcp");
                             case Transport::kUnix:
                               return std::string("unix_datagram");
                           }
                           return std::string("unknown");
                         });

TEST(DaemonTest, LosesAndDoublesNothingWhenATcpReceiverIsAwayForTwoSeconds) {
  const std::optional<Daemon> daemon = daemon_ports();
  if (!daemon) {
    GTEST_SKIP() << kNoDaemon;
  }
  TcpProxy proxy(daemon->tcp);
  Workload work;
  work.prefix = "velnora_tcp_away.";
  auto counts = std::make_shared<Metrics>();
  StatsdReporter::Options options;
  options.interval = std::chrono::milliseconds(50);
  options.reconnect_min = std::chrono::milliseconds(50);
  options.reconnect_max = std::chrono::milliseconds(400);
  options.prefix = work.prefix;
  auto reporter =
      std::make_unique<StatsdReporter>("tcp://127.0.0.1:" + std::to_string(proxy.port()), options);
  reporter->add(counts);
  std::thread outage([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    proxy.go_away();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_TRUE(proxy.come_back());
  });
  work.count(*counts, std::chrono::milliseconds(4000));
  outage.join();
  const std::shared_ptr<Metrics> own = reporter->metrics();
  reporter.reset();

  EXPECT_EQ(counters_when(daemon->mgmt, work.prefix, work.expected), work.expected);
  EXPECT_EQ(bad_lines(daemon->mgmt), "0");
  EXPECT_GE(proxy.accepted(), 2);
  const auto totals = own->cumulative_totals();
  EXPECT_GE(totals.at(R"(velnora_statsd_errors_total{reason="connect"})"), 1U);
  EXPECT_EQ(totals.at("velnora_statsd_events_read_total"),
            totals.at("velnora_statsd_events_sent_total"));
}

}  // namespace
