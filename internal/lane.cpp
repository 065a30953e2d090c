// The out-of-line half of velnora::internal::Lane (see lane.h): a lane's
// growth, its insertion of a name, and the hand-over of a thread's lanes when
// the thread exits.

#include "lane.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <string_view>

namespace velnora::internal {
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

void Lane::reserve_handles(std::size_t count) {
  if (count <= handle_capacity) {
    return;
  }
  std::size_t grown = handle_capacity == 0 ? kCacheLine / sizeof(std::uint64_t) : handle_capacity;
  while (grown < count) {
    grown *= 2;
  }
  grown = std::min(grown, std::max(kLaneHandles, count));
  Lines<std::atomic<std::uint64_t>> new_totals(allocate_lines<std::atomic<std::uint64_t>>(grown));
  Lines<std::uint64_t> new_folded(allocate_lines<std::uint64_t>(grown));
  // Nothing below can fail. Only the owner stores totals, and the owner is
  // the caller, so the copy cannot miss a store.
  for (std::size_t i = 0; i < grown; ++i) {
    new (&new_totals.get()[i]) std::atomic<std::uint64_t>(
        i < handle_capacity ? handle_totals[i].load(std::memory_order_relaxed) : 0);
    new_folded.get()[i] = i < handle_capacity ? handle_folded[i] : 0;
  }
  free_handles();
  handle_totals = new_totals.release();
  handle_folded = new_folded.release();
  handle_capacity = grown;
}

void Lane::free_handles() noexcept {
  if (handle_totals != nullptr) {
    free_lines(handle_totals);
    free_lines(handle_folded);
  }
  handle_totals = nullptr;
  handle_folded = nullptr;
  handle_capacity = 0;
}

bool Lane::folded_all() const noexcept {
  for (std::size_t i = 0; i < size; ++i) {
    if (items[i].total.load(std::memory_order_relaxed) != folded[i]) {
      return false;
    }
  }
  for (std::size_t i = 0; i < handle_capacity; ++i) {
    if (handle_totals[i].load(std::memory_order_relaxed) != handle_folded[i]) {
      return false;
    }
  }
  return true;
}

void Lane::free_tables() noexcept {
  free_handles();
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
      cache_lane(lane);
      return lane;
    }
  }
  return nullptr;
}

void cache_lane(Lane* lane) noexcept {
  t_lane_cache = LaneCache{lane->registry, lane, lane->handle_totals, lane->handle_capacity,
                           handle_base(lane->registry)};
}

bool thread_may_start_lane() noexcept { return !t_exiting; }

void adopt_lane(Lane* lane) noexcept {
  t_exit.armed = true;  // registers the hand-over at thread exit
  lane->thread_next = t_lanes;
  t_lanes = lane;
  cache_lane(lane);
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

}  // namespace velnora::internal
