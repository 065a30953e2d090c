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
// Beside the names, a lane keeps one total per handle (velnora::Counter) that
// the thread has counted through, by the handle's slot number: a dense array,
// so that a handle finds its total with one index and no name. It grows under
// the lock, as the table of names does, up to kLaneHandles slots.
//
// A lane is shared by its thread and its registry and freed by whichever lets
// go last: a thread that exits marks its lanes orphaned (the registry folds
// them at its next whole-registry read or reset and drops them), and a
// registry that dies marks its lanes gone and frees their tables (the thread
// drops the empty shells the next time it adds a name to one of its lanes, or
// at exit). Registries are told apart by an id that is never reused, so a new
// registry at a dead one's address never meets the old lanes.
//
// A reader that folds the lanes a slice at a time, releasing the lock between
// slices, pins the lane it will resume in: a pinned lane is never unlinked,
// so the reader can follow its link to the next lane when it comes back.
//
// Beside its hash table, a lane remembers for each name's address the item
// it found last, so that a caller passing the same literal or kept string
// finds its item with one comparison and no hash.
//
// Memory order, atomic by atomic (each says which edge it provides):
// - Item::total and handle_totals: stored by the owner and loaded by readers
//   (under the registry's lock), both relaxed. An add that "returned before
//   the read began" is ordered before the read by whatever told the reader
//   so (a join, a mutex, a flag); coherence of the one atomic object then
//   shows the reader that store or a later one. Nothing else is published
//   through a total: a name's bytes and the tables change under the lock. A
//   release store would add a compiler barrier to every count for nothing.
// - orphaned: stored true (release) by the exiting thread after its last
//   store of every total; readers load it (acquire) BEFORE they load the
//   totals, so a lane seen orphaned shows its final totals and may be
//   dropped. Loading it after the totals could fold stale totals, drop the
//   lane and lose its last counts.
// - registry_gone: stored true (release) by the registry's destructor after
//   it freed the tables; the owner loads it (acquire) before it drops the
//   shell, so the free happens before the drop.
// - owners: fetch_sub with acq_rel, so that whichever owner lets go last sees
//   every write of the other before it deletes the lane.
// - pins: changed under the registry's lock, except when a reader abandons
//   a read (an exception, a restart), which unpins with release after its
//   last access; droppers load it with acquire under the lock. A stale
//   nonzero only defers the drop to a later fold.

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

// The most handle slots one lane covers: a handle whose slot is past it is
// counted on the locked path every time. A lane covering them all takes
// 1 MB (16 bytes a slot).
constexpr std::size_t kLaneHandles = 65536;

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

  // Makes the lane cover handle slots 0 to `count` - 1 (`count` at most
  // kLaneHandles), each new one with a total of 0: both blocks are allocated
  // before either is swapped in. Throws std::bad_alloc, leaving the lane as
  // it was. The caller is the owning thread and holds the registry's lock.
  void reserve_handles(std::size_t count);

  // Frees every name and block; the lane is then empty.
  void free_tables() noexcept;

  // Frees the handle block; the lane then covers no handle slot.
  void free_handles() noexcept;

  // Whether readers have folded every total, names' and handles' (or
  // marked it folded). For debug checks under the registry's lock.
  [[nodiscard]] bool folded_all() const noexcept;

  // The total of item `i` or of handle slot `i - size`, for readers that
  // walk both as one sequence of `size + handle_capacity` totals.
  [[nodiscard]] std::size_t totals_count() const noexcept { return size + handle_capacity; }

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
  // The totals of the handles counted through this lane, by slot number;
  // written by the owner only, on lines of their own.
  std::atomic<std::uint64_t>* handle_totals = nullptr;
  std::size_t handle_capacity = 0;

  // Written by readers under the registry's lock, hence kept away from the
  // owner's lines: what readers have folded of each total, and each name's
  // hash.
  alignas(kCacheLine) std::uint64_t* folded = nullptr;
  std::uint64_t* hashes = nullptr;
  std::uint64_t* handle_folded = nullptr;  // `handle_capacity` of them
  Lane* registry_prev = nullptr;           // the registry's list, under its lock
  Lane* registry_next = nullptr;
  Lane* thread_next = nullptr;  // the owning thread's list
  const std::uint64_t registry;
  std::atomic<int> owners{2};  // the thread and the registry
  std::atomic<int> pins{0};    // readers that will resume in this lane
  std::atomic<bool> orphaned{false};
  std::atomic<bool> registry_gone{false};
};

// A handle's key: its registry's id and its slot, so that `key - base`, with
// `base` the key of slot 0 of the lane's registry, is the slot when the
// registries are the same, and at least kLaneHandles when they differ (ids
// are below 2^47). Slots past kLaneHandles, which no lane covers, get a key
// that is at least 2^63, past every base by more than any capacity.
constexpr std::uint64_t kHandleFar = std::uint64_t{1} << 63U;
constexpr unsigned int kHandleSlotBits = 16;
static_assert(kLaneHandles == std::size_t{1} << kHandleSlotBits);

constexpr std::uint64_t handle_base(std::uint64_t registry_id) noexcept {
  return registry_id << kHandleSlotBits;
}

constexpr std::uint64_t handle_key(std::uint64_t registry_id, std::uint32_t slot) noexcept {
  return slot < kLaneHandles ? handle_base(registry_id) + slot : kHandleFar | slot;
}

constexpr std::uint32_t handle_slot(std::uint64_t key) noexcept {
  return static_cast<std::uint32_t>((key & kHandleFar) != 0 ? key : key & (kLaneHandles - 1));
}

// The lane of the registry that the thread counted into last, with a copy of
// its handle block, so that the hot paths find either in thread-local loads
// that do not depend on one another. Only the owning thread changes the
// block, and it refreshes the copy when it does.
struct LaneCache {
  std::uint64_t registry = 0;  // no registry has id 0
  Lane* lane = nullptr;
  std::atomic<std::uint64_t>* handle_totals = nullptr;
  std::size_t handle_capacity = 0;
  std::uint64_t handle_base = 0;  // internal::handle_base(registry)
};

inline thread_local LaneCache
    t_lane_cache;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

// A fresh registry id, never handed out before; below 2^47 for the life of
// any process (a hundred trillion registries).
std::uint64_t new_registry_id() noexcept;

// The calling thread's lane for registry `id`, or nullptr; sets the cache.
Lane* lane_of_thread(std::uint64_t id) noexcept;

// Makes `lane`, one of the calling thread's, the cached one.
void cache_lane(Lane* lane) noexcept;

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
