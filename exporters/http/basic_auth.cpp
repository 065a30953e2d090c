#include "basic_auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace velnora {
namespace {

constexpr std::string_view kBcryptBase64 =
    "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr unsigned int kLeastCost = 4;
constexpr unsigned int kMostCost = 31;
// How much lower than the process's the bcrypt threads' priority is.
constexpr int kBcryptNiceness = 10;

// "$2a$", "$2b$" or "$2y$": the bcrypt forms libcrypt reads.
bool has_bcrypt_prefix(std::string_view text) {
  return text.size() >= 4 && text[0] == '$' && text[1] == '2' &&
         (text[2] == 'a' || text[2] == 'b' || text[2] == 'y') && text[3] == '$';
}

// The cost of a hash that is_bcrypt_hash accepts.
unsigned int cost_of(std::string_view hash) {
  return static_cast<unsigned int>(hash[4] - '0') * 10 + static_cast<unsigned int>(hash[5] - '0');
}

// The decoded bytes of standard base64 (padding required), or nothing when
// `text` is not base64.
std::optional<std::string> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0 ||
      text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::nullopt;
  }
  std::string out(text.size() / 4 * 3, '\0');
  // EVP_DecodeBlock would skip spaces around the text; none belongs there.
  if (std::any_of(text.begin(), text.end(),
                  [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; })) {
    return std::nullopt;
  }
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) {
    return std::nullopt;
  }
  // EVP_DecodeBlock counts the padding as zero bytes of output.
  std::size_t padding = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '=' && padding < 2; ++it) {
    ++padding;
  }
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) {
             return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
           };
           return lower(x) == lower(y);
         });
}

}  // namespace

bool is_bcrypt_hash(std::string_view hash) noexcept {
  constexpr std::size_t kLength = 60;
  constexpr std::size_t kSettingLength = 7;  // "$2b$10$"
  if (hash.size() != kLength || !has_bcrypt_prefix(hash) || hash[4] < '0' || hash[4] > '9' ||
      hash[5] < '0' || hash[5] > '9' || hash[6] != '$') {
    return false;
  }
  const unsigned int cost = cost_of(hash);
  if (cost < kLeastCost || cost > kMostCost) {
    return false;
  }
  if (!std::all_of(hash.begin() + kSettingLength, hash.end(),
                   [](char c) { return kBcryptBase64.find(c) != std::string_view::npos; })) {
    return false;
  }
  // And libcrypt's own word on the setting, with a terminating NUL.
  std::array<char, kLength + 1> terminated{};
  std::copy(hash.begin(), hash.end(), terminated.begin());
  return crypt_checksalt(terminated.data()) == CRYPT_SALT_OK;
}

std::string bcrypt(const std::string& password, const std::string& setting) {
  if (!has_bcrypt_prefix(setting) || password.find('\0') != std::string::npos) {
    return {};
  }
  // crypt_data is about 32 KiB: on the heap, not on an Asio thread's stack.
  auto data = std::make_unique<crypt_data>();
  const char* hash = crypt_rn(password.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  // libxcrypt fails with a null pointer or, for some settings, with a
  // string beginning with '*' that no hash can equal.
  if (hash == nullptr || hash[0] == '*') {
    return {};
  }
  return hash;
}

BasicAuth::BasicAuth(std::map<std::string, std::string> users, const std::string& realm)
    : users_(std::move(users)) {
  if (users_.empty()) {
    throw std::invalid_argument("basic auth needs at least one user");
  }
  unsigned int highest_cost = kLeastCost;
  for (const auto& [user, hash] : users_) {
    if (user.empty() || user.find(':') != std::string::npos) {
      throw std::invalid_argument("basic auth user \"" + user +
                                  "\": a user name is not empty and holds no ':'");
    }
    if (!is_bcrypt_hash(hash)) {
      throw std::invalid_argument("basic auth user \"" + user +
                                  "\": the password hash is not a bcrypt hash ($2a$, $2b$ or "
                                  "$2y$, a cost from 04 to 31, 53 characters of salt and hash)");
    }
    highest_cost = std::max(highest_cost, cost_of(hash));
  }
  for (const char c : realm) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      throw std::invalid_argument(R"(basic auth realm ")" + realm +
                                  R"(": it may not hold '"', '\' or control characters)");
    }
  }
  challenge_ = R"(Basic realm=")" + realm + R"(", charset="UTF-8")";
  if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1) {
    throw std::runtime_error("basic auth: no random key for the credential cache");
  }
  // libcrypt draws the salt from the system's random source.
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
  if (crypt_gensalt_rn("$2b$", highest_cost, nullptr, 0, setting.data(),
                       static_cast<int>(setting.size())) == nullptr) {
    throw std::runtime_error("basic auth: no salt for the check of unknown users");
  }
  dummy_setting_ = setting.data();
}

BasicAuth::Verdict BasicAuth::lookup(std::string_view authorization, Attempt& attempt) {
  const std::size_t space = authorization.find(' ');
  if (space == std::string_view::npos || !iequals_ascii(authorization.substr(0, space), "Basic")) {
    return Verdict::kRefused;
  }
  // One space and the base64, as Go's servers take it: anything else is
  // not a credential this endpoint reads.
  const std::optional<std::string> credential = base64_decode(authorization.substr(space + 1));
  if (!credential) {
    return Verdict::kRefused;
  }
  const std::size_t colon = credential->find(':');
  if (colon == std::string::npos) {
    return Verdict::kRefused;
  }
  Digest digest{};
  unsigned int digest_size = 0;
  if (HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
           reinterpret_cast<const unsigned char*>(credential->data()), credential->size(),
           digest.data(), &digest_size) == nullptr ||
      digest_size != digest.size()) {
    return Verdict::kRefused;
  }
  const auto now = Clock::now();
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (cached(granted_, digest, now, true)) {
      return Verdict::kGranted;
    }
    if (cached(refused_, digest, now, false)) {
      return Verdict::kRefused;
    }
  }
  const auto user = users_.find(credential->substr(0, colon));
  attempt.digest = digest;
  attempt.password = credential->substr(colon + 1);
  attempt.known_user = user != users_.end();
  attempt.hash = attempt.known_user ? &user->second : &dummy_setting_;
  return Verdict::kNeedsBcrypt;
}

bool BasicAuth::verify(const Attempt& attempt) {
  const std::string& hash = *attempt.hash;
  const std::string computed = bcrypt(attempt.password, hash);
  // A user not configured ran the dummy setting, which matches no hash.
  const bool match = attempt.known_user && computed.size() == hash.size() &&
                     CRYPTO_memcmp(computed.data(), hash.data(), hash.size()) == 0;
  const std::lock_guard<std::mutex> lock(mutex_);
  remember(match ? granted_ : refused_, attempt.digest, Clock::now());
  return match;
}

bool BasicAuth::verify(std::string_view authorization) {
  Attempt attempt;
  switch (lookup(authorization, attempt)) {
    case Verdict::kGranted:
      return true;
    case Verdict::kRefused:
      return false;
    case Verdict::kNeedsBcrypt:
      break;
  }
  return verify(attempt);
}

bool BasicAuth::cached(Cache& cache, const Digest& digest, Clock::time_point now, bool slide) {
  const auto found = cache.find(digest);
  if (found == cache.end()) {
    return false;
  }
  if (found->second <= now) {
    cache.erase(found);
    return false;
  }
  if (slide) {
    found->second = now + kCacheTime;
  }
  return true;
}

void BasicAuth::remember(Cache& cache, const Digest& digest, Clock::time_point now) {
  for (auto it = cache.begin(); it != cache.end();) {
    it = it->second <= now ? cache.erase(it) : std::next(it);
  }
  if (cache.size() >= kCacheEntries && cache.count(digest) == 0) {
    cache.erase(std::min_element(cache.begin(), cache.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
  cache[digest] = now + kCacheTime;
}

BcryptPool::BcryptPool(unsigned int threads) {
  threads_.reserve(std::max(threads, 1U));
  try {
    for (unsigned int i = 0; i < std::max(threads, 1U); ++i) {
      threads_.emplace_back([this] { work(); });
    }
  } catch (...) {
    stop();
    throw;
  }
}

BcryptPool::~BcryptPool() { stop(); }

void BcryptPool::submit(std::function<void()> job) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) {
    return;  // `job` is destroyed on the way out, after the lock
  }
  jobs_.push_back(std::move(job));
  ready_.notify_one();
}

void BcryptPool::stop() noexcept {
  std::deque<std::function<void()>> dropped;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
    ready_.notify_all();
  }
  dropped.clear();
  for (auto& thread : threads_) {
    if (thread.joinable()) {
      thread.join();
    }
  }
}

void BcryptPool::work() noexcept {
  // On Linux a thread's nice value is its own: only this thread yields.
  // Failing to lower it changes nothing else.
  errno = 0;
  const int niceness = getpriority(PRIO_PROCESS, 0);
  if (errno == 0) {
    static_cast<void>(setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)),
                                  niceness + kBcryptNiceness));
  }
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) {
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace velnora
