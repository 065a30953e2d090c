/*
 * Builds the immutable Security that connections are served with, and replaces it when the watched
 * files change. Callers' threads do the watching: a connection or request passes through
 * maybe_check, and the one that wins the due check stamps the files, waits until they are settled,
 * then reloads or refuses. The result is published by swapping a shared pointer under
 * `current_mutex_`, so holders of the old configuration keep it intact. `files_`, `applied_`,
 * `pending_` and `last_good_` belong, once construction is over, to whoever holds `check_mutex_`.
 */
#include "endpoint_config.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string_view>

namespace velnora::internal {
namespace {

// Headers that the endpoint sets itself, which the options may not add.
constexpr std::array<std::string_view, 10> kReservedHeaders = {
    "allow",      "connection",  "content-encoding",  "content-length", "content-type",
    "keep-alive", "retry-after", "transfer-encoding", "vary",           "www-authenticate",
};

// ASCII only and independent of the locale; bytes above 0x7f pass unchanged, where std::tolower
// would be undefined for a negative char.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// RFC 9110's token characters.
bool is_token(std::string_view name) {
  constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kSpecials.find(c) != std::string_view::npos;
  });
}

// Names are compared with the reserved ones in lower case but kept as the options spell them:
// "Content-Type" is refused, while "X-Frame-Options" goes out in that case.
std::vector<std::pair<std::string, std::string>> checked_headers(
    const std::map<std::string, std::string>& headers) {
  std::vector<std::pair<std::string, std::string>> checked;
  for (const auto& [name, value] : headers) {
    std::string lowered(name);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), lower);
    if (!is_token(name)) {
      throw std::invalid_argument("header \"" + name + "\": not an HTTP field name");
    }
    if (std::find(kReservedHeaders.begin(), kReservedHeaders.end(), lowered) !=
        kReservedHeaders.end()) {
      throw std::invalid_argument("header \"" + name + "\": the endpoint sets it itself");
    }
    // Refusing CR and LF here is what lets fixed_answer paste values in unescaped, as neither can
    // end a header line early. The cast keeps bytes from 0x80 up, negative where char is signed,
    // from counting as control characters.
    if (std::any_of(value.begin(), value.end(), [](char c) {
          return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f;
        })) {
      throw std::invalid_argument("header \"" + name + "\": its value holds a control character");
    }
    checked.emplace_back(name, value);
  }
  return checked;
}

// A whole fixed answer: `status` and `extra` header lines, the added
// headers, and `body`.
std::string fixed_answer(std::string_view status, std::string_view extra, std::string_view body,
                         const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string text = "HTTP/1.1 ";
  text += status;
  text += "\r\n";
  // `extra` is pasted in as it is, so each line in it must bring its own CRLF; it may be empty.
  text += extra;
  text += "Content-Type: text/plain; charset=utf-8\r\nContent-Length: ";
  // Counts bytes, the final newline included: "Too many connections\n" gives 21.
  text += std::to_string(body.size());
  text += "\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers) {
    text += name;
    text += ": ";
    text += value;
    text += "\r\n";
  }
  text += "\r\n";
  text += body;
  return text;
}

// For scheduling checks: this clock never goes backwards when the system time is set.
std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// For comparison with file times, which count from the system clock's epoch; values from steady_ns
// must not be mixed with these.
std::int64_t wall_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

template <typename T>
std::vector<T> joined(std::vector<T> first, const std::vector<T>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

}  // namespace

Protection protection_of(const HttpEndpoint::Options& options) {
  using ClientAuth = HttpEndpoint::ClientAuth;
  Protection protection;
  protection.tls = options.tls.enabled();
  protection.auth = !options.basic_auth_users.empty();
  if (protection.tls) {
    // The default policy as make_tls_context takes it: a client CA given
    // means RequireAndVerifyClientCert.
    const bool has_ca = !options.tls.client_ca_file.empty() || !options.tls.client_ca.empty();
    const ClientAuth policy = options.tls.client_auth.value_or(
        has_ca ? ClientAuth::kRequireAndVerify : ClientAuth::kNone);
    // The two flags are independent: kRequireAny sets only this one, kVerifyIfGiven only the next,
    // and a client CA with no explicit policy sets both.
    protection.requires_client_cert =
        policy == ClientAuth::kRequireAny || policy == ClientAuth::kRequireAndVerify;
    protection.verifies_client_cert =
        policy == ClientAuth::kVerifyIfGiven || policy == ClientAuth::kRequireAndVerify;
    protection.allowed_sans = !options.tls.client_allowed_sans.empty();
  }
  return protection;
}

// Flags are weighed one by one, and a gain never offsets a loss: going from kRequireAny to
// kVerifyIfGiven adds verification but is still reported as no longer requiring a certificate.
std::vector<std::string> weakenings(const Protection& now, const Protection& next) {
  std::vector<std::string> lost;
  if (now.tls && !next.tls) {
    lost.emplace_back("without TLS (plain HTTP)");
  }
  if (now.auth && !next.auth) {
    lost.emplace_back("without basic auth");
  }
  if (now.requires_client_cert && !next.requires_client_cert) {
    lost.emplace_back("without requiring a client certificate");
  }
  if (now.verifies_client_cert && !next.verifies_client_cert) {
    lost.emplace_back("without verifying client certificates");
  }
  if (now.allowed_sans && !next.allowed_sans) {
    lost.emplace_back("without client_allowed_sans");
  }
  return lost;
}

std::shared_ptr<const Security> make_security(const HttpEndpoint::Options& options,
                                              const boost::asio::ip::address& address) {
  auto security = std::make_shared<Security>();
  // Comes before the auth check, which needs to know whether there is a TLS context.
  security->tls = make_tls_context(options.tls);
  if (!options.basic_auth_users.empty()) {
    if (security->tls == nullptr && !address.is_loopback()) {
      throw std::invalid_argument(
          "basic auth on " + options.address +
          " without TLS would send passwords over the network in the clear: configure a "
          "certificate, or listen on a loopback address");
    }
    security->auth = std::make_shared<BasicAuth>(options.basic_auth_users, options.realm);
  }
  security->protection = protection_of(options);
  security->headers = checked_headers(options.headers);
  security->busy = fixed_answer("503 Service Unavailable", "Retry-After: 1\r\n",
                                "Too many connections\n", security->headers);
  security->failed =
      fixed_answer("500 Internal Server Error", "", "Internal server error\n", security->headers);
  return security;
}

// `watched_` and `interval_ns_` are initialised from `base_`, so `base_` must stay declared before
// them in the class.
EndpointConfig::EndpointConfig(Options options, boost::asio::ip::address address)
    : base_(std::move(options)),
      address_(std::move(address)),
      watched_(!base_.web_config_file.empty()),
      interval_ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(base_.config_check_interval)
                       .count()) {
  if (!watched_) {
    current_ = make_security(base_, address_);
    last_good_ = current_;
    return;
  }
  if (!base_.web_config_reader) {
    throw std::invalid_argument("web_config_file \"" + base_.web_config_file +
                                "\" is given without web_config_reader (velnora::read_web_config "
                                "sets both)");
  }
  if (interval_ns_ < 0) {
    throw std::invalid_argument("config_check_interval is negative");
  }
  // Each file is stamped before it is read: a change after the stamp is
  // seen at the next check.
  const std::vector<FileStamp> config_stamp = stamp_files({base_.web_config_file});
  const Options read = read_file();
  const std::vector<std::string> named = tls_files(read.tls);
  // The named files are stamped before make_security uses them, so a certificate replaced in
  // between differs from `applied_` at the next check.
  applied_ = joined(config_stamp, stamp_files(named));
  files_ = joined({base_.web_config_file}, named);
  current_ = make_security(read, address_);
  last_good_ = current_;
  next_check_ns_.store(steady_ns() + interval_ns_);
}

std::shared_ptr<const Security> EndpointConfig::for_connection() {
  maybe_check();
  return current();
}

std::shared_ptr<const Security> EndpointConfig::for_request(std::shared_ptr<const Security> held) {
  // With nothing watched the configuration cannot change, so the caller's pointer goes straight
  // back without taking a lock.
  if (!watched_) {
    return held;
  }
  maybe_check();
  return current();
}

std::shared_ptr<const Security> EndpointConfig::current() const {
  const std::lock_guard<std::mutex> lock(current_mutex_);
  return current_;
}

void EndpointConfig::set_current(std::shared_ptr<const Security> security) {
  // The old one, when this was its last holder, goes after the lock.
  std::shared_ptr<const Security> old;
  const std::lock_guard<std::mutex> lock(current_mutex_);
  old = std::exchange(current_, std::move(security));
}

void EndpointConfig::maybe_check() noexcept {
  if (!watched_) {
    return;
  }
  const std::int64_t now = steady_ns();
  std::int64_t due = next_check_ns_.load(std::memory_order_relaxed);
  // One thread wins the check that is due; the others go on at once.
  if (now < due || !next_check_ns_.compare_exchange_strong(due, now + interval_ns_)) {
    return;
  }
  // Winning the exchange is not enough: a check that outlasts the interval may still be running
  // when the next one falls due. Trying the lock skips that turn instead of making a serving
  // thread wait.
  const std::unique_lock<std::mutex> lock(check_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    return;
  }
  try {
    check();
  } catch (...) {
    // Out of memory while stamping the files: the next check tries again,
    // and meanwhile the configuration stands as it is.
  }
}

void EndpointConfig::check() {
  const std::vector<FileStamp> seen = stamp_files(files_);
  // Also reached when a change was undone before it settled; the pending stamps are then
  // forgotten.
  if (seen == applied_) {
    pending_.reset();
    return;
  }
  if (!settled(seen)) {
    pending_ = seen;
    return;
  }
  pending_.reset();
  reload(seen);
}

bool EndpointConfig::settled(const std::vector<FileStamp>& seen) const {
  // Lets a change through even if its times are recent or in the future, provided two checks in a
  // row saw the same stamps.
  if (pending_ && *pending_ == seen) {
    return true;
  }
  // The status-change time too: it moves at every write, rename and chmod,
  // and no one can set it back, as a tool may the modification time.
  const std::int64_t before = wall_ns() - interval_ns_;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (i < applied_.size() && seen[i] == applied_[i]) {
      continue;
    }
    // With a 5 s interval, a file written 3 s ago is not settled yet, while one written 6 s ago
    // is. A file that cannot be stamped has no usable time, so it is accepted only through the
    // pending comparison above.
    if (seen[i].error != 0 || std::max(seen[i].modified_ns, seen[i].changed_ns) > before) {
      return false;
    }
  }
  return true;
}

// Only `tls`, `basic_auth_users` and `headers` are taken from what the reader filled in; whatever
// else it sets, such as the realm, is dropped in favour of `base_`.
HttpEndpoint::Options EndpointConfig::read_file() const {
  Options read = base_;
  base_.web_config_reader(base_.web_config_file, read);
  Options merged = base_;
  merged.tls = std::move(read.tls);
  merged.basic_auth_users = std::move(read.basic_auth_users);
  merged.headers = std::move(read.headers);
  return merged;
}

void EndpointConfig::reload(const std::vector<FileStamp>& seen) {
  try {
    std::string changed;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (i >= applied_.size() || seen[i] != applied_[i]) {
        changed += (changed.empty() ? "\"" : ", \"") + seen[i].path + "\"";
      }
    }
    const std::string name = "web configuration \"" + base_.web_config_file + "\"";
    std::string refusal;
    bool read = false;
    try {
      const Options options = read_file();
      read = true;
      const std::vector<std::string> named = tls_files(options.tls);
      // Remembered before the build, so that a refusal below is reported
      // once and tried again only when a file changes.
      files_ = joined({base_.web_config_file}, named);
      // The configuration file keeps the stamp taken before it was read, so an edit made during
      // the read still shows as a change. The files it names are stamped anew, as the list may
      // differ from the one in `seen`.
      applied_ = joined({seen.front()}, stamp_files(named));
      // Measured against the last configuration taken in, so a run of refused files cannot lower
      // the bar step by step.
      const std::vector<std::string> lost =
          weakenings(last_good_->protection, protection_of(options));
      if (lost.empty()) {
        // If this throws, `last_good_` and the served configuration are still untouched, and the
        // handler below turns the error into a refusal.
        std::shared_ptr<const Security> security = make_security(options, address_);
        last_good_ = security;
        set_current(std::move(security));
        report(false, name + " reloaded (" + changed + " changed): new connections use it");
        return;
      }
      refusal = "it would serve";
      for (std::size_t i = 0; i < lost.size(); ++i) {
        refusal += (i == 0 ? " " : ", ") + lost[i];
      }
      refusal += ", less than it serves now; to weaken the endpoint on purpose, restart it";
    } catch (const std::bad_alloc&) {
      // bad_alloc is a std::exception too, so it must be caught first; otherwise a passing memory
      // shortage would be served as a refusal.
      throw;
    } catch (const std::exception& e) {
      if (!read) {
        applied_ = seen;  // the files named before are watched still
      }
      refusal = e.what();
    }
    refuse(name, refusal);
  } catch (const std::bad_alloc&) {
    // Nothing remembered: tried again at the next check, and meanwhile the
    // configuration stands as it is.
    applied_.clear();
  }
}

void EndpointConfig::refuse(const std::string& name, const std::string& reason) {
  // The last configuration taken in, refusing: a caller that missed
  // `refuse_all` would still ask for its TLS and its credentials.
  auto refusing = std::make_shared<Security>(*last_good_);
  refusing->refuse_all = true;
  // Composed before the swap, so that running out of memory here leaves the served configuration
  // as it was.
  const std::string message =
      name + " cannot be used, so every request is answered 500 until it is mended: " + reason;
  set_current(std::move(refusing));
  report(true, message);
}

// Runs on the serving thread that made the check, with `check_mutex_` held: a slow handler delays
// that caller and later checks, but not the other threads.
void EndpointConfig::report(bool failed, const std::string& message) const noexcept {
  try {
    if (base_.on_config_event) {
      base_.on_config_event(HttpEndpoint::ConfigEvent{failed, message});
      return;
    }
    const std::string line = "velnora: " + message + "\n";
    static_cast<void>(std::fwrite(line.data(), 1, line.size(), stderr));
  } catch (...) {
    // A report that fails changes nothing that is served.
  }
}

}  // namespace velnora::internal
