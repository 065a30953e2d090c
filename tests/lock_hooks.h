// pthread_mutex_lock, pthread_mutex_trylock and pthread_mutex_unlock,
// replaced for a whole test binary so that a test can act at a chosen lock
// of one thread: run an action just before its n-th lock, or just after it
// is taken (while the thread holds it), fail it with EINVAL (so that
// std::mutex::lock throws std::system_error), and tell when the thread last
// let a mutex go. Threads that are not armed lock as ever.
//
// Under ThreadSanitizer the replacements call its interceptors, so that it
// still sees every lock and unlock and checks the tests' threads as it
// checks any other; elsewhere they call the C library's functions.
//
// Include this header in exactly one source file of the binary: the
// replacements are ordinary definitions.

#ifndef VELNORA_TESTS_LOCK_HOOKS_H_
#define VELNORA_TESTS_LOCK_HOOKS_H_

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <functional>

namespace velnora_test {

// What an armed thread does at its locks (pthread_mutex_lock only: a
// try_lock is never paused or failed). `before(n)` runs just before the
// thread's n-th lock from the arming on, and fails that lock when it
// returns false; `after(n)` runs once the n-th lock is taken.
struct LockHooks {
  std::function<bool(int)> before;
  std::function<void(int)> after;
};

namespace lock_hooks_internal {

struct ThreadState {
  const LockHooks* hooks = nullptr;
  int locks = 0;
  std::chrono::steady_clock::time_point last_unlock{};
};

inline thread_local ThreadState t_state;  // NOLINT(cert-err58-cpp): constructing it cannot throw

using LockFunction = int (*)(pthread_mutex_t*);

}  // namespace lock_hooks_internal

// While it lives, the calling thread's locks run `hooks`, counted from 1.
class ArmLocks {
 public:
  explicit ArmLocks(const LockHooks& hooks) {
    lock_hooks_internal::t_state.hooks = &hooks;
    lock_hooks_internal::t_state.locks = 0;
  }
  ~ArmLocks() { lock_hooks_internal::t_state.hooks = nullptr; }
  ArmLocks(const ArmLocks&) = delete;
  ArmLocks& operator=(const ArmLocks&) = delete;
  ArmLocks(ArmLocks&&) = delete;
  ArmLocks& operator=(ArmLocks&&) = delete;
};

// When the calling thread last unlocked a mutex.
inline std::chrono::steady_clock::time_point last_unlock() {
  return lock_hooks_internal::t_state.last_unlock;
}

}  // namespace velnora_test

// ThreadSanitizer's own functions, present only in a binary built with it;
// their names are the runtime's, reserved as they are.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" int __interceptor_pthread_mutex_lock(pthread_mutex_t*) __attribute__((weak));
extern "C" int __interceptor_pthread_mutex_trylock(pthread_mutex_t*) __attribute__((weak));
extern "C" int __interceptor_pthread_mutex_unlock(pthread_mutex_t*) __attribute__((weak));
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace velnora_test::lock_hooks_internal {

inline LockFunction real(LockFunction intercepted, const char* name) {
  if (intercepted != nullptr) {
    return intercepted;
  }
  return reinterpret_cast<LockFunction>(dlsym(RTLD_NEXT, name));
}

}  // namespace velnora_test::lock_hooks_internal

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
  using velnora_test::lock_hooks_internal::t_state;
  static const auto locked = velnora_test::lock_hooks_internal::real(
      __interceptor_pthread_mutex_lock, "pthread_mutex_lock");
  const velnora_test::LockHooks* hooks = t_state.hooks;
  if (hooks == nullptr) {
    return locked(mutex);
  }
  const int n = ++t_state.locks;
  if (hooks->before && !hooks->before(n)) {
    return EINVAL;
  }
  const int result = locked(mutex);
  if (result == 0 && hooks->after) {
    hooks->after(n);
  }
  return result;
}

extern "C" int pthread_mutex_trylock(pthread_mutex_t* mutex) {
  static const auto tried = velnora_test::lock_hooks_internal::real(
      __interceptor_pthread_mutex_trylock, "pthread_mutex_trylock");
  return tried(mutex);
}

extern "C" int pthread_mutex_unlock(pthread_mutex_t* mutex) {
  static const auto unlocked = velnora_test::lock_hooks_internal::real(
      __interceptor_pthread_mutex_unlock, "pthread_mutex_unlock");
  const int result = unlocked(mutex);
  velnora_test::lock_hooks_internal::t_state.last_unlock = std::chrono::steady_clock::now();
  return result;
}

#endif  // VELNORA_TESTS_LOCK_HOOKS_H_
