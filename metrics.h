// velnora::Metrics: a registry of named event counters for one process.
//
// Each counter is a name (any byte string, the empty one included) mapped to
// an unsigned 32-bit count that starts at 0 the first time the name is used.
// Names are kept in byte-wise order (`std::less<std::string>`).
//
//   velnora::Metrics metrics;                       // shared by every thread
//   metrics.add("access");                          // from any thread
//   velnora::Counter packets = metrics.counter("packets");
//   packets.add();                                  // the same, at the floor
//   std::optional<unsigned int> errors = metrics.find("error");  // read, creates nothing
//   auto counts = metrics.get_data_and_clear();     // drain for a reporter
//
// The counts live in a std::map, which gives the ordered `keys` and
// snapshots; beside it a hash index of the map's nodes finds a name in O(1)
// on average, so that counting by name costs one hash, not one tree search.
// Beside each count the index keeps how often it wrapped, so that `totals`
// can give every name's 64-bit total.
//
// Thread safety: every member function may be called from any thread at
// any time, and every thread counts with `add` (or a `Counter`) into the one
// shared registry; no per-thread object is needed. Each thread keeps a lane
// per registry: a small table of the names it has counted there, each with a
// running total that only that thread writes, and one total per handle it
// has counted through. `add` of a name already in the calling thread's lane,
// and `Counter::add` of a handle the thread has used before, take no lock
// and write no cache line another thread writes, so they never wait for a
// reader. A thread's first `add` of a name, and `add(name, 0)`, take the
// mutex, so that the name exists when `add` returns. Every read brings the
// lanes' new counts into the map first, so it sees every add that returned
// before it began; `clear` and `set` discard what the lanes held, and
// `get_data_and_clear` takes it. `get_data`, `keys` and `totals` hold the
// mutex for at most 512 names at a time, so that a locked add waits for one
// such slice at most. A lane holds up to 1,024 names (about 100 KB of 30-byte
// names); a thread's further names are counted through the mutex. A thread
// that exits loses nothing: the registry takes its lanes' counts at its next
// `get_data`, `keys`, `totals`, `get_data_and_clear`, `clear` or `set` and
// frees them (`find` and `operator[]` read an exited thread's lane but leave
// it in place). A registry that is destroyed frees its lanes' tables at once,
// and no registry created later, even at the same address, takes an old lane
// for its own.
//
// Names from outside: a registry may be limited to a number of names
// (`limit_names`), the overflow name among them. A new name past the limit
// is counted under the overflow name instead, so that names taken from
// requests (routes, user agents, tenants) cannot grow the registry, its
// memory or a scrape without bound; every event is still counted once.
// While cumulative totals are kept (an exporter keeps them), a name that a
// drain removed stays among them, and holds its place under the limit,
// until it is forgotten: `forget_drained_after` sets how long a drained
// name that nobody counts again is kept. Neither is on by default.
//
// The reference returned by `operator[]` is NOT guarded: the caller reads or
// writes it after the lock has been released, while another thread's read
// may fold into it. Use it from one thread only, with no `add` of that name
// elsewhere, or coordinate it yourself. It stays valid while its entry
// exists (inserting other names does not move it) and dies at `clear`,
// `set`, `get_data_and_clear` and the registry's destruction. Writes through
// it are not tracked in the 64-bit totals: a count lowered through it lowers
// its total.
//
// Errors: nothing is caught. A failed allocation reaches the caller as
// `std::bad_alloc`, a mutex that cannot be taken as `std::system_error`; in
// both cases the registry holds the counts it held before the call.

#ifndef VELNORA_METRICS_H_
#define VELNORA_METRICS_H_

#include <atomic>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/lane.h"
#include "internal/name_table.h"

#if defined(__GNUC__) || defined(__clang__)
#define VELNORA_LIKELY(condition) __builtin_expect(static_cast<bool>(condition), 1)
#define VELNORA_COLD __attribute__((cold, noinline))
#else
#define VELNORA_LIKELY(condition) (condition)
#define VELNORA_COLD
#endif

namespace velnora {

class Metrics;

// A handle that counts one name of one registry, resolved once so that each
// count costs a few loads and one store: no hash, no name, no lock.
//
//   velnora::Counter requests = metrics.counter("requests");  // once
//   requests.add();                                           // per event
//
// Counting through a handle means what `Metrics::add(name, delta)` means:
// every read of the registry sees every handle add that returned before the
// read began, and after `clear`, a `set` without the name or
// `get_data_and_clear`, the next add through the handle brings the name back,
// as `add` would (`add(0)` included).
//
// A handle is small (16 bytes), copyable and assignable; copies count the same
// name. It holds no ownership: the registry must outlive every use of its
// handles. Using a handle after its registry is destroyed is undefined
// behaviour, which a debug build (without NDEBUG) catches with an assert
// while the thread still holds its lane for the dead registry.
//
// Thread safety: `add` may be called from any thread, by any number of
// threads at once, on one handle or its copies.
class Counter {
 public:
  Counter(const Counter&) noexcept = default;
  Counter& operator=(const Counter&) noexcept = default;
  ~Counter() = default;

  // Adds `delta` to the count of the handle's name, with unsigned
  // wrap-around. A thread's first add through a handle (or any copy of it)
  // into this registry may take the lock and allocate the room the thread's
  // lane needs, as a first `add` of a name does; later adds take no lock,
  // allocate nothing and write only the thread's own lane. `add(0)` takes the
  // lock and makes the name exist, as `Metrics::add(name, 0)` does. Throws
  // what `Metrics::add` throws (`std::bad_alloc`, `std::system_error`), with
  // the registry unchanged; never on the hot path.
  void add(unsigned int delta = 1) const;

 private:
  friend class Metrics;
  Counter(Metrics* registry, std::uint64_t key) noexcept : registry_(registry), key_(key) {}

  Metrics* registry_;
  // internal::handle_key of the registry's id and the handle's slot: one
  // subtraction from the thread's cached base gives the slot when the lane
  // is this registry's, and a number past every lane's capacity otherwise.
  std::uint64_t key_;
};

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

  // A registry limited to `max_names` names, `overflow_name` among them (see
  // `limit_names`), holding the counters of `initial`. Throws
  // `std::invalid_argument` when `max_names` is 0, `std::length_error` when
  // `initial` holds more names than the limit leaves room for (more than
  // `max_names`, or `max_names` names without the overflow name, whose place
  // is kept), and what the constructor above throws.
  Metrics(std::map<std::string, unsigned int> initial, std::size_t max_names,
          std::string overflow_name);

  // The registry holds its mutex by value: it can be neither copied nor moved.
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;
  Metrics(Metrics&&) = delete;
  Metrics& operator=(Metrics&&) = delete;

  // Frees the registry and the tables of every thread's lane for it. No call
  // on it, nor on any of its handles, may be running or follow.
  ~Metrics();

  // Returns a reference to the count stored under `name`, inserting `name`
  // with count 0 when it is absent, after folding every thread's unfolded
  // counts of that name into it. Under the lock: while the registry has no
  // thread's lane (no thread counts into it through `add` or a handle), a
  // map of up to 4 names is searched by comparing names, with no hash;
  // otherwise one hash and one index lookup, O(1) on average, and one lookup
  // per thread that counts into the registry. Reading or writing through the
  // reference is not guarded by the lock (see above). Past a name limit, a
  // name with no room gets the overflow name's count, every thread's
  // unfolded counts of it folded in (see `limit_names`). Throws
  // `std::bad_alloc` when inserting fails, `std::system_error` when the lock
  // cannot be taken; the registry then holds the same counts.
  unsigned int& operator[](const std::string& name) {
    const Lock lock(*this);
    // With no lane, nothing is unfolded (handles count in lanes too), so a
    // small map is searched here, inline, with no hash: at one or two names
    // no dearer than a std::map under a std::mutex. drop_lane checks that
    // no lane leaves with counts unfolded.
    if (lanes_ == nullptr && data.size() <= kScanLimit) {
      for (Entry& entry : data) {
        if (internal::same_name(entry.first, name)) {
          return entry.second;
        }
      }
    }
    return fold_name(name);
  }

  // Replaces the whole contents with `counters`: names absent from it
  // disappear, the others take its counts, and their 64-bit totals (and, when
  // kept, their cumulative totals) restart from those counts; nothing is
  // merged, and what the threads' lanes had not folded is discarded. The
  // argument's index is built before the lock is taken; under the lock the
  // two are only swapped in, and the old contents are freed after it is
  // released. So passing an rvalue costs no copy, the lock is held O(1) plus
  // O(names in lanes), and the call either replaces everything or (if
  // building the index throws `std::bad_alloc`, or a lock
  // `std::system_error`) leaves the registry unchanged; the argument, the
  // call's own copy, is freed either way. A registry with a name limit
  // throws `std::length_error`, unchanged, when `counters` holds more names
  // than the limit leaves room for (more than `max`, or `max` without the
  // overflow name, whose place is kept); kept cumulative totals of names
  // that `counters` lacks are dropped, so they free their places.
  void set(std::map<std::string, unsigned int> counters);

  // Adds `delta` to the count under `name` (inserting `name` with 0 first when
  // absent) with unsigned wrap-around. Returns nothing: the exact total would
  // need every thread's share; a caller that needs it reads it with `find`.
  // Takes any string, literal or `const char*` without copying it.
  //
  // A name this thread has counted into this registry before is counted in
  // the thread's lane: no lock, no allocation, no read-modify-write, a few
  // name comparisons or one hash. Otherwise (and for `delta` 0) the count
  // goes through the lock, one index lookup, and the name joins the lane
  // while it has room. Past a name limit, a new name with no room is counted
  // under the overflow name, through the lock each time, and never joins
  // the lane (see `limit_names`). Throws `std::bad_alloc` when inserting the
  // name or growing the lane fails, `std::system_error` when the lock cannot
  // be taken; the registry is then unchanged.
  void add(std::string_view name, unsigned int delta = 1) {
    const internal::LaneCache& cache = internal::t_lane_cache;
    if (cache.registry == id_ && delta != 0) {
      const internal::Lane& lane = *cache.lane;
      // A few names are compared; more are found through the address the
      // name was found at last time, here, or else by hash, out of line.
      internal::Lane::Item* item =
          lane.size <= internal::kLaneScanLimit ? lane.scan(name) : lane.recall(name);
      if (item != nullptr) {
        count_in_lane(item->total, delta);
        return;
      }
    }
    add_slowly(name, delta);
  }

  // Returns a handle that counts `name` (see `Counter`), making the name
  // exist with count 0 when it is absent, as `add(name, 0)` does. Handles of
  // one name share one slot of the registry, kept until the registry is
  // destroyed, so asking again for a name costs one lookup and no memory.
  // Takes the lock; O(1) on average. Throws what `add` throws, with the
  // registry unchanged, and `std::length_error` past 2^32 - 1 names with
  // handles. A thread covers the first 65,536 slots in its lane; handles of
  // later slots are counted through the lock. Past a name limit, a name
  // with no room and no handle yet gets a handle of the overflow name, which
  // counts there for good, room or not, and costs no slot of its own; a
  // handle made while its name had room counts into the overflow name only
  // while that name, removed by a clear or drain, finds no room again (see
  // `limit_names`).
  [[nodiscard]] Counter counter(std::string_view name);

  // Adds every delta of `deltas` to the count under its name, as `add` does
  // one by one, under one hold of the lock; a name may appear more than
  // once. All or nothing: if inserting a new name fails, none of the deltas
  // has landed and `std::bad_alloc` reaches the caller; if the lock cannot be
  // taken, `std::system_error`. Allocates only for names not yet present.
  // O(deltas.size()) on average. Needs no fold: the deltas add to whatever
  // the lanes hold. Past a name limit, the new names are admitted in the
  // order of `deltas` while there is room, and the deltas of the others go
  // to the overflow name.
  void add_many(const std::vector<Delta>& deltas);

  // Returns the count under `name`, counting every thread's unfolded part,
  // or nothing when the name is absent. Never inserts, never allocates and
  // changes nothing. One index lookup under the lock, and one per thread
  // that counts into the registry. Throws `std::system_error` if the lock
  // cannot be taken.
  //
  // Past a name limit it reports what the next fold would make of the
  // unfolded counts: a name absent from the map whose counts wait in a lane
  // (one a clear or drain removed, counted since) is reported with them when
  // the registry has room for it, and as absent when it has none, its counts
  // then being the overflow name's, whose report includes them. (Only when
  // several such names wait at once for fewer places than there are of them
  // can the fold admit fewer than `find` reported: they are then the
  // overflow name's.) Reporting the overflow name of a full registry walks
  // every lane, O(names in lanes).
  [[nodiscard]] std::optional<unsigned int> find(std::string_view name) const;

  // Removes every entry and discards what the lanes had not folded. Under
  // the lock the contents are only swapped out, O(1) plus O(names in lanes);
  // they are freed after the lock is released. References returned by
  // `operator[]` die. Throws `std::system_error` if a lock cannot be taken,
  // in which case nothing is removed. When cumulative totals are kept, the
  // lanes are folded rather than discarded, so that they count too: then it
  // may also throw `std::bad_alloc` (folding inserts a name that a lane
  // counted after the map lost it), removing nothing, and reads the time
  // for `forget_drained_after` (throwing what a clock given there throws).
  // Past a name limit it frees the places of the names it removes, except
  // those that cumulative totals keep (see `limit_names`).
  void clear();

  // Returns every name in ascending order, one element per entry: a copy the
  // caller owns, lanes folded first. Holds the lock for at most 512 names at
  // a time (see `get_data` for what the copy then shows). O(n) allocations:
  // one for the vector, one per name too long for the small-string buffer.
  // Throws `std::bad_alloc`; the registry holds the same counts.
  [[nodiscard]] std::vector<std::string> keys();

  // Returns a copy of every counter, lanes folded first, which later changes
  // to the registry do not reach. The lock is held for at most 512 names at a
  // time, so a locked add waits for one such slice at most. The copy holds
  // every add that returned before the call began; a `clear`, `set` or
  // `get_data_and_clear` that overlaps it gives a copy wholly from before or
  // wholly from after that call (after three such restarts the copy is taken
  // under one hold). O(n) allocations. Throws `std::bad_alloc`; the registry
  // holds the same counts.
  [[nodiscard]] std::map<std::string, unsigned int> get_data();

  // Returns every name's 64-bit total: its count plus 2^32 for every time it
  // wrapped since the name was created or last loaded by `set` (or the
  // constructor). Writes through `operator[]`'s reference are the caller's
  // and are not tracked. The same promises, slices and costs as `get_data`.
  [[nodiscard]] std::map<std::string, std::uint64_t> totals();

  // Returns the contents as they stood, lanes folded in, and leaves the
  // registry empty, both under one hold of the lock. The contents are moved
  // out, not copied: under the lock O(names in lanes), allocating only for a
  // name that a lane counted after the map lost it; the old index is freed
  // after the lock is released. When cumulative totals are kept, what was
  // drained is added to them after the lock is released, O(n) and allocating
  // nothing. References returned by `operator[]` die. Throws
  // `std::system_error` if a lock cannot be taken, or `std::bad_alloc` when
  // folding cannot insert a name, or what a clock given to
  // `forget_drained_after` throws; nothing is removed then. Frees places
  // under a name limit as `clear` does.
  std::map<std::string, unsigned int> get_data_and_clear();

  // Makes the registry keep cumulative totals from now on (see
  // `cumulative_totals`); calling it again changes nothing. Exporters call it
  // when a registry is first exported. Costs, under the lock, a fold of the
  // lanes and one map node per name, and from then on one more node per new
  // name and the nodes of every name ever drained (until the next `set`, or
  // until forgotten: see `forget_drained_after`), so that without forgetting
  // memory grows with every name ever counted. Under a name limit the names
  // kept count against it, and are indexed too: one more slot (16 bytes) per
  // name, built under the lock here. Throws `std::bad_alloc` or
  // `std::system_error`, keeping nothing.
  void keep_cumulative_totals();

  // Whether `keep_cumulative_totals` has been called. Lock-free, never
  // throws.
  [[nodiscard]] bool keeps_cumulative() const noexcept {
    return keeps_cumulative_.load(std::memory_order_acquire);
  }

  // Returns, for every name counted since cumulative totals began to be kept
  // (or since the last `set`, whichever is later), its total over that whole
  // time: its `totals` value plus everything that `clear` and
  // `get_data_and_clear` took of it since. A name that a drain removed stays,
  // at its total from then, until it is counted again, when it rises from
  // there. So these totals never go down, except when `set` replaces the
  // contents, or when a drained name is forgotten (`forget_drained_after`:
  // this read is where that happens, after it has taken the lanes in, and a
  // forgotten name counted again starts from its new count): that is what a
  // Prometheus counter needs whatever the registry's reporter drains.
  // Without `keep_cumulative_totals` it is `totals()`. Holds a second lock,
  // which only `clear`, `set`, `get_data_and_clear`,
  // `keep_cumulative_totals`, `limit_names` and `forget_drained_after` also
  // take, for the whole read; the registry's own lock as `totals` does, and
  // for at most 512 forgotten names at a time. Throws `std::bad_alloc` or
  // `std::system_error`, and what a clock given to `forget_drained_after`
  // throws, forgetting nothing then.
  [[nodiscard]] std::map<std::string, std::uint64_t> cumulative_totals();

  // One name's cumulative total, as `visit_cumulative_totals` gives it.
  // `name` points into the registry's own copy of the name.
  struct NameTotal {
    std::string_view name;
    std::uint64_t total;
  };

  // Receives the cumulative totals of `visit_cumulative_totals`.
  class TotalsVisitor {
   public:
    TotalsVisitor() = default;
    TotalsVisitor(const TotalsVisitor&) = default;
    TotalsVisitor& operator=(const TotalsVisitor&) = default;
    TotalsVisitor(TotalsVisitor&&) = default;
    TotalsVisitor& operator=(TotalsVisitor&&) = default;
    virtual ~TotalsVisitor() = default;

    // Called once, before any `visit`, with about how many names there
    // are (the registry's names and those only drains took), for a
    // visitor that makes room ahead.
    virtual void start(std::size_t names) = 0;
    // Called with the next `count` names (at most 512) and their totals,
    // in byte order, each name once over the whole visit.
    virtual void visit(const NameTotal* totals, std::size_t count) = 0;
  };

  // Gives `visitor` exactly what `cumulative_totals` returns, a slice at a
  // time, without copying the names or building a map: the same names, in
  // the same order, with the same totals and the same promises (every add
  // that returned before the call began; the second lock held for the
  // whole visit, so that no `clear`, `set`, `get_data_and_clear`,
  // `keep_cumulative_totals`, `limit_names` or `forget_drained_after`
  // overlaps it; drained names due to be forgotten are forgotten first).
  // The registry's lock is held for
  // at most 512 names at a time, to read them; `visitor` is called with
  // neither the registry's lock nor its line held, so that counting goes
  // on while it works. The names it is given stay valid until the call
  // returns, and no longer. `visitor` may count into the registry and read
  // it with `get_data`, `keys`, `totals` or `find`, but must not call the
  // members that take the second lock (`clear`, `set`,
  // `get_data_and_clear`, `keep_cumulative_totals`, `cumulative_totals`,
  // `limit_names`, `forget_drained_after`, this one), which would wait for
  // this call forever. Allocates nothing
  // itself (folding the threads' lanes in may insert a name, as every read
  // does). Throws `std::bad_alloc` or `std::system_error`, what a clock
  // given to `forget_drained_after` throws (forgetting nothing then), and
  // whatever `visitor` throws, which ends the visit at once; the registry
  // holds the same counts either way.
  void visit_cumulative_totals(TotalsVisitor& visitor);

  // Returns a number that each call of `clear`, `set` and
  // `get_data_and_clear` raises by 1, under the lock, before it returns;
  // nothing else changes it (`add`, `add_many` and `operator[]` do not). A
  // reader that reads the same value before and after a `get_data`, and
  // read it at an earlier `get_data` too, knows that between the two copies
  // every count changed only by adds (32-bit wraps included), never through
  // a reset. Writes through `operator[]`'s reference are not seen. Lock-free,
  // O(1), never throws.
  [[nodiscard]] std::uint64_t generation() const noexcept;

  // Limits the registry to `max` distinct names, `overflow_name` among them,
  // from now on: a name new to the registry that would take it past the
  // limit is counted under `overflow_name` instead. The overflow name always
  // has its place (kept for it while it is absent), so at most `max - 1`
  // other names are admitted, and the registry never holds more than `max`.
  // The names that count are those of the map and, while cumulative totals
  // are kept, those that a clear or drain took and that are kept for them
  // until forgotten (see `forget_drained_after`).
  //
  // - `add`, `add_many`, `operator[]` and `counter` of a new name with no
  //   room count into the overflow name: `operator[]` returns the overflow
  //   name's count, `counter` a handle of the overflow name. The refused
  //   name is stored nowhere, so that refusing costs no memory.
  // - A name the registry holds, or keeps cumulative totals for, needs no
  //   room: it goes on counting under its own name.
  // - A `clear` or drain frees the places of the names it removes, except
  //   those kept for cumulative totals, which free theirs when forgotten.
  //   Afterwards a thread's adds of a name it counted before, and a handle
  //   made while its name had room, count into that name if there is room
  //   when the registry takes the counts in (at the add through the lock,
  //   or at the next read that folds the lanes), else into the overflow
  //   name. A handle made with no room counts into the overflow name for as
  //   long as it is used, room or not: ask again for one of the name itself.
  // - `find` of a name with no room reports nothing; `keys` and the
  //   snapshots show the overflow name like any other name.
  //
  // Every event is counted exactly once, from any number of threads,
  // handles included, however they race for the last places: the totals
  // add up to the events counted.
  //
  // May be called again, to change the limit or the overflow name, as long
  // as the names held fit. Only the paths that insert a name check the
  // limit: counting a name the registry holds, by name or through a handle,
  // costs what it costs without one. Takes both locks and folds the lanes
  // first, so that a name a lane counted after a drain counts as held;
  // O(names in lanes), and, when cumulative totals are kept and the
  // registry had no limit yet, O(names kept) under the lock to index them.
  // Throws `std::invalid_argument` when `max` is 0, `std::length_error`
  // when the registry holds more names than the new limit leaves room for
  // (the overflow name's place included), `std::bad_alloc` or
  // `std::system_error`; the registry is then unchanged.
  void limit_names(std::size_t max, std::string overflow_name);

  // A registry's name limit as `name_limit` reports it.
  struct NameLimit {
    std::size_t max = 0;   // the most names, the overflow name's place included
    std::string overflow;  // where the counts of names with no room go
    std::size_t held = 0;  // the names that count against `max` now
  };

  // Returns the limit that `limit_names` set, with the names held at the
  // call, or nothing for a registry without a limit. `held` counts the names
  // of the map and the kept ones; a name that a thread's lane counted after
  // a drain counts once a read has taken it in (as `render` reads the totals
  // first). Takes the lock, O(1), and copies the overflow name. Throws
  // `std::bad_alloc` or `std::system_error`.
  [[nodiscard]] std::optional<NameLimit> name_limit() const;

  // Where `forget_drained_after` reads the time from, when not from
  // std::chrono::steady_clock: a clock that a test moves by hand.
  using ForgetClock = std::function<std::chrono::steady_clock::time_point()>;

  // While cumulative totals are kept, makes a name that a `clear` or
  // `get_data_and_clear` removed, and that nobody counted again in the
  // `age` since, leave the cumulative totals at the next
  // `cumulative_totals` or `visit_cumulative_totals`: exporters stop showing it (Prometheus marks
  // it stale), its node is freed and its place under a name limit is free again. Counted again
  // later, it starts from its new count, which the server takes for a counter reset, as `rate()`
  // and `increase()` expect. A name counted again before it is forgotten stays, its total rising
  // from where it was, and the next drain that takes it starts its time again. Names drained before
  // this call are timed from the call. With `age` 0 a drained name is forgotten at the next read;
  // with `std::chrono::nanoseconds::max()`, the default, never.
  //
  // The time comes from `clock` when one is given (called with the
  // registry's second lock held: it must not call into the registry), else
  // from std::chrono::steady_clock, once per `clear` and drain and once per
  // read of the cumulative totals, and only while `age` is not the default. Takes the
  // second lock; O(names kept). Throws `std::invalid_argument` for a negative
  // `age`, `std::system_error`, and what `clock` throws; the registry is then
  // unchanged.
  void forget_drained_after(std::chrono::nanoseconds age, ForgetClock clock = {});

 private:
  using Counts = std::map<std::string, unsigned int>;
  using Totals = std::map<std::string, std::uint64_t>;
  using Entry = Counts::value_type;
  struct EntryName {
    std::string_view operator()(const Entry& entry) const noexcept { return entry.first; }
  };
  using Index = internal::NameTable<Entry, EntryName>;

  // A name's cumulative part: what clears and drains took of it, and when the
  // last of them took it (the clock's count of nanoseconds, for forgetting).
  struct Kept {
    std::uint64_t total = 0;
    std::int64_t drained = 0;
  };
  using KeptTotals = std::map<std::string, Kept>;
  using KeptEntry = KeptTotals::value_type;
  struct KeptName {
    std::string_view operator()(const KeptEntry& entry) const noexcept { return entry.first; }
  };
  // The names a limit counts while cumulative totals are kept: one node per
  // name, of `carried_` or, for a name no drain has taken yet, of
  // `pending_` (a drain moves those nodes into `carried_`, so the pointers
  // stay right).
  using Roster = internal::NameTable<KeptEntry, KeptName>;

  // A name that handles count, by slot number. `entry` caches its node in
  // the map while no reset has removed it (`entry_resets` is the generation
  // it was found at).
  struct Handle {
    std::string name;
    std::uint64_t hash;
    std::uint32_t slot;
    Entry* entry = nullptr;
    std::uint64_t entry_resets = 0;
  };
  struct HandleName {
    std::string_view operator()(const Handle& handle) const noexcept { return handle.name; }
  };

  // Takes the registry's lock for the short locked paths (a locked add, a
  // handle's first use, `find`, `operator[]`, `add_many`, `counter`): at
  // once when it is free and no one waits, else in line, first come first
  // served, so that a reader that reads in slices lets the line in between
  // two slices rather than take the lock straight back.
  class Lock {
   public:
    explicit Lock(const Metrics& registry);
    ~Lock() { registry_.mtx.unlock(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    Lock(Lock&&) = delete;
    Lock& operator=(Lock&&) = delete;

   private:
    // Waits in line for the lock, first come first served.
    VELNORA_COLD void wait_in_line() const;

    const Metrics& registry_;
  };

  // Where a reader that folds the lanes in slices resumes: the lane, pinned
  // while the lock is released, and the number of its next total (items
  // first, then handle slots).
  struct FoldCursor;

  // Lets the tests check the index against the map.
  friend class MetricsPeer;
  friend class Counter;

  // Up to this many names a registry is searched by comparing names in map
  // order, which for one or two names costs less than hashing the name.
  static constexpr std::size_t kScanLimit = 4;
  // The most names (folded, or copied) that a reader handles under one hold
  // of the lock.
  static constexpr std::size_t kSlice = 512;
  // The restarts after which a read is taken under one hold of the lock.
  static constexpr int kRestarts = 3;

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

  // The entry under `name`, inserted with count 0 when absent. `hash` is
  // hash_name(name). The caller holds the lock. Strong guarantee.
  Entry& entry_of(std::string_view name, std::uint64_t hash) {
    Entry* entry = locate(data, index, name, [hash] { return hash; });
    return entry != nullptr ? *entry : insert(name, hash);
  }

  // Inserts `name` with count 0 and returns its entry: the index room and,
  // when cumulative totals are kept, the name's pending node first, then the
  // map node, then the no-throw index entry, so that a failure leaves all as
  // they were. Past a name limit, when `name` has no room, returns the
  // overflow name's entry instead (inserting it when absent). The caller
  // holds the lock, and `name` is absent from the map.
  Entry& insert(std::string_view name, std::uint64_t hash);

  // Under a name limit: whether `name`, absent from the map, may take (or
  // has) a place; the places the names held take, the overflow name's own
  // included whether it is held or not; and the overflow name's entry,
  // inserted when absent. The caller holds the lock.
  [[nodiscard]] bool admits(std::string_view name, std::uint64_t hash) const noexcept;
  [[nodiscard]] std::size_t places_taken() const noexcept;
  Entry& overflow_entry();
  // Whether the roster is kept (a limit, and cumulative totals kept).
  [[nodiscard]] bool rostered() const noexcept { return limit_max_ != 0 && keep_cumulative_; }
  // Whether a lane holds counts of `name` (by name or through its handle)
  // that no read has folded yet. The caller holds the lock.
  [[nodiscard]] bool waits_in_a_lane(std::string_view name, std::uint64_t hash) const noexcept;
  // Under a full name limit, the unfolded counts waiting in lanes for names
  // that have no room: the overflow name's at the next fold.
  [[nodiscard]] std::uint64_t refused_waiting() const noexcept;

  // Adds `delta` to `entry`'s count, and the carries past 32 bits to its
  // word in the index (hashing the name then: a carry is rare). The caller
  // holds the lock. Never throws.
  void bump(Entry& entry, std::uint64_t delta) noexcept {
    const std::uint64_t sum = std::uint64_t{entry.second} + delta;
    entry.second = static_cast<unsigned int>(sum);
    if (const auto carry = static_cast<std::uint32_t>(sum >> 32U); carry != 0) {
      index.add_to_word(entry.first, internal::hash_name(entry.first), carry);
    }
  }

  // The 64-bit total of `entry`. The caller holds the lock.
  [[nodiscard]] std::uint64_t total_of(const Entry& entry) const noexcept {
    const std::uint64_t high =
        index.nonzero_words() == 0 ? 0 : index.word(entry.first, internal::hash_name(entry.first));
    return (high << 32U) | entry.second;
  }

  // Only the owning thread writes a lane's totals: a store, not an atomic add.
  // Relaxed, which lets the compiler keep the caller's loop as it is: see
  // lane.h for the edges that order a total's store before a read.
  static void count_in_lane(std::atomic<std::uint64_t>& total, unsigned int delta) noexcept {
    total.store(total.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
  }

  // The rest of `add`: the thread's lane searched by hash, then the lock,
  // and the name joins the lane while it has room.
  void add_slowly(std::string_view name, unsigned int delta);

  // The rest of `Counter::add`: the lane found and grown to cover the
  // handle's slot under the lock, or the count taken through the lock.
  VELNORA_COLD static void count_slowly(const Counter& handle, unsigned int delta);
  void count_in_slot(std::uint32_t slot, unsigned int delta);

  // The entry of handle `slot`, inserted when absent. The caller holds the
  // lock. Strong guarantee.
  Entry& handle_entry(std::uint32_t slot);

  // Folds one total of `lane` (number `i`, as FoldCursor counts them) into
  // the map. Strong guarantee: the node first, then the lane's share.
  void fold_total(internal::Lane& lane, std::size_t i);

  // Folds every lane's unfolded counts into `data` and drops the lanes of
  // threads that have exited (unless a reader has pinned them). A failure to
  // insert a name leaves every count where it was (folded or not, the sums
  // are the same). The caller holds the lock.
  void fold_lanes();

  // Folds up to `budget` totals from `cursor` on, and returns whether the
  // cursor reached the end of the lanes. The caller holds the lock.
  bool fold_some(FoldCursor& cursor, std::size_t budget);

  // The count under `name` with every lane's unfolded part of it folded in;
  // inserted when absent (the overflow name's, with its own parts too, when
  // `name` has no room). The caller holds the lock. Strong guarantee.
  unsigned int& fold_name(std::string_view name);
  // Folds every lane's unfolded part of `name` (names and handles) into
  // `entry`. The caller holds the lock. Never throws.
  void fold_parts(Entry& entry, std::string_view name, std::uint64_t hash) noexcept;

  // Marks everything the lanes hold as folded, without adding it, and drops
  // the lanes of threads that have exited. Cannot fail. The caller holds the
  // lock.
  void discard_lanes() noexcept;

  // Drops `lane` after a fold when its thread has exited and no reader has
  // pinned it. The caller holds the lock.
  void drop_if_orphaned(internal::Lane* lane) noexcept;

  // Links a new lane at the head of the list. The caller holds the lock.
  void link_lane(internal::Lane* lane) noexcept;

  // Unlinks `lane` from the list and gives up the registry's hold of it. The
  // caller holds the lock.
  void drop_lane(internal::Lane* lane) noexcept;

  // Reads the registry in slices of kSlice names: folds the lanes, then
  // calls `start(size)` and `copy(entry)` for each entry in order, under the
  // lock, restarting from `start` when a reset overlaps the copy. The
  // result the callbacks build is then the read's.
  template <typename Start, typename Copy>
  void read_in_slices(Start&& start, Copy&& copy);
  // The same, calling `after_slice()` after each slice but the last, with
  // the lock released, before the line is let in.
  template <typename Start, typename Copy, typename AfterSlice>
  void read_in_slices(Start&& start, Copy&& copy, AfterSlice&& after_slice);

  // Lets the threads in line for the lock have it, for a millisecond at
  // most, before a reader takes it for its next slice.
  void let_waiters_in() const noexcept;

  // After a clear or drain has taken `taken` (with the index `taken_index`
  // and the pending nodes `taken_pending` that went with it) out of the
  // registry at time `now`, adds it to the cumulative totals. The caller
  // holds carry_mtx_ but not the registry's lock. Allocates nothing.
  void carry(const Counts& taken, const Index& taken_index, KeptTotals& taken_pending,
             std::int64_t now) noexcept;

  // The time for forgetting, in nanoseconds of its clock, or 0 while
  // nothing is forgotten. The caller holds carry_mtx_.
  [[nodiscard]] std::int64_t forget_clock() const;
  // Moves the kept names that are due to be forgotten, absent from the map
  // and with no count waiting in a lane, out of `carried_` (and the roster)
  // into `forgotten`, a slice of them per hold of the lock; so that it may
  // run before or after a read's fold. The caller holds carry_mtx_ but not
  // the lock.
  void forget_drained(KeptTotals& forgotten);

  // An index of every node of `counters`, built without any lock.
  static Index index_of(Counts& counters);
  // A node of 0 for every name of `counters`, built without any lock.
  static KeptTotals names_of(const Counts& counters);
  // A roster of every name of `carried` and `pending`, a node of `carried`
  // for a name in both.
  static Roster roster_of(KeptTotals& pending, KeptTotals& carried);

  // Taken first by the calls that change what cumulative totals are (clear,
  // set, get_data_and_clear, keep_cumulative_totals) and by
  // cumulative_totals, then `mtx`; never the other way round.
  mutable std::mutex carry_mtx_;
  mutable std::mutex mtx;
  Counts data;
  Index index;  // one entry per node of `data`, always; the word is the total's high half
  // Written under `mtx` by every call that removes or replaces counts; read
  // without it by `generation`.
  std::atomic<std::uint64_t> resets{0};
  // The line of threads that found `mtx` taken in a Lock: tickets handed
  // out, and tickets whose holder has had the lock since (both wrap); and
  // the reads in slices under way, during which the line waits awake.
  mutable std::atomic<std::uint32_t> tickets_{0};
  mutable std::atomic<std::uint32_t> served_{0};
  std::atomic<int> slicing_{0};
  // Every thread's lane for this registry, linked through the lanes; under
  // the lock.
  internal::Lane* lanes_ = nullptr;
  // The names handles count, by slot, and an index of them by name; under
  // the lock. Each on its own, so that adding one moves no other (and an
  // empty registry allocates nothing).
  std::vector<std::unique_ptr<Handle>> handles_;
  internal::NameTable<Handle, HandleName> handle_index_;
  // Cumulative totals, once kept: `carried_` holds, under carry_mtx_, what
  // clears and drains took of each name; `pending_` holds, under `mtx`, a
  // node for every name of `data` that `carried_` may lack, so that carrying
  // a drain forward allocates nothing. Both change only with both locks held
  // while `keep_cumulative_` is turned on.
  bool keep_cumulative_ = false;  // under both locks
  std::atomic<bool> keeps_cumulative_{false};
  KeptTotals carried_;
  KeptTotals pending_;
  // Never reused, so that a thread's lane for a dead registry cannot be
  // taken for a new registry at the same address.
  const std::uint64_t id_ = internal::new_registry_id();
  // Last, so that the members the counting paths read keep their places.
  // The name limit (0: none) and the overflow name with its hash; read
  // under `mtx`, changed under both locks. `limited_` mirrors whether there
  // is one, for `set`, which builds what it can before taking the locks.
  std::size_t limit_max_ = 0;
  std::string overflow_;
  std::uint64_t overflow_hash_ = 0;
  std::atomic<bool> limited_{false};
  // While `rostered()`: every name the limit counts, by name; under `mtx`.
  Roster roster_;
  // Forgetting: how long a drained name is kept, and the clock (empty:
  // steady_clock); under carry_mtx_.
  std::chrono::nanoseconds forget_after_ = std::chrono::nanoseconds::max();
  ForgetClock clock_;
};

inline void Counter::add(unsigned int delta) const {
  const internal::LaneCache& cache = internal::t_lane_cache;
  const std::uint64_t slot = key_ - cache.handle_base;
  if (VELNORA_LIKELY(slot < cache.handle_capacity && delta != 0)) {
    assert(!cache.lane->registry_gone.load(std::memory_order_relaxed) &&
           "a velnora::Counter used after its registry was destroyed");
    Metrics::count_in_lane(cache.handle_totals[slot], delta);
    return;
  }
  // Out of line and by address, so that the caller's loop loads nothing more
  // for the slow path's sake.
  Metrics::count_slowly(*this, delta);
}

}  // namespace velnora

#endif  // VELNORA_METRICS_H_
