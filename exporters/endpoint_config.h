// What the HTTP endpoint serves a connection with that may change while it
// runs: the TLS context, basic auth and the added headers, built from the
// options, and, when they come from a web configuration file, re-read from
// it when it or a file it names changes. Internal to velnora::http, not
// installed.
//
//   velnora::internal::EndpointConfig config(options, address);  // throws as the endpoint
//   std::shared_ptr<const Security> security = config.for_connection();  // at an accept
//   if (security->refuse_all) { /* close, or answer security->failed */ }
//   security = config.for_request(security);                   // before each request
//
// The watch, when `options.web_config_file` is set: at most once per
// `config_check_interval`, at a new connection or a request, the files are
// stamped (files.h: one stat each). A change is taken in once the files
// stand still: when the stamps seen are the ones seen at the check before,
// or every file that changed was last changed (written, renamed or its
// status changed, whichever came last) an interval ago or more. The file is
// then read again, and the new TLS context and auth are built to the side
// and swapped in whole. When that fails, every new connection is
// refused until a file changes again; requests on open connections keep
// the configuration their connection had. Each change and each failure is
// reported once, through `options.on_config_event` or on stderr.
//
// Thread safety: `for_connection` and `for_request` may be called from any
// number of threads at once; one of them at a time checks the files, the
// others go on with the configuration as it stands.

#ifndef VELNORA_EXPORTERS_ENDPOINT_CONFIG_H_
#define VELNORA_EXPORTERS_ENDPOINT_CONFIG_H_

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "basic_auth.h"
#include "files.h"
#include "http_endpoint.h"
#include "tls_context.h"

namespace velnora::internal {

// A configuration as it is served; never changed once made.
struct Security {
  // Null: plain HTTP.
  std::shared_ptr<const TlsContext> tls;
  // Null: no credential is asked for.
  std::shared_ptr<BasicAuth> auth;
  // Added to every response.
  std::vector<std::pair<std::string, std::string>> headers;
  // Whole answers sent from this storage with no allocation: 503 for a
  // connection over the limit, 500 for one whose answer could not be made.
  std::string busy;
  std::string failed;
  // The configuration could not be used: every new connection is refused,
  // over TLS when the last one that could be used had TLS (`tls` is then
  // that one's), with `failed` over plain HTTP.
  bool refuse_all = false;
};

// The Security of `options` (`tls`, `basic_auth_users`, `realm` and
// `headers`) for an endpoint listening on `address`. Throws as the
// endpoint's constructor does for those options.
[[nodiscard]] std::shared_ptr<const Security> make_security(
    const HttpEndpoint::Options& options, const boost::asio::ip::address& address);

class EndpointConfig {
 public:
  // Builds the configuration of `options`, reading `web_config_file` with
  // `web_config_reader` first when it is set. Throws what make_security and
  // the reader throw, and std::invalid_argument when the file is given
  // without a reader or the interval is negative.
  EndpointConfig(HttpEndpoint::Options options, boost::asio::ip::address address);

  // The configuration to serve a new connection with (`refuse_all` when
  // there is none to use), after checking the files when it is time.
  // A check that runs out of memory is tried again later; throws only what
  // locking a mutex may throw.
  [[nodiscard]] std::shared_ptr<const Security> for_connection();

  // The configuration for the next request on a connection that holds
  // `held`: the current one, or `held` while there is none to use. Checks
  // the files first when it is time. Throws as `for_connection`.
  [[nodiscard]] std::shared_ptr<const Security> for_request(std::shared_ptr<const Security> held);

  // Whether a web configuration file is watched.
  [[nodiscard]] bool watched() const noexcept { return watched_; }

 private:
  using Options = HttpEndpoint::Options;

  [[nodiscard]] std::shared_ptr<const Security> current() const;
  void set_current(std::shared_ptr<const Security> security);
  void maybe_check() noexcept;
  void check();
  [[nodiscard]] bool settled(const std::vector<FileStamp>& seen) const;
  void reload(const std::vector<FileStamp>& seen);
  // `base_` with what the file sets read anew from it.
  [[nodiscard]] Options read_file() const;
  void report(bool failed, const std::string& message) const noexcept;

  const Options base_;
  const boost::asio::ip::address address_;
  const bool watched_;
  const std::int64_t interval_ns_;
  // When the next check is due, in steady-clock nanoseconds.
  std::atomic<std::int64_t> next_check_ns_{0};

  // Held by the one thread checking.
  std::mutex check_mutex_;
  std::vector<std::string> files_;                 // the web configuration file first
  std::vector<FileStamp> applied_;                 // as when the configuration was last read
  std::optional<std::vector<FileStamp>> pending_;  // a change seen, not yet taken in
  std::shared_ptr<const Security> last_good_;

  mutable std::mutex current_mutex_;
  std::shared_ptr<const Security> current_;
};

}  // namespace velnora::internal

#endif  // VELNORA_EXPORTERS_ENDPOINT_CONFIG_H_
