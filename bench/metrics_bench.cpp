// velnora-bench: what each call of velnora::Metrics costs
// beside what a user would pick instead, measured in one run so that ratios
// between rows hold on a noisy machine. bench/report turns the JSON output
// into tables, charts and a list of targets.
//
// Counting rows ("count/<impl>/<names>/threads:<t>"): one event per
// iteration, by name, over 1 to 100,000 names of 20 to 40 bytes in a fixed
// pseudo-random order, on 1 to 8 threads. Every thread counts its own copy of
// the names in one shared counter set, so that the increment through
// operator[]'s reference is race-free while all threads contend for the same
// lock. Each thread count has its own shared counter set, filled with the
// names of its threads before its first run (so a 1-thread row over 10 names
// counts into 10 names); every thread sees each of its names once before the
// clock starts, so that the registry's lanes (and the thread-local maps)
// hold them. Each row also reports the heap allocations it made per event.
//
// Hot-name rows ("hot/<impl>/threads:<t>"): every thread counts the same
// one name.
//
// "velnora_v1" is the registry as it was before lanes: the std::map and its
// hash index behind the mutex. "velnora_v0" is the registry as it was before
// it had an index: a std::map
// behind a mutex, counted through `add(const std::string&)`. Rows ending in
// "_cstr" pass the name as a `const char*` (which v0 turns into a temporary
// std::string), the others as a pre-built std::string.
//
// Memory rows ("memory/<impl>"): the heap bytes that 100,000 counters hold,
// per name, from glibc's mallinfo2. Allocation rows ("allocs/..."): heap
// allocations per add of an existing 40-byte name given as a `const char*`.
//
// Lane rows ("memory/lane/<names>"): the heap bytes that one thread's lane
// takes for that many names.
//
// Wait rows ("wait/<impl>/<names>"): the longest single add, by one thread
// counting over that many of a 100,000-name registry's names, with no other
// thread, and while another thread calls get_data back to back.
//
// Snapshot and loading rows ("snapshot/...", "load/..."): 100,000 names;
// only the call itself is timed, not building its input or destroying its
// result.
//
// Rendering rows ("render/..."), 100,000 names each, timed as the snapshot
// rows are, with the heap allocations per name: the whole exposition of a
// registry, its read included, laid out as one family ("exposition", the
// 20- to 40-byte names) or as series ("series", names that are series);
// a get_data copy and one family's lines of it, for the names that are
// series ("series_names_by_family", as the exposition rendered a source
// before it merged families across sources);
// and the formatting alone from 64-bit totals read before, through one
// family ("family_lines"; "series_names_as_family_lines", the series names
// as label values) or through the series view ("series_lines").
//
// StatsD rows ("send/..."), 100,000 names each, every one changed since the
// reporter's last send: one send over UDP to a socket on 127.0.0.1 that is
// never read, its read of the registry included ("statsd", the 20- to
// 40-byte names; "statsd_series", the names that are series, with tags),
// and a new reporter's first send, which maps every name to its line too
// ("statsd_first"). Only the send is timed, not the counting before it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "heap_count.h"
#include "metrics.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#ifdef VELNORA_BENCH_STATSD
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "statsd.h"
#endif

#ifdef VELNORA_BENCH_EXPOSITION
#include "prometheus.h"
#endif

#ifdef VELNORA_BENCH_PROMETHEUS
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/registry.h>
#endif

#ifdef VELNORA_BENCH_ABSL
#include <absl/container/flat_hash_map.h>
#endif

// Every allocation is counted per thread, so that a row can report how many
// it made per event; a thread-local increment costs every row alike. The
// rows that report a peak of heap bytes turn on tracking (heap_count.h),
// which only they pay for.
namespace {
thread_local long t_allocations = 0;

std::atomic<bool> g_heap_tracking{false};
std::atomic<std::int64_t> g_heap_live{0};
std::atomic<std::int64_t> g_heap_peak{0};

void track_allocation(void* p) noexcept {
#ifdef __GLIBC__
  if (g_heap_tracking.load(std::memory_order_relaxed)) {
    const auto bytes = static_cast<std::int64_t>(malloc_usable_size(p));
    const std::int64_t live = g_heap_live.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    std::int64_t peak = g_heap_peak.load(std::memory_order_relaxed);
    while (live > peak && !g_heap_peak.compare_exchange_weak(peak, live)) {
    }
  }
#else
  static_cast<void>(p);
#endif
}

void free_tracked(void* p) noexcept {
#ifdef __GLIBC__
  if (p != nullptr && g_heap_tracking.load(std::memory_order_relaxed)) {
    g_heap_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)),
                          std::memory_order_relaxed);
  }
#endif
  std::free(p);  // NOLINT(cppcoreguidelines-no-malloc)
}

void* counted_allocate(std::size_t size) {
  ++t_allocations;
  void* p = std::malloc(size == 0 ? 1 : size);  // NOLINT(cppcoreguidelines-no-malloc)
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  track_allocation(p);
  return p;
}
}  // namespace

namespace velnora_bench {
void start_heap_tracking() noexcept {
  g_heap_live.store(0);
  g_heap_peak.store(0);
  g_heap_tracking.store(true);
}
std::int64_t stop_heap_tracking() noexcept {
  g_heap_tracking.store(false);
  return g_heap_peak.load();
}
}  // namespace velnora_bench

void* operator new(std::size_t size) { return counted_allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  ++t_allocations;
  const auto align = static_cast<std::size_t>(alignment);
  void* p = std::aligned_alloc(align, (size + align - 1) / align * align);
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  track_allocation(p);
  return p;
}
void operator delete(void* p, std::align_val_t) noexcept { free_tracked(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { free_tracked(p); }
void* operator new[](std::size_t size) { return counted_allocate(size); }
void operator delete(void* p) noexcept { free_tracked(p); }
void operator delete[](void* p) noexcept { free_tracked(p); }
void operator delete(void* p, std::size_t) noexcept { free_tracked(p); }
void operator delete[](void* p, std::size_t) noexcept { free_tracked(p); }

namespace {

using Counts = std::map<std::string, unsigned int>;

constexpr int kMaxThreads = 8;
constexpr std::array<std::int64_t, 7> kNameCounts{1, 2, 10, 100, 1000, 10000, 100000};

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

// Fixed seeds: every run counts the same names in the same order.
constexpr std::uint32_t kNameSeed = 1234;
constexpr std::uint32_t kOrderSeed = 99;
constexpr std::uint32_t kBigNameSeed = 4321;
constexpr std::uint32_t kSeriesSeed = 2718;

// The names one thread counts, in the fixed order it counts them. The order
// is at least twice as long as the names, so that every name is counted.
struct EventStream {
  std::vector<std::string> names;
  std::vector<std::uint32_t> order;
};

std::vector<std::uint32_t> make_order(std::size_t name_count, std::uint32_t seed) {
  std::size_t length = 1U << 14U;
  while (length < 2 * name_count) {
    length *= 2;
  }
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::uint32_t> pick(0, static_cast<std::uint32_t>(name_count - 1));
  std::vector<std::uint32_t> order(length);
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

std::size_t slot_of(std::int64_t name_count) {
  for (std::size_t i = 0; i < kNameCounts.size(); ++i) {
    if (kNameCounts[i] == name_count) {
      return i;
    }
  }
  std::abort();
}

const EventStream& stream_for(std::int64_t name_count, int thread) {
  static std::array<std::once_flag, kNameCounts.size()> built;
  static std::array<std::vector<EventStream>, kNameCounts.size()> streams;
  const std::size_t slot = slot_of(name_count);
  std::call_once(built[slot], [&] {
    streams[slot] = make_streams(static_cast<std::size_t>(kNameCounts[slot]));
  });
  return streams[slot][static_cast<std::size_t>(thread)];
}

// The registry as it was before the index: kept to measure against.
class VelnoraV0 {
 public:
  unsigned int add(const std::string& name, unsigned int delta = 1) {
    std::lock_guard<std::mutex> lock(mtx_);
    return data_[name] += delta;
  }

 private:
  std::mutex mtx_;
  Counts data_;
};

// The registry as it was before lanes: the std::map, its hash index and
// the mutex, every add under the lock. Kept to measure against.
class VelnoraV1 {
 public:
  unsigned int add(std::string_view name, unsigned int delta = 1) {
    std::lock_guard<std::mutex> lock(mtx_);
    return count_of(name) += delta;
  }

  Counts get_data() {
    std::lock_guard<std::mutex> lock(mtx_);
    return data_;
  }

  void set(Counts counts) {
    Index incoming;
    incoming.reserve(counts.size());
    for (auto& entry : counts) {
      incoming.insert(&entry, velnora::internal::hash_name(entry.first));
    }
    std::lock_guard<std::mutex> lock(mtx_);
    data_.swap(counts);
    index_.swap(incoming);
  }

 private:
  using Entry = Counts::value_type;
  struct EntryName {
    std::string_view operator()(const Entry& entry) const noexcept { return entry.first; }
  };
  using Index = velnora::internal::NameTable<Entry, EntryName>;
  static constexpr std::size_t kScanLimit = 4;

  unsigned int& count_of(std::string_view name) {
    if (data_.size() <= kScanLimit) {
      for (auto& entry : data_) {
        if (velnora::internal::same_name(entry.first, name)) {
          return entry.second;
        }
      }
    } else if (Entry* entry = index_.find(name, velnora::internal::hash_name(name))) {
      return entry->second;
    }
    const std::uint64_t hash = velnora::internal::hash_name(name);
    index_.reserve(data_.size() + 1);
    Entry& entry = *data_.emplace(std::string(name), 0U).first;
    index_.insert(&entry, hash);
    return entry.second;
  }

  std::mutex mtx_;
  Counts data_;
  Index index_;
};

// The other index this registry could have had: std::unordered_map from a
// view of each node's name to the node, beside the same std::map.
class UnorderedIndexRegistry {
 public:
  unsigned int add(std::string_view name, unsigned int delta = 1) {
    std::lock_guard<std::mutex> lock(mtx_);
    const auto found = index_.find(name);
    if (found != index_.end()) {
      return found->second->second += delta;
    }
    auto& entry = *data_.emplace(std::string(name), 0U).first;
    index_.emplace(entry.first, &entry);
    return entry.second += delta;
  }

 private:
  std::mutex mtx_;
  Counts data_;
  std::unordered_map<std::string_view, Counts::value_type*> index_;
};

// Each implementation: a Shared part that all threads of a run count into,
// and a Local part that each thread builds around it before the clock
// starts, whose count(name) is the one event timed.
template <typename Registry>
struct SharedRegistry {
  Registry registry;
};

// Counting through a registry's `add`, with the name as the pre-built
// std::string or as a `const char*`.
template <typename Registry>
struct AddOf {
  using Shared = SharedRegistry<Registry>;
  struct Local {
    Shared& shared;
    void count(const std::string& name) { shared.registry.add(name); }
  };
};

template <typename Registry>
struct AddCstrOf {
  using Shared = SharedRegistry<Registry>;
  struct Local {
    Shared& shared;
    void count(const std::string& name) { shared.registry.add(name.c_str()); }
  };
};

using VelnoraAdd = AddOf<velnora::Metrics>;
using VelnoraAddCstr = AddCstrOf<velnora::Metrics>;
using V1Add = AddOf<VelnoraV1>;
using V0Add = AddOf<VelnoraV0>;
using V0AddCstr = AddCstrOf<VelnoraV0>;
using UnorderedIndexAdd = AddOf<UnorderedIndexRegistry>;

struct VelnoraIndex {
  using Shared = SharedRegistry<velnora::Metrics>;
  struct Local {
    Shared& shared;
    void count(const std::string& name) { ++shared.registry[name]; }
  };
};

template <typename Map>
struct MutexGuarded {
  std::mutex mutex;
  Map counts;
};

template <typename Map>
struct MutexMapOf {
  using Shared = MutexGuarded<Map>;
  struct Local {
    Shared& shared;
    void count(const std::string& name) {
      std::lock_guard<std::mutex> lock(shared.mutex);
      ++shared.counts[name];
    }
  };
};

using MutexMap = MutexMapOf<Counts>;
using MutexUnorderedMap = MutexMapOf<std::unordered_map<std::string, unsigned int>>;
#ifdef VELNORA_BENCH_ABSL
using MutexFlatHashMap = MutexMapOf<absl::flat_hash_map<std::string, unsigned int>>;
#endif

// What a user would write by hand with no sharing at all.
struct ThreadLocalUnorderedMap {
  struct Shared {};
  struct Local {
    explicit Local(Shared& /*unused*/) {}
    std::unordered_map<std::string, unsigned int> counts;
    void count(const std::string& name) { ++counts[name]; }
  };
};

#ifdef VELNORA_BENCH_PROMETHEUS
struct PrometheusShared {
  prometheus::Registry registry;
  prometheus::Family<prometheus::Counter>& family =
      prometheus::BuildCounter().Name("events_total").Help("Events").Register(registry);
};

struct PrometheusByLabel {
  using Shared = PrometheusShared;
  struct Local {
    Shared& shared;
    void count(const std::string& name) { shared.family.Add({{"event", name}}).Increment(); }
  };
};

// The counter for each name looked up once, before the clock starts, as a
// caller that knows its names up front would; each event is then one
// atomic increment. The cache is keyed by the name's address, which is
// stable for the stream's lifetime.
struct PrometheusCached {
  using Shared = PrometheusShared;
  struct Local {
    explicit Local(Shared& s) : shared(s) {}
    Shared& shared;
    std::unordered_map<const std::string*, prometheus::Counter*> cache;
    void count(const std::string& name) {
      auto found = cache.find(&name);
      if (found == cache.end()) {
        found = cache.emplace(&name, &shared.family.Add({{"event", name}})).first;
      }
      found->second->Increment();
    }
  };
};
#endif

// One shared part per name count and thread count, filled with the names of
// that many threads the first time a run needs it: a 1-thread row over 10
// names counts into a registry of exactly 10.
constexpr std::array<int, 4> kThreadCounts{1, 2, 4, 8};

template <typename Impl>
typename Impl::Shared& shared_for(std::int64_t name_count, int threads) {
  constexpr std::size_t kSlots = kNameCounts.size() * kThreadCounts.size();
  static std::array<std::once_flag, kSlots> filled;
  static std::array<std::unique_ptr<typename Impl::Shared>, kSlots> shared;
  std::size_t thread_slot = 0;
  while (kThreadCounts[thread_slot] != threads) {
    ++thread_slot;
  }
  const std::size_t slot = slot_of(name_count) * kThreadCounts.size() + thread_slot;
  std::call_once(filled[slot], [&] {
    shared[slot] = std::make_unique<typename Impl::Shared>();
    typename Impl::Local filler{*shared[slot]};
    for (int t = 0; t < threads; ++t) {
      for (const auto& name : stream_for(name_count, t).names) {
        filler.count(name);
      }
    }
  });
  return *shared[slot];
}

template <typename Impl>
void count_by_name(benchmark::State& state) {
  const std::int64_t name_count = state.range(0);
  auto& shared = shared_for<Impl>(name_count, state.threads());
  const EventStream& stream = stream_for(name_count, state.thread_index());
  typename Impl::Local local{shared};
  for (const auto& name : stream.names) {
    local.count(name);
  }
  const std::size_t mask = stream.order.size() - 1;
  std::size_t i = 0;
  const long allocations_before = t_allocations;
  for (auto _ : state) {
    local.count(stream.names[stream.order[i]]);
    i = (i + 1) & mask;
  }
  state.counters["allocs_per_event"] =
      benchmark::Counter(static_cast<double>(t_allocations - allocations_before) /
                             static_cast<double>(state.iterations()),
                         benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations());
}

template <typename Impl>
void register_counting(const char* impl) {
  auto* bench =
      benchmark::RegisterBenchmark((std::string("count/") + impl).c_str(), count_by_name<Impl>);
  for (const std::int64_t names : kNameCounts) {
    bench->Arg(names);
  }
  bench->UseRealTime();
  for (const int threads : kThreadCounts) {
    bench->Threads(threads);
  }
}

// Every thread counts one name, the same for all.
template <typename Impl>
void count_hot_name(benchmark::State& state) {
  static std::array<std::once_flag, kThreadCounts.size()> filled;
  static std::array<std::unique_ptr<typename Impl::Shared>, kThreadCounts.size()> shared;
  static const std::string hot = stream_for(1, 0).names[0];
  std::size_t slot = 0;
  while (kThreadCounts[slot] != state.threads()) {
    ++slot;
  }
  std::call_once(filled[slot], [&] {
    shared[slot] = std::make_unique<typename Impl::Shared>();
    typename Impl::Local filler{*shared[slot]};
    filler.count(hot);
  });
  typename Impl::Local local{*shared[slot]};
  local.count(hot);
  for (auto _ : state) {
    local.count(hot);
  }
  state.SetItemsProcessed(state.iterations());
}

template <typename Impl>
void register_hot(const char* impl) {
  auto* bench =
      benchmark::RegisterBenchmark((std::string("hot/") + impl).c_str(), count_hot_name<Impl>);
  bench->UseRealTime();
  for (const int threads : kThreadCounts) {
    bench->Threads(threads);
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

// Heap bytes in use, from every arena (no allocation goes to mmap: see main).
std::size_t heap_in_use() {
#ifdef __GLIBC__
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#else
  return 0;
#endif
}

// Bytes per name held by a registry of the 100,000 names, counted one by one
// through `add` as a service would fill it.
template <typename Registry>
void memory_per_name(benchmark::State& state) {
  std::vector<std::string> names;
  for (const auto& entry : big_counts()) {
    names.push_back(entry.first);
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::size_t before = heap_in_use();
    auto registry = std::make_unique<Registry>();
    for (const auto& name : names) {
      registry->add(name);
    }
    bytes = heap_in_use() - before;
    benchmark::DoNotOptimize(registry.get());
  }
  state.counters["bytes_per_name"] = static_cast<double>(bytes) / static_cast<double>(names.size());
  state.counters["name_bytes"] = [&] {
    double total = 0;
    for (const auto& name : names) {
      total += static_cast<double>(name.size());
    }
    return total / static_cast<double>(names.size());
  }();
}

// Heap allocations per add of a name that exists, 40 bytes long, given as a
// `const char*`.
template <typename Registry>
void allocations_per_add(benchmark::State& state) {
  static const char* const kName = "http.server.requests.2xx.total.by-routes";
  Registry registry;
  registry.add(kName);
  const long before = t_allocations;
  for (auto _ : state) {
    registry.add(kName);
  }
  state.counters["allocs_per_add"] =
      static_cast<double>(t_allocations - before) / static_cast<double>(state.iterations());
}

// The heap bytes of one thread's lane for `state.range(0)` names: the names
// are in the registry already, so counting each once more adds only to the
// lane.
void lane_memory(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  Counts counts;
  for (const auto& entry : big_counts()) {
    if (counts.size() == count) {
      break;
    }
    counts.insert(entry);
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto registry = std::make_unique<velnora::Metrics>(counts);
    const std::size_t before = heap_in_use();
    for (const auto& entry : counts) {
      registry->add(entry.first);
    }
    bytes = heap_in_use() - before;
    benchmark::DoNotOptimize(registry.get());
  }
  state.counters["lane_bytes"] = static_cast<double>(bytes);
  state.counters["lane_bytes_per_name"] = static_cast<double>(bytes) / static_cast<double>(count);
}

// The longest single add over `names`, timed one by one for `duration`,
// while another thread calls get_data back to back if `reader`.
template <typename Registry>
double longest_add(Registry& registry, const std::vector<std::string>& names, bool reader,
                   std::chrono::milliseconds duration) {
  std::atomic<bool> stop{false};
  std::atomic<long> copies{0};
  std::thread copier;
  if (reader) {
    copier = std::thread([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        auto copy = registry.get_data();
        benchmark::DoNotOptimize(copy.size());
        copies.fetch_add(1, std::memory_order_relaxed);
      }
    });
    while (copies.load() == 0) {
      std::this_thread::yield();
    }
  }
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + duration;
  Clock::duration longest{0};
  for (std::size_t i = 0;; ++i) {
    const auto start = Clock::now();
    registry.add(names[i % names.size()]);
    const auto stop_time = Clock::now();
    longest = std::max(longest, stop_time - start);
    if (stop_time > end) {
      break;
    }
  }
  stop.store(true);
  if (copier.joinable()) {
    copier.join();
  }
  return std::chrono::duration<double, std::nano>(longest).count();
}

// Longest add wait of one thread counting over range(0) names of a
// 100,000-name registry, alone and beside a thread copying the registry.
template <typename Registry>
void add_wait(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::vector<std::string> names;
  for (const auto& entry : big_counts()) {
    if (names.size() == count) {
      break;
    }
    names.push_back(entry.first);
  }
  Registry registry;
  registry.set(big_counts());
  for (const auto& name : names) {
    registry.add(name);  // into this thread's lane, where there is one
  }
  constexpr std::chrono::milliseconds kPhase(300);
  double alone = 0;
  double beside_reader = 0;
  for (auto _ : state) {
    alone = std::max(alone, longest_add(registry, names, false, kPhase));
    beside_reader = std::max(beside_reader, longest_add(registry, names, true, kPhase));
  }
  state.counters["wait_alone_ns"] = alone;
  state.counters["wait_reader_ns"] = beside_reader;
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

// 0.2's get_data: the whole copy under one hold of the lock (with no lanes,
// its fold is nothing), as velnora_v1 still takes it.
void snapshot_get_data_v1(benchmark::State& state) {
  VelnoraV1 metrics;
  metrics.set(big_counts());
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
// 100,000 names that are series, as a service counts them: four families
// with one to three labels each, two of them with their labels written out
// of order, values of a few to a few dozen bytes.
const Counts& series_counts() {
  static const Counts counts = [] {
    std::mt19937 random(kSeriesSeed);  // NOLINT(cert-msc32-c,cert-msc51-cpp)
    std::uniform_int_distribution<int> letter('a', 'z');
    const auto word = [&](int low, int high) {
      std::string w(static_cast<std::size_t>(std::uniform_int_distribution<int>(low, high)(random)),
                    ' ');
      for (auto& c : w) {
        c = static_cast<char>(letter(random));
      }
      return w;
    };
    const auto pick = [&](const auto& pool) {
      return pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(random)];
    };
    static constexpr std::array<const char*, 4> kMethods{"GET", "POST", "PUT", "DELETE"};
    static constexpr std::array<const char*, 6> kCodes{"200", "201", "204", "400", "404", "500"};
    static constexpr std::array<const char*, 2> kDirections{"in", "out"};
    static constexpr std::array<const char*, 3> kResults{"hit", "miss", "stale"};
    Counts c;
    unsigned int n = 0;
    while (c.size() < kBigNames) {
      std::string name;
      switch (n % 4) {
        case 0:
          name = std::string("http_requests_total{method=\"") + pick(kMethods) + "\",code=\"" +
                 pick(kCodes) + "\",path=\"/api/v1/" + word(3, 8) + "/" + word(4, 12) + "\"}";
          break;
        case 1:
          name = "http_response_bytes_total{path=\"/api/v1/" + word(3, 8) + "/" + word(4, 12) +
                 "\",direction=\"" + pick(kDirections) + "\"}";
          break;
        case 2:
          name = "jobs_processed_total{queue=\"" + word(8, 24) + "\"}";
          break;
        default:
          name = "cache_lookups_total{cache=\"" + word(4, 10) + "\",result=\"" + pick(kResults) +
                 "\"}";
          break;
      }
      c.emplace(std::move(name), n++);
    }
    return c;
  }();
  return counts;
}

// Heap allocations per name of one render, over the rows' iterations.
void count_allocations(benchmark::State& state, long before, std::size_t names) {
  state.counters["allocs_per_name"] = static_cast<double>(t_allocations - before) /
                                      static_cast<double>(state.iterations()) /
                                      static_cast<double>(names);
}

// 64-bit totals of `counts` laid out in memory as the exposition's read of
// a registry lays them out.
velnora::PrometheusTotals read_totals(const Counts& counts) {
  velnora::Metrics registry(counts);
  Counts copy = registry.get_data();
  velnora::PrometheusTotals totals;
  while (!copy.empty()) {
    auto node = copy.extract(copy.begin());
    totals.emplace_hint(totals.end(), std::move(node.key()), node.mapped());
  }
  return totals;
}

// The whole text exposition of a registry: its read and the formatting, as
// a scrape pays for them.
template <const Counts& (*Names)(), bool kAsSeries>
void render_exposition(benchmark::State& state) {
  velnora::Metrics metrics(Names());
  velnora::PrometheusExposition exposition;
  velnora::PrometheusFamily family("events", "name", "Events by name");
  if constexpr (kAsSeries) {
    exposition.add(velnora::PrometheusSeries(std::move(family)), metrics);
  } else {
    exposition.add(std::move(family), metrics);
  }
  const long before = t_allocations;
  for (auto _ : state) {
    auto text = timed(state, [&] { return exposition.render(); });
    benchmark::DoNotOptimize(text.data());
  }
  count_allocations(state, before, Names().size());
}

// The rendering that the exposition did for a source laid out as one
// family before families were merged across sources: a `get_data` copy and
// the family's lines of it.
template <const Counts& (*Names)()>
void render_by_family(benchmark::State& state) {
  velnora::Metrics metrics(Names());
  const velnora::PrometheusFamily family("events", "name", "Events by name");
  const long before = t_allocations;
  for (auto _ : state) {
    auto text = timed(state, [&] {
      std::string out;
      family.append_to(out, metrics.get_data());
      return out;
    });
    benchmark::DoNotOptimize(text.data());
  }
  count_allocations(state, before, Names().size());
}

// The formatting alone, from totals read before: one family's lines, or
// the series view's groups.
template <const Counts& (*Names)(), bool kAsSeries>
void render_lines(benchmark::State& state) {
  const velnora::PrometheusTotals totals = read_totals(Names());
  const velnora::PrometheusFamily family("events", "name", "Events by name");
  const velnora::PrometheusSeries series(family);
  const long before = t_allocations;
  for (auto _ : state) {
    auto text = timed(state, [&] {
      std::string out;
      if constexpr (kAsSeries) {
        series.append_to(out, totals);
      } else {
        family.append_to(out, totals);
      }
      return out;
    });
    benchmark::DoNotOptimize(text.data());
  }
  count_allocations(state, before, totals.size());
}

// Building a series name from a family and three labels, values from a
// pool of request-like paths: through velnora::series_name (labels given
// out of order, checked, sorted, escaped), into a reused buffer, and by
// concatenating the parts in canonical order, checking and escaping
// nothing, into a string reserved at its size or with operator+.
const std::vector<std::string>& request_paths() {
  static const std::vector<std::string> paths = [] {
    constexpr int kPaths = 1024;
    std::vector<std::string> p;
    p.reserve(kPaths);
    for (int i = 0; i < kPaths; ++i) {
      p.push_back("/api/v1/items/" + std::to_string(100000 + i * 7919));
    }
    return p;
  }();
  return paths;
}

constexpr std::array<const char*, 4> kNameMethods{"GET", "POST", "PUT", "DELETE"};
constexpr std::array<const char*, 4> kNameCodes{"200", "201", "404", "500"};

void name_series_name(benchmark::State& state) {
  const auto& paths = request_paths();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& path = paths[i % paths.size()];
    std::string name = velnora::series_name(
        "http_requests_total",
        {{"path", path}, {"method", kNameMethods[i % 4]}, {"code", kNameCodes[(i / 4) % 4]}});
    benchmark::DoNotOptimize(name.data());
    ++i;
  }
}

void name_append_series_name(benchmark::State& state) {
  const auto& paths = request_paths();
  std::size_t i = 0;
  std::string name;
  for (auto _ : state) {
    const std::array<velnora::SeriesLabel, 3> labels{{{"path", paths[i % paths.size()]},
                                                      {"method", kNameMethods[i % 4]},
                                                      {"code", kNameCodes[(i / 4) % 4]}}};
    name.clear();
    velnora::append_series_name(name, "http_requests_total", labels.data(), labels.size());
    benchmark::DoNotOptimize(name.data());
    ++i;
  }
}

void name_concatenation(benchmark::State& state) {
  const auto& paths = request_paths();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string_view path = paths[i % paths.size()];
    const std::string_view method = kNameMethods[i % 4];
    const std::string_view code = kNameCodes[(i / 4) % 4];
    constexpr std::string_view kFamily = "http_requests_total";
    std::string name;
    name.reserve(kFamily.size() + 27 + code.size() + method.size() + path.size());
    name.append(kFamily).append("{code=\"").append(code).append("\",method=\"");
    name.append(method).append("\",path=\"").append(path).append("\"}");
    benchmark::DoNotOptimize(name.data());
    ++i;
  }
}

void name_concatenation_plus(benchmark::State& state) {
  const auto& paths = request_paths();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& path = paths[i % paths.size()];
    std::string name = std::string("http_requests_total{code=\"") + kNameCodes[(i / 4) % 4] +
                       "\",method=\"" + kNameMethods[i % 4] + "\",path=\"" + path + "\"}";
    benchmark::DoNotOptimize(name.data());
    ++i;
  }
}

void register_exposition() {
  benchmark::RegisterBenchmark("name/series_name", name_series_name);
  benchmark::RegisterBenchmark("name/append_series_name", name_append_series_name);
  benchmark::RegisterBenchmark("name/concatenation", name_concatenation);
  benchmark::RegisterBenchmark("name/concatenation_plus", name_concatenation_plus);
  for (const auto& [name, function] :
       std::array<std::pair<const char*, void (*)(benchmark::State&)>, 6>{{
           {"render/exposition", render_exposition<big_counts, false>},
           {"render/series_names_by_family", render_by_family<series_counts>},
           {"render/family_lines", render_lines<big_counts, false>},
           {"render/series_names_as_family_lines", render_lines<series_counts, false>},
           {"render/series_lines", render_lines<series_counts, true>},
           {"render/series", render_exposition<series_counts, true>},
       }}) {
    benchmark::RegisterBenchmark(name, function)->UseManualTime()->Unit(benchmark::kMicrosecond);
  }
}
#endif

#ifdef VELNORA_BENCH_STATSD
// A UDP socket on 127.0.0.1 that is never read. Once its buffer is full the
// system drops what reaches it, as it would for a slow receiver; each of
// the reporter's sends costs it the same either way.
class UdpSink {
 public:
  UdpSink() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), size) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      std::abort();
    }
    address_ = "udp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
  UdpSink(const UdpSink&) = delete;
  UdpSink& operator=(const UdpSink&) = delete;
  ~UdpSink() { ::close(fd_); }
  [[nodiscard]] const std::string& address() const { return address_; }

 private:
  int fd_;
  std::string address_;
};

// One send of a StatsD reporter whose registry changed in every one of its
// 100,000 names since the last: its read, the lines and the datagrams.
// With `kFirst`, each send is a new reporter's first, which also maps
// every name to its line.
template <const Counts& (*Names)(), bool kFirst>
void send_statsd(benchmark::State& state) {
  const UdpSink sink;
  velnora::Metrics metrics(Names());
  velnora::StatsdReporter::Options options;
  options.interval = std::chrono::hours(1);
  std::optional<velnora::StatsdReporter> reporter;
  const auto make = [&] {
    reporter.emplace(sink.address(), options);
    reporter->add(metrics);
  };
  make();
  reporter->flush();
  std::vector<velnora::Metrics::Delta> every;
  for (const auto& entry : Names()) {
    every.push_back({entry.first, 1});
  }
  for (auto _ : state) {
    if constexpr (kFirst) {
      reporter.reset();
      make();
    } else {
      metrics.add_many(every);
    }
    const bool sent = timed(state, [&] { return reporter->flush(); });
    benchmark::DoNotOptimize(sent);
  }
}

void register_statsd() {
  for (const auto& [name, function] :
       std::array<std::pair<const char*, void (*)(benchmark::State&)>, 3>{{
           {"send/statsd", send_statsd<big_counts, false>},
           {"send/statsd_first", send_statsd<big_counts, true>},
           {"send/statsd_series", send_statsd<series_counts, false>},
       }}) {
    benchmark::RegisterBenchmark(name, function)->UseManualTime()->Unit(benchmark::kMicrosecond);
  }
}
#endif

void register_hash_rows();

}  // namespace

void register_floor_rows();
#ifdef VELNORA_BENCH_EXPOSITION
void register_scale_rows();
#endif

namespace {

void register_all() {
  register_hash_rows();
  register_floor_rows();
  register_counting<VelnoraAdd>("velnora_add");
  register_counting<VelnoraAddCstr>("velnora_add_cstr");
  register_counting<VelnoraIndex>("velnora_index");
  register_counting<V1Add>("velnora_v1");
  register_counting<V0Add>("velnora_v0");
  register_counting<V0AddCstr>("velnora_v0_cstr");
  register_counting<UnorderedIndexAdd>("alt_unordered_index");
  register_counting<MutexMap>("map_mutex");
  register_counting<MutexUnorderedMap>("unordered_map_mutex");
#ifdef VELNORA_BENCH_ABSL
  register_counting<MutexFlatHashMap>("flat_hash_map_mutex");
#endif
  register_counting<ThreadLocalUnorderedMap>("thread_local_unordered_map");
#ifdef VELNORA_BENCH_PROMETHEUS
  register_counting<PrometheusByLabel>("prometheus_by_label");
  register_counting<PrometheusCached>("prometheus_cached");
#endif

  register_hot<VelnoraAdd>("velnora_add");
  register_hot<V1Add>("velnora_v1");
  register_hot<ThreadLocalUnorderedMap>("thread_local_unordered_map");

  benchmark::RegisterBenchmark("memory/velnora", memory_per_name<velnora::Metrics>)->Iterations(1);
  benchmark::RegisterBenchmark("memory/velnora_v1", memory_per_name<VelnoraV1>)->Iterations(1);
  benchmark::RegisterBenchmark("memory/velnora_v0", memory_per_name<VelnoraV0>)->Iterations(1);
  benchmark::RegisterBenchmark("memory/alt_unordered_index",
                               memory_per_name<UnorderedIndexRegistry>)
      ->Iterations(1);
  benchmark::RegisterBenchmark("memory/lane", lane_memory)->Arg(1)->Arg(1000)->Iterations(1);
  for (const char* impl : {"velnora", "velnora_v1"}) {
    auto* bench = benchmark::RegisterBenchmark(
        (std::string("wait/") + impl).c_str(),
        impl == std::string("velnora") ? add_wait<velnora::Metrics> : add_wait<VelnoraV1>);
    bench->Arg(1000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("allocs/velnora", allocations_per_add<velnora::Metrics>);
  benchmark::RegisterBenchmark("allocs/velnora_v1", allocations_per_add<VelnoraV1>);
  benchmark::RegisterBenchmark("allocs/velnora_v0", allocations_per_add<VelnoraV0>);

  const std::array<std::pair<const char*, void (*)(benchmark::State&)>, 9> whole_map{{
      {"snapshot/keys", snapshot_keys},
      {"snapshot/get_data", snapshot_get_data},
      {"snapshot/get_data_v1", snapshot_get_data_v1},
      {"snapshot/get_data_and_clear", snapshot_get_data_and_clear},
      {"snapshot/map_copy", baseline_map_copy},
      {"load/constructor_copy", load_constructor_copy},
      {"load/constructor_move", load_constructor_move},
      {"load/set_copy", load_set_copy},
      {"load/set_move", load_set_move},
  }};
  for (const auto& [name, function] : whole_map) {
    auto* bench = benchmark::RegisterBenchmark(name, function);
    bench->UseManualTime()->Unit(benchmark::kMicrosecond);
    if (function == snapshot_get_data_and_clear) {
      // Each refill builds the index again, untimed; left to itself the
      // library would run millions of O(1) drains to fill its minimum time.
      bench->Iterations(100);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
#ifdef __GLIBC__
  // Keep freed memory in the process: otherwise whichever whole-map row
  // happens to follow a large free pays for faulting the pages back in. It
  // also keeps every block in an arena, where mallinfo2 sees it. No thread
  // has started yet.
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
  register_scale_rows();
#endif
#ifdef VELNORA_BENCH_STATSD
  register_statsd();
#endif
  big_counts();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// Keyed hash rows ("count/hashed_add_keyed", "count/hashed_add_unkeyed",
// "hash/keyed/<bytes>", "hash/unkeyed/<bytes>"): what keying the name hash
// costs. The counting rows run the registry's own add path (a std::map, the
// name table beside it, one mutex, small registries searched by comparison)
// over either hash, so that the hash is all that differs; the hash rows
// hash one name of the given length, from 256 such names in turn.
namespace {

// The unkeyed name hash of release 0.1, as it was: kept to measure against.
std::uint64_t unkeyed_hash_name(std::string_view name) noexcept {
  constexpr std::uint64_t kMulA = 0x9E3779B97F4A7C15ULL;
  constexpr std::uint64_t kMulB = 0xC2B2AE3D27D4EB4FULL;
  constexpr std::uint64_t kFinal = 0xFF51AFD7ED558CCDULL;
  constexpr int kRotate = 31;
  const auto rotl = [](std::uint64_t x) { return (x << kRotate) | (x >> (64 - kRotate)); };
  using velnora::internal::load_bytes;

  const char* p = name.data();
  const std::size_t n = name.size();
  std::uint64_t a = static_cast<std::uint64_t>(n) * kMulA;
  std::uint64_t b = ~static_cast<std::uint64_t>(n);
  if (n > 16) {
    const char* const last = p + n - 16;
    for (; p < last; p += 16) {
      a = rotl((a ^ load_bytes<std::uint64_t>(p)) * kMulA);
      b = rotl((b ^ load_bytes<std::uint64_t>(p + 8)) * kMulB);
    }
    a ^= load_bytes<std::uint64_t>(last);
    b ^= load_bytes<std::uint64_t>(last + 8);
  } else if (n >= 8) {
    a ^= load_bytes<std::uint64_t>(p);
    b ^= load_bytes<std::uint64_t>(p + n - 8);
  } else if (n >= 4) {
    a ^= load_bytes<std::uint32_t>(p);
    b ^= load_bytes<std::uint32_t>(p + n - 4);
  } else if (n > 0) {
    const auto byte = [](char c) {
      return static_cast<std::uint64_t>(static_cast<unsigned char>(c));
    };
    a ^= (byte(p[0]) << 16U) | (byte(p[n / 2]) << 8U) | byte(p[n - 1]);
  }
  a = rotl(a * kMulA);
  b = rotl(b * kMulB);
  std::uint64_t h = a ^ b;
  h ^= h >> 33U;
  h *= kFinal;
  h ^= h >> 33U;
  return h;
}

using NameHash = std::uint64_t (*)(std::string_view) noexcept;

// velnora::Metrics::add's path, over the hash `Hash`.
template <NameHash Hash>
class HashedRegistry {
 public:
  unsigned int add(std::string_view name, unsigned int delta = 1) {
    std::lock_guard<std::mutex> lock(mtx_);
    Entry* entry = locate(name);
    if (entry == nullptr) {
      entry = &insert(name);
    }
    return entry->second += delta;
  }

 private:
  using Entry = Counts::value_type;
  struct EntryName {
    std::string_view operator()(const Entry& entry) const noexcept { return entry.first; }
  };
  static constexpr std::size_t kScanLimit = 4;

  Entry* locate(std::string_view name) {
    if (data_.size() <= kScanLimit) {
      for (auto& entry : data_) {
        if (velnora::internal::same_name(entry.first, name)) {
          return &entry;
        }
      }
      return nullptr;
    }
    return index_.find(name, Hash(name));
  }

  Entry& insert(std::string_view name) {
    const std::uint64_t hash = Hash(name);
    index_.reserve(data_.size() + 1);
    Entry& entry = *data_.emplace(std::string(name), 0U).first;
    index_.insert(&entry, hash);
    return entry;
  }

  std::mutex mtx_;
  Counts data_;
  velnora::internal::NameTable<Entry, EntryName> index_;
};

template <NameHash Hash>
void hash_one_name(benchmark::State& state) {
  constexpr std::size_t kNames = 256;
  const auto length = static_cast<std::size_t>(state.range(0));
  std::vector<std::string> names = make_names(kNames, kNameSeed);
  for (auto& name : names) {
    name.resize(length, 'x');
  }
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Hash(names[i]));
    i = (i + 1) & (kNames - 1);
  }
  state.SetItemsProcessed(state.iterations());
}

void register_hash_rows() {
  register_counting<AddOf<HashedRegistry<velnora::internal::hash_name>>>("hashed_add_keyed");
  register_counting<AddOf<HashedRegistry<unkeyed_hash_name>>>("hashed_add_unkeyed");
  for (const auto& [name, function] :
       {std::pair<const char*, void (*)(benchmark::State&)>{
            "hash/keyed", hash_one_name<velnora::internal::hash_name>},
        std::pair<const char*, void (*)(benchmark::State&)>{"hash/unkeyed",
                                                            hash_one_name<unkeyed_hash_name>}}) {
    auto* bench = benchmark::RegisterBenchmark(name, function);
    for (const std::int64_t bytes : {8, 16, 24, 40, 64}) {
      bench->Arg(bytes);
    }
  }
}

}  // namespace
