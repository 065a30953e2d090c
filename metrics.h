// velnora::Metrics: a registry of named event counters for one process.
//
// Each counter is a name (any byte string, the empty one included) mapped to
// an unsigned 32-bit count that starts at 0 the first time the name is used.
// Names are kept in byte-wise order (`std::less<std::string>`).
//
//   velnora::Metrics metrics;                       // shared by every thread
//   metrics.add("access");                          // from any thread
//   std::optional<unsigned int> errors = metrics.find("error");  // read, creates nothing
//   auto counts = metrics.get_data_and_clear();     // drain for a reporter
//
// The counts live in a std::map, which gives the ordered `keys` and
// snapshots; beside it a hash index of the map's nodes finds a name in O(1)
// on average, so that counting by name costs one hash, not one tree search.
//
// Thread safety: every member function may be called from any thread at
// any time, and every thread counts with `add` into the one shared registry;
// no per-thread object is needed. Each thread keeps a lane per registry: a
// small table of the names it has counted there, each with a running total
// that only that thread writes. `add` of a name already in the calling
// thread's lane takes no lock and writes no cache line another thread
// writes, so it never waits for a reader. A thread's first `add` of a name,
// and `add(name, 0)`, take the mutex, so that the name exists when `add`
// returns. Every other member takes the mutex and first brings the lanes'
// new counts into the map, so it sees every `add` that returned before it
// began; `clear` and `set` discard what the lanes held, and
// `get_data_and_clear` takes it. A lane holds up to 1,024 names (about
// 100 KB of 30-byte names); a thread's further names are counted through
// the mutex. A thread that exits loses nothing: the registry takes its
// lanes' counts at its next `get_data`, `keys`, `get_data_and_clear`, `clear`
// or `set` and frees them (`find` and `operator[]` read an exited thread's
// lane but leave it in place). A registry that is destroyed frees its
// lanes' tables at once, and no registry created later, even at the same
// address, takes an old lane for its own.
//
// The reference returned by `operator[]` is NOT guarded: the caller reads or
// writes it after the lock has been released, while another thread's read
// may fold into it. Use it from one thread only, with no `add` of that name
// elsewhere, or coordinate it yourself. It stays valid while its entry
// exists (inserting other names does not move it) and dies at `clear`,
// `set`, `get_data_and_clear` and the registry's destruction.
//
// Errors: nothing is caught. A failed allocation reaches the caller as
// `std::bad_alloc`, a mutex that cannot be taken as `std::system_error`; in
// both cases the registry holds the counts it held before the call.

#ifndef VELNORA_METRICS_H_
#define VELNORA_METRICS_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/lane.h"
#include "internal/name_table.h"

namespace velnora {

class Metrics {
 public:
  // One name and the amount to add to its count, for `add_many`.
  struct Delta {
    std::string_view name;
    unsigned int delta = 1;
  };

  // An empty registry.
  Metrics();

  // A registry holding the counters of `initial`. The map is moved in, so
  // passing an rvalue costs no copy; its index is built before the lock is
  // taken. May throw what copying the argument throws (at the call site),
  // `std::bad_alloc` for the index and `std::system_error`.
  Metrics(std::map<std::string, unsigned int> initial);

  // The registry holds its mutex by value: it can be neither copied nor moved.
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;
  Metrics(Metrics&&) = delete;
  Metrics& operator=(Metrics&&) = delete;

  // Frees the registry and the tables of every thread's lane for it. No call
  // on it may be running or follow.
  ~Metrics();

  // Returns a reference to the count stored under `name`, inserting `name`
  // with count 0 when it is absent, after folding every thread's unfolded
  // counts of that name into it. One index lookup, O(1) on average, and one
  // per thread that counts into the registry. Reading or writing through the
  // reference is not guarded by the lock (see above). Throws
  // `std::bad_alloc` when inserting fails; the registry holds the same
  // counts.
  unsigned int& operator[](const std::string& name) {
    std::lock_guard<std::mutex> lock(mtx);
    return fold_name(name);
  }

  // Replaces the whole contents with `counters`: names absent from it
  // disappear, the others take its counts; nothing is merged, and what the
  // threads' lanes had not folded is discarded. The argument's index is
  // built before the lock is taken; under the lock the two are only swapped
  // in, and the old contents are freed after it is released. So passing an
  // rvalue costs no copy, the lock is held O(1) plus O(names in lanes), and
  // the call either replaces everything or (if building the index throws
  // `std::bad_alloc`, or the lock `std::system_error`) leaves the registry
  // unchanged; the argument, the call's own copy, is freed either way.
  void set(std::map<std::string, unsigned int> counters) {
    Index incoming = index_of(counters);
    {
      std::lock_guard<std::mutex> lock(mtx);
      discard_lanes();
      data.swap(counters);
      index.swap(incoming);
      resets.fetch_add(1);
    }
    // `counters` and `incoming` now hold the old contents and are freed here,
    // after the lock has been released.
  }

  // Adds `delta` to the count under `name` (inserting `name` with 0 first when
  // absent) with unsigned wrap-around. Returns nothing: the exact total would
  // need every thread's share; a caller that needs it reads it with `find`.
  // Takes any string, literal or `const char*` without copying it.
  //
  // A name this thread has counted into this registry before is counted in
  // the thread's lane: no lock, no allocation, no read-modify-write, a few
  // name comparisons or one hash. Otherwise (and for `delta` 0) the count
  // goes through the lock, one index lookup, and the name joins the lane
  // while it has room. Throws `std::bad_alloc` when inserting the name or
  // growing the lane fails, `std::system_error` when the lock cannot be
  // taken; the registry is then unchanged.
  void add(std::string_view name, unsigned int delta = 1) {
    const internal::LaneCache& cache = internal::t_lane_cache;
    if (cache.registry == id_ && delta != 0) {
      const internal::Lane& lane = *cache.lane;
      // A few names are compared; more are found through the address the
      // name was found at last time, here, or else by hash, out of line.
      internal::Lane::Item* item =
          lane.size <= internal::kLaneScanLimit ? lane.scan(name) : lane.recall(name);
      if (item != nullptr) {
        count_in_lane(*item, delta);
        return;
      }
    }
    add_slowly(name, delta);
  }

  // Adds every delta of `deltas` to the count under its name, as `add` does
  // one by one, under one hold of the lock; a name may appear more than
  // once. All or nothing: if inserting a new name fails, none of the deltas
  // has landed and `std::bad_alloc` reaches the caller; if the lock cannot be
  // taken, `std::system_error`. Allocates only for names not yet present.
  // O(deltas.size()) on average. Needs no fold: the deltas add to whatever
  // the lanes hold.
  void add_many(const std::vector<Delta>& deltas);

  // Returns the count under `name`, counting every thread's unfolded part,
  // or nothing when the name is absent. Never inserts, never allocates and
  // changes nothing. One index lookup under the lock, and one per thread
  // that counts into the registry. Throws `std::system_error` if the lock
  // cannot be taken.
  [[nodiscard]] std::optional<unsigned int> find(std::string_view name) const;

  // Removes every entry and discards what the lanes had not folded. Under
  // the lock the contents are only swapped out, O(1) plus O(names in lanes);
  // they are freed after the lock is released. References returned by
  // `operator[]` die. Throws `std::system_error` if the lock cannot be taken,
  // in which case nothing is removed.
  void clear();

  // Returns every name in ascending order, one element per entry: a copy the
  // caller owns, lanes folded first. O(n) allocations: one for the vector,
  // one per name too long for the small-string buffer. Throws
  // `std::bad_alloc`; the registry holds the same counts.
  [[nodiscard]] std::vector<std::string> keys();

  // Returns a copy of every counter, lanes folded first, which later changes
  // to the registry do not reach. O(n) allocations. Throws `std::bad_alloc`;
  // the registry holds the same counts.
  [[nodiscard]] std::map<std::string, unsigned int> get_data();

  // Returns the contents as they stood, lanes folded in, and leaves the
  // registry empty, both under one hold of the lock. The contents are moved
  // out, not copied: under the lock O(names in lanes), allocating only for a
  // name that a lane counted after the map lost it; the old index is freed
  // after the lock is released. References returned by `operator[]` die.
  // Throws `std::system_error` if the lock cannot be taken, or
  // `std::bad_alloc` when folding cannot insert a name; nothing is removed
  // then.
  std::map<std::string, unsigned int> get_data_and_clear();

  // Returns a number that each call of `clear`, `set` and
  // `get_data_and_clear` raises by 1, under the lock, before it returns;
  // nothing else changes it (`add`, `add_many` and `operator[]` do not). A
  // reader that reads the same value before and after a `get_data`, and
  // read it at an earlier `get_data` too, knows that between the two copies
  // every count changed only by adds (32-bit wraps included), never through
  // a reset. Writes through `operator[]`'s reference are not seen. Lock-free,
  // O(1), never throws.
  [[nodiscard]] std::uint64_t generation() const noexcept;

 private:
  using Counts = std::map<std::string, unsigned int>;
  using Entry = Counts::value_type;
  struct EntryName {
    std::string_view operator()(const Entry& entry) const noexcept { return entry.first; }
  };
  using Index = internal::NameTable<Entry, EntryName>;

  // Lets the tests check the index against the map.
  friend class MetricsPeer;

  // Up to this many names a registry is searched by comparing names in map
  // order, which for one or two names costs less than hashing the name.
  static constexpr std::size_t kScanLimit = 4;

  // The entry under `name`, or nullptr. `hash` returns hash_name(name),
  // called only when the map is too large to scan. The caller holds the
  // lock. Shared by the const and non-const paths, hence a template over the
  // map's constness.
  template <typename Map>
  using EntryPointer = std::conditional_t<std::is_const_v<Map>, const Entry*, Entry*>;
  template <typename Map, typename Hash>
  static EntryPointer<Map> locate(Map& map, const Index& names, std::string_view name,
                                  Hash&& hash) noexcept {
    if (map.size() <= kScanLimit) {
      for (auto& entry : map) {
        if (internal::same_name(entry.first, name)) {
          return &entry;
        }
      }
      return nullptr;
    }
    return names.find(name, hash());
  }
  template <typename Map>
  static EntryPointer<Map> locate(Map& map, const Index& names, std::string_view name) noexcept {
    return locate(map, names, name, [name] { return internal::hash_name(name); });
  }

  // The count under `name`, inserted as 0 when absent. `hash` is
  // hash_name(name). The caller holds the lock. Strong guarantee.
  unsigned int& count_of(std::string_view name, std::uint64_t hash) {
    Entry* entry = locate(data, index, name, [hash] { return hash; });
    return entry != nullptr ? entry->second : insert(name, hash);
  }
  unsigned int& count_of(std::string_view name) {
    Entry* entry = locate(data, index, name);
    return entry != nullptr ? entry->second : insert(name, internal::hash_name(name));
  }

  // Inserts `name` with count 0 and returns its count: index room first, then
  // the map node, then the no-throw index entry, so that a failure leaves
  // both as they were. The caller holds the lock.
  unsigned int& insert(std::string_view name, std::uint64_t hash);

  // Only the owning thread writes a lane's total: a store, not an atomic add.
  static void count_in_lane(internal::Lane::Item& item, unsigned int delta) noexcept {
    item.total.store(item.total.load(std::memory_order_relaxed) + delta, std::memory_order_release);
  }

  // The rest of `add`: the thread's lane searched by hash, then the lock,
  // and the name joins the lane while it has room.
  void add_slowly(std::string_view name, unsigned int delta);

  // Folds every lane's unfolded counts into `data` and drops the lanes of
  // threads that have exited. A failure to insert a name leaves every count
  // where it was (folded or not, the sums are the same). The caller holds
  // the lock.
  void fold_lanes();

  // The count under `name` with every lane's unfolded part of it folded in;
  // inserted when absent. The caller holds the lock. Strong guarantee.
  unsigned int& fold_name(std::string_view name);

  // Marks everything the lanes hold as folded, without adding it, and drops
  // the lanes of threads that have exited. Cannot fail. The caller holds the
  // lock.
  void discard_lanes() noexcept;

  // Unlinks `lane` from the list and gives up the registry's hold of it. The
  // caller holds the lock.
  void drop_lane(internal::Lane* lane) noexcept;

  // An index of every node of `counters`, built without any lock.
  static Index index_of(Counts& counters);

  mutable std::mutex mtx;
  Counts data;
  Index index;  // one entry per node of `data`, always
  // Written under `mtx` by every call that removes or replaces counts; read
  // without it by `generation`.
  std::atomic<std::uint64_t> resets{0};
  // Every thread's lane for this registry, linked through the lanes; under
  // the lock.
  internal::Lane* lanes_ = nullptr;
  // Never reused, so that a thread's lane for a dead registry cannot be
  // taken for a new registry at the same address.
  const std::uint64_t id_ = internal::new_registry_id();
};

}  // namespace velnora

#endif  // VELNORA_METRICS_H_
