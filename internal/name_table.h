// velnora::internal::NameTable: the hash index that velnora::Metrics keeps
// beside its own storage, to find an entry by name in
// O(1) on average. Not part of the public interface: its members may change
// without notice.
//
// The table stores pointers to entries that live elsewhere (the nodes of a
// std::map, the elements of a std::deque), each with the low half of its
// name's hash and a 32-bit word that the owner gives a meaning, in one array
// of 16-byte slots probed linearly. It never owns or moves the entries. An
// entry erased one by one leaves no tombstone: the entries after it in its
// run move back into the gap (backward-shift deletion), so that a table
// that is filled and erased over and over, as a registry's roster of names
// is, never slows down and never grows past its most entries at once.
//
// Names are hashed by hash_name, a keyed hash (SipHash-1-3) whose key is
// drawn once per process: names that reach a registry from outside cannot
// be chosen to share a hash and so turn its lookups into a linear search,
// and the same name hashes differently in every run.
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
// Thread safety: a table has none of its own; its owner guards it like its
// other data. hash_name, same_name and hash_key may be called from any
// thread at any time.

#ifndef VELNORA_INTERNAL_NAME_TABLE_H_
#define VELNORA_INTERNAL_NAME_TABLE_H_

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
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

// Loads 8 (or 4) little-endian bytes as an integer, whatever the machine's
// byte order: one plain load where the machine is little-endian, bytes
// shifted into place elsewhere.
inline std::uint64_t load_le64(const char* bytes) noexcept {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return load_bytes<std::uint64_t>(bytes);
#else
  std::uint64_t w = 0;
  for (int i = 7; i >= 0; --i) {
    w = (w << 8U) | static_cast<unsigned char>(bytes[i]);
  }
  return w;
#endif
}

inline std::uint64_t load_le32(const char* bytes) noexcept {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return load_bytes<std::uint32_t>(bytes);
#else
  std::uint64_t w = 0;
  for (int i = 3; i >= 0; --i) {
    w = (w << 8U) | static_cast<unsigned char>(bytes[i]);
  }
  return w;
#endif
}

// The 128-bit key of a keyed hash, as two 64-bit halves: k0 holds the key's
// first 8 bytes read little-endian, k1 the last 8.
struct HashKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

// Returns SipHash-c-d of `message` under `key` (Aumasson and Bernstein,
// "SipHash: a fast short-input PRF", 2012): `CompressionRounds` rounds per
// 8-byte word, `FinalRounds` at the end. SipHash-2-4 is the paper's
// recommended variant; SipHash-1-3 trades margin against speed and is the
// usual choice for hash tables, where the output never leaves the process.
// Every load stays inside the message: a tail shorter than a word is
// assembled from loads that overlap bytes already read, never past the end.
template <int CompressionRounds, int FinalRounds>
std::uint64_t siphash(const HashKey& key, std::string_view message) noexcept {
  std::uint64_t v0 = key.k0 ^ 0x736F6D6570736575ULL;
  std::uint64_t v1 = key.k1 ^ 0x646F72616E646F6DULL;
  std::uint64_t v2 = key.k0 ^ 0x6C7967656E657261ULL;
  std::uint64_t v3 = key.k1 ^ 0x7465646279746573ULL;
  const auto rotl = [](std::uint64_t x, unsigned int r) { return (x << r) | (x >> (64U - r)); };
  const auto rounds = [&](int count) {
    for (int i = 0; i < count; ++i) {
      v0 += v1;
      v1 = rotl(v1, 13);
      v1 ^= v0;
      v0 = rotl(v0, 32);
      v2 += v3;
      v3 = rotl(v3, 16);
      v3 ^= v2;
      v0 += v3;
      v3 = rotl(v3, 21);
      v3 ^= v0;
      v2 += v1;
      v1 = rotl(v1, 17);
      v1 ^= v2;
      v2 = rotl(v2, 32);
    }
  };
  const auto absorb = [&](std::uint64_t m) {
    v3 ^= m;
    rounds(CompressionRounds);
    v0 ^= m;
  };

  const char* p = message.data();
  const std::size_t n = message.size();
  const std::size_t tail = n % 8;
  const char* const words_end = p + (n - tail);
  for (; p != words_end; p += 8) {
    absorb(load_le64(p));
  }
  // The last word: the tail's bytes in its low bytes, the length's low
  // byte in its top byte.
  std::uint64_t last = static_cast<std::uint64_t>(n) << 56U;
  if (tail == 0) {
    // Nothing more to load.
  } else if (n >= 8) {
    last |= load_le64(p + tail - 8) >> (8U * (8U - tail));
  } else if (tail >= 4) {
    last |= load_le32(p) | (load_le32(p + tail - 4) << (8U * (tail - 4U)));
  } else {
    const auto byte_at = [p](std::size_t i) {
      return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8U * i);
    };
    last |= byte_at(0) | byte_at(tail / 2) | byte_at(tail - 1);
  }
  absorb(last);
  v2 ^= 0xFFU;
  rounds(FinalRounds);
  return v0 ^ v1 ^ v2 ^ v3;
}

// Returns this process's hash key, drawn on the first call; every later
// call, from any thread, returns the same key. The first call is
// thread-safe (a function-local static); later ones cost a call, one load
// and a predictable branch. Defined in the library, not inline here: an
// inline function's static is one object per binary only while the
// binaries share their symbols, and a program built with hidden visibility
// against the shared library would otherwise hash with a key of its own,
// so that the names the library indexed could not be found.
const HashKey& hash_key() noexcept;

// Returns a 64-bit hash of every byte of `name`, well mixed in all its bits
// (the table keeps the low ones): SipHash-1-3 under this process's key.
// Without the key no one can choose names that share a hash, so names that
// come from outside (routes, user agents) cannot make the table degrade
// into a list; the key differs from process to process, so the same name
// hashes differently in each run.
inline std::uint64_t hash_name(std::string_view name) noexcept {
  return siphash<1, 3>(hash_key(), name);
}

// Returns whether `a` and `b` hold the same bytes. Compares a word at a
// time, inline, with in-bounds overlapping loads for the tail: the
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
    const std::size_t i = find_slot(name, hash);
    return i != kAbsent ? slots_[i].entry : nullptr;
  }

  // Returns the word kept beside the entry named `name`, or 0 when the name
  // is absent. The table only stores the word: its owner gives it a meaning
  // (the registry keeps the high half of a 64-bit total there). O(1) on
  // average; never throws.
  [[nodiscard]] std::uint32_t word(std::string_view name, std::uint64_t hash) const noexcept {
    const std::size_t i = find_slot(name, hash);
    return i != kAbsent ? slots_[i].word : 0;
  }

  // Adds `delta` (modulo 2^32) to the word of the entry named `name`, which
  // must be present. Never throws.
  void add_to_word(std::string_view name, std::uint64_t hash, std::uint32_t delta) noexcept {
    const std::size_t i = find_slot(name, hash);
    assert(i != kAbsent && "add_to_word of an absent name");
    std::uint32_t& word = slots_[i].word;
    const bool was_zero = word == 0;
    word += delta;
    if (was_zero != (word == 0)) {
      nonzero_words_ = was_zero ? nonzero_words_ + 1 : nonzero_words_ - 1;
    }
  }

  // How many entries have a word other than 0; lets a reader skip looking
  // the words up when there are none.
  [[nodiscard]] std::size_t nonzero_words() const noexcept { return nonzero_words_; }

  // Makes room for `count` entries in all, so that inserting up to that many
  // cannot fail. Grows by doubling into a new array and moves the slots over
  // by their stored hashes (no name is hashed again). Throws
  // std::length_error if `count` is more than the table can hold
  // (max_entries()), std::bad_alloc if the new array cannot be had; either
  // way the table then holds what it held, in the array it had.
  void reserve(std::size_t count) {
    if (count <= max_load(slots_.size())) {
      return;
    }
    if (count > max_entries()) {
      throw std::length_error("velnora: a name table cannot hold that many names");
    }
    std::size_t capacity = slots_.empty() ? kMinCapacity : slots_.size();
    // Ends: max_load(kMaxCapacity) >= count, and every capacity is a power
    // of two no larger than kMaxCapacity.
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

  // Adds `entry` under `hash` (= hash_name of its name), with `word`. The
  // name must be absent and room reserved: then it cannot fail.
  void insert(Entry* entry, std::uint64_t hash, std::uint32_t word = 0) noexcept {
    place(slots_, Slot{static_cast<std::uint32_t>(hash), word, entry});
    ++size_;
    nonzero_words_ += static_cast<std::size_t>(word != 0);
  }

  // Removes the entry named `name` (`hash` = hash_name(name)) and returns
  // true, or returns false when the name is absent. The entries that follow
  // it in its run of occupied slots move back over the gap where their home
  // slot allows, so that every lookup still ends at the first empty slot.
  // O(1) on average; never allocates, never shrinks the array, never
  // throws.
  bool erase(std::string_view name, std::uint64_t hash) noexcept {
    std::size_t gap = find_slot(name, hash);
    if (gap == kAbsent) {
      return false;
    }
    nonzero_words_ -= static_cast<std::size_t>(slots_[gap].word != 0);
    --size_;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = (gap + 1) & mask; slots_[i].entry != nullptr; i = (i + 1) & mask) {
      // An entry may fill the gap unless its home lies cyclically in
      // (gap, i]: then the gap is before its home, and a lookup of it would
      // never pass there.
      const std::size_t home = slots_[i].hash & mask;
      const bool home_after_gap = gap <= i ? (gap < home && home <= i) : (gap < home || home <= i);
      if (!home_after_gap) {
        slots_[gap] = slots_[i];
        gap = i;
      }
    }
    slots_[gap] = Slot{};
    return true;
  }

  // Forgets every entry and frees the array.
  void clear() noexcept {
    std::vector<Slot>().swap(slots_);
    size_ = 0;
    nonzero_words_ = 0;
  }

  void swap(NameTable& other) noexcept {
    slots_.swap(other.slots_);
    std::swap(size_, other.size_);
    std::swap(nonzero_words_, other.nonzero_words_);
  }

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] std::size_t capacity() const noexcept { return slots_.size(); }

  // Calls visit(slot_number, stored_hash, entry) for every occupied slot, in
  // slot order, where stored_hash is the low 32 bits of the entry's hash;
  // for checking the table's invariants in tests.
  template <typename Visit>
  void for_each_slot(Visit&& visit) const {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].entry != nullptr) {
        visit(i, std::uint64_t{slots_[i].hash}, static_cast<const Entry*>(slots_[i].entry));
      }
    }
  }

  // The most entries a table of `capacity` slots holds before it grows.
  static constexpr std::size_t max_load(std::size_t capacity) noexcept {
    return capacity - capacity / 4;
  }

  // The most entries any table can hold: the load limit of the largest
  // array of slots (2^32 on 64-bit systems, about 3.2 billion entries).
  static constexpr std::size_t max_entries() noexcept { return max_load(kMaxCapacity); }

 private:
  // 16 bytes on 64-bit systems: the word costs no room, since only the low
  // 32 bits of the hash are kept. They place an entry in any table of up to
  // 2^32 slots, and they tell names apart before a comparison of bytes.
  struct Slot {
    std::uint32_t hash = 0;  // the low half of hash_name
    std::uint32_t word = 0;
    Entry* entry = nullptr;  // nullptr: empty
  };

  static constexpr std::size_t kMinCapacity = 16;

  // The largest power of two that is at most `limit`.
  static constexpr std::size_t largest_power_of_two_at_most(std::size_t limit) noexcept {
    std::size_t power = 1;
    while (power <= limit / 2) {
      power *= 2;
    }
    return power;
  }
  // The most slots an array may have, and no more than the stored hash
  // bits can place (so that doubling up to it can neither wrap nor overrun).
  static constexpr std::size_t kMaxCapacity = largest_power_of_two_at_most(std::min<std::uint64_t>(
      std::numeric_limits<std::ptrdiff_t>::max() / sizeof(Slot), std::uint64_t{1} << 32U));

  static constexpr std::size_t kAbsent = std::numeric_limits<std::size_t>::max();

  // The number of the slot holding `name`, or kAbsent.
  [[nodiscard]] std::size_t find_slot(std::string_view name, std::uint64_t hash) const noexcept {
    if (slots_.empty()) {
      return kAbsent;
    }
    const auto stored = static_cast<std::uint32_t>(hash);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = stored & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.entry == nullptr) {
        return kAbsent;
      }
      if (slot.hash == stored && same_name(Key{}(*slot.entry), name)) {
        return i;
      }
    }
  }

  static void place(std::vector<Slot>& slots, const Slot& slot) noexcept {
    const std::size_t mask = slots.size() - 1;
    std::size_t i = slot.hash & mask;
    while (slots[i].entry != nullptr) {
      i = (i + 1) & mask;
    }
    slots[i] = slot;
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
  std::size_t nonzero_words_ = 0;
};

}  // namespace velnora::internal

#endif  // VELNORA_INTERNAL_NAME_TABLE_H_
