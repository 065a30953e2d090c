// HTTP basic authentication against bcrypt hashes, for the HTTP endpoint:
// internal to velnora::http, not installed.
//
//   velnora::BasicAuth auth({{"prometheus", "$2b$10$..."}}, "velnora");
//   velnora::BasicAuth::Attempt attempt;
//   switch (auth.lookup(request[http::field::authorization], attempt)) {
//     case velnora::BasicAuth::Verdict::kGranted: ...      // from the cache
//     case velnora::BasicAuth::Verdict::kRefused: ...      // 401 with auth.challenge()
//     case velnora::BasicAuth::Verdict::kNeedsBcrypt:      // elsewhere, e.g. a BcryptPool:
//       pool.submit([&] { bool ok = auth.verify(attempt); ... });
//   }
//
// Hashes are checked with the system's libcrypt (crypt_rn), which reads the
// "$2a$", "$2b$" and "$2y$" bcrypt forms, and crypt's output is compared
// with the stored hash in constant time. A user that is not configured is
// checked against a dummy setting at the highest cost among the users, so
// that its 401 takes as long as the slowest user's and does not tell which
// names exist.
//
// bcrypt is slow on purpose (tens of milliseconds at cost 10), and a
// scraper sends the same credential every few seconds. So the outcome of
// each bcrypt run is remembered: what is kept is an HMAC-SHA-256 of the
// decoded "user:password" under a random key drawn when the BasicAuth is
// made, never the password. A credential that verified is remembered until
// kCacheTime passes without it being used; one that failed, for kCacheTime
// after it failed, in a cache of its own that can only ever refuse. Each
// cache holds at most kCacheEntries, the entry nearest its expiry giving way
// to a new one. A guesser who tries a new password each time pays a bcrypt
// run for each; one who repeats a wrong one is answered from the cache.
//
// Thread safety: `lookup` and `verify` may be called from any number of
// threads at once; the caches are guarded by a mutex that is never held
// across bcrypt.

#ifndef VELNORA_EXPORTERS_BASIC_AUTH_H_
#define VELNORA_EXPORTERS_BASIC_AUTH_H_

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velnora {

class BasicAuth {
 public:
  // How long an outcome is remembered, and how many of each are.
  static constexpr std::chrono::seconds kCacheTime{60};
  static constexpr std::size_t kCacheEntries = 64;

  enum class Verdict {
    kGranted,      // a credential that verified, remembered
    kRefused,      // malformed, or a wrong credential remembered
    kNeedsBcrypt,  // `verify` must decide
  };

  // A well-formed credential whose outcome is not remembered: what
  // `verify` needs, filled in by `lookup`. Holds the password.
  struct Attempt {
    std::array<unsigned char, 32> digest{};
    std::string password;
    // The user's hash, or the dummy setting for a user not configured;
    // points into the BasicAuth, which must outlive the attempt.
    const std::string* hash = nullptr;
    bool known_user = false;
  };

  // `users` maps each user name to the bcrypt hash of its password; `realm`
  // is named in the challenge. Costs no bcrypt run. Throws
  // std::invalid_argument when `users` is empty, a user name is empty or
  // holds ':', a hash is not a bcrypt hash (see is_bcrypt_hash; the message
  // names the user, never the hash), or the realm holds '"', '\\' or a
  // control character; std::runtime_error when no random key or salt can
  // be drawn.
  BasicAuth(std::map<std::string, std::string> users, const std::string& realm);

  // Reads `authorization`, the value of an Authorization header ("Basic ",
  // the scheme in any case, one space, and the padded base64 of
  // "user:password"), and looks its outcome up in the caches. Any other
  // whitespace in it is kRefused (an HTTP parser drops that around the
  // value). kNeedsBcrypt fills `attempt` for `verify`. Costs one HMAC, no
  // bcrypt run. Throws std::bad_alloc only.
  [[nodiscard]] Verdict lookup(std::string_view authorization, Attempt& attempt);

  // Whether the attempt's password matches its user's hash: one bcrypt run
  // (at the highest cost configured for a user not configured, which never
  // matches), whose outcome is then remembered. Throws std::bad_alloc only.
  [[nodiscard]] bool verify(const Attempt& attempt);

  // `lookup`, then `verify` when it must: one call, on the caller's thread.
  [[nodiscard]] bool verify(std::string_view authorization);

  // The WWW-Authenticate value of a 401: `Basic realm="REALM",
  // charset="UTF-8"`.
  [[nodiscard]] const std::string& challenge() const noexcept { return challenge_; }

 private:
  using Digest = std::array<unsigned char, 32>;
  using Clock = std::chrono::steady_clock;
  using Cache = std::map<Digest, Clock::time_point>;

  // Whether `digest` is in `cache` and not expired; when `slide`, its
  // expiry moves to `now` + kCacheTime.
  bool cached(Cache& cache, const Digest& digest, Clock::time_point now, bool slide);
  void remember(Cache& cache, const Digest& digest, Clock::time_point now);

  std::map<std::string, std::string> users_;
  // "$2b$NN$" and a random salt, NN the highest cost among the users.
  std::string dummy_setting_;
  std::string challenge_;
  std::array<unsigned char, 32> key_{};
  std::mutex mutex_;
  Cache granted_;
  Cache refused_;
};

// Threads that run bcrypt for the endpoint, apart from its serving threads,
// so that a guessed password costs the guesser's wait and no one else's: at
// most `threads` bcrypt runs at once, the jobs beyond them queued in order.
// The threads run at a lower scheduling priority than the process (nice
// +10), so that on a busy machine serving keeps the CPU before bcrypt does.
//
// Thread safety: `submit` may be called from any thread; `stop` and the
// destructor from one thread that is not the pool's.
class BcryptPool {
 public:
  // Starts `threads` threads (at least one). Throws std::system_error when
  // a thread cannot be started, and std::bad_alloc; then none is left
  // running.
  explicit BcryptPool(unsigned int threads);
  // Calls `stop`.
  ~BcryptPool();
  BcryptPool(const BcryptPool&) = delete;
  BcryptPool& operator=(const BcryptPool&) = delete;
  BcryptPool(BcryptPool&&) = delete;
  BcryptPool& operator=(BcryptPool&&) = delete;

  // Queues `job`, which must not throw, to run on one of the threads.
  // Throws std::bad_alloc. After `stop`, the job is dropped.
  void submit(std::function<void()> job);

  // Drops the jobs still queued (destroying them on this thread), waits for
  // those running, and joins the threads. Idempotent.
  void stop() noexcept;

 private:
  void work() noexcept;

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Whether `hash` has the form of a bcrypt hash that libcrypt takes: "$2a$",
// "$2b$" or "$2y$", a two-digit cost from 04 to 31, '$', then 53 characters
// of bcrypt's base64 (22 of salt, 31 of hash), 60 in all. Costs no bcrypt
// run. Never throws.
[[nodiscard]] bool is_bcrypt_hash(std::string_view hash) noexcept;

// The bcrypt hash of `password` under the salt `setting` (a whole hash
// will do: only its algorithm, cost and salt are read), or empty when
// the setting is not bcrypt's or libcrypt refuses it, or `password` holds
// a NUL byte, which crypt would cut it at. Throws std::bad_alloc only.
std::string bcrypt(const std::string& password, const std::string& setting);

}  // namespace velnora

#endif  // VELNORA_EXPORTERS_BASIC_AUTH_H_
