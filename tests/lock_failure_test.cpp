// Lock-failure injection: pthread_mutex_lock is replaced by one that, once
// armed, fails with EINVAL instead of locking. Every operation must then
// throw std::system_error carrying that error, with the registry exactly as
// it was.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "batch/batch.h"
#include "case_name.h"
#include "metrics.h"

namespace {

std::atomic<bool> g_fail_locks{false};

using LockFunction = int (*)(pthread_mutex_t*);

LockFunction real_lock() {
  static const auto real = reinterpret_cast<LockFunction>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
  return real;
}

}  // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
  if (g_fail_locks.load()) {
    return EINVAL;
  }
  return real_lock()(mutex);
}

namespace {

using Counts = std::map<std::string, unsigned int>;
using velnora::Metrics;

const Counts& initial() {
  static const Counts counts{{"access", 2}, {"error", 0}, {std::string(40, 'n'), 7}};
  return counts;
}

struct LockCase {
  const char* what;
  std::function<void(Metrics&)> run;
};

std::ostream& operator<<(std::ostream& os, const LockCase& c) { return os << c.what; }

class LockFailureTest : public testing::TestWithParam<LockCase> {};

TEST_P(LockFailureTest, ThrowsSystemErrorAndChangesNothing) {
  Metrics m(initial());
  g_fail_locks.store(true);
  std::error_code code;
  try {
    GetParam().run(m);
  } catch (const std::system_error& e) {
    code = e.code();
  }
  g_fail_locks.store(false);
  EXPECT_EQ(code, std::error_code(EINVAL, std::generic_category()));
  EXPECT_EQ(m.get_data(), initial());
}

INSTANTIATE_TEST_SUITE_P(
    Operations, LockFailureTest,
    testing::Values(LockCase{"operator[] inserting", [](Metrics& m) { ++m["new"]; }},
                    LockCase{"operator[] existing", [](Metrics& m) { ++m["access"]; }},
                    LockCase{"add", [](Metrics& m) { m.add("access"); }},
                    LockCase{"add_many",
                             [](Metrics& m) {
                               m.add_many({{"access", 1}, {"new", 2}});
                             }},
                    LockCase{"find", [](Metrics& m) { static_cast<void>(m.find("access")); }},
                    LockCase{"set",
                             [](Metrics& m) {
                               m.set(Counts{{"other", 1}});
                             }},
                    LockCase{"clear", [](Metrics& m) { m.clear(); }},
                    LockCase{"keys", [](Metrics& m) { static_cast<void>(m.keys()); }},
                    LockCase{"get_data", [](Metrics& m) { static_cast<void>(m.get_data()); }},
                    LockCase{"get_data_and_clear", [](Metrics& m) { m.get_data_and_clear(); }},
                    LockCase{"loading another registry",
                             [](Metrics&) { Metrics other(initial()); }}),
    velnora_test::CaseName());

TEST(LockFailureTest, FailedFlushKeepsEveryPendingDelta) {
  Metrics m(initial());
  velnora::Batch batch(m);
  batch.add("access", 3);
  batch.add("new");
  g_fail_locks.store(true);
  std::error_code code;
  try {
    batch.flush();
  } catch (const std::system_error& e) {
    code = e.code();
  }
  g_fail_locks.store(false);
  EXPECT_EQ(code, std::error_code(EINVAL, std::generic_category()));
  EXPECT_EQ(m.get_data(), initial());
  EXPECT_EQ(batch.pending_names(), 2u);
  batch.flush();
  Counts expected = initial();
  expected["access"] += 3;
  expected["new"] = 1;
  EXPECT_EQ(m.get_data(), expected);
}

}  // namespace
