// velnora::internal::Lane: the counts one thread keeps for one
// velnora::Metrics registry, so that counting a name it has counted before
// takes no lock and writes no cache line that another thread writes. Not part
// of the public interface: its members may change without notice.
//
// A lane holds up to kLaneNames names, each with a 64-bit running total that
// only the owning thread writes (a plain store of total + delta, never a
// read-modify-write), and, in a separate block, the part of that total that
// readers have already folded into the registry's map. Readers fold
// `total - folded` while holding the registry's lock. The lane's table of
// names changes only under that same lock: the owner adds a name to its lane
// on the locked path it takes for a name's first use anyway, so a lane needs
// no lock of its own, and the owner reads its table without one.
//
// A lane is shared by its thread and its registry and freed by whichever lets
// go last: a thread that exits marks its lanes orphaned (the registry folds
// them at its next whole-registry read or reset and drops them), and a registry that dies marks its
// lanes gone and frees their tables (the thread drops the empty shells the
// next time it adds a name to one of its lanes, or at exit). Registries are
// told apart by an id that is never reused, so a new registry at a dead
// one's address never meets the old lanes.
//
// Beside its hash table, a lane remembers for each name's address the item
// it found last, so that a caller passing the same literal or kept string
// finds its item with one comparison and no hash.

#ifndef VELNORA_LANE_H_
#define VELNORA_LANE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "name_table.h"

namespace velnora::internal {

// The most names one lane holds. Past it, a name new to the lane is counted
// on the locked path every time. A full lane of 30-byte names takes about
// 100 KB.
constexpr std::size_t kLaneNames = 1024;

// Up to this many names a lane is searched by comparing names, which costs
// less than hashing the name.
constexpr std::size_t kLaneScanLimit = 4;

// The cache line size that the lane's blocks are aligned to and padded to.
constexpr std::size_t kCacheLine = 64;

struct alignas(kCacheLine) Lane {
  // One name of the lane, on a cache line of its own, its bytes inline when
  // they fit, so that finding and counting a name touches one line. `total`
  // is written by the owning thread only.
  struct alignas(kCacheLine) Item {
    static constexpr std::size_t kInline = 44;

    std::atomic<std::uint64_t> total;
    const char* long_name;  // owned; used when size > kInline
    std::uint32_t size;
    char short_name[kInline];  // NOLINT(modernize-avoid-c-arrays): bytes in place, no header

    [[nodiscard]] std::string_view view() const noexcept {
      return {size <= kInline ? short_name : long_name, size};
    }
  };

  explicit Lane(std::uint64_t registry_id) noexcept : registry(registry_id) {}
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;
  Lane(Lane&&) = delete;
  Lane& operator=(Lane&&) = delete;
  ~Lane() { free_tables(); }

  // The item named `name`, or nullptr. `hash` must be hash_name(name).
  [[nodiscard]] Item* find(std::string_view name, std::uint64_t hash) const noexcept {
    if (size == 0) {
      return nullptr;
    }
    const auto tag = static_cast<std::uint32_t>(hash >> 32U);
    for (std::size_t i = static_cast<std::size_t>(hash) & slot_mask;; i = (i + 1) & slot_mask) {
      const Slot slot = slots[i];
      if (slot.item == 0) {
        return nullptr;
      }
      if (slot.tag == tag) {
        Item& item = items[slot.item - 1];
        if (same_name(item.view(), name)) {
          return &item;
        }
      }
    }
  }

  // The item that `name` found last time, when `name` is at the same address
  // and still holds the same bytes; otherwise nullptr. Costs no hash: a
  // caller that counts a literal, or a string it keeps, finds its item in
  // one comparison. For the owning thread only.
  [[nodiscard]] Item* recall(std::string_view name) const noexcept {
    const Recent& recent = recents[recent_slot(name.data())];
    if (recent.data != name.data() || recent.item == 0) {
      return nullptr;
    }
    Item& item = items[recent.item - 1];
    return same_name(item.view(), name) ? &item : nullptr;
  }

  // Remembers that `name`, at its address, found `item`. For the owning
  // thread only.
  void remember(std::string_view name, const Item& item) noexcept {
    recents[recent_slot(name.data())] =
        Recent{name.data(), static_cast<std::size_t>(&item - items) + 1};
  }

  // The item named `name`, or nullptr, found by comparing names; for a lane
  // of at most kLaneScanLimit names.
  [[nodiscard]] Item* scan(std::string_view name) const noexcept {
    for (std::size_t i = 0; i < size; ++i) {
      if (same_name(items[i].view(), name)) {
        return &items[i];
      }
    }
    return nullptr;
  }

  // Makes room for `count` names (at most kLaneNames): all new blocks are
  // allocated before any is swapped in. Throws std::bad_alloc, leaving the
  // lane as it was. The caller holds the registry's lock.
  void reserve(std::size_t count);

  // Adds `name`, absent and with room reserved, with a total of 0. A name
  // longer than Item::kInline is kept in `bytes` (allocated by the caller,
  // name.size() long), which the lane then owns. Cannot fail. The caller
  // holds the registry's lock.
  void insert(std::string_view name, std::uint64_t hash, char* bytes) noexcept;

  // Frees every name and block; the lane is then empty.
  void free_tables() noexcept;

  // Read by the owner without a lock, and by readers under the registry's
  // lock; written by the owner under the registry's lock.
  struct Slot {
    std::uint32_t tag;   // the hash's high half
    std::uint32_t item;  // 1 + the item's number; 0 is empty
  };
  // The owner's memory of which item a name's address found last; in the
  // items' block, after the items, since only the owner reads or writes it.
  struct Recent {
    const char* data;
    std::size_t item;  // 1 + the item's number; 0 is empty
  };

  [[nodiscard]] std::size_t recent_slot(const char* data) const noexcept {
    const auto address = reinterpret_cast<std::uintptr_t>(data);
    return static_cast<std::size_t>((address >> 4U) ^ (address >> 14U)) & (capacity - 1);
  }

  Item* items = nullptr;
  Recent* recents = nullptr;  // `capacity` of them, after the items
  Slot* slots = nullptr;
  std::size_t size = 0;
  std::size_t capacity = 0;
  std::size_t slot_mask = 0;

  // Written by readers under the registry's lock, hence kept away from the
  // owner's lines: what readers have folded of each total, and each name's
  // hash.
  alignas(kCacheLine) std::uint64_t* folded = nullptr;
  std::uint64_t* hashes = nullptr;
  Lane* registry_prev = nullptr;  // the registry's list, under its lock
  Lane* registry_next = nullptr;
  Lane* thread_next = nullptr;  // the owning thread's list
  const std::uint64_t registry;
  std::atomic<int> owners{2};  // the thread and the registry
  std::atomic<bool> orphaned{false};
  std::atomic<bool> registry_gone{false};
};

// The lane of the registry that the thread counted into last: one compare on
// the hot path finds it.
struct LaneCache {
  std::uint64_t registry = 0;  // no registry has id 0
  Lane* lane = nullptr;
};

inline thread_local LaneCache
    t_lane_cache;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

// A fresh registry id, never handed out before.
std::uint64_t new_registry_id() noexcept;

// The calling thread's lane for registry `id`, or nullptr; sets the cache.
Lane* lane_of_thread(std::uint64_t id) noexcept;

// Whether the calling thread may start a lane: false once it is exiting.
bool thread_may_start_lane() noexcept;

// Links `lane` into the calling thread's list and makes it the cached one.
void adopt_lane(Lane* lane) noexcept;

// Drops the calling thread's lanes whose registry has died.
void prune_thread_lanes() noexcept;

// Gives up one owner's hold of `lane`, freeing it after the last.
void release_lane(Lane* lane) noexcept;

// How many lanes the calling thread holds, dead registries' included; for
// tests of the lanes' bounds.
std::size_t thread_lane_count() noexcept;

}  // namespace velnora::internal

#endif  // VELNORA_LANE_H_
