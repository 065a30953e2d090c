// Memory that a connection keeps for the one handler posted to it from
// another thread (its bcrypt check's outcome), so that the post allocates
// nothing and cannot fail: a handler dropped on the other thread would
// destroy the connection there, on the wrong thread. Asio allocates a
// handler's operation through the handler's associated allocator, which
// HandlerAllocator is. Internal to velnora::http, not installed.
//
//   struct Done {
//     using allocator_type = velnora::internal::HandlerAllocator<Done>;
//     allocator_type get_allocator() const noexcept { return allocator_type(*memory); }
//     void operator()();
//     velnora::internal::HandlerMemory* memory;
//   };
//   boost::asio::post(executor, Done{&memory});
//
// Thread safety: one handler at a time; its allocation and deallocation may
// happen on different threads when something orders them, as the
// io_context's queue does between a post and the run of the handler.

#ifndef VELNORA_EXPORTERS_HANDLER_MEMORY_H_
#define VELNORA_EXPORTERS_HANDLER_MEMORY_H_

#include <array>
#include <cassert>
#include <cstddef>
#include <new>

namespace velnora::internal {

// Storage for one handler at a time.
class HandlerMemory {
 public:
  // The storage, when it is free and `size` fits it (a debug build asserts
  // both); otherwise the heap, which may throw std::bad_alloc.
  void* allocate(std::size_t size) {
    assert(!used_ && size <= sizeof(storage_));
    if (used_ || size > sizeof(storage_)) {
      return ::operator new(size);
    }
    used_ = true;
    return storage_.data();
  }
  // Gives back what `allocate` gave.
  void deallocate(void* pointer) noexcept {
    if (pointer == storage_.data()) {
      used_ = false;
    } else {
      ::operator delete(pointer);
    }
  }

 private:
  alignas(std::max_align_t) std::array<unsigned char, 512> storage_{};
  bool used_ = false;
};

// An allocator over a HandlerMemory, for a handler's allocator_type; its
// copies, of any value type, share the memory.
template <typename T>
class HandlerAllocator {
 public:
  using value_type = T;
  explicit HandlerAllocator(HandlerMemory& memory) noexcept : memory_(&memory) {}
  // Implicit, as rebinding an allocator needs.
  template <typename U>
  HandlerAllocator(const HandlerAllocator<U>& other) noexcept : memory_(other.memory()) {}
  T* allocate(std::size_t n) { return static_cast<T*>(memory_->allocate(sizeof(T) * n)); }
  void deallocate(T* pointer, std::size_t /*n*/) noexcept { memory_->deallocate(pointer); }
  [[nodiscard]] HandlerMemory* memory() const noexcept { return memory_; }
  template <typename U>
  bool operator==(const HandlerAllocator<U>& other) const noexcept {
    return memory_ == other.memory();
  }
  template <typename U>
  bool operator!=(const HandlerAllocator<U>& other) const noexcept {
    return memory_ != other.memory();
  }

 private:
  HandlerMemory* memory_;
};

}  // namespace velnora::internal

#endif  // VELNORA_EXPORTERS_HANDLER_MEMORY_H_
