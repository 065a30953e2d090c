#include "metrics.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <random>
#include <tuple>
#include <utility>

namespace velnora {
namespace internal {
namespace {

// A block of `count` objects of T that fills whole cache lines of its own, so
// that no other object shares a line with it.
template <typename T>
T* allocate_lines(std::size_t count) {
  const std::size_t bytes = (count * sizeof(T) + kCacheLine - 1) / kCacheLine * kCacheLine;
  return static_cast<T*>(::operator new (bytes, std::align_val_t{kCacheLine}));
}

void free_lines(void* block) noexcept { ::operator delete (block, std::align_val_t{kCacheLine}); }

struct LinesDeleter {
  void operator()(void* block) const noexcept { free_lines(block); }
};

template <typename T>
using Lines = std::unique_ptr<T, LinesDeleter>;

// The calling thread's lanes, linked through Lane::thread_next.
thread_local Lane* t_lanes = nullptr;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
thread_local bool t_exiting = false;   // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

// Hands the thread's lanes over to their registries when the thread exits.
struct ThreadExit {
  bool armed = false;
  ThreadExit() = default;
  ThreadExit(const ThreadExit&) = delete;
  ThreadExit& operator=(const ThreadExit&) = delete;
  ThreadExit(ThreadExit&&) = delete;
  ThreadExit& operator=(ThreadExit&&) = delete;
  ~ThreadExit() {
    t_exiting = true;
    t_lane_cache = LaneCache{};
    for (Lane* lane = t_lanes; lane != nullptr;) {
      Lane* next = lane->thread_next;
      // The totals are final from here on: the registry folds them and lets
      // go of the lane at its next read.
      lane->orphaned.store(true, std::memory_order_release);
      release_lane(lane);
      lane = next;
    }
    t_lanes = nullptr;
  }
};

thread_local ThreadExit t_exit;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

std::atomic<std::uint64_t> g_next_registry_id{1};

}  // namespace

std::uint64_t new_registry_id() noexcept {
  return g_next_registry_id.fetch_add(1, std::memory_order_relaxed);
}

void Lane::reserve(std::size_t count) {
  if (count <= capacity) {
    return;
  }
  std::size_t grown = capacity == 0 ? kLaneScanLimit : capacity * 2;
  while (grown < count) {
    grown *= 2;
  }
  grown = std::min(grown, std::max(kLaneNames, count));
  const std::size_t slot_count = grown * 2;  // at most half full
  static_assert(sizeof(Item) % alignof(Recent) == 0);
  Lines<Item> new_items(static_cast<Item*>(
      static_cast<void*>(allocate_lines<char>(grown * (sizeof(Item) + sizeof(Recent))))));
  Lines<std::uint64_t> new_cold(allocate_lines<std::uint64_t>(grown * 2));
  std::unique_ptr<Slot[]> new_slots(new Slot[slot_count]());  // NOLINT(modernize-avoid-c-arrays)
  // Nothing below can fail.
  Item* moved = new_items.get();
  // What the old addresses found is forgotten: the items have moved.
  auto* new_recents = new (static_cast<void*>(moved + grown)) Recent[grown]();
  std::uint64_t* new_folded = new_cold.get();
  std::uint64_t* new_hashes = new_folded + grown;
  const std::size_t mask = slot_count - 1;
  for (std::size_t i = 0; i < size; ++i) {
    Item* item = new (&moved[i]) Item;
    item->total.store(items[i].total.load(std::memory_order_relaxed), std::memory_order_relaxed);
    item->long_name = items[i].long_name;
    item->size = items[i].size;
    std::copy(std::begin(items[i].short_name), std::end(items[i].short_name), item->short_name);
    new_folded[i] = folded[i];
    new_hashes[i] = hashes[i];
    std::size_t s = static_cast<std::size_t>(hashes[i]) & mask;
    while (new_slots[s].item != 0) {
      s = (s + 1) & mask;
    }
    new_slots[s] =
        Slot{static_cast<std::uint32_t>(hashes[i] >> 32U), static_cast<std::uint32_t>(i + 1)};
  }
  if (items != nullptr) {
    free_lines(items);
    free_lines(folded);
  }
  delete[] slots;
  items = new_items.release();
  recents = new_recents;
  folded = new_cold.release();
  hashes = new_hashes;
  slots = new_slots.release();
  capacity = grown;
  slot_mask = mask;
}

void Lane::insert(std::string_view name, std::uint64_t hash, char* bytes) noexcept {
  const std::size_t i = size;
  Item* item = new (&items[i]) Item;
  item->total.store(0, std::memory_order_relaxed);
  item->size = static_cast<std::uint32_t>(name.size());
  item->long_name = bytes;
  std::copy(name.begin(), name.end(), name.size() <= Item::kInline ? item->short_name : bytes);
  folded[i] = 0;
  hashes[i] = hash;
  std::size_t s = static_cast<std::size_t>(hash) & slot_mask;
  while (slots[s].item != 0) {
    s = (s + 1) & slot_mask;
  }
  slots[s] = Slot{static_cast<std::uint32_t>(hash >> 32U), static_cast<std::uint32_t>(i + 1)};
  size = i + 1;
}

void Lane::free_tables() noexcept {
  for (std::size_t i = 0; i < size; ++i) {
    delete[] items[i].long_name;
  }
  if (items != nullptr) {
    free_lines(items);
    free_lines(folded);
  }
  delete[] slots;
  items = nullptr;
  recents = nullptr;
  slots = nullptr;
  folded = nullptr;
  hashes = nullptr;
  size = 0;
  capacity = 0;
  slot_mask = 0;
}

Lane* lane_of_thread(std::uint64_t id) noexcept {
  if (t_lane_cache.registry == id) {
    return t_lane_cache.lane;
  }
  for (Lane* lane = t_lanes; lane != nullptr; lane = lane->thread_next) {
    if (lane->registry == id) {
      t_lane_cache = LaneCache{id, lane};
      return lane;
    }
  }
  return nullptr;
}

bool thread_may_start_lane() noexcept { return !t_exiting; }

void adopt_lane(Lane* lane) noexcept {
  t_exit.armed = true;  // registers the hand-over at thread exit
  lane->thread_next = t_lanes;
  t_lanes = lane;
  t_lane_cache = LaneCache{lane->registry, lane};
}

void prune_thread_lanes() noexcept {
  Lane** link = &t_lanes;
  while (Lane* lane = *link) {
    if (lane->registry_gone.load(std::memory_order_acquire)) {
      *link = lane->thread_next;
      if (t_lane_cache.lane == lane) {
        t_lane_cache = LaneCache{};
      }
      release_lane(lane);
    } else {
      link = &lane->thread_next;
    }
  }
}

void release_lane(Lane* lane) noexcept {
  if (lane->owners.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete lane;
  }
}

std::size_t thread_lane_count() noexcept {
  std::size_t count = 0;
  for (const Lane* lane = t_lanes; lane != nullptr; lane = lane->thread_next) {
    ++count;
  }
  return count;
}

}  // namespace internal

namespace internal {
namespace {

// Returns a key drawn from std::random_device, mixed with the clocks and
// the addresses of this process (which ASLR varies) so that a
// random_device that throws or is deterministic still leaves processes
// with different keys. Called once per process, by hash_key.
HashKey draw_hash_key() noexcept {
  // A bijective 64-bit mixer (the finaliser of SplitMix64), to spread
  // low-entropy inputs over every bit.
  const auto mix = [](std::uint64_t x) {
    x ^= x >> 30U;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 27U;
    x *= 0x94D049BB133111EBULL;
    x ^= x >> 31U;
    return x;
  };
  static const char in_image = 0;
  const int on_stack = 0;
  std::uint64_t state =
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  state = mix(state ^ static_cast<std::uint64_t>(
                          std::chrono::steady_clock::now().time_since_epoch().count()));
  state = mix(state ^ static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&on_stack)));
  state = mix(state ^ static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&in_image)));
  HashKey key{mix(state + 0x9E3779B97F4A7C15ULL), mix(state + 2 * 0x9E3779B97F4A7C15ULL)};
  try {
    std::random_device device;
    const auto word = [&device] {
      return (static_cast<std::uint64_t>(device()) << 32U) ^ static_cast<std::uint64_t>(device());
    };
    key.k0 ^= word();
    key.k1 ^= word();
  } catch (...) {
    // No random device: the clocks and addresses above are the key.
  }
  return key;
}

}  // namespace

const HashKey& hash_key() noexcept {
  static const HashKey key = draw_hash_key();
  return key;
}

}  // namespace internal

Metrics::Metrics() = default;

Metrics::Metrics(std::map<std::string, unsigned int> initial) { set(std::move(initial)); }

Metrics::~Metrics() {
  // No call on the registry runs now, so its lanes' tables are no one's: the
  // owning threads look a lane up by this registry's id, which no later
  // registry will have, and only check whether the lane is gone.
  for (internal::Lane* lane = lanes_; lane != nullptr;) {
    internal::Lane* next = lane->registry_next;
    lane->free_tables();
    lane->registry_gone.store(true, std::memory_order_release);
    internal::release_lane(lane);
    lane = next;
  }
}

Metrics::Index Metrics::index_of(Counts& counters) {
  Index built;
  built.reserve(counters.size());
  for (auto& entry : counters) {
    built.insert(&entry, internal::hash_name(entry.first));
  }
  return built;
}

unsigned int& Metrics::insert(std::string_view name, std::uint64_t hash) {
  index.reserve(data.size() + 1);
  // The index said the name is absent, so this inserts.
  Entry& entry = *data.emplace(std::piecewise_construct, std::forward_as_tuple(name),
                               std::forward_as_tuple(0U))
                      .first;
  index.insert(&entry, hash);
  return entry.second;
}

void Metrics::add_slowly(std::string_view name, unsigned int delta) {
  const std::uint64_t hash = internal::hash_name(name);
  internal::Lane* lane = internal::lane_of_thread(id_);
  if (delta != 0 && lane != nullptr) {
    if (internal::Lane::Item* item = lane->find(name, hash)) {
      lane->remember(name, *item);
      count_in_lane(*item, delta);
      return;
    }
  }
  const bool joins_lane = delta != 0 && internal::thread_may_start_lane() &&
                          (lane == nullptr || lane->size < internal::kLaneNames);
  if (!joins_lane) {
    std::lock_guard<std::mutex> lock(mtx);
    count_of(name, hash) += delta;
    return;
  }
  // Everything that can fail comes before the count lands: a new lane, the
  // copy of the name, the lane's room and the name's node in the map.
  std::unique_ptr<internal::Lane> fresh;
  if (lane == nullptr) {
    fresh = std::make_unique<internal::Lane>(id_);
    lane = fresh.get();
  }
  // A bare array: the lane keeps the pointer, and the name's length beside it.
  std::unique_ptr<char[]> bytes(  // NOLINT(modernize-avoid-c-arrays)
      name.size() > internal::Lane::Item::kInline ? new char[name.size()] : nullptr);
  {
    std::lock_guard<std::mutex> lock(mtx);
    lane->reserve(lane->size + 1);
    count_of(name, hash) += delta;
    lane->insert(name, hash, bytes.release());
    if (fresh) {
      lane->registry_next = lanes_;
      if (lanes_ != nullptr) {
        lanes_->registry_prev = lane;
      }
      lanes_ = lane;
    }
  }
  if (fresh) {
    internal::adopt_lane(fresh.release());
  }
  internal::prune_thread_lanes();
}

void Metrics::drop_lane(internal::Lane* lane) noexcept {
  if (lane->registry_prev != nullptr) {
    lane->registry_prev->registry_next = lane->registry_next;
  } else {
    lanes_ = lane->registry_next;
  }
  if (lane->registry_next != nullptr) {
    lane->registry_next->registry_prev = lane->registry_prev;
  }
  internal::release_lane(lane);
}

void Metrics::fold_lanes() {
  for (internal::Lane* lane = lanes_; lane != nullptr;) {
    internal::Lane* next = lane->registry_next;
    // Read before the totals: a lane seen orphaned holds its final totals.
    const bool orphaned = lane->orphaned.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < lane->size; ++i) {
      const std::uint64_t total = lane->items[i].total.load(std::memory_order_acquire);
      if (total != lane->folded[i]) {
        // The node first: if it cannot be inserted, the lane keeps its part.
        unsigned int& count = count_of(lane->items[i].view(), lane->hashes[i]);
        count += static_cast<unsigned int>(total - lane->folded[i]);
        lane->folded[i] = total;
      }
    }
    if (orphaned) {
      drop_lane(lane);
    }
    lane = next;
  }
}

unsigned int& Metrics::fold_name(std::string_view name) {
  if (lanes_ == nullptr) {
    return count_of(name);
  }
  const std::uint64_t hash = internal::hash_name(name);
  unsigned int& count = count_of(name, hash);
  for (internal::Lane* lane = lanes_; lane != nullptr; lane = lane->registry_next) {
    if (internal::Lane::Item* item = lane->find(name, hash)) {
      const auto i = static_cast<std::size_t>(item - lane->items);
      const std::uint64_t total = item->total.load(std::memory_order_acquire);
      count += static_cast<unsigned int>(total - lane->folded[i]);
      lane->folded[i] = total;
    }
  }
  return count;
}

void Metrics::discard_lanes() noexcept {
  for (internal::Lane* lane = lanes_; lane != nullptr;) {
    internal::Lane* next = lane->registry_next;
    const bool orphaned = lane->orphaned.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < lane->size; ++i) {
      lane->folded[i] = lane->items[i].total.load(std::memory_order_acquire);
    }
    if (orphaned) {
      drop_lane(lane);
    }
    lane = next;
  }
}

std::optional<unsigned int> Metrics::find(std::string_view name) const {
  const std::uint64_t hash = internal::hash_name(name);
  std::lock_guard<std::mutex> lock(mtx);
  const Entry* entry = locate(data, index, name, [hash] { return hash; });
  std::uint64_t unfolded = 0;
  for (const internal::Lane* lane = lanes_; lane != nullptr; lane = lane->registry_next) {
    if (const internal::Lane::Item* item = lane->find(name, hash)) {
      const auto i = static_cast<std::size_t>(item - lane->items);
      unfolded += item->total.load(std::memory_order_acquire) - lane->folded[i];
    }
  }
  // A fold would insert the name for any unfolded part, even one that is 0
  // modulo 2^32.
  if (entry == nullptr && unfolded == 0) {
    return std::nullopt;
  }
  return (entry != nullptr ? entry->second : 0U) + static_cast<unsigned int>(unfolded);
}

void Metrics::add_many(const std::vector<Delta>& deltas) {
  std::lock_guard<std::mutex> lock(mtx);
  // Present names take their deltas at once; if a new name then fails to
  // insert, those are taken back. Unsigned subtraction undoes unsigned
  // addition exactly, wrap-around included, so the undo cannot fail.
  std::size_t absent = 0;
  for (const Delta& d : deltas) {
    if (Entry* entry = locate(data, index, d.name)) {
      entry->second += d.delta;
    } else {
      ++absent;
    }
  }
  if (absent == 0) {
    return;
  }
  // Every new node and the index room are allocated before anything is
  // linked in; the rest cannot fail.
  Counts fresh;
  try {
    for (const Delta& d : deltas) {
      if (locate(data, index, d.name) == nullptr) {
        fresh[std::string(d.name)] += d.delta;
      }
    }
    index.reserve(data.size() + fresh.size());
  } catch (...) {
    for (const Delta& d : deltas) {
      if (Entry* entry = locate(data, index, d.name)) {
        entry->second -= d.delta;
      }
    }
    throw;
  }
  for (Entry& entry : fresh) {
    index.insert(&entry, internal::hash_name(entry.first));
  }
  // Moves the nodes themselves, so the pointers just indexed stay right.
  data.merge(fresh);
}

void Metrics::clear() {
  Counts old_data;
  Index old_index;
  {
    std::lock_guard<std::mutex> lock(mtx);
    discard_lanes();
    data.swap(old_data);
    index.swap(old_index);
    resets.fetch_add(1);
  }
  // The old nodes and index are freed here, after the lock has been released.
}

std::vector<std::string> Metrics::keys() {
  std::lock_guard<std::mutex> lock(mtx);
  fold_lanes();
  std::vector<std::string> names;
  names.reserve(data.size());
  for (const auto& entry : data) {
    names.push_back(entry.first);
  }
  return names;
}

std::map<std::string, unsigned int> Metrics::get_data() {
  std::lock_guard<std::mutex> lock(mtx);
  fold_lanes();
  return data;
}

std::map<std::string, unsigned int> Metrics::get_data_and_clear() {
  std::map<std::string, unsigned int> drained;
  Index old_index;
  {
    std::lock_guard<std::mutex> lock(mtx);
    fold_lanes();
    // Swapping under the one hold of the lock leaves no window in which a
    // concurrent add could land between the snapshot and the reset.
    drained.swap(data);
    old_index.swap(index);
    resets.fetch_add(1);
  }
  return drained;
}

std::uint64_t Metrics::generation() const noexcept { return resets.load(); }

}  // namespace velnora
