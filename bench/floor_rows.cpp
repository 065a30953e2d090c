// Counting at the floor ("floor/<impl>/<names>/threads:<n>"): each thread
// counts its own names, resolved before the clock starts, in a fixed random
// order, against a thread-local array of plain counters, the floor that no
// shared registry can beat. The rows: the plain array, velnora's handles,
// `add` by name, and prometheus-cpp's cached `Counter&`.
//
// Stalls of locked adds ("stall/<reader>"): four threads count over 4,096
// random picks of 100,000 names, past a lane's cap, so that most of their
// adds take the registry's lock, alone and while another thread reads the
// registry back to back; the row reports each longest add. The reader is
// get_data and keys ("stall/get_data_and_keys"), or a StatsD reporter's
// sends ("stall/statsd_send"): before each, the reading thread changes every
// one of the 100,000 names by one add at a time (never a long hold of the
// lock), so that each send carries 100,000 changed names, to a UDP socket on
// 127.0.0.1 that is never read.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "metrics.h"

#ifdef VELNORA_BENCH_STATSD
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "statsd.h"
#endif

#ifdef VELNORA_BENCH_PROMETHEUS
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/registry.h>
#endif

namespace {

// The names of thread `thread`, 20 to 40 bytes, the same on every run.
std::vector<std::string> floor_names(std::size_t count, int thread) {
  std::mt19937 random(777U + static_cast<std::uint32_t>(thread));
  std::uniform_int_distribution<int> length(20, 40);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::vector<std::string> names;
  while (names.size() < count) {
    std::string name(static_cast<std::size_t>(length(random)), ' ');
    for (auto& c : name) {
      c = static_cast<char>(letter(random));
    }
    names.push_back(name + "#" + std::to_string(thread));
  }
  return names;
}

// A random order of `count` names, 16,384 events long.
std::vector<std::uint32_t> floor_order(std::size_t count, int thread) {
  std::mt19937 random(4242U + static_cast<std::uint32_t>(thread));
  std::uniform_int_distribution<std::uint32_t> pick(0, static_cast<std::uint32_t>(count - 1));
  std::vector<std::uint32_t> order(std::size_t{1} << 14U);
  for (auto& i : order) {
    i = pick(random);
  }
  return order;
}

// Each implementation: Shared, one for all the threads of a row; Local,
// built by each thread around its names before the clock starts, whose
// count(i) counts the thread's name number i.
struct Plain {
  struct Shared {};
  struct Local {
    Local(Shared& /*unused*/, const std::vector<std::string>& names) : counts(names.size()) {}
    void count(std::uint32_t i) { ++counts[i]; }
    std::vector<std::uint64_t> counts;
  };
};

struct VelnoraHandles {
  struct Shared {
    velnora::Metrics registry;
  };
  struct Local {
    Local(Shared& shared, const std::vector<std::string>& names) {
      for (const auto& name : names) {
        handles.push_back(shared.registry.counter(name));
        handles.back().add();  // this thread's first use, as a service's warm-up would
      }
    }
    void count(std::uint32_t i) { handles[i].add(); }
    std::vector<velnora::Counter> handles;
  };
};

struct VelnoraAddByName {
  struct Shared {
    velnora::Metrics registry;
  };
  struct Local {
    Local(Shared& s, const std::vector<std::string>& n) : shared(s), names(n) {
      for (const auto& name : names) {
        shared.registry.add(name);
      }
    }
    void count(std::uint32_t i) { shared.registry.add(names[i]); }
    Shared& shared;
    const std::vector<std::string>& names;
  };
};

#ifdef VELNORA_BENCH_PROMETHEUS
struct PrometheusCachedCounter {
  struct Shared {
    prometheus::Registry registry;
    prometheus::Family<prometheus::Counter>& family =
        prometheus::BuildCounter().Name("events_total").Help("Events").Register(registry);
    std::mutex mutex;  // Family::Add is thread-safe; kept for the warm-up only
  };
  struct Local {
    Local(Shared& shared, const std::vector<std::string>& names) {
      const std::lock_guard<std::mutex> lock(shared.mutex);
      for (const auto& name : names) {
        counters.push_back(&shared.family.Add({{"event", name}}));
      }
    }
    void count(std::uint32_t i) { counters[i]->Increment(); }
    std::vector<prometheus::Counter*> counters;
  };
};
#endif

constexpr std::array<std::int64_t, 2> kFloorNames{1, 1000};
constexpr std::array<int, 2> kFloorThreads{1, 8};

// One shared part per row, made by the first of its threads and kept for the
// process's life, so that no thread of a row meets another row's.
template <typename Impl>
typename Impl::Shared& floor_shared(std::int64_t names, int threads) {
  static std::array<std::once_flag, kFloorNames.size() * kFloorThreads.size()> made;
  static std::array<std::unique_ptr<typename Impl::Shared>, made.size()> shared;
  std::size_t slot = 0;
  while (kFloorNames[slot / kFloorThreads.size()] != names ||
         kFloorThreads[slot % kFloorThreads.size()] != threads) {
    ++slot;
  }
  std::call_once(made[slot], [&] { shared[slot] = std::make_unique<typename Impl::Shared>(); });
  return *shared[slot];
}

template <typename Impl>
void count_at_the_floor(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  typename Impl::Shared* here = &floor_shared<Impl>(state.range(0), state.threads());
  const std::vector<std::string> names = floor_names(count, state.thread_index());
  const std::vector<std::uint32_t> order = floor_order(count, state.thread_index());
  typename Impl::Local local(*here, names);
  const std::size_t mask = order.size() - 1;
  std::size_t i = 0;
  for (auto _ : state) {
    local.count(order[i]);
    i = (i + 1) & mask;
  }
  state.SetItemsProcessed(state.iterations());
}

template <typename Impl>
void register_floor(const char* impl) {
  auto* bench = benchmark::RegisterBenchmark((std::string("floor/") + impl).c_str(),
                                             count_at_the_floor<Impl>);
  for (const std::int64_t names : kFloorNames) {
    bench->Arg(names);
  }
  bench->UseRealTime();
  for (const int threads : kFloorThreads) {
    bench->Threads(threads);
  }
}

constexpr std::size_t kStallNames = 100000;
constexpr std::size_t kStallPicks = 4096;
constexpr int kStallThreads = 4;

std::vector<std::string> stall_names() {
  std::vector<std::string> names;
  names.reserve(kStallNames);
  for (std::size_t i = 0; i < kStallNames; ++i) {
    names.push_back("stall.customer." + std::to_string(i * 7919 % 1000003));
  }
  return names;
}

enum class StallReader { kNone, kGetDataAndKeys, kStatsdSend };

#ifdef VELNORA_BENCH_STATSD
// The address of a UDP socket on 127.0.0.1 that is never read, open for
// the process's life.
const std::string& statsd_sink() {
  static const std::string address = [] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(in);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&in), size) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &size) != 0) {
      std::abort();
    }
    return "udp://127.0.0.1:" + std::to_string(ntohs(in.sin_port));
  }();
  return address;
}
#endif

// The longest add (in ns) of four threads counting over their picks for
// `duration`, with `reader` running back to back meanwhile.
double longest_stalled_add(velnora::Metrics& registry, const std::vector<std::string>& names,
                           StallReader reader, std::chrono::milliseconds duration) {
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::thread reading;
  if (reader == StallReader::kGetDataAndKeys) {
    reading = std::thread([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        benchmark::DoNotOptimize(registry.get_data().size());
        benchmark::DoNotOptimize(registry.keys().size());
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
    while (reads.load() == 0) {
      std::this_thread::yield();
    }
  }
#ifdef VELNORA_BENCH_STATSD
  if (reader == StallReader::kStatsdSend) {
    reading = std::thread([&] {
      velnora::StatsdReporter::Options options;
      options.interval = std::chrono::hours(1);
      velnora::StatsdReporter reporter(statsd_sink(), options);
      reporter.add(registry);
      benchmark::DoNotOptimize(reporter.flush());  // every name known
      while (!stop.load(std::memory_order_relaxed)) {
        // Every name changes, one add at a time (no long hold of the lock),
        // then one send carries all of them.
        for (const auto& name : names) {
          registry.add(name);
        }
        benchmark::DoNotOptimize(reporter.flush());
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
    while (reads.load() == 0) {
      std::this_thread::yield();
    }
  }
#endif
  using Clock = std::chrono::steady_clock;
  std::array<double, kStallThreads> longest{};
  std::vector<std::thread> counters;
  counters.reserve(kStallThreads);
  for (int t = 0; t < kStallThreads; ++t) {
    counters.emplace_back([&, t] {
      std::mt19937 random(31U + static_cast<std::uint32_t>(t));
      std::uniform_int_distribution<std::size_t> pick(0, names.size() - 1);
      std::vector<const std::string*> picks(kStallPicks);
      for (auto& p : picks) {
        p = &names[pick(random)];
      }
      for (const auto* p : picks) {
        registry.add(*p);  // the first 1,024 join the lane, the rest stay past its cap
      }
      Clock::duration worst{0};
      const auto end = Clock::now() + duration;
      for (std::size_t i = 0;; ++i) {
        const auto start = Clock::now();
        registry.add(*picks[i % picks.size()]);
        const auto stop_time = Clock::now();
        worst = std::max(worst, stop_time - start);
        if (stop_time > end) {
          break;
        }
      }
      longest[static_cast<std::size_t>(t)] =
          std::chrono::duration<double, std::nano>(worst).count();
    });
  }
  for (auto& counter : counters) {
    counter.join();
  }
  stop.store(true);
  if (reading.joinable()) {
    reading.join();
  }
  return *std::max_element(longest.begin(), longest.end());
}

// Alone and beside the reader in turns, three times each; the medians.
template <StallReader kReader>
void stalled_adds(benchmark::State& state) {
  const std::vector<std::string> names = stall_names();
  std::map<std::string, unsigned int> counts;
  for (const auto& name : names) {
    counts.emplace(name, 1);
  }
  velnora::Metrics registry(std::move(counts));
  constexpr std::chrono::milliseconds kPhase(300);
  std::array<double, 3> alone{};
  std::array<double, 3> beside{};
  for (auto _ : state) {
    for (std::size_t run = 0; run < alone.size(); ++run) {
      alone[run] = longest_stalled_add(registry, names, StallReader::kNone, kPhase);
      beside[run] = longest_stalled_add(registry, names, kReader, kPhase);
    }
  }
  std::sort(alone.begin(), alone.end());
  std::sort(beside.begin(), beside.end());
  state.counters["wait_alone_ns"] = alone[1];
  state.counters["wait_reader_ns"] = beside[1];
}

}  // namespace

void register_floor_rows() {
  register_floor<Plain>("plain");
  register_floor<VelnoraHandles>("velnora_counter");
  register_floor<VelnoraAddByName>("velnora_add");
#ifdef VELNORA_BENCH_PROMETHEUS
  register_floor<PrometheusCachedCounter>("prometheus_cached");
#endif
  benchmark::RegisterBenchmark("stall/get_data_and_keys",
                               stalled_adds<StallReader::kGetDataAndKeys>)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
#ifdef VELNORA_BENCH_STATSD
  benchmark::RegisterBenchmark("stall/statsd_send", stalled_adds<StallReader::kStatsdSend>)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
#endif
}
