// velnora::internal::NameTable: the hash index that velnora::Metrics and
// velnora::Batch keep beside their own storage, to find an entry by name in
// O(1) on average. Not part of the public interface: its members may change
// without notice.
//
// The table stores pointers to entries that live elsewhere (the nodes of a
// std::map, the elements of a std::deque), each with its name's hash, in one
// array of slots probed linearly. It never owns or moves the entries, and
// entries are never erased one by one: a table is only filled, emptied or
// swapped whole, so it needs no tombstones.
//
// Usage, with `Key` a functor returning an entry's name as a string_view:
//
//   NameTable<Entry, Key> table;
//   const std::uint64_t hash = hash_name(name);
//   Entry* found = table.find(name, hash);
//   if (found == nullptr) {
//     table.reserve(table.size() + 1);  // may throw; the table keeps its entries
//     found = create_entry(name);       // may throw; the table is unaffected
//     table.insert(found, hash);        // no-throw once room is reserved
//   }
//
// Thread safety: none of its own. Its owner guards it like its other data.

#ifndef VELNORA_NAME_TABLE_H_
#define VELNORA_NAME_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace velnora::internal {

// Loads sizeof(Word) bytes from `bytes` as an integer. Through memcpy of a fixed
// size: no alignment is assumed, and compilers make it one load.
template <typename Word>
inline Word load_bytes(const char* bytes) noexcept {
  Word w = 0;
  std::memcpy(&w, bytes, sizeof(Word));
  return w;
}

// Returns a 64-bit hash of every byte of `name`, well mixed in its low bits
// (the table keeps those). Every load stays inside the name: a tail shorter
// than a word is read as words that overlap bytes already hashed (the
// length, mixed in first, tells such names apart), never past the end. Two
// independent lanes of multiply-rotate keep the dependency chain short for
// the 20-to-40 byte names that counters usually have.
inline std::uint64_t hash_name(std::string_view name) noexcept {
  constexpr std::uint64_t kMulA = 0x9E3779B97F4A7C15ULL;
  constexpr std::uint64_t kMulB = 0xC2B2AE3D27D4EB4FULL;
  constexpr std::uint64_t kFinal = 0xFF51AFD7ED558CCDULL;
  constexpr int kRotate = 31;
  const auto rotl = [](std::uint64_t x) { return (x << kRotate) | (x >> (64 - kRotate)); };

  const char* p = name.data();
  const std::size_t n = name.size();
  std::uint64_t a = static_cast<std::uint64_t>(n) * kMulA;
  std::uint64_t b = ~static_cast<std::uint64_t>(n);
  if (n > 16) {
    const char* const last = p + n - 16;
    for (; p < last; p += 16) {
      a = rotl((a ^ load_bytes<std::uint64_t>(p)) * kMulA);
      b = rotl((b ^ load_bytes<std::uint64_t>(p + 8)) * kMulB);
    }
    a ^= load_bytes<std::uint64_t>(last);
    b ^= load_bytes<std::uint64_t>(last + 8);
  } else if (n >= 8) {
    a ^= load_bytes<std::uint64_t>(p);
    b ^= load_bytes<std::uint64_t>(p + n - 8);
  } else if (n >= 4) {
    a ^= load_bytes<std::uint32_t>(p);
    b ^= load_bytes<std::uint32_t>(p + n - 4);
  } else if (n > 0) {
    const auto byte = [](char c) {
      return static_cast<std::uint64_t>(static_cast<unsigned char>(c));
    };
    a ^= (byte(p[0]) << 16U) | (byte(p[n / 2]) << 8U) | byte(p[n - 1]);
  }
  a = rotl(a * kMulA);
  b = rotl(b * kMulB);
  std::uint64_t h = a ^ b;
  h ^= h >> 33U;
  h *= kFinal;
  h ^= h >> 33U;
  return h;
}

// Returns whether `a` and `b` hold the same bytes. Compares a word at a
// time, inline, with the same in-bounds overlapping loads as hash_name: the
// table calls it once per lookup, where a library call would cost more than
// the comparison.
inline bool same_name(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = a.size();
  if (n != b.size()) {
    return false;
  }
  const char* x = a.data();
  const char* y = b.data();
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      if (load_bytes<std::uint64_t>(x + i) != load_bytes<std::uint64_t>(y + i)) {
        return false;
      }
    }
    return load_bytes<std::uint64_t>(x + n - 8) == load_bytes<std::uint64_t>(y + n - 8);
  }
  if (n >= 4) {
    return load_bytes<std::uint32_t>(x) == load_bytes<std::uint32_t>(y) &&
           load_bytes<std::uint32_t>(x + n - 4) == load_bytes<std::uint32_t>(y + n - 4);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) {
      return false;
    }
  }
  return true;
}

template <typename Entry, typename Key>
class NameTable {
 public:
  NameTable() noexcept = default;
  NameTable(const NameTable&) = delete;
  NameTable& operator=(const NameTable&) = delete;
  NameTable(NameTable&& other) noexcept { swap(other); }
  NameTable& operator=(NameTable&& other) noexcept {
    NameTable gone(std::move(other));
    swap(gone);
    return *this;
  }
  ~NameTable() = default;

  // Returns the entry whose name is `name`, or nullptr. `hash` must be
  // hash_name(name). Expected O(1): the table is at most three quarters
  // full. Never allocates or throws.
  [[nodiscard]] Entry* find(std::string_view name, std::uint64_t hash) const noexcept {
    if (slots_.empty()) {
      return nullptr;
    }
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.entry == nullptr) {
        return nullptr;
      }
      if (slot.hash == hash && same_name(Key{}(*slot.entry), name)) {
        return slot.entry;
      }
    }
  }

  // Makes room for `count` entries in all, so that inserting up to that many
  // cannot fail. Grows by doubling into a new array and moves the slots over
  // by their stored hashes (no name is hashed again). Throws std::bad_alloc
  // (or std::length_error) if the new array cannot be had; the table then
  // holds what it held, in the array it had.
  void reserve(std::size_t count) {
    if (count <= max_load(slots_.size())) {
      return;
    }
    std::size_t capacity = slots_.empty() ? kMinCapacity : slots_.size();
    while (max_load(capacity) < count) {
      capacity *= 2;
    }
    std::vector<Slot> grown(capacity);
    for (const Slot& slot : slots_) {
      if (slot.entry != nullptr) {
        place(grown, slot);
      }
    }
    slots_.swap(grown);
  }

  // Adds `entry` under `hash` (= hash_name of its name). The name must be
  // absent and room reserved: then it cannot fail.
  void insert(Entry* entry, std::uint64_t hash) noexcept {
    place(slots_, Slot{hash, entry});
    ++size_;
  }

  // Forgets every entry and frees the array.
  void clear() noexcept {
    std::vector<Slot>().swap(slots_);
    size_ = 0;
  }

  void swap(NameTable& other) noexcept {
    slots_.swap(other.slots_);
    std::swap(size_, other.size_);
  }

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] std::size_t capacity() const noexcept { return slots_.size(); }

  // Calls visit(slot_number, hash, entry) for every occupied slot, in slot
  // order; for checking the table's invariants in tests.
  template <typename Visit>
  void for_each_slot(Visit&& visit) const {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].entry != nullptr) {
        visit(i, slots_[i].hash, static_cast<const Entry*>(slots_[i].entry));
      }
    }
  }

  // The most entries a table of `capacity` slots holds before it grows.
  static constexpr std::size_t max_load(std::size_t capacity) noexcept {
    return capacity - capacity / 4;
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    Entry* entry = nullptr;  // nullptr: empty
  };

  static constexpr std::size_t kMinCapacity = 16;

  static void place(std::vector<Slot>& slots, const Slot& slot) noexcept {
    const std::size_t mask = slots.size() - 1;
    std::size_t i = static_cast<std::size_t>(slot.hash) & mask;
    while (slots[i].entry != nullptr) {
      i = (i + 1) & mask;
    }
    slots[i] = slot;
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

}  // namespace velnora::internal

#endif  // VELNORA_NAME_TABLE_H_
