// What the HTTP endpoint serves a connection with that may change while it
// runs: the TLS context, basic auth and the added headers, built from the
// options, and, when they come from a web configuration file, re-read from
// it when it or a file it names changes. Internal to velnora::http, not
// installed.
//
//   velnora::internal::EndpointConfig config(options, address);  // throws as the endpoint
//   std::shared_ptr<const Security> security = config.for_connection();  // at an accept
//   if (security->refuse_all) { /* answer security->failed, over TLS after the handshake */ }
//   security = config.for_request(security);                   // before each request
//   if (security->refuse_all) { /* answer 500 before any credential is checked */ }
//
// The watch, when `options.web_config_file` is set: at most once per
// `config_check_interval`, at a new connection or a request, the files are
// stamped (files.h: one stat each). A change is taken in once the files
// stand still: when the stamps seen are the ones seen at the check before,
// or every file that changed was last changed (written, renamed or its
// status changed, whichever came last) an interval ago or more. The file is
// then read again, and the new TLS context and auth are built to the side
// and swapped in whole.
//
// A reload never weakens the endpoint: a file that would serve with less
// than the last configuration taken in (plain HTTP where TLS was on, no
// basic auth where it was on, a client certificate no longer required or
// no longer verified where it was, or `client_allowed_sans` dropped where
// it was set) is refused as a broken one is, and an emptied file is such a
// file for an endpoint that serves TLS or auth. Weakening the endpoint on
// purpose takes a restart. While a file is refused (it cannot be read or
// used, or it would weaken), the configuration is `refuse_all`: every
// request is answered 500, on connections opened before as on new ones,
// until a file changes again and can be taken in; a refusing configuration
// keeps the TLS context, basic auth and headers of the last one taken in,
// so that a caller that missed `refuse_all` still serves nothing weaker.
// Each change and each refusal is reported once, through
// `options.on_config_event` or on stderr.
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

// What a configuration protects the endpoint with: what a reload may not
// take away.
struct Protection {
  bool tls = false;
  bool auth = false;
  // RequireAnyClientCert, RequireAndVerifyClientCert.
  bool requires_client_cert = false;
  // VerifyClientCertIfGiven, RequireAndVerifyClientCert.
  bool verifies_client_cert = false;
  bool allowed_sans = false;
};

// The protection of `options` (`tls` and `basic_auth_users`), as
// make_security would serve them. Throws std::bad_alloc only.
[[nodiscard]] Protection protection_of(const HttpEndpoint::Options& options);

// What `next` would serve without that `now` has, one phrase each
// ("without TLS (plain HTTP)", "without basic auth", ...); empty when
// `next` protects at least as much. Throws std::bad_alloc only.
[[nodiscard]] std::vector<std::string> weakenings(const Protection& now, const Protection& next);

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
  // What `tls` and `auth` protect with.
  Protection protection;
  // The file could not be used, or would have weakened the endpoint: every
  // request is answered 500 (`failed` on a new connection, over TLS after
  // the handshake), before any credential is checked. Everything else is
  // the last configuration taken in, never weaker.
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

  // The configuration to serve a new connection with (`refuse_all` while
  // the file is refused), after checking the files when it is time.
  // A check that runs out of memory is tried again later; throws only what
  // locking a mutex may throw.
  [[nodiscard]] std::shared_ptr<const Security> for_connection();

  // The configuration for the next request on a connection that holds
  // `held`: the current one (`refuse_all` while the file is refused), or
  // `held` when nothing is watched. Checks the files first when it is
  // time. Throws as `for_connection`.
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
  // Serves `refuse_all` and reports `reason`. Throws std::bad_alloc.
  void refuse(const std::string& name, const std::string& reason);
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
