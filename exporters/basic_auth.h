// HTTP basic authentication against bcrypt hashes, for the HTTP endpoint:
// internal to velnora::http, not installed.
//
//   velnora::BasicAuth auth({{"prometheus", "$2b$10$..."}}, "velnora");
//   if (!auth.verify(request[http::field::authorization])) {
//     // answer 401 with WWW-Authenticate: auth.challenge()
//   }
//
// Hashes are checked with the system's libcrypt (crypt_rn), which reads the
// "$2a$", "$2b$" and "$2y$" bcrypt forms, and crypt's output is compared
// with the stored hash in constant time. A user that is not configured costs
// the same bcrypt run as one that is, so the time taken does not tell
// whether a user name exists.
//
// bcrypt is slow on purpose (tens of milliseconds at cost 10), and a
// scraper sends the same credential every few seconds. So each credential
// that verified is remembered for 60 seconds: what is kept is an HMAC-SHA-256
// of the decoded "user:password" under a random key drawn when the BasicAuth
// is made, never the password, with its expiry; at most 64 of them, the one
// nearest its expiry giving way when a 65th comes. A credential that fails
// is never cached, so every guess pays bcrypt's full cost.
//
// Thread safety: `verify` may be called from any number of threads at once;
// the cache is guarded by a mutex that is never held across bcrypt.

#ifndef VELNORA_EXPORTERS_BASIC_AUTH_H_
#define VELNORA_EXPORTERS_BASIC_AUTH_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace velnora {

class BasicAuth {
 public:
  // How long a verified credential is remembered, and how many are.
  static constexpr std::chrono::seconds kCacheTime{60};
  static constexpr std::size_t kCacheEntries = 64;

  // `users` maps each user name to the bcrypt hash of its password; `realm`
  // is named in the challenge. Throws std::invalid_argument when `users` is
  // empty, a user name is empty or holds ':', a hash is not a bcrypt hash
  // that libcrypt accepts (the message names the user, never the hash), or
  // the realm holds '"', '\\' or a control character; std::runtime_error
  // when no random key can be drawn.
  BasicAuth(std::map<std::string, std::string> users, const std::string& realm);

  // Whether `authorization`, the value of an Authorization header, is
  // "Basic " and the base64 of "user:password" for a configured user whose
  // hash the password matches. Costs one bcrypt run unless the same
  // credential verified within kCacheTime. Throws std::bad_alloc only.
  [[nodiscard]] bool verify(std::string_view authorization);

  // The WWW-Authenticate value of a 401: `Basic realm="REALM",
  // charset="UTF-8"`.
  [[nodiscard]] const std::string& challenge() const noexcept { return challenge_; }

 private:
  using Digest = std::array<unsigned char, 32>;
  using Clock = std::chrono::steady_clock;

  bool cached(const Digest& digest, Clock::time_point now);
  void remember(const Digest& digest, Clock::time_point now);

  std::map<std::string, std::string> users_;
  std::string challenge_;
  std::array<unsigned char, 32> key_{};
  std::mutex mutex_;
  std::map<Digest, Clock::time_point> cache_;
};

// The bcrypt hash of `password` under the salt `setting` (a whole hash
// will do: only its algorithm, cost and salt are read), or empty when
// the setting is not bcrypt's or libcrypt refuses it, or `password` holds
// a NUL byte, which crypt
// would cut it at. Throws std::bad_alloc only.
std::string bcrypt(const std::string& password, const std::string& setting);

}  // namespace velnora

#endif  // VELNORA_EXPORTERS_BASIC_AUTH_H_
