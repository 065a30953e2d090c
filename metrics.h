// velnora::Metrics: a registry of named event counters for one process.
//
// Each counter is a name (any byte string, the empty one included) mapped to
// an unsigned 32-bit count that starts at 0 the first time the name is used.
// Names are kept in byte-wise order (`std::less<std::string>`).
//
//   velnora::Metrics metrics;
//   metrics.add("access");                 // thread-safe increment
//   unsigned int errors = metrics["error"];  // read (creates "error" as 0)
//   auto counts = metrics.get_data_and_clear();  // drain for a reporter
//
// Thread safety: every member function takes the registry's mutex for all of
// its access to the counters, so calls from several threads never corrupt the
// registry, and `add` is the thread-safe way to count. `get_data_and_clear`
// takes the snapshot and empties the registry under one hold of the lock, so
// no concurrent `add` is lost between the two.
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

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace velnora {

class Metrics {
 public:
  // An empty registry.
  Metrics();

  // A registry holding the counters of `initial`. The map is moved in, so
  // passing an rvalue costs no copy. May throw what copying the argument
  // throws (at the call site) and `std::system_error`.
  Metrics(std::map<std::string, unsigned int> initial);

  // The registry holds its mutex by value: it can be neither copied nor moved.
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;
  Metrics(Metrics&&) = delete;
  Metrics& operator=(Metrics&&) = delete;

  // Returns a reference to the count stored under `name`, inserting `name`
  // with count 0 when it is absent. One ordered-map search, O(log n). Reading
  // or writing through the reference is not guarded by the lock (see above).
  // Throws `std::bad_alloc` when inserting fails; the registry is unchanged.
  unsigned int& operator[](const std::string& name) {
    std::lock_guard<std::mutex> lock(mtx);
    return data[name];
  }

  // Replaces the whole contents with `counters`: names absent from it
  // disappear, the others take its counts; nothing is merged. The argument is
  // swapped in under the lock, so passing an rvalue costs no copy and the
  // call either replaces everything or (if the lock throws) changes nothing.
  // The old contents are freed after the lock is released.
  void set(std::map<std::string, unsigned int> counters) {
    std::lock_guard<std::mutex> lock(mtx);
    data.swap(counters);
  }

  // Adds `delta` to the count under `name` (inserting `name` with 0 first when
  // absent) with unsigned wrap-around, and returns the count after adding.
  // One ordered-map search under the lock; defined here so that the hot path
  // costs no call. Throws `std::bad_alloc` when inserting fails; the registry
  // is unchanged.
  unsigned int add(const std::string& name, unsigned int delta = 1) {
    std::lock_guard<std::mutex> lock(mtx);
    // Unsigned arithmetic: a count past the largest value wraps to 0.
    return data[name] += delta;
  }

  // Removes every entry, holding the lock throughout. References returned by
  // `operator[]` die. Throws `std::system_error` if the lock cannot be taken,
  // in which case nothing is removed.
  void clear();

  // Returns every name in ascending order, one element per entry: a copy the
  // caller owns. O(n) allocations. Throws `std::bad_alloc`; the registry is
  // unchanged.
  [[nodiscard]] std::vector<std::string> keys();

  // Returns a copy of every counter, which later changes to the registry do
  // not reach. O(n) allocations. Throws `std::bad_alloc`; the registry is
  // unchanged.
  [[nodiscard]] std::map<std::string, unsigned int> get_data();

  // Returns the contents as they stood and leaves the registry empty, both
  // under one hold of the lock. The contents are moved out, not copied: O(1),
  // no allocation. References returned by `operator[]` die. Throws
  // `std::system_error` if the lock cannot be taken, in which case nothing is
  // removed.
  std::map<std::string, unsigned int> get_data_and_clear();

 private:
  std::mutex mtx;
  std::map<std::string, unsigned int> data;
};

}  // namespace velnora

#endif  // VELNORA_METRICS_H_
