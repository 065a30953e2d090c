// The process's hash key (see name_table.h), drawn once, in the library
// rather than inline in the header, so that every binary of a process hashes
// with the same key.

#include "name_table.h"

#include <chrono>
#include <cstdint>
#include <random>

namespace velnora::internal {
namespace {

// Returns a key drawn from std::random_device, mixed with the clocks and
// the addresses of this process (which ASLR varies) so that a
// random_device that throws or is deterministic still leaves processes
// with different keys. Called once per process, by hash_key.
HashKey draw_hash_key() noexcept {
  // A bijective 64-bit mixer (the finaliser of SplitMix64), to spread
  // low-entropy inputs over every bit.
  const auto mix = [](std::uint64_t x) {
    x ^= x >> 30U;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 27U;
    x *= 0x94D049BB133111EBULL;
    x ^= x >> 31U;
    return x;
  };
  static const char in_image = 0;
  const int on_stack = 0;
  std::uint64_t state =
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  state = mix(state ^ static_cast<std::uint64_t>(
                          std::chrono::steady_clock::now().time_since_epoch().count()));
  state = mix(state ^ static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&on_stack)));
  state = mix(state ^ static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&in_image)));
  HashKey key{mix(state + 0x9E3779B97F4A7C15ULL), mix(state + 2 * 0x9E3779B97F4A7C15ULL)};
  try {
    std::random_device device;
    const auto word = [&device] {
      return (static_cast<std::uint64_t>(device()) << 32U) ^ static_cast<std::uint64_t>(device());
    };
    key.k0 ^= word();
    key.k1 ^= word();
  } catch (...) {
    // No random device: the clocks and addresses above are the key.
  }
  return key;
}

}  // namespace

const HashKey& hash_key() noexcept {
  static const HashKey key = draw_hash_key();
  return key;
}

}  // namespace velnora::internal
