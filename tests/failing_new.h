// The global operator new and operator delete of a test binary, replaced so
// that the test can make chosen allocations fail and count those made and
// not yet freed.
//
// Include this header in exactly one source file of the binary (the
// replacements are ordinary definitions, as the language requires of
// them), and define there the hook that decides:
//
//   #include "failing_new.h"
//   bool velnora_test::allocation_fails() noexcept {
//     return g_countdown.load() > 0 && g_countdown.fetch_sub(1) == 1;
//   }
//
// Every form of operator new (plain, array, nothrow, aligned) asks the hook
// first: when it returns true the throwing forms throw std::bad_alloc and
// the nothrow forms return null, with nothing allocated. Otherwise the
// memory comes from malloc (aligned_alloc for the aligned forms), and
// `g_live` and `g_made` count it, `g_live_bytes` and `g_peak_bytes` its
// bytes (as malloc_usable_size counts them); every operator delete frees it
// with free.
//
// Thread safety: the hook is called on whichever thread allocates, from
// any number of threads at once, and must not allocate with operator new
// itself (malloc is fine). The counters are atomics.

#ifndef VELNORA_TESTS_FAILING_NEW_H_
#define VELNORA_TESTS_FAILING_NEW_H_

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace velnora_test {

// Whether the allocation about to be made fails; defined by the test.
bool allocation_fails() noexcept;

// Allocations not yet freed, and allocations ever made.
inline std::atomic<long> g_live{0};
inline std::atomic<long> g_made{0};
// The bytes of the allocations not yet freed, and the most there have been
// at once since the last `reset_peak_bytes`.
inline std::atomic<long long> g_live_bytes{0};
inline std::atomic<long long> g_peak_bytes{0};

// Starts the peak again from the bytes live now.
inline void reset_peak_bytes() noexcept { g_peak_bytes.store(g_live_bytes.load()); }

namespace failing_new_internal {

inline void* counted(void* p) {
  if (p == nullptr) {
    throw std::bad_alloc();  // malloc itself ran out
  }
  g_live.fetch_add(1, std::memory_order_relaxed);
  g_made.fetch_add(1, std::memory_order_relaxed);
  const auto bytes = static_cast<long long>(malloc_usable_size(p));
  const long long live = g_live_bytes.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  long long peak = g_peak_bytes.load(std::memory_order_relaxed);
  while (live > peak && !g_peak_bytes.compare_exchange_weak(peak, live)) {
  }
  return p;
}

inline void* allocate(std::size_t size) {
  if (allocation_fails()) {
    throw std::bad_alloc();
  }
  return counted(std::malloc(size == 0 ? 1 : size));
}

inline void* allocate_aligned(std::size_t size, std::align_val_t alignment) {
  if (allocation_fails()) {
    throw std::bad_alloc();
  }
  const auto align = static_cast<std::size_t>(alignment);
  // aligned_alloc wants a size that is a multiple of the alignment.
  const std::size_t rounded = size == 0 ? align : (size + align - 1) / align * align;
  return counted(std::aligned_alloc(align, rounded));
}

inline void* allocate_nothrow(std::size_t size) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

inline void* allocate_aligned_nothrow(std::size_t size, std::align_val_t alignment) noexcept {
  try {
    return allocate_aligned(size, alignment);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

inline void deallocate(void* p) noexcept {
  if (p != nullptr) {
    g_live.fetch_sub(1, std::memory_order_relaxed);
    g_live_bytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)),
                           std::memory_order_relaxed);
    std::free(p);
  }
}

}  // namespace failing_new_internal
}  // namespace velnora_test

// The replacements proper: not inline, so one source file per binary.
void* operator new(std::size_t size) { return velnora_test::failing_new_internal::allocate(size); }
void* operator new[](std::size_t size) {
  return velnora_test::failing_new_internal::allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return velnora_test::failing_new_internal::allocate_nothrow(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return velnora_test::failing_new_internal::allocate_nothrow(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return velnora_test::failing_new_internal::allocate_aligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return velnora_test::failing_new_internal::allocate_aligned(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return velnora_test::failing_new_internal::allocate_aligned_nothrow(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return velnora_test::failing_new_internal::allocate_aligned_nothrow(size, alignment);
}
void operator delete(void* p) noexcept { velnora_test::failing_new_internal::deallocate(p); }
void operator delete[](void* p) noexcept { velnora_test::failing_new_internal::deallocate(p); }
void operator delete(void* p, std::size_t) noexcept {
  velnora_test::failing_new_internal::deallocate(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  velnora_test::failing_new_internal::deallocate(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  velnora_test::failing_new_internal::deallocate(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  velnora_test::failing_new_internal::deallocate(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  velnora_test::failing_new_internal::deallocate(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  velnora_test::failing_new_internal::deallocate(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  velnora_test::failing_new_internal::deallocate(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  velnora_test::failing_new_internal::deallocate(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  velnora_test::failing_new_internal::deallocate(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  velnora_test::failing_new_internal::deallocate(p);
}

#endif  // VELNORA_TESTS_FAILING_NEW_H_
