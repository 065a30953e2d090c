// velnora::Metrics: a registry of named event counters for one process.
//
// Each counter is a name (any byte string, the empty one included) mapped to
// an unsigned 32-bit count that starts at 0 the first time the name is used.
// Names are kept in byte-wise order (`std::less<std::string>`).
//
//   velnora::Metrics metrics;
//   metrics.add("access");                          // thread-safe increment
//   std::optional<unsigned int> errors = metrics.find("error");  // read, creates nothing
//   auto counts = metrics.get_data_and_clear();     // drain for a reporter
//
// Threads that count often should count through a velnora::Batch of their
// own (<velnora/batch.h>), which takes this lock once per flush rather than
// once per event.
//
// The counts live in a std::map, which gives the ordered `keys` and
// snapshots; beside it a hash index of the map's nodes finds a name in O(1)
// on average, so that counting by name costs one hash, not one tree search.
//
// Thread safety: every member function takes the registry's mutex for all of
// its access to the counters, so calls from several threads never corrupt the
// registry, and `add`, `add_many` and `find` are the thread-safe ways to
// count and read. `get_data_and_clear` takes the snapshot and empties the
// registry under one hold of the lock, so no concurrent `add` is lost between
// the two.
//
// The reference returned by `operator[]` is NOT guarded: the caller reads or
// writes it after the lock has been released. Use it from one thread only, or
// coordinate it yourself. It stays valid while its entry exists (inserting
// other names does not move it) and dies at `clear`, `set`,
// `get_data_and_clear` and the registry's destruction.
//
// Errors: nothing is caught. A failed allocation reaches the caller as
// `std::bad_alloc`, a mutex that cannot be taken as `std::system_error`; in
// both cases the registry is left as it was before the call.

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
  ~Metrics() = default;

  // Returns a reference to the count stored under `name`, inserting `name`
  // with count 0 when it is absent. One index lookup, O(1) on average.
  // Reading or writing through the reference is not guarded by the lock (see
  // above). Throws `std::bad_alloc` when inserting fails; the registry is
  // unchanged.
  unsigned int& operator[](const std::string& name) {
    std::lock_guard<std::mutex> lock(mtx);
    return count_of(name);
  }

  // Adds `delta` to the count under `name` (inserting `name` with 0 first when
  // absent) with unsigned wrap-around, and returns the count after adding.
  // Takes any string, literal or `const char*` without copying it: when the
  // name is present nothing is allocated. One index lookup under the lock,
  // O(1) on average; defined here so that the hot path costs no call. Throws
  // `std::bad_alloc` when inserting fails; the registry is unchanged.
  unsigned int add(std::string_view name, unsigned int delta = 1) {
    std::lock_guard<std::mutex> lock(mtx);
    // Unsigned arithmetic: a count past the largest value wraps to 0.
    return count_of(name) += delta;
  }

  // Adds every delta of `deltas` to the count under its name, as `add` does
  // one by one, under one hold of the lock; a name may appear more than
  // once. All or nothing: if inserting a new name fails, none of the deltas
  // has landed and `std::bad_alloc` reaches the caller; if the lock cannot be
  // taken, `std::system_error`. Allocates only for names not yet present.
  // O(deltas.size()) on average. `velnora::Batch` flushes through this.
  void add_many(const std::vector<Delta>& deltas);

  // Returns the count under `name`, or nothing when the name is absent. Never
  // inserts and never allocates. One index lookup under the lock. Throws
  // `std::system_error` if the lock cannot be taken.
  [[nodiscard]] std::optional<unsigned int> find(std::string_view name) const {
    std::lock_guard<std::mutex> lock(mtx);
    const Entry* entry = locate(data, index, name);
    if (entry == nullptr) {
      return std::nullopt;
    }
    return entry->second;
  }

  // Replaces the whole contents with `counters`: names absent from it
  // disappear, the others take its counts; nothing is merged. The argument's
  // index is built before the lock is taken; under the lock the two are only
  // swapped in, and the old contents are freed after it is released. So
  // passing an rvalue costs no copy, the lock is held O(1), and the call
  // either replaces everything or (if building the index throws
  // `std::bad_alloc`, or the lock `std::system_error`) leaves the registry
  // unchanged; the argument, the call's own copy, is freed either way.
  void set(std::map<std::string, unsigned int> counters);

  // Removes every entry. Under the lock the contents are only swapped out,
  // O(1); they are freed after the lock is released. References returned by
  // `operator[]` die. Throws `std::system_error` if the lock cannot be taken,
  // in which case nothing is removed.
  void clear();

  // Returns every name in ascending order, one element per entry: a copy the
  // caller owns. O(n) allocations: one for the vector, one per name too long
  // for the small-string buffer. Throws `std::bad_alloc`; the registry is
  // unchanged.
  [[nodiscard]] std::vector<std::string> keys();

  // Returns a copy of every counter, which later changes to the registry do
  // not reach. O(n) allocations. Throws `std::bad_alloc`; the registry is
  // unchanged.
  [[nodiscard]] std::map<std::string, unsigned int> get_data();

  // Returns the contents as they stood and leaves the registry empty, both
  // under one hold of the lock. The contents are moved out, not copied: O(1)
  // under the lock, no allocation; the old index is freed after the lock is
  // released. References returned by `operator[]` die. Throws
  // `std::system_error` if the lock cannot be taken, in which case nothing
  // is removed.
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

  // The entry under `name`, or nullptr. The caller holds the lock. Shared by
  // the const and non-const paths, hence a template over the map's constness.
  template <typename Map>
  using EntryPointer = std::conditional_t<std::is_const_v<Map>, const Entry*, Entry*>;
  template <typename Map>
  static EntryPointer<Map> locate(Map& map, const Index& names, std::string_view name) noexcept {
    if (map.size() <= kScanLimit) {
      for (auto& entry : map) {
        if (internal::same_name(entry.first, name)) {
          return &entry;
        }
      }
      return nullptr;
    }
    return names.find(name, internal::hash_name(name));
  }

  // The count under `name`, inserted as 0 when absent. The caller holds the
  // lock. Strong guarantee.
  unsigned int& count_of(std::string_view name) {
    Entry* entry = locate(data, index, name);
    return entry != nullptr ? entry->second : insert(name);
  }

  // Inserts `name` with count 0 and returns its count: index room first, then
  // the map node, then the no-throw index entry, so that a failure leaves
  // both as they were. The caller holds the lock.
  unsigned int& insert(std::string_view name);

  // An index of every node of `counters`, built without any lock.
  static Index index_of(Counts& counters);

  mutable std::mutex mtx;
  Counts data;
  Index index;  // one entry per node of `data`, always
  // Written under `mtx` by every call that removes or replaces counts; read
  // without it by `generation`.
  std::atomic<std::uint64_t> resets{0};
};

}  // namespace velnora

#endif  // VELNORA_METRICS_H_
