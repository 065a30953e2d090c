#include "basic_auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace velnora {
namespace {

bool is_bcrypt(const std::string& hash) {
  constexpr std::array<std::string_view, 3> kPrefixes{"$2a$", "$2b$", "$2y$"};
  return std::any_of(kPrefixes.begin(), kPrefixes.end(),
                     [&hash](std::string_view prefix) { return hash.rfind(prefix, 0) == 0; });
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

std::string bcrypt(const std::string& password, const std::string& setting) {
  if (!is_bcrypt(setting) || password.find('\0') != std::string::npos) {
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
  for (const auto& [user, hash] : users_) {
    if (user.empty() || user.find(':') != std::string::npos) {
      throw std::invalid_argument("basic auth user \"" + user +
                                  "\": a user name is not empty and holds no ':'");
    }
    // The hash of a password that cannot be anyone's, to see that libcrypt
    // takes the setting and gives back a hash of the same form.
    if (!is_bcrypt(hash) || bcrypt("", hash).size() != hash.size()) {
      throw std::invalid_argument("basic auth user \"" + user +
                                  "\": the password hash is not a bcrypt hash ($2a$, $2b$ or "
                                  "$2y$) that libcrypt accepts");
    }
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
}

bool BasicAuth::verify(std::string_view authorization) {
  const std::size_t space = authorization.find(' ');
  if (space == std::string_view::npos || !iequals_ascii(authorization.substr(0, space), "Basic")) {
    return false;
  }
  std::string_view encoded = authorization.substr(space + 1);
  while (!encoded.empty() && encoded.front() == ' ') {
    encoded.remove_prefix(1);
  }
  const std::optional<std::string> credential = base64_decode(encoded);
  if (!credential) {
    return false;
  }
  const std::size_t colon = credential->find(':');
  if (colon == std::string::npos) {
    return false;
  }
  Digest digest{};
  unsigned int digest_size = 0;
  if (HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
           reinterpret_cast<const unsigned char*>(credential->data()), credential->size(),
           digest.data(), &digest_size) == nullptr ||
      digest_size != digest.size()) {
    return false;
  }
  const auto now = Clock::now();
  if (cached(digest, now)) {
    return true;
  }
  const auto user = users_.find(credential->substr(0, colon));
  // An unknown user is checked against a configured hash all the same, so
  // that it takes as long as a wrong password.
  const std::string& hash = user == users_.end() ? users_.begin()->second : user->second;
  const std::string computed = bcrypt(credential->substr(colon + 1), hash);
  const bool match = user != users_.end() && computed.size() == hash.size() &&
                     CRYPTO_memcmp(computed.data(), hash.data(), hash.size()) == 0;
  if (match) {
    remember(digest, Clock::now());
  }
  return match;
}

bool BasicAuth::cached(const Digest& digest, Clock::time_point now) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto found = cache_.find(digest);
  if (found == cache_.end()) {
    return false;
  }
  if (found->second <= now) {
    cache_.erase(found);
    return false;
  }
  return true;
}

void BasicAuth::remember(const Digest& digest, Clock::time_point now) {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = cache_.begin(); it != cache_.end();) {
    it = it->second <= now ? cache_.erase(it) : std::next(it);
  }
  if (cache_.size() >= kCacheEntries && cache_.count(digest) == 0) {
    cache_.erase(std::min_element(cache_.begin(), cache_.end(), [](const auto& a, const auto& b) {
      return a.second < b.second;
    }));
  }
  cache_[digest] = now + kCacheTime;
}

}  // namespace velnora
