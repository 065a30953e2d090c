// velnora-bench: what each call of velnora::Metrics costs beside what a user
// would pick instead, measured in one run so that ratios between rows hold
// on a noisy machine. bench/report turns the JSON output into a ratio table.
//
// Counting rows ("count/<impl>/<names>"): one event per iteration, by name,
// over a fixed pseudo-random order of 2 or 1,000 names. In the 4-thread rows
// every thread counts its own copy of the names in one shared counter set,
// so that the increment through operator[]'s reference is race-free while
// all threads contend for the same lock.
//
// Snapshot and loading rows ("snapshot/...", "load/..."): 100,000 names;
// only the call itself is timed, not building its input or destroying its
// result. Every input map is a copy of the generated one, so that all of them
// have their nodes laid out alike.

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "metrics.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#ifdef VELNORA_BENCH_EXPOSITION
#include "prometheus.h"
#endif

#ifdef VELNORA_BENCH_PROMETHEUS
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/registry.h>
#endif

namespace {

using Counts = std::map<std::string, unsigned int>;

constexpr int kMaxThreads = 4;
constexpr std::size_t kOrderLength = 1U << 14U;

// `count` distinct names of 20 to 40 bytes, the same on every run.
std::vector<std::string> make_names(std::size_t count, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> length(20, 40);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::vector<std::string> names;
  names.reserve(count);
  while (names.size() < count) {
    std::string name(static_cast<std::size_t>(length(random)), ' ');
    for (auto& c : name) {
      c = static_cast<char>(letter(random));
    }
    names.push_back(std::move(name));
  }
  return names;
}

// The names one thread counts, in the fixed order it counts them.
struct EventStream {
  std::vector<std::string> names;
  std::vector<std::uint32_t> order;
};

// Fixed seeds: every run counts the same names in the same order.
constexpr std::uint32_t kNameSeed = 1234;
constexpr std::uint32_t kOrderSeed = 99;
constexpr std::uint32_t kBigNameSeed = 4321;

std::vector<std::uint32_t> make_order(std::size_t name_count, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::uint32_t> pick(0, static_cast<std::uint32_t>(name_count - 1));
  std::vector<std::uint32_t> order(kOrderLength);
  for (auto& index : order) {
    index = pick(random);
  }
  return order;
}

std::vector<EventStream> make_streams(std::size_t name_count) {
  const std::vector<std::string> names = make_names(name_count, kNameSeed);
  const std::vector<std::uint32_t> order = make_order(name_count, kOrderSeed);
  std::vector<EventStream> streams(kMaxThreads);
  for (std::size_t t = 0; t < streams.size(); ++t) {
    streams[t].names.reserve(names.size());
    for (const auto& name : names) {
      streams[t].names.push_back(name + "#" + std::to_string(t));
    }
    streams[t].order = order;
  }
  return streams;
}

const EventStream& stream_for(std::size_t name_count, int thread) {
  // Built before any benchmark runs (see prefill), so threads only read them.
  static const std::vector<EventStream> two = make_streams(2);
  static const std::vector<EventStream> thousand = make_streams(1000);
  return (name_count == 2 ? two : thousand)[static_cast<std::size_t>(thread)];
}

struct VelnoraIndex {
  velnora::Metrics metrics;
  void count(const std::string& name) { ++metrics[name]; }
};

struct VelnoraAdd {
  velnora::Metrics metrics;
  void count(const std::string& name) { metrics.add(name); }
};

struct BareMap {
  Counts counts;
  void count(const std::string& name) { ++counts[name]; }
};

struct MutexMap {
  std::mutex mutex;
  Counts counts;
  void count(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    ++counts[name];
  }
};

struct MutexUnorderedMap {
  std::mutex mutex;
  std::unordered_map<std::string, unsigned int> counts;
  void count(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    ++counts[name];
  }
};

#ifdef VELNORA_BENCH_PROMETHEUS
struct PrometheusByLabel {
  prometheus::Registry registry;
  prometheus::Family<prometheus::Counter>& family =
      prometheus::BuildCounter().Name("events_total").Help("Events").Register(registry);
  void count(const std::string& name) { family.Add({{"event", name}}).Increment(); }
};
#endif

// One counter set per name count, shared by all threads of a run.
template <typename Counter>
Counter& counter_for(std::size_t name_count) {
  static Counter two;
  static Counter thousand;
  return name_count == 2 ? two : thousand;
}

template <typename Counter>
void count_by_name(benchmark::State& state) {
  const auto name_count = static_cast<std::size_t>(state.range(0));
  auto& counter = counter_for<Counter>(name_count);
  const EventStream& stream = stream_for(name_count, state.thread_index());
  std::size_t i = 0;
  for (auto _ : state) {
    counter.count(stream.names[stream.order[i]]);
    i = (i + 1) & (kOrderLength - 1);
  }
  state.SetItemsProcessed(state.iterations());
}

// Inserts every name that any thread will count before any benchmark runs,
// so that every counter set's nodes are allocated alike, whatever order the
// benchmarks later run in and however the heap has been used by then.
template <typename Counter>
void prefill() {
  for (const std::size_t name_count : {std::size_t{2}, std::size_t{1000}}) {
    for (int t = 0; t < kMaxThreads; ++t) {
      for (const auto& name : stream_for(name_count, t).names) {
        counter_for<Counter>(name_count).count(name);
      }
    }
  }
}

template <typename Counter>
void register_counting(const char* impl, bool threads_allowed) {
  prefill<Counter>();
  auto* bench =
      benchmark::RegisterBenchmark((std::string("count/") + impl).c_str(), count_by_name<Counter>);
  bench->Arg(2)->Arg(1000)->UseRealTime()->Threads(1);
  if (threads_allowed) {
    bench->Threads(kMaxThreads);
  }
}

constexpr std::size_t kBigNames = 100000;

const Counts& big_counts() {
  static const Counts counts = [] {
    Counts c;
    unsigned int n = 0;
    for (auto& name : make_names(kBigNames, kBigNameSeed)) {
      c.emplace(std::move(name), n++);
    }
    return c;
  }();
  return counts;
}

// A copy of the 100,000 counters with its nodes laid out in order, as every
// registry's own copy is; all whole-map rows start from one.
Counts fresh_copy() { return big_counts(); }

// Times `call` alone; what it returns is destroyed after the clock stops.
template <typename Call>
auto timed(benchmark::State& state, Call&& call) {
  const auto start = std::chrono::steady_clock::now();
  auto result = call();
  const auto stop = std::chrono::steady_clock::now();
  state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
  return result;
}

void snapshot_keys(benchmark::State& state) {
  velnora::Metrics metrics(big_counts());
  for (auto _ : state) {
    auto names = timed(state, [&] { return metrics.keys(); });
    benchmark::DoNotOptimize(names.data());
  }
}

void snapshot_get_data(benchmark::State& state) {
  velnora::Metrics metrics(big_counts());
  for (auto _ : state) {
    auto copy = timed(state, [&] { return metrics.get_data(); });
    benchmark::DoNotOptimize(copy.size());
  }
}

void snapshot_get_data_and_clear(benchmark::State& state) {
  velnora::Metrics metrics(big_counts());
  for (auto _ : state) {
    auto drained = timed(state, [&] { return metrics.get_data_and_clear(); });
    benchmark::DoNotOptimize(drained.size());
    metrics.set(std::move(drained));  // refill without a copy, untimed
  }
}

void baseline_map_copy(benchmark::State& state) {
  const Counts source = fresh_copy();
  for (auto _ : state) {
    auto copy = timed(state, [&] { return Counts(source); });
    benchmark::DoNotOptimize(copy.size());
  }
}

void load_constructor_copy(benchmark::State& state) {
  const Counts source = fresh_copy();
  std::optional<velnora::Metrics> metrics;
  for (auto _ : state) {
    timed(state, [&] { return &metrics.emplace(source); });
    metrics.reset();
  }
}

void load_constructor_move(benchmark::State& state) {
  Counts source = fresh_copy();
  std::optional<velnora::Metrics> metrics;
  for (auto _ : state) {
    timed(state, [&] { return &metrics.emplace(std::move(source)); });
    source = metrics->get_data_and_clear();
    metrics.reset();
  }
}

void load_set_copy(benchmark::State& state) {
  const Counts source = fresh_copy();
  velnora::Metrics metrics;
  for (auto _ : state) {
    timed(state, [&] {
      metrics.set(source);
      return 0;
    });
    auto old = metrics.get_data_and_clear();  // destroyed untimed
  }
}

void load_set_move(benchmark::State& state) {
  Counts source = fresh_copy();
  velnora::Metrics metrics;
  for (auto _ : state) {
    timed(state, [&] {
      metrics.set(std::move(source));
      return 0;
    });
    source = metrics.get_data_and_clear();
  }
}

#ifdef VELNORA_BENCH_EXPOSITION
// The whole text exposition of a registry: its get_data snapshot and the
// formatting, as a scrape pays for them.
void render_exposition(benchmark::State& state) {
  velnora::Metrics metrics(big_counts());
  velnora::PrometheusExposition exposition;
  exposition.add(velnora::PrometheusFamily("events", "name", "Events by name"), metrics);
  for (auto _ : state) {
    auto text = timed(state, [&] { return exposition.render(); });
    benchmark::DoNotOptimize(text.data());
  }
}

void register_exposition() {
  benchmark::RegisterBenchmark("render/exposition", render_exposition)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
}
#endif

void register_all() {
  register_counting<VelnoraIndex>("velnora_index", true);
  register_counting<VelnoraAdd>("velnora_add", true);
  register_counting<BareMap>("map_bare", false);  // unsynchronised: one thread only
  register_counting<MutexMap>("map_mutex", true);
  register_counting<MutexUnorderedMap>("unordered_map_mutex", true);
#ifdef VELNORA_BENCH_PROMETHEUS
  register_counting<PrometheusByLabel>("prometheus_by_label", true);
#endif
  const std::array<std::pair<const char*, void (*)(benchmark::State&)>, 8> whole_map{{
      {"snapshot/keys", snapshot_keys},
      {"snapshot/get_data", snapshot_get_data},
      {"snapshot/get_data_and_clear", snapshot_get_data_and_clear},
      {"snapshot/map_copy", baseline_map_copy},
      {"load/constructor_copy", load_constructor_copy},
      {"load/constructor_move", load_constructor_move},
      {"load/set_copy", load_set_copy},
      {"load/set_move", load_set_move},
  }};
  for (const auto& [name, function] : whole_map) {
    benchmark::RegisterBenchmark(name, function)->UseManualTime()->Unit(benchmark::kMicrosecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
#ifdef __GLIBC__
  // Keep freed memory in the process: otherwise whichever whole-map row
  // happens to follow a large free pays for faulting the pages back in.
  // No thread has started yet.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);  // NOLINT(concurrency-mt-unsafe)
  mallopt(M_MMAP_THRESHOLD, 1 << 30);  // NOLINT(concurrency-mt-unsafe)
#endif
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  register_all();
#ifdef VELNORA_BENCH_EXPOSITION
  register_exposition();
#endif
  big_counts();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
