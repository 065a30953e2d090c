// The heap bytes that velnora-bench's counting allocator sees, for the rows
// that report a peak: while tracking is on, every thread's allocations and
// frees move one live count, and its highest value since the last reset is
// kept. Off, each allocation pays one relaxed load, so that the rows that
// allocate much (a get_data copy) are timed as they would be without it.
//
// Thread safety: every function may be called from any thread.

#ifndef VELNORA_BENCH_HEAP_COUNT_H_
#define VELNORA_BENCH_HEAP_COUNT_H_

#include <cstdint>

namespace velnora_bench {

// Starts tracking, from a live count of 0 and a peak of 0.
void start_heap_tracking() noexcept;

// Stops tracking, and returns the highest live count since it started: the
// most heap bytes (as malloc_usable_size counts them) that were allocated
// and not yet freed at one time, less what was freed of blocks allocated
// before. A free of an older block lowers the live count below 0, so that
// a peak is never overstated.
std::int64_t stop_heap_tracking() noexcept;

}  // namespace velnora_bench

#endif  // VELNORA_BENCH_HEAP_COUNT_H_
