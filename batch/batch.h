// velnora::Batch: a front on a velnora::Metrics registry that one thread
// owns, so that counting from many threads does not contend for the
// registry's lock on every event.
//
// A batch keeps its own deltas per name and applies them all to the registry
// in one `Metrics::add_many` call, under one hold of the registry's lock,
// when it is flushed: on request, after every `flush_every` adds if the
// owner chose a count, and at destruction. Between flushes its counts are
// invisible to the registry (and to its snapshots and drains).
//
//   velnora::Metrics metrics;                 // shared by every thread
//
//   // In each counting thread:
//   velnora::Batch batch(metrics, 4096);      // flushes every 4096 adds
//   batch.add("requests");                    // no lock, no allocation once seen
//   batch.add("bytes_in", n);
//   ...
//   batch.flush();                            // before the thread ends
//
// Adding a name the batch has seen before takes no lock and allocates
// nothing: one hash of the name and one lookup in the batch's own table.
// The batch remembers every name it has seen (and its copy of it) until it
// is destroyed.
//
// Counts are never lost silently. A flush that fails (a new name cannot be
// inserted into the registry, or its lock cannot be taken) throws, and the
// batch keeps every pending delta for the next flush. The destructor cannot
// throw: if its flush fails it calls std::terminate rather than drop the
// counts without a word. Flush explicitly before a batch goes out of scope,
// and handle a failure there (retry, or `discard` deliberately), when a
// failure must not end the process.
//
// A drain of the registry (`get_data_and_clear`) sees every count whose
// flush returned before the drain took the lock, and none twice.
//
// Thread safety: a batch is used by one thread at a time (it has no lock of
// its own); any number of batches, on any threads, may share one registry,
// alongside every other use of that registry. The registry must outlive
// every batch on it.

#ifndef VELNORA_BATCH_H_
#define VELNORA_BATCH_H_

#include <velnora/metrics.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>
#include <vector>

namespace velnora {

class Batch {
 public:
  // A batch in front of `registry`, which must outlive it. With `flush_every`
  // greater than 0, every `flush_every`-th add flushes; with 0 the batch
  // flushes only on request and at destruction. Allocates nothing.
  explicit Batch(Metrics& registry, std::size_t flush_every = 0) noexcept;

  // Flushes what is pending. If that flush throws, calls std::terminate (see
  // above): flush explicitly first where that matters.
  ~Batch();

  // The batch refers to its registry and to its own names: it can be neither
  // copied nor moved.
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  Batch(Batch&&) = delete;
  Batch& operator=(Batch&&) = delete;

  // Adds `delta` to the batch's pending count under `name`, with unsigned
  // wrap-around, as `Metrics::add` would; a zero delta still creates the name
  // in the registry at the next flush. For a name seen before: no lock, no
  // allocation, O(1) on average. A new name is copied into the batch, which
  // may throw `std::bad_alloc`; the batch is then unchanged. If this add
  // reaches the `flush_every` count it flushes, and what that flush throws
  // reaches the caller with this delta (and every other) still pending.
  void add(std::string_view name, unsigned int delta = 1) {
    const std::uint64_t hash = internal::hash_name(name);
    Entry* entry = entries.find(name, hash);
    if (entry == nullptr) {
      entry = &remember(name, hash);
    }
    entry->delta += delta;
    if (!entry->pending) {
      entry->pending = true;
      // Never reallocates: room for every entry is reserved when it is made.
      pending.push_back(entry);
    }
    if (flush_every != 0 && ++adds_since_flush >= flush_every) {
      flush();
    }
  }

  // Applies every pending delta to the registry with one `add_many`, under
  // one hold of its lock, and forgets them. All or nothing: on
  // `std::bad_alloc` (a new name in the registry) or `std::system_error`
  // (its lock), nothing has landed and every delta stays pending. Does not
  // allocate in the batch; the registry allocates only for names it lacks.
  // With nothing pending, returns without taking the lock.
  void flush();

  // Drops every pending delta without applying it: the deliberate way to
  // give up counts, e.g. after a flush failed and before destruction.
  void discard() noexcept;

  // The number of names with a delta pending (a zero delta counts).
  [[nodiscard]] std::size_t pending_names() const noexcept { return pending.size(); }

 private:
  // A name the batch has seen and the delta pending under it. Names of up to
  // kShortName bytes live inside the entry, so that a lookup finds the bytes
  // it compares and the count it bumps in one place; longer ones are copied
  // to the heap. Entries never move (see `storage`).
  class Entry {
   public:
    explicit Entry(std::string_view entry_name);
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    Entry(Entry&&) = delete;
    Entry& operator=(Entry&&) = delete;
    ~Entry() = default;

    [[nodiscard]] std::string_view name() const noexcept {
      return {long_chars ? long_chars.get() : short_chars.data(), size};
    }

    unsigned int delta = 0;
    bool pending = false;

   private:
    static constexpr std::size_t kShortName = 40;
    std::size_t size;
    // Null when the name fits in short_chars. A bare buffer of run-time size:
    // a std::string here would make every entry 24 bytes longer.
    std::unique_ptr<char[]> long_chars;  // NOLINT(modernize-avoid-c-arrays)
    std::array<char, kShortName> short_chars{};
  };
  struct EntryName {
    std::string_view operator()(const Entry& entry) const noexcept { return entry.name(); }
  };

  // Copies `name` into a new entry and indexes it. Strong guarantee: every
  // allocation comes before the no-throw linking.
  Entry& remember(std::string_view name, std::uint64_t hash);

  Metrics& registry;
  std::size_t flush_every;
  std::size_t adds_since_flush = 0;
  // A deque never moves its elements, so the table's pointers and the
  // deltas' views of the names stay valid as it grows.
  std::deque<Entry> storage;
  internal::NameTable<Entry, EntryName> entries;
  std::vector<Entry*> pending;         // capacity >= storage.size()
  std::vector<Metrics::Delta> deltas;  // scratch for flush; capacity >= storage.size()
};

}  // namespace velnora

#endif  // VELNORA_BATCH_H_
