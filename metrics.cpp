#include "metrics.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>

// glibc (2.32 on) tells whether the process has ever had a second thread.
#if defined(__has_include)
#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#define VELNORA_SINGLE_THREADED_FLAG 1
#endif
#endif

namespace velnora {

struct Metrics::FoldCursor {
  FoldCursor() = default;
  FoldCursor(const FoldCursor&) = delete;
  FoldCursor& operator=(const FoldCursor&) = delete;
  FoldCursor(FoldCursor&&) = delete;
  FoldCursor& operator=(FoldCursor&&) = delete;
  // A read abandoned between two slices (an exception) unpins its lane
  // without the lock: droppers then find it unpinned at their next fold.
  ~FoldCursor() { unpin(); }

  void pin() noexcept {
    lane->pins.fetch_add(1, std::memory_order_relaxed);
    pinned = true;
  }
  void unpin() noexcept {
    if (pinned) {
      lane->pins.fetch_sub(1, std::memory_order_release);
      pinned = false;
    }
  }

  bool started = false;
  bool pinned = false;
  internal::Lane* lane = nullptr;
  // Whether `lane` was orphaned when this reader began it: only then are the
  // totals it folds final, and may it drop the lane.
  bool orphaned = false;
  std::size_t item = 0;
  std::size_t handle = 0;
};

Metrics::Lock::Lock(const Metrics& registry) : registry_(registry) {
  std::mutex& mutex = registry_.mtx;
  const std::atomic<std::uint32_t>& tickets = registry_.tickets_;
  const std::atomic<std::uint32_t>& served = registry_.served_;
#ifdef VELNORA_SINGLE_THREADED_FLAG
  // While the process has never had a second thread (glibc's flag turns
  // false at the first thread started and stays so, in a child forked later
  // too), no other thread can hold the lock or be in line for it, so it is
  // taken as std::lock_guard takes it: glibc then takes it with a plain
  // store, where try_lock always costs an atomic read-modify-write, most of
  // what a locked lookup of one name costs.
  if (__libc_single_threaded != 0) {
    assert(tickets.load(std::memory_order_relaxed) == served.load(std::memory_order_relaxed) &&
           "a thread in line for the lock of a single-threaded process");
    mutex.lock();
    return;
  }
#endif
  // A newcomer does not jump the line: running, it would win the lock over
  // the threads in line every time it came back. Relaxed throughout: the
  // line only steers who tries when; the mutex orders the rest.
  if (VELNORA_LIKELY(tickets.load(std::memory_order_relaxed) ==
                         served.load(std::memory_order_relaxed) &&
                     mutex.try_lock())) {
    return;
  }
  wait_in_line();
}

void Metrics::Lock::wait_in_line() const {
  std::mutex& mutex = registry_.mtx;
  std::atomic<std::uint32_t>& tickets = registry_.tickets_;
  std::atomic<std::uint32_t>& served = registry_.served_;
  // In line, awake, each thread tries in the order it came. A thread asleep
  // in the mutex wakes too late, and loses the lock to a reader's next slice
  // (or to another waiter) slice after slice; a reader that reads in slices
  // lets the whole line in between two slices. Yielding, so that on a busy
  // machine the holder gets the processor.
  const std::uint32_t ticket = tickets.fetch_add(1, std::memory_order_relaxed);
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  std::uint32_t last_served = served.load(std::memory_order_relaxed);
  Clock::time_point last_move = start;
  bool locked = false;
  while (!locked) {
    std::this_thread::yield();
    const std::uint32_t now_served = served.load(std::memory_order_relaxed);
    const Clock::time_point now = Clock::now();
    if (now_served != last_served) {
      last_served = now_served;
      last_move = now;
    }
    // A turn holder that does not come (descheduled, say) holds the line up
    // for a short while only.
    const bool my_turn = static_cast<std::int32_t>(ticket - now_served) <= 0 ||
                         now - last_move > std::chrono::microseconds(50);
    if (my_turn) {
      locked = mutex.try_lock();
    }
    // Past a short wait, and with no read in slices to let the line in, the
    // holder is on a long hold: sleep in the mutex.
    if (!locked && registry_.slicing_.load(std::memory_order_relaxed) == 0 &&
        now - start > std::chrono::microseconds(200)) {
      try {
        mutex.lock();
      } catch (...) {
        served.fetch_add(1, std::memory_order_relaxed);
        throw;
      }
      locked = true;
    }
  }
  served.fetch_add(1, std::memory_order_relaxed);
}

Metrics::Metrics() = default;

Metrics::Metrics(std::map<std::string, unsigned int> initial) { set(std::move(initial)); }

Metrics::Metrics(std::map<std::string, unsigned int> initial, std::size_t max_names,
                 std::string overflow_name) {
  limit_names(max_names, std::move(overflow_name));
  set(std::move(initial));
}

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

Metrics::KeptTotals Metrics::names_of(const Counts& counters) {
  KeptTotals names;
  for (const auto& entry : counters) {
    names.emplace_hint(names.end(), entry.first, Kept{});
  }
  return names;
}

Metrics::Roster Metrics::roster_of(KeptTotals& pending, KeptTotals& carried) {
  Roster roster;
  roster.reserve(pending.size() + carried.size());
  auto next = pending.begin();
  for (KeptEntry& entry : carried) {
    roster.insert(&entry, internal::hash_name(entry.first));
  }
  for (; next != pending.end(); ++next) {
    const std::uint64_t hash = internal::hash_name(next->first);
    if (roster.find(next->first, hash) == nullptr) {
      roster.insert(&*next, hash);
    }
  }
  return roster;
}

bool Metrics::admits(std::string_view name, std::uint64_t hash) const noexcept {
  if (internal::same_name(name, overflow_)) {
    return true;
  }
  // A name kept for its cumulative totals holds its place already.
  if (rostered() && roster_.find(name, hash) != nullptr) {
    return true;
  }
  return places_taken() < limit_max_;
}

std::size_t Metrics::places_taken() const noexcept {
  if (rostered()) {
    return roster_.size() + (roster_.find(overflow_, overflow_hash_) != nullptr ? 0 : 1);
  }
  const bool held = locate(data, index, overflow_, [this] { return overflow_hash_; }) != nullptr;
  return data.size() + (held ? 0 : 1);
}

Metrics::Entry& Metrics::overflow_entry() {
  Entry* entry = locate(data, index, overflow_, [this] { return overflow_hash_; });
  return entry != nullptr ? *entry : insert(overflow_, overflow_hash_);
}

std::uint64_t Metrics::refused_waiting() const noexcept {
  const auto refused = [this](std::string_view name, std::uint64_t hash) {
    return locate(data, index, name, [hash] { return hash; }) == nullptr && !admits(name, hash);
  };
  std::uint64_t waiting = 0;
  for (const internal::Lane* lane = lanes_; lane != nullptr; lane = lane->registry_next) {
    for (std::size_t i = 0; i < lane->size; ++i) {
      const std::uint64_t part =
          lane->items[i].total.load(std::memory_order_relaxed) - lane->folded[i];
      if (part != 0 && refused(lane->items[i].view(), lane->hashes[i])) {
        waiting += part;
      }
    }
    for (std::size_t slot = 0; slot < lane->handle_capacity; ++slot) {
      const std::uint64_t part =
          lane->handle_totals[slot].load(std::memory_order_relaxed) - lane->handle_folded[slot];
      if (part != 0 && refused(handles_[slot]->name, handles_[slot]->hash)) {
        waiting += part;
      }
    }
  }
  return waiting;
}

bool Metrics::waits_in_a_lane(std::string_view name, std::uint64_t hash) const noexcept {
  const Handle* handle = handles_.empty() ? nullptr : handle_index_.find(name, hash);
  for (const internal::Lane* lane = lanes_; lane != nullptr; lane = lane->registry_next) {
    if (const internal::Lane::Item* item = lane->find(name, hash)) {
      const auto i = static_cast<std::size_t>(item - lane->items);
      if (item->total.load(std::memory_order_relaxed) != lane->folded[i]) {
        return true;
      }
    }
    if (handle != nullptr && handle->slot < lane->handle_capacity &&
        lane->handle_totals[handle->slot].load(std::memory_order_relaxed) !=
            lane->handle_folded[handle->slot]) {
      return true;
    }
  }
  return false;
}

Metrics::Entry& Metrics::insert(std::string_view name, std::uint64_t hash) {
  // Under a limit a new name's one decision, made here and nowhere else:
  // every path that makes a name exist (a locked add, a fold of the lanes, a
  // handle, operator[]) comes through, and add_many decides the same way.
  bool joins_roster = false;
  if (limit_max_ != 0) {
    if (!admits(name, hash)) {
      return overflow_entry();
    }
    joins_roster = keep_cumulative_ && roster_.find(name, hash) == nullptr;
    if (joins_roster) {
      roster_.reserve(roster_.size() + 1);
    }
  }
  index.reserve(data.size() + 1);
  auto pending = pending_.end();
  if (keep_cumulative_) {
    // `pending_` holds exactly the names of `data`, so this inserts.
    pending =
        pending_
            .emplace(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple())
            .first;
  }
  Entry* entry = nullptr;
  try {
    // The index said the name is absent, so this inserts.
    entry = &*data.emplace(std::piecewise_construct, std::forward_as_tuple(name),
                           std::forward_as_tuple(0U))
                  .first;
  } catch (...) {
    if (pending != pending_.end()) {
      pending_.erase(pending);
    }
    throw;
  }
  index.insert(entry, hash);
  if (joins_roster) {
    roster_.insert(&*pending, hash);
  }
  return *entry;
}

void Metrics::add_slowly(std::string_view name, unsigned int delta) {
  const std::uint64_t hash = internal::hash_name(name);
  internal::Lane* lane = internal::lane_of_thread(id_);
  if (delta != 0 && lane != nullptr) {
    if (internal::Lane::Item* item = lane->find(name, hash)) {
      lane->remember(name, *item);
      count_in_lane(item->total, delta);
      return;
    }
  }
  const bool joins_lane = delta != 0 && internal::thread_may_start_lane() &&
                          (lane == nullptr || lane->size < internal::kLaneNames);
  if (!joins_lane) {
    const Lock lock(*this);
    bump(entry_of(name, hash), delta);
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
    const Lock lock(*this);
    lane->reserve(lane->size + 1);
    Entry& entry = entry_of(name, hash);
    bump(entry, delta);
    // A name with no room under a limit stays out of the lane: its counts
    // are the overflow name's, through the lock, until it finds room.
    if (VELNORA_LIKELY(limit_max_ == 0) || internal::same_name(entry.first, name)) {
      lane->insert(name, hash, bytes.release());
    }
    if (fresh) {
      link_lane(lane);
    }
  }
  if (fresh) {
    internal::adopt_lane(fresh.release());
  }
  internal::prune_thread_lanes();
}

Counter Metrics::counter(std::string_view name) {
  std::uint64_t hash = internal::hash_name(name);
  const Lock lock(*this);
  Handle* handle = handle_index_.find(name, hash);
  if (handle == nullptr && limit_max_ != 0 &&
      locate(data, index, name, [hash] { return hash; }) == nullptr && !admits(name, hash)) {
    // A handle of its own would count into the overflow name anyway, and
    // keep a slot and a copy of the name for as long as the registry lives.
    name = overflow_;
    hash = overflow_hash_;
    handle = handle_index_.find(name, hash);
  }
  std::uint32_t slot = 0;
  if (handle != nullptr) {
    slot = handle->slot;
    handle_entry(slot);
  } else {
    if (handles_.size() >= std::numeric_limits<std::uint32_t>::max()) {
      throw std::length_error("velnora: a registry cannot hold handles for more names");
    }
    slot = static_cast<std::uint32_t>(handles_.size());
    auto made = std::make_unique<Handle>(Handle{std::string(name), hash, slot});
    if (handles_.size() == handles_.capacity()) {
      handles_.reserve(std::max<std::size_t>(8, 2 * handles_.capacity()));
    }
    handle_index_.reserve(handles_.size() + 1);
    handles_.push_back(std::move(made));  // room reserved: cannot fail
    try {
      handle_entry(slot);
    } catch (...) {
      handles_.pop_back();
      throw;
    }
    handle_index_.insert(handles_.back().get(), hash);
  }
  return {this, internal::handle_key(id_, slot)};
}

Metrics::Entry& Metrics::handle_entry(std::uint32_t slot) {
  Handle& handle = *handles_[slot];
  const std::uint64_t now = resets.load(std::memory_order_relaxed);
  // Only resets remove nodes from the map, so a node found since the last
  // one is still there.
  if (handle.entry == nullptr || handle.entry_resets != now) {
    Entry& entry = entry_of(handle.name, handle.hash);
    // The overflow name's entry, for a name with no room, is not kept: room
    // may come without a reset (a forgotten name, a raised limit).
    if (VELNORA_LIKELY(limit_max_ == 0) || internal::same_name(entry.first, handle.name)) {
      handle.entry = &entry;
      handle.entry_resets = now;
    }
    return entry;
  }
  return *handle.entry;
}

void Metrics::count_slowly(const Counter& handle, unsigned int delta) {
#ifndef NDEBUG
  // The registry is known by its id in the key, without touching it: a dead
  // one's lane says so while the thread still holds it.
  if ((handle.key_ & internal::kHandleFar) == 0) {
    const internal::Lane* lane = internal::lane_of_thread(handle.key_ >> internal::kHandleSlotBits);
    assert((lane == nullptr || !lane->registry_gone.load(std::memory_order_relaxed)) &&
           "a velnora::Counter used after its registry was destroyed");
  }
#endif
  handle.registry_->count_in_slot(internal::handle_slot(handle.key_), delta);
}

void Metrics::count_in_slot(std::uint32_t slot, unsigned int delta) {
  internal::Lane* lane = internal::lane_of_thread(id_);
  if (delta != 0 && lane != nullptr && slot < lane->handle_capacity) {
    count_in_lane(lane->handle_totals[slot], delta);
    return;
  }
  const bool joins_lane =
      delta != 0 && internal::thread_may_start_lane() && slot < internal::kLaneHandles;
  if (!joins_lane) {
    const Lock lock(*this);
    bump(handle_entry(slot), delta);
    return;
  }
  std::unique_ptr<internal::Lane> fresh;
  if (lane == nullptr) {
    fresh = std::make_unique<internal::Lane>(id_);
    lane = fresh.get();
  }
  {
    const Lock lock(*this);
    // The lane's room first: growing it changes no count.
    lane->reserve_handles(std::size_t{slot} + 1);
    bump(handle_entry(slot), delta);
    if (fresh) {
      link_lane(lane);
    }
  }
  if (fresh) {
    internal::adopt_lane(fresh.release());
  } else {
    internal::cache_lane(lane);
  }
  internal::prune_thread_lanes();
}

void Metrics::link_lane(internal::Lane* lane) noexcept {
  lane->registry_next = lanes_;
  if (lanes_ != nullptr) {
    lanes_->registry_prev = lane;
  }
  lanes_ = lane;
}

void Metrics::drop_lane(internal::Lane* lane) noexcept {
  // operator[] reads a registry with no lanes without folding anything, so
  // a lane leaves the list only once it holds nothing unfolded: folded into
  // the map, or discarded by a reset.
  assert(lane->folded_all() && "a lane dropped with counts not folded");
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

void Metrics::drop_if_orphaned(internal::Lane* lane) noexcept {
  // A pinned lane stays linked, so that the reader that pinned it can go on
  // from it; a later fold drops it.
  if (lane->pins.load(std::memory_order_acquire) == 0) {
    drop_lane(lane);
  }
}

void Metrics::fold_total(internal::Lane& lane, std::size_t i) {
  if (i < lane.size) {
    const std::uint64_t total = lane.items[i].total.load(std::memory_order_relaxed);
    if (total != lane.folded[i]) {
      // The node first: if it cannot be inserted, the lane keeps its part.
      bump(entry_of(lane.items[i].view(), lane.hashes[i]), total - lane.folded[i]);
      lane.folded[i] = total;
    }
    return;
  }
  const std::size_t slot = i - lane.size;
  const std::uint64_t total = lane.handle_totals[slot].load(std::memory_order_relaxed);
  if (total != lane.handle_folded[slot]) {
    bump(handle_entry(static_cast<std::uint32_t>(slot)), total - lane.handle_folded[slot]);
    lane.handle_folded[slot] = total;
  }
}

void Metrics::fold_lanes() {
  for (internal::Lane* lane = lanes_; lane != nullptr;) {
    internal::Lane* next = lane->registry_next;
    // Read before the totals: a lane seen orphaned holds its final totals.
    const bool orphaned = lane->orphaned.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < lane->totals_count(); ++i) {
      fold_total(*lane, i);
    }
    if (orphaned) {
      drop_if_orphaned(lane);
    }
    lane = next;
  }
}

bool Metrics::fold_some(FoldCursor& cursor, std::size_t budget) {
  if (!cursor.started) {
    cursor.started = true;
    cursor.lane = lanes_;
    cursor.orphaned =
        cursor.lane != nullptr && cursor.lane->orphaned.load(std::memory_order_acquire);
  }
  cursor.unpin();
  while (cursor.lane != nullptr) {
    internal::Lane& lane = *cursor.lane;
    // Items, then handle slots; either may have grown since the last slice,
    // and what was added after the read began may or may not be folded.
    for (; cursor.item < lane.size && budget > 0; ++cursor.item, --budget) {
      fold_total(lane, cursor.item);
    }
    for (; cursor.item >= lane.size && cursor.handle < lane.handle_capacity && budget > 0;
         ++cursor.handle, --budget) {
      fold_total(lane, lane.size + cursor.handle);
    }
    if (cursor.item < lane.size || cursor.handle < lane.handle_capacity) {
      cursor.pin();
      return false;
    }
    internal::Lane* next = lane.registry_next;
    if (cursor.orphaned) {
      drop_if_orphaned(&lane);
    }
    cursor.lane = next;
    cursor.item = 0;
    cursor.handle = 0;
    cursor.orphaned = next != nullptr && next->orphaned.load(std::memory_order_acquire);
  }
  return true;
}

unsigned int& Metrics::fold_name(std::string_view name) {
  if (lanes_ == nullptr) {
    // Nothing is unfolded (handles count in lanes too), so a small map is
    // searched without hashing the name.
    Entry* entry = locate(data, index, name, [name] { return internal::hash_name(name); });
    return entry != nullptr ? entry->second : insert(name, internal::hash_name(name)).second;
  }
  const std::uint64_t hash = internal::hash_name(name);
  if (limit_max_ != 0 && internal::same_name(name, overflow_) && places_taken() >= limit_max_) {
    // The overflow name of a full registry: the lanes' counts of names
    // with no room are its own too.
    fold_lanes();
  }
  Entry& entry = entry_of(name, hash);
  fold_parts(entry, name, hash);
  if (!internal::same_name(entry.first, name)) {
    // Redirected to the overflow name: what the lanes hold of it too.
    fold_parts(entry, entry.first, overflow_hash_);
  }
  return entry.second;
}

void Metrics::fold_parts(Entry& entry, std::string_view name, std::uint64_t hash) noexcept {
  const Handle* handle = handles_.empty() ? nullptr : handle_index_.find(name, hash);
  for (internal::Lane* lane = lanes_; lane != nullptr; lane = lane->registry_next) {
    if (internal::Lane::Item* item = lane->find(name, hash)) {
      const auto i = static_cast<std::size_t>(item - lane->items);
      const std::uint64_t total = item->total.load(std::memory_order_relaxed);
      bump(entry, total - lane->folded[i]);
      lane->folded[i] = total;
    }
    if (handle != nullptr && handle->slot < lane->handle_capacity) {
      const std::uint64_t total = lane->handle_totals[handle->slot].load(std::memory_order_relaxed);
      bump(entry, total - lane->handle_folded[handle->slot]);
      lane->handle_folded[handle->slot] = total;
    }
  }
}

void Metrics::discard_lanes() noexcept {
  for (internal::Lane* lane = lanes_; lane != nullptr;) {
    internal::Lane* next = lane->registry_next;
    const bool orphaned = lane->orphaned.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < lane->size; ++i) {
      lane->folded[i] = lane->items[i].total.load(std::memory_order_relaxed);
    }
    for (std::size_t i = 0; i < lane->handle_capacity; ++i) {
      lane->handle_folded[i] = lane->handle_totals[i].load(std::memory_order_relaxed);
    }
    if (orphaned) {
      drop_if_orphaned(lane);
    }
    lane = next;
  }
}

std::optional<unsigned int> Metrics::find(std::string_view name) const {
  const std::uint64_t hash = internal::hash_name(name);
  const Lock lock(*this);
  const Entry* entry = locate(data, index, name, [hash] { return hash; });
  const Handle* handle = handles_.empty() ? nullptr : handle_index_.find(name, hash);
  std::uint64_t unfolded = 0;
  for (const internal::Lane* lane = lanes_; lane != nullptr; lane = lane->registry_next) {
    if (const internal::Lane::Item* item = lane->find(name, hash)) {
      const auto i = static_cast<std::size_t>(item - lane->items);
      unfolded += item->total.load(std::memory_order_relaxed) - lane->folded[i];
    }
    if (handle != nullptr && handle->slot < lane->handle_capacity) {
      unfolded += lane->handle_totals[handle->slot].load(std::memory_order_relaxed) -
                  lane->handle_folded[handle->slot];
    }
  }
  if (limit_max_ != 0) {
    if (entry == nullptr && unfolded != 0 && !admits(name, hash)) {
      return std::nullopt;  // the fold will count it into the overflow name
    }
    if (internal::same_name(name, overflow_) && places_taken() >= limit_max_) {
      unfolded += refused_waiting();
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
  const Lock lock(*this);
  const auto find_entry = [this](std::string_view name) {
    return locate(data, index, name, [name] { return internal::hash_name(name); });
  };
  std::size_t absent = 0;
  for (const Delta& d : deltas) {
    absent += find_entry(d.name) == nullptr ? 1 : 0;
  }
  if (absent != 0) {
    // Every new node and the index room are allocated before anything is
    // linked in; the rest cannot fail.
    Counts fresh;
    // Under a limit, new names take the places left in the order given, as
    // one add after another would; the rest go to the overflow name.
    assert(limit_max_ == 0 || places_taken() <= limit_max_);
    std::size_t room = limit_max_ == 0 ? 0 : limit_max_ - places_taken();
    bool overflowed = false;
    for (const Delta& d : deltas) {
      if (find_entry(d.name) != nullptr) {
        continue;
      }
      if (limit_max_ == 0) {
        fresh.emplace(std::string(d.name), 0U);
        continue;
      }
      std::string name(d.name);
      if (fresh.count(name) != 0) {
        continue;
      }
      if (name == overflow_ ||
          (rostered() && roster_.find(name, internal::hash_name(name)) != nullptr)) {
        fresh.emplace(std::move(name), 0U);
      } else if (room > 0) {
        --room;
        fresh.emplace(std::move(name), 0U);
      } else {
        overflowed = true;
      }
    }
    if (overflowed && find_entry(overflow_) == nullptr && fresh.count(overflow_) == 0) {
      fresh.emplace(overflow_, 0U);
    }
    KeptTotals fresh_pending = keep_cumulative_ ? names_of(fresh) : KeptTotals{};
    std::vector<std::pair<KeptEntry*, std::uint64_t>> new_in_roster;
    if (rostered()) {
      for (KeptEntry& entry : fresh_pending) {
        const std::uint64_t hash = internal::hash_name(entry.first);
        if (roster_.find(entry.first, hash) == nullptr) {
          new_in_roster.emplace_back(&entry, hash);
        }
      }
      roster_.reserve(roster_.size() + new_in_roster.size());
    }
    index.reserve(data.size() + fresh.size());
    for (Entry& entry : fresh) {
      index.insert(&entry, internal::hash_name(entry.first));
    }
    // Moves the nodes themselves, so the pointers just indexed stay right.
    data.merge(fresh);
    pending_.merge(fresh_pending);
    for (const auto& [entry, hash] : new_in_roster) {
      roster_.insert(entry, hash);
    }
  }
  // Every name is present now, or has no room and counts into the overflow
  // name.
  for (const Delta& d : deltas) {
    Entry* entry = find_entry(d.name);
    bump(entry != nullptr ? *entry : *find_entry(overflow_), d.delta);
  }
}

void Metrics::let_waiters_in() const noexcept {
  const std::uint32_t issued = tickets_.load(std::memory_order_relaxed);
  const auto waiting = [this, issued] {
    return static_cast<std::int32_t>(issued - served_.load(std::memory_order_relaxed)) > 0;
  };
  // Until every thread in line when the slice ended has had the lock. The
  // deadline keeps the reader going when a waiter does not come.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
  while (waiting() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
}

template <typename Start, typename Copy>
void Metrics::read_in_slices(Start&& start, Copy&& copy) {
  read_in_slices(std::forward<Start>(start), std::forward<Copy>(copy), [] {});
}

template <typename Start, typename Copy, typename AfterSlice>
void Metrics::read_in_slices(Start&& start, Copy&& copy, AfterSlice&& after_slice) {
  // Tells waiters to wait awake while this read lasts.
  struct Slicing {
    explicit Slicing(std::atomic<int>& count) : count_(count) {
      count_.fetch_add(1, std::memory_order_relaxed);
    }
    ~Slicing() { count_.fetch_sub(1, std::memory_order_relaxed); }
    Slicing(const Slicing&) = delete;
    Slicing& operator=(const Slicing&) = delete;
    Slicing(Slicing&&) = delete;
    Slicing& operator=(Slicing&&) = delete;
    std::atomic<int>& count_;
  } slicing(slicing_);
  // The size the copy will likely have, so that `start` can make room for it
  // before the lock is taken: a large allocation under the lock is a long hold.
  std::size_t size = 0;
  {
    FoldCursor cursor;
    bool folded = false;
    while (!folded) {
      {
        const std::lock_guard<std::mutex> lock(mtx);
        folded = fold_some(cursor, kSlice);
        size = data.size();
      }
      if (!folded) {
        let_waiters_in();
      }
    }
  }
  for (int attempt = 0;; ++attempt) {
    start(size);
    if (attempt == kRestarts) {
      const std::lock_guard<std::mutex> lock(mtx);
      fold_lanes();
      for (const Entry& entry : data) {
        copy(entry);
      }
      return;
    }
    // Nodes leave the map only at a reset, which raises the generation, so
    // the position survives the lock's release while the generation stays.
    std::uint64_t generation = 0;
    Counts::const_iterator next;
    for (bool first = true;; first = false) {
      {
        const std::lock_guard<std::mutex> lock(mtx);
        if (first) {
          generation = resets.load(std::memory_order_relaxed);
          next = data.begin();
        } else if (resets.load(std::memory_order_relaxed) != generation) {
          size = data.size();
          break;
        }
        for (std::size_t n = 0; next != data.end() && n < kSlice; ++next, ++n) {
          copy(*next);
        }
        if (next == data.end()) {
          return;
        }
      }
      after_slice();
      let_waiters_in();
    }
  }
}

void Metrics::clear() {
  Counts old_data;
  Index old_index;
  KeptTotals old_pending;
  {
    const std::lock_guard<std::mutex> carry_lock(carry_mtx_);
    const std::int64_t now = forget_clock();
    {
      const std::lock_guard<std::mutex> lock(mtx);
      if (keep_cumulative_) {
        fold_lanes();
      } else {
        discard_lanes();
      }
      data.swap(old_data);
      index.swap(old_index);
      pending_.swap(old_pending);
      resets.fetch_add(1);
    }
    if (keep_cumulative_) {
      carry(old_data, old_index, old_pending, now);
    }
  }
  // The old nodes and index are freed here, after the locks have been released.
}

std::vector<std::string> Metrics::keys() {
  std::vector<std::string> names;
  read_in_slices(
      [&names](std::size_t size) {
        names.clear();
        names.reserve(size);
      },
      [&names](const Entry& entry) { names.push_back(entry.first); });
  return names;
}

std::map<std::string, unsigned int> Metrics::get_data() {
  Counts copied;
  read_in_slices([&copied](std::size_t) { copied.clear(); },
                 [&copied](const Entry& entry) { copied.emplace_hint(copied.end(), entry); });
  return copied;
}

std::map<std::string, std::uint64_t> Metrics::totals() {
  Totals copied;
  read_in_slices([&copied](std::size_t) { copied.clear(); },
                 [this, &copied](const Entry& entry) {
                   copied.emplace_hint(copied.end(), entry.first, total_of(entry));
                 });
  return copied;
}

std::map<std::string, unsigned int> Metrics::get_data_and_clear() {
  Counts drained;
  Index old_index;
  KeptTotals old_pending;
  {
    const std::lock_guard<std::mutex> carry_lock(carry_mtx_);
    const std::int64_t now = forget_clock();
    {
      const std::lock_guard<std::mutex> lock(mtx);
      fold_lanes();
      // Swapping under the one hold of the lock leaves no window in which a
      // concurrent add could land between the snapshot and the reset.
      drained.swap(data);
      old_index.swap(index);
      pending_.swap(old_pending);
      resets.fetch_add(1);
    }
    if (keep_cumulative_) {
      carry(drained, old_index, old_pending, now);
    }
  }
  return drained;
}

void Metrics::carry(const Counts& taken, const Index& taken_index, KeptTotals& taken_pending,
                    std::int64_t now) noexcept {
  // Moves nodes, allocating nothing; those of names carried before stay in
  // `taken_pending`, to be freed with it.
  carried_.merge(taken_pending);
  auto carried = carried_.begin();
  for (const Entry& entry : taken) {
    // Both in byte order, and every name taken is carried by now.
    while (carried != carried_.end() && carried->first < entry.first) {
      ++carried;
    }
    assert(carried != carried_.end() && carried->first == entry.first);
    if (carried == carried_.end() || carried->first != entry.first) {
      continue;
    }
    const std::uint64_t high =
        taken_index.nonzero_words() == 0
            ? 0
            : taken_index.word(entry.first, internal::hash_name(entry.first));
    carried->second.total += (high << 32U) | entry.second;
    carried->second.drained = now;
  }
}

void Metrics::keep_cumulative_totals() {
  const std::lock_guard<std::mutex> carry_lock(carry_mtx_);
  if (keep_cumulative_) {
    return;
  }
  const std::lock_guard<std::mutex> lock(mtx);
  // Every name a lane holds must have a node in the map, and so a pending
  // one, before a clear or drain carries it.
  fold_lanes();
  KeptTotals pending = names_of(data);
  // Under a limit the names kept count against it: a roster of them, each
  // name's pending node for now (nothing is carried yet).
  Roster roster = limit_max_ != 0 ? roster_of(pending, carried_) : Roster{};
  pending_.swap(pending);
  roster_.swap(roster);
  keep_cumulative_ = true;
  keeps_cumulative_.store(true, std::memory_order_release);
}

std::map<std::string, std::uint64_t> Metrics::cumulative_totals() {
  KeptTotals forgotten;  // freed after both locks are released
  const std::lock_guard<std::mutex> carry_lock(carry_mtx_);
  // No reset can overlap: each takes carry_mtx_ first.
  Totals current = totals();
  // After the lanes are in, so that a name counted before this read began
  // is not forgotten.
  forget_drained(forgotten);
  auto hint = current.begin();
  for (const auto& [name, base] : carried_) {
    while (hint != current.end() && hint->first < name) {
      ++hint;
    }
    if (hint != current.end() && hint->first == name) {
      hint->second += base.total;
    } else {
      hint = current.emplace_hint(hint, name, base.total);
    }
  }
  return current;
}

std::int64_t Metrics::forget_clock() const {
  if (forget_after_ == std::chrono::nanoseconds::max()) {
    return 0;
  }
  const std::chrono::steady_clock::time_point now =
      clock_ ? clock_() : std::chrono::steady_clock::now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
}

void Metrics::forget_drained(KeptTotals& forgotten) {
  if (forget_after_ == std::chrono::nanoseconds::max() || carried_.empty()) {
    return;
  }
  const std::int64_t now = forget_clock();
  const std::int64_t age = forget_after_.count();
  // Due: drained at least `age` ago. Chosen without the lock (the stamps
  // change under carry_mtx_ only), then, a slice at a time under the lock,
  // those that nobody has counted back into the map since are taken out.
  std::array<KeptTotals::iterator, kSlice> due;
  for (auto next = carried_.begin(); next != carried_.end();) {
    std::size_t count = 0;
    for (; next != carried_.end() && count < due.size(); ++next) {
      if (now - next->second.drained >= age) {
        due[count++] = next;
      }
    }
    if (count == 0) {
      break;
    }
    {
      const std::lock_guard<std::mutex> lock(mtx);
      for (std::size_t i = 0; i < count; ++i) {
        const std::string& name = due[i]->first;
        const std::uint64_t hash = internal::hash_name(name);
        if (locate(data, index, name, [hash] { return hash; }) != nullptr ||
            waits_in_a_lane(name, hash)) {
          continue;  // counted again: kept, and timed again at its next drain
        }
        if (rostered()) {
          roster_.erase(name, hash);
        }
        // Moving a node allocates nothing.
        forgotten.insert(carried_.extract(due[i]));
      }
    }
    if (next != carried_.end()) {
      let_waiters_in();
    }
  }
}

void Metrics::set(std::map<std::string, unsigned int> counters) {
  Index incoming = index_of(counters);
  const bool keeping = keeps_cumulative();
  KeptTotals pending = keeping ? names_of(counters) : KeptTotals{};
  KeptTotals no_carried;
  Roster roster = keeping && limited_.load(std::memory_order_relaxed)
                      ? roster_of(pending, no_carried)
                      : Roster{};
  KeptTotals carried;
  {
    const std::lock_guard<std::mutex> carry_lock(carry_mtx_);
    const std::lock_guard<std::mutex> lock(mtx);
    if (limit_max_ != 0 &&
        counters.size() + (counters.count(overflow_) != 0 ? 0 : 1) > limit_max_) {
      throw std::length_error("velnora: set with " + std::to_string(counters.size()) +
                              " names, past the limit of " + std::to_string(limit_max_) +
                              " names that keeps a place for the overflow name");
    }
    if (keep_cumulative_ && pending.size() != counters.size()) {
      // Keeping started while the argument was being indexed.
      pending = names_of(counters);
    }
    if (rostered() && roster.size() != pending.size()) {
      // Likewise, or the limit was set meanwhile.
      roster = roster_of(pending, no_carried);
    }
    discard_lanes();
    data.swap(counters);
    index.swap(incoming);
    pending_.swap(pending);
    carried_.swap(carried);
    roster_.swap(roster);
    resets.fetch_add(1);
  }
  // `counters`, `incoming`, `pending`, `carried` and `roster` now hold the
  // old contents and are freed here, after the locks have been released.
}

void Metrics::limit_names(std::size_t max, std::string overflow_name) {
  if (max == 0) {
    throw std::invalid_argument(
        "velnora: a limit of 0 names leaves no place for the overflow name");
  }
  const std::uint64_t hash = internal::hash_name(overflow_name);
  Roster built;  // freed after the locks are released
  const std::lock_guard<std::mutex> carry_lock(carry_mtx_);
  const std::lock_guard<std::mutex> lock(mtx);
  // Names that lanes counted after a drain are in the registry too, though
  // not yet in the map: they count, as a read would show them.
  fold_lanes();
  if (keep_cumulative_ && limit_max_ == 0) {
    built = roster_of(pending_, carried_);
  }
  const Roster& roster = keep_cumulative_ && limit_max_ != 0 ? roster_ : built;
  const std::size_t held = keep_cumulative_ ? roster.size() : data.size();
  const bool overflow_held =
      keep_cumulative_ ? roster.find(overflow_name, hash) != nullptr
                       : locate(data, index, overflow_name, [hash] { return hash; }) != nullptr;
  if (held + (overflow_held ? 0 : 1) > max) {
    throw std::length_error("velnora: the registry holds " + std::to_string(held) +
                            " names, past a limit of " + std::to_string(max) +
                            " names that keeps a place for the overflow name");
  }
  if (keep_cumulative_ && limit_max_ == 0) {
    roster_.swap(built);
  }
  limit_max_ = max;
  overflow_.swap(overflow_name);
  overflow_hash_ = hash;
  limited_.store(true, std::memory_order_relaxed);
}

std::optional<Metrics::NameLimit> Metrics::name_limit() const {
  const Lock lock(*this);
  if (limit_max_ == 0) {
    return std::nullopt;
  }
  return NameLimit{limit_max_, overflow_, rostered() ? roster_.size() : data.size()};
}

void Metrics::forget_drained_after(std::chrono::nanoseconds age, ForgetClock clock) {
  if (age < std::chrono::nanoseconds::zero()) {
    throw std::invalid_argument("velnora: forget_drained_after with a negative age");
  }
  const std::lock_guard<std::mutex> carry_lock(carry_mtx_);
  // The names drained so far are timed from now, on the new clock.
  const std::chrono::steady_clock::time_point now =
      clock ? clock() : std::chrono::steady_clock::now();
  const std::int64_t stamp =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  for (auto& entry : carried_) {
    entry.second.drained = stamp;
  }
  forget_after_ = age;
  clock_.swap(clock);
}

void Metrics::visit_cumulative_totals(TotalsVisitor& visitor) {
  KeptTotals forgotten;  // freed after both locks are released
  const std::lock_guard<std::mutex> carry_lock(carry_mtx_);
  // Before the read's fold of the lanes, which forgetting allows: a name a
  // lane counted is kept whichever comes first.
  forget_drained(forgotten);
  // No reset can overlap (each takes carry_mtx_ first), so the read never
  // restarts, and no node of `data` or `carried_` is freed until the call
  // returns: a name read under the lock may be handed over after it.
  std::array<NameTotal, kSlice> read;  // a slice of `data`'s totals, under the lock
  std::size_t read_count = 0;
  std::array<NameTotal, kSlice> merged;  // with `carried_`'s, for the visitor
  std::size_t merged_count = 0;
  auto carried = carried_.cbegin();
  bool started = false;
  const auto put = [&](std::string_view name, std::uint64_t total) {
    merged[merged_count++] = NameTotal{name, total};
    if (merged_count == merged.size()) {
      visitor.visit(merged.data(), merged_count);
      merged_count = 0;
    }
  };
  // Merges what was read with the carried totals before it, in byte order.
  const auto hand_over = [&] {
    for (std::size_t i = 0; i < read_count; ++i) {
      const NameTotal& current = read[i];
      for (; carried != carried_.cend() && carried->first < current.name; ++carried) {
        put(carried->first, carried->second.total);
      }
      std::uint64_t total = current.total;
      if (carried != carried_.cend() && carried->first == current.name) {
        total += carried->second.total;
        ++carried;
      }
      put(current.name, total);
    }
    read_count = 0;
  };
  read_in_slices(
      [&](std::size_t size) {
        assert(!started && "a read under carry_mtx_ restarted");
        started = true;
        visitor.start(size + carried_.size());
      },
      [&](const Entry& entry) {
        if (read_count == read.size()) {
          hand_over();  // the read under one hold, which no reset here leads to
        }
        read[read_count++] = NameTotal{entry.first, total_of(entry)};
#if defined(__GNUC__) || defined(__clang__)
        // The visitor reads the name next: its bytes, which live apart from
        // the node, are fetched meanwhile, while the walk goes on; its first
        // and last cache lines, which for most names are all of them.
        __builtin_prefetch(entry.first.data());
        __builtin_prefetch(entry.first.data() + entry.first.size());
#endif
      },
      hand_over);
  hand_over();
  for (; carried != carried_.cend(); ++carried) {
    put(carried->first, carried->second.total);
  }
  if (merged_count != 0) {
    visitor.visit(merged.data(), merged_count);
  }
}

std::uint64_t Metrics::generation() const noexcept { return resets.load(); }

}  // namespace velnora
