// A bcrypt hash of a password under a fresh salt, for the basic-auth users
// of tests and benchmarks. Needs libcrypt and velnora's HTTP library.

#ifndef VELNORA_TESTS_PASSWORD_HASH_H_
#define VELNORA_TESTS_PASSWORD_HASH_H_

#include <crypt.h>

#include <array>
#include <stdexcept>
#include <string>

#include "basic_auth.h"

namespace velnora_test {

// The lowest cost libcrypt takes, so that tests stay quick; a check is the
// same at any cost.
constexpr unsigned long kQuickCost = 4;

// The hash of `password` in bcrypt's `prefix` ("$2a$", "$2b$" or "$2y$") at
// `cost`. Throws std::runtime_error when libcrypt fails.
inline std::string bcrypt_hash(const std::string& password, const char* prefix = "$2b$",
                               unsigned long cost = kQuickCost) {
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
  if (crypt_gensalt_rn(prefix, cost, nullptr, 0, setting.data(),
                       static_cast<int>(setting.size())) == nullptr) {
    throw std::runtime_error("crypt_gensalt_rn failed");
  }
  std::string hash = velnora::bcrypt(password, setting.data());
  if (hash.empty()) {
    throw std::runtime_error("crypt_rn failed");
  }
  return hash;
}

}  // namespace velnora_test

#endif  // VELNORA_TESTS_PASSWORD_HASH_H_
