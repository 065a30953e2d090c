/*
 * Sends one HTTP request per call to a Pushgateway, in which a set of registries is rendered as
 * text and put into the group named by a URL path. The constructor checks all arguments, builds
 * that path and, for https, loads the TLS context; `add` then fills the exposition. The three
 * request methods go through `Impl::send`, which renders first, then resolves, connects,
 * optionally does the TLS handshake, and exchanges request and answer. Each asynchronous step is
 * run to its end on a local io_context, which is how blocking calls get timeouts. Socket, TLS and
 * lookup failures leave as `std::system_error`.
 */
#include "pushgateway.h"

#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "gzip.h"
#include "printable.h"
#include "pushgateway_internal.h"
#include "tls_context.h"

namespace velnora {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";
// Beast writes an HTTP version as major times ten plus minor, so 11 is HTTP/1.1.
constexpr unsigned int kHttp11 = 11;
// An answer's body is read up to this much; only its start is kept.
constexpr std::uint64_t kMaxAnswerBody = std::uint64_t{64} * 1024;

// Differs from kBase64 in its last two characters alone: without '/', an encoded value stays one
// path segment.
constexpr std::string_view kBase64Url =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// The standard alphabet, used with padding for the Authorization header.
constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// RFC 4648 base64 over `alphabet`, with '=' padding when `pad`.
std::string base64(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  // Every started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  // Without padding the result may be shorter than this.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make one 24-bit word, cut into four 6-bit indexes from the top: "Man" gives
    // "TWFu". The casts to unsigned char keep a byte above 0x7f from being sign-extended over its
    // neighbours.
    const auto word = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]) << 16U |
                                                 static_cast<unsigned char>(bytes[i + 1]) << 8U |
                                                 static_cast<unsigned char>(bytes[i + 2]));
    out += alphabet[word >> 18U];
    out += alphabet[(word >> 12U) & 0x3fU];
    out += alphabet[(word >> 6U) & 0x3fU];
    out += alphabet[word & 0x3fU];
  }
  const std::size_t left = bytes.size() - i;
  // One byte left gives two characters and two '=', two bytes give three characters and one '=':
  // "M" becomes "TQ==" when padded, "TQ" when not.
  if (left > 0) {
    auto word = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]) << 16U);
    if (left == 2) {
      word |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1]) << 8U);
    }
    out += alphabet[word >> 18U];
    out += alphabet[(word >> 12U) & 0x3fU];
    if (left == 2) {
      out += alphabet[(word >> 6U) & 0x3fU];
    }
    if (pad) {
      out.append(3 - left, '=');
    }
  }
  return out;
}

// Compares ASCII ranges rather than calling std::isalnum, so the locale has no say and bytes
// outside ASCII are refused.
bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

using internal::printable;

// Whether `value` can be a path segment as it is: only unreserved
// characters (RFC 3986), and not a dot segment, which path cleaning would
// remove.
bool plain_segment(std::string_view value) {
  if (value.empty() || value == "." || value == "..") {
    return false;
  }
  for (const char c : value) {
    if (!is_alnum(c) && c != '-' && c != '.' && c != '_' && c != '~') {
      return false;
    }
  }
  return true;
}

// Appends `/name/value`, in base64 where the value needs it. A single '='
// stands for the empty value: the gateway would otherwise see `//`, which
// path cleaning removes.
void append_segment(std::string& path, std::string_view name, std::string_view value) {
  path += '/';
  path += name;
  // A job "nightly" becomes "/job/nightly", while "a/b" becomes "/job@base64/YS9i", since its
  // slash would otherwise split the segment. The name is appended as it is, so it must have been
  // checked by the caller.
  if (plain_segment(value)) {
    path += '/';
    path += value;
  } else {
    path += "@base64/";
    path += value.empty() ? "=" : base64(value, kBase64Url, false);
  }
}

// The URL taken apart once, by parse_url; the rest of the code relies on the checks made there and
// does not repeat them.
struct Url {
  bool tls = false;
  std::string host;  // without brackets
  // True for an IPv4 or IPv6 literal. It skips the lookup, and makes the certificate be checked
  // for an address instead of a name.
  bool host_is_address = false;
  std::string port;
  std::string prefix;  // empty, or starting with '/' and not ending with it
  // The value of the Host header: brackets around an IPv6 address, and the port only when the URL
  // gave one.
  std::string host_field;
  std::string where;  // host and port, for messages
};

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && beast::iequals(text.substr(0, prefix.size()), prefix);
}

Url parse_url(const std::string& url) {
  Url parsed;
  std::string_view rest = url;
  if (starts_with_ignoring_case(rest, "https://")) {
    parsed.tls = true;
    rest.remove_prefix(8);
  } else if (starts_with_ignoring_case(rest, "http://")) {
    rest.remove_prefix(7);
  } else {
    throw std::invalid_argument("gateway URL \"" + printable(url) +
                                "\" does not begin with http:// or https://");
  }
  // Without a slash `find` returns npos and the whole rest is the authority. An '@' after the
  // first slash belongs to the path and is allowed there.
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.find('@') != std::string_view::npos) {
    // It may hold a password, so it is not repeated.
    throw std::invalid_argument(
        "the gateway URL carries user information; give the credentials as "
        "Options::username and Options::password");
  }
  // Returns the exception instead of throwing it, so that each `throw` stays visible where it
  // happens. It quotes the URL, so it is defined only after the user information check.
  const auto bad = [&url](const std::string& why) {
    return std::invalid_argument("gateway URL \"" + printable(url) + "\": " + why);
  };
  if (rest.find_first_of("?#") != std::string_view::npos) {
    throw bad("a query or a fragment is not allowed");
  }
  std::string_view port;
  bool has_port = false;
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      throw bad("the IPv6 address has no closing ']'");
    }
    // The brackets are dropped here because the address parsers and the certificate check take the
    // bare address; they are put back below for the Host header and the messages.
    parsed.host = std::string(authority.substr(1, close - 1));
    beast::error_code ec;
    asio::ip::make_address_v6(parsed.host, ec);
    if (ec) {
      throw bad("\"" + parsed.host + "\" is not an IPv6 address");
    }
    parsed.host_is_address = true;
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') {
      throw bad("only a port may follow the IPv6 address");
    }
    has_port = !after.empty();
    port = has_port ? after.substr(1) : std::string_view();
  } else {
    // An IPv6 address without brackets does not get through: "::1" splits at its last colon into
    // host ":" and port "1", and the character check below refuses that host.
    const std::size_t colon = authority.rfind(':');
    has_port = colon != std::string_view::npos;
    parsed.host = std::string(authority.substr(0, colon));
    port = has_port ? authority.substr(colon + 1) : std::string_view();
    if (parsed.host.empty()) {
      throw bad("no host");
    }
    for (const char c : parsed.host) {
      if (!is_alnum(c) && c != '-' && c != '.') {
        throw bad("the host may hold only letters, digits, '-' and '.'");
      }
    }
    beast::error_code ec;
    // An error here is no failure: it only means that the host is a name, to be resolved at each
    // push.
    asio::ip::make_address_v4(parsed.host, ec);
    parsed.host_is_address = !ec;
  }
  if (has_port) {
    unsigned long number = 0;
    // The length limit keeps long digit strings out. The loop still runs over every character, but
    // once `ok` is false the value of `number` no longer matters.
    bool ok = !port.empty() && port.size() <= 5;
    for (const char c : port) {
      ok = ok && c >= '0' && c <= '9';
      number = number * 10 + static_cast<unsigned long>(c - '0');
    }
    if (!ok || number == 0 || number > 65535) {
      throw bad("the port must be a number from 1 to 65535");
    }
    // Written back from the number, which drops leading zeros: "08080" becomes "8080".
    parsed.port = std::to_string(number);
  } else {
    parsed.port = parsed.tls ? "443" : "80";
  }
  // Whatever follows the authority is empty or begins with '/'. Trailing slashes are removed
  // because "/metrics" is appended later: a URL ending in "/" would otherwise give "//metrics".
  std::string_view prefix = rest.substr(authority.size());
  while (!prefix.empty() && prefix.back() == '/') {
    prefix.remove_suffix(1);
  }
  // A '%' is accepted and kept, so a prefix that is already percent-encoded goes out as written
  // and is not encoded a second time.
  for (const char c : prefix) {
    if (!is_alnum(c) && std::string_view("-._~!$&'()*+,;=:@/%").find(c) == std::string_view::npos) {
      throw bad("the path may hold only the characters a URL path carries as they are");
    }
  }
  parsed.prefix = std::string(prefix);
  // Only an IPv6 address can hold a colon at this point, since the other branch refuses one in the
  // host.
  const std::string bracketed =
      parsed.host.find(':') == std::string::npos ? parsed.host : "[" + parsed.host + "]";
  parsed.host_field = has_port ? bracketed + ":" + parsed.port : bracketed;
  parsed.where = bracketed + ":" + parsed.port;
  return parsed;
}

// A host name, "localhost" included, does not parse as an address and gives false; names are
// judged by what they resolve to, in `endpoints`.
bool is_loopback_literal(const std::string& host) {
  beast::error_code ec;
  const asio::ip::address address = asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

// Asio reports socket failures with the system's error numbers; those keep
// their numbers in the standard library's category, so that they compare
// equal to std::errc values. Others (TLS, name resolution) keep Boost's
// category behind the standard interface, and with it their messages.
std::error_code to_std(const beast::error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    return {ec.value(), std::system_category()};
  }
  return static_cast<std::error_code>(ec);
}

// Beast reports an expired stream timer with an error of its own. It is turned into
// std::errc::timed_out here, so that callers can test for one code, and `timeout` serves the
// message alone.
[[noreturn]] void fail(const beast::error_code& ec, const std::string& what,
                       std::chrono::milliseconds timeout) {
  if (ec == beast::error::timeout) {
    throw std::system_error(std::make_error_code(std::errc::timed_out),
                            what + " (timed out after " + std::to_string(timeout.count()) + " ms)");
  }
  throw std::system_error(to_std(ec), what);
}

struct Answer {
  unsigned int status = 0;
  std::string reason;
  std::string body;
};

// An io_context that has run out of work is stopped, and a further `run` would return at once
// without doing the next operation; `restart` clears that. It returns when the pending operation's
// handler has been called.
void run(asio::io_context& io) {
  io.restart();
  io.run();
}

// Writes the request and reads the answer on a connected stream, plain or TLS. `get_lowest_layer`
// reaches the tcp_stream in both cases, which holds the timer. The handlers may refer to locals
// because `run` finishes before this function goes on.
template <typename Stream>
Answer exchange(asio::io_context& io, Stream& stream, http::request<http::string_body>& request,
                const Pushgateway::Options& options, const std::string& where) {
  beast::error_code result;
  auto& socket = beast::get_lowest_layer(stream);
  socket.expires_after(options.write_timeout);
  http::async_write(stream, request,
                    [&result](beast::error_code ec, std::size_t /*bytes*/) { result = ec; });
  run(io);
  if (result) {
    fail(result, "cannot send the request to " + where, options.write_timeout);
  }
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxAnswerBody);
  // Replaces the expiry set for the write, so a slow upload takes nothing from the time allowed
  // for the answer.
  socket.expires_after(options.read_timeout);
  http::async_read(stream, buffer, parser,
                   [&result](beast::error_code ec, std::size_t /*bytes*/) { result = ec; });
  run(io);
  // An answer too long to read whole still has its status and its start.
  if (result && !(result == http::error::body_limit && parser.is_header_done())) {
    fail(result, "cannot read the answer from " + where, options.read_timeout);
  }
  Answer answer;
  answer.status = parser.get().result_int();
  answer.reason = std::string(parser.get().reason());
  answer.body = std::move(parser.get().body());
  return answer;
}

// getaddrinfo's errors, with its own messages.
class ResolverCategory : public std::error_category {
 public:
  [[nodiscard]] const char* name() const noexcept override { return "getaddrinfo"; }
  [[nodiscard]] std::string message(int code) const override { return gai_strerror(code); }
};

const std::error_category& resolver_category() {
  // One object for the whole process: error categories are compared by address, so a second
  // instance would make equal codes differ.
  static const ResolverCategory category;
  return category;
}

std::vector<asio::ip::address> system_resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once for each type, and each would
  // then be tried again.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int error = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (error != 0) {
    // With EAI_SYSTEM the real reason is in errno, which must be read before another call can
    // change it.
    if (error == EAI_SYSTEM) {
      throw std::system_error(errno, std::system_category());
    }
    throw std::system_error(error, resolver_category());
  }
  std::vector<asio::ip::address> addresses;
  // The list belongs to getaddrinfo and must be given back with freeaddrinfo, also when growing
  // the vector throws.
  try {
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
      if (entry->ai_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        // The socket structure holds the address in network byte order, while address_v4 takes an
        // integer in host order.
        addresses.emplace_back(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
      } else if (entry->ai_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
        asio::ip::address_v6::bytes_type bytes{};
        std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr),
                  bytes.begin());
        // The scope id names the interface of a link-local address, which could not be connected
        // to without it.
        addresses.emplace_back(asio::ip::address_v6(bytes, in6->sin6_scope_id));
      }
    }
  } catch (...) {
    freeaddrinfo(found);
    throw;
  }
  freeaddrinfo(found);
  return addresses;
}

std::mutex resolver_mutex;
internal::PushgatewayResolver* installed_resolver = nullptr;  // guarded by resolver_mutex

internal::PushgatewayResolver current_resolver() {
  // Returns a copy made under the lock, so a lookup keeps the resolver it started with even if
  // another is installed meanwhile.
  const std::lock_guard<std::mutex> lock(resolver_mutex);
  return installed_resolver != nullptr ? *installed_resolver
                                       : internal::PushgatewayResolver(system_resolve);
}

// A lookup on a thread of its own, which the caller stops waiting for at
// its deadline: the system's resolver cannot be cut short, so a lookup
// past the deadline finishes unwatched and its result is dropped.
struct Lookup {
  // Guards the other fields, which the lookup thread writes and the waiting caller reads.
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::vector<asio::ip::address> addresses;
  std::exception_ptr error;
};

std::vector<asio::ip::address> resolve_within(const std::string& host,
                                              std::chrono::steady_clock::time_point deadline,
                                              const std::string& where,
                                              std::chrono::milliseconds timeout) {
  // Shared between the caller and the detached thread: whichever finishes last frees it, so a late
  // lookup still has somewhere to write after the caller has thrown.
  auto lookup = std::make_shared<Lookup>();
  // `current_resolver()` is evaluated here, on the caller's thread. The lambda captures by value,
  // since `host` may be gone by the time a late lookup reads it.
  std::thread([lookup, host, resolver = current_resolver()]() noexcept {
    std::vector<asio::ip::address> addresses;
    std::exception_ptr error;
    try {
      addresses = resolver(host);
    } catch (...) {
      error = std::current_exception();
    }
    // The lookup ran into locals without the lock. Were the lock held during it, the caller could
    // not reacquire the mutex at its deadline and would wait for the resolver after all.
    const std::lock_guard<std::mutex> lock(lookup->mutex);
    lookup->addresses = std::move(addresses);
    lookup->error = error;
    lookup->done = true;
    lookup->done_cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(lookup->mutex);
  // The predicate covers a lookup that finished before the wait began, and spurious wakeups. It is
  // tested once more at the deadline, so a result that has just arrived is still used.
  if (!lookup->done_cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
    throw std::system_error(std::make_error_code(std::errc::timed_out),
                            "cannot resolve " + where + " (timed out after " +
                                std::to_string(timeout.count()) + " ms)");
  }
  // A system_error is thrown anew with the same code and a message naming the host; an exception
  // of another type passes through unchanged.
  if (lookup->error) {
    try {
      std::rethrow_exception(lookup->error);
    } catch (const std::system_error& e) {
      throw std::system_error(e.code(), "cannot resolve " + where);
    }
  }
  // A resolver may succeed with no address. That counts as a failure here, so the caller can rely
  // on at least one.
  if (lookup->addresses.empty()) {
    throw std::system_error(EAI_NONAME, resolver_category(), "cannot resolve " + where);
  }
  return std::move(lookup->addresses);
}

}  // namespace

namespace internal {

void set_pushgateway_resolver(PushgatewayResolver resolver) {
  // Kept for the life of the process: a lookup that timed out may still
  // call the one it took.
  static std::vector<std::unique_ptr<PushgatewayResolver>> kept;
  const std::lock_guard<std::mutex> lock(resolver_mutex);
  // An empty resolver brings back the system's lookup; those installed earlier stay in `kept`.
  if (!resolver) {
    installed_resolver = nullptr;
    return;
  }
  kept.push_back(std::make_unique<PushgatewayResolver>(std::move(resolver)));
  installed_resolver = kept.back().get();
}

}  // namespace internal

// Everything a push needs, set up by the constructor and extended by `add`. `send` only reads it,
// and keeps the state of its connection in locals, so that several pushes can run at once.
struct Pushgateway::Impl {
  Url url;
  std::string job;
  GroupingKey grouping;
  Options options;
  std::string path;
  // Null for an http URL; `send` dereferences it only when `url.tls` is set.
  std::unique_ptr<ssl::context> tls;
  PrometheusExposition exposition;
  // The registries added, and the family each is added as.
  std::vector<std::pair<const Metrics*, std::string>> registries;

  // Refuses a registry added already, naming the family it was added as.
  void check_new(const Metrics& registry, const std::string& family) const;

  void send(http::verb method) const;
  // The addresses to connect to, resolved by the deadline: for
  // credentials over plain HTTP, the loopback ones alone. Throws
  // std::system_error, and std::runtime_error when credentials would go in
  // the clear beyond the loopback.
  [[nodiscard]] std::vector<tcp::endpoint> endpoints(
      std::chrono::steady_clock::time_point deadline) const;
};

std::vector<tcp::endpoint> Pushgateway::Impl::endpoints(
    std::chrono::steady_clock::time_point deadline) const {
  std::vector<asio::ip::address> addresses;
  if (url.host_is_address) {
    addresses.push_back(asio::ip::make_address(url.host));
  } else {
    addresses = resolve_within(url.host, deadline, url.where, options.connect_timeout);
  }
  // parse_url left a number from 1 to 65535 here, so the narrowing loses nothing.
  const auto port = static_cast<std::uint16_t>(std::stoul(url.port));
  std::vector<tcp::endpoint> endpoints;
  std::string refused;
  for (const asio::ip::address& address : addresses) {
    // Credentials in the clear go to loopback addresses only: the others
    // are not even connected to.
    if (!options.username.empty() && !url.tls && !address.is_loopback()) {
      refused += (refused.empty() ? "" : ", ") + address.to_string();
      continue;
    }
    endpoints.emplace_back(address, port);
  }
  // `addresses` held at least one entry, so an empty result means that each was refused above and
  // `refused` lists them all.
  if (endpoints.empty()) {
    throw std::runtime_error("credentials go over plain HTTP to loopback addresses only, and " +
                             url.host + " is " + refused + ": use https");
  }
  return endpoints;
}

void Pushgateway::Impl::send(http::verb method) const {
  http::request<http::string_body> request(method, path, kHttp11);
  request.set(http::field::host, url.host_field);
  request.set(http::field::user_agent, "velnora");
  // Asks the gateway to close the connection after its answer, since each call opens a new one.
  request.keep_alive(false);
  if (method != http::verb::delete_) {
    request.set(http::field::content_type, kContentType);
    // Rendering and compressing come before the deadline is set, so they take no time from the
    // connect timeout, and an exception from them leaves before anything is connected.
    std::string body = exposition.render();
    if (options.gzip) {
      // zlib's default level: a push happens once, and its bytes may cross
      // a network.
      body = internal::gzip(body, Z_DEFAULT_COMPRESSION, "the push");
      request.set(http::field::content_encoding, "gzip");
    }
    request.body() = std::move(body);
  }
  if (!options.username.empty()) {
    // The header carries "username:password" in padded base64: "a" and "b" give "Basic YTpi".
    request.set(http::field::authorization,
                "Basic " + base64(options.username + ":" + options.password, kBase64, true));
  }
  // Sets Content-Length from the body, so it must follow the last change to the body, compression
  // included.
  request.prepare_payload();

  // Declared before the socket, and so destroyed after it: the socket refers to this context.
  asio::io_context io;
  // One fixed point in time shared by lookup, connect and TLS handshake. With 5 s allowed and 3 s
  // spent on the lookup, the other two have 2 s left together.
  const auto deadline = std::chrono::steady_clock::now() + options.connect_timeout;
  const std::vector<tcp::endpoint> addresses = endpoints(deadline);
  beast::tcp_stream socket(io);
  socket.expires_at(deadline);
  beast::error_code result;
  tcp::endpoint connected;
  // Tries the endpoints in turn until one accepts; the single expiry covers all the attempts, not
  // each one.
  socket.async_connect(addresses, [&](beast::error_code ec, const tcp::endpoint& endpoint) {
    result = ec;
    connected = endpoint;
  });
  run(io);
  if (result) {
    fail(result, "cannot connect to " + url.where, options.connect_timeout);
  }
  // The request goes out whole at once, not after the gateway's delayed
  // ACK of the TLS handshake's last flight.
  beast::error_code ignored;
  // A failure to set the option costs only delay, so its error is dropped and the push goes on.
  socket.socket().set_option(tcp::no_delay(true), ignored);

  Answer answer;
  const std::string& where = url.where;
  if (!url.tls) {
    // Only loopback addresses were connected to (see `endpoints`).
    assert(options.username.empty() || connected.address().is_loopback());
    answer = exchange(io, socket, request, options, where);
  } else {
    // Takes over the connected socket; `socket` is moved from and not used after this.
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls);
    SSL* const native = stream.native_handle();
    X509_VERIFY_PARAM* const param = SSL_get0_param(native);
    // The name must be in the certificate's subject alternative names: the
    // subject's common name is never taken for it, as Go's clients (and so
    // Prometheus's) do not take it either.
    X509_VERIFY_PARAM_set_hostflags(
        param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    // The `&&` belongs to the name branch alone: the server name extension carries host names, not
    // addresses, so it is sent only for a name. All of this must be set before the handshake,
    // during which the certificate is checked.
    const bool named = url.host_is_address ? X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str())
                                           : X509_VERIFY_PARAM_set1_host(param, url.host.c_str(),
                                                                         url.host.size()) &&
                                                 SSL_set_tlsext_host_name(native, url.host.c_str());
    if (!named) {
      throw std::bad_alloc();
    }
    // The handshake gets what is left until the connect deadline, not a fresh timeout.
    beast::get_lowest_layer(stream).expires_at(deadline);
    stream.async_handshake(ssl::stream_base::client,
                           [&result](beast::error_code ec) { result = ec; });
    run(io);
    // A certificate that does not verify, or does not name the host, also ends up here, because
    // the context verifies the peer during the handshake.
    if (result) {
      fail(result, "TLS handshake with " + where + " failed", options.connect_timeout);
    }
    answer = exchange(io, stream, request, options, where);
  }

  // Redirects are not followed: a 302 is reported as an error like a 400.
  if (answer.status < 200 || answer.status > 299) {
    // `start` keeps the bytes as received for `body_start()`, while `shown` is a view of it
    // without trailing newlines and spaces, for the message.
    std::string start = answer.body.substr(0, PushgatewayError::kBodyStartBytes);
    std::string_view shown = start;
    while (!shown.empty() && (shown.back() == '\n' || shown.back() == ' ')) {
      shown.remove_suffix(1);
    }
    // Must be built before `start` is moved from below, since `shown` points into it.
    const std::string message = std::string(http::to_string(method)) + " " + path + ": " + where +
                                " answered " + std::to_string(answer.status) + " " + answer.reason +
                                (shown.empty() ? "" : ": " + printable(shown));
    throw PushgatewayError(message, answer.status, std::move(start));
  }
}

Pushgateway::Pushgateway(const std::string& url, std::string job, GroupingKey grouping,
                         Options options)
    : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  // Parsed first because the credential and TLS checks below depend on the scheme and the host.
  impl.url = parse_url(url);
  if (job.empty()) {
    throw std::invalid_argument("the job name is empty");
  }
  if (!is_valid_utf8(job)) {
    throw std::invalid_argument("the job name \"" + printable(job) + "\" is not valid UTF-8");
  }
  for (const auto& [name, value] : grouping) {
    // A family with this label checks it by exactly the exposition's rules.
    const PrometheusFamily check("velnora_grouping", name);
    if (name == "job") {
      throw std::invalid_argument("grouping label \"job\" is taken: the job is given on its own");
    }
    if (!is_valid_utf8(value)) {
      throw std::invalid_argument("grouping label \"" + name + "\": the value \"" +
                                  printable(value) + "\" is not valid UTF-8");
    }
  }
  if (options.connect_timeout.count() <= 0 || options.write_timeout.count() <= 0 ||
      options.read_timeout.count() <= 0) {
    throw std::invalid_argument("the connect, write and read timeouts must be positive");
  }
  // Basic auth splits the pair at its first colon: a username "a:b" would arrive as user "a" with
  // "b" at the head of the password. The password itself may hold colons.
  if (options.username.find(':') != std::string::npos) {
    throw std::invalid_argument("a basic auth username may not hold ':'");
  }
  // Only an address literal can be judged here. A host name may resolve differently each time, so
  // `endpoints` checks it at every push.
  if (!options.username.empty() && !impl.url.tls && impl.url.host_is_address &&
      !is_loopback_literal(impl.url.host)) {
    throw std::invalid_argument("credentials go over plain HTTP to loopback addresses only, and " +
                                impl.url.host + " is not one: use https");
  }
  if (impl.url.tls) {
    impl.tls = std::make_unique<ssl::context>(ssl::context::tls_client);
    SSL_CTX* native = impl.tls->native_handle();
    // Refuses TLS 1.0 and 1.1, whatever the gateway offers.
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    impl.tls->set_verify_mode(ssl::verify_peer);
    // Read whole here, so that a missing or unreadable file is reported
    // with the system's reason, and one that is not PEM with OpenSSL's.
    if (const auto ca = internal::read_pem("CA", "ca", options.ca_file, "")) {
      internal::use_ca_certificates(native, *ca, false);
    } else {
      beast::error_code ec;
      impl.tls->set_default_verify_paths(ec);
      if (ec) {
        throw std::runtime_error("cannot load the system's CA certificates: " + ec.message());
      }
    }
    // Having both or neither is settled before either is read, so the key file is known to be
    // named where its contents are dereferenced below.
    if (options.cert_file.empty() != options.key_file.empty()) {
      throw std::invalid_argument(
          "a client certificate (cert_file) and its key (key_file) go "
          "together");
    }
    if (const auto cert = internal::read_pem("certificate chain", "cert", options.cert_file, "")) {
      internal::use_certificate_chain(native, *cert);
      internal::use_private_key(native,
                                *internal::read_pem("private key", "key", options.key_file, ""));
    }
  } else if (!options.ca_file.empty() || !options.cert_file.empty() || !options.key_file.empty()) {
    throw std::invalid_argument(
        "a CA file or a client certificate is given, but the gateway URL is not https");
  }
  impl.path = impl.url.prefix + "/metrics";
  append_segment(impl.path, "job", job);
  // The map yields labels in name order, so equal keys give the same path however they were
  // written: "host" and "dc" give "/dc/.../host/...".
  for (const auto& [name, value] : grouping) {
    append_segment(impl.path, name, value);
  }
  // The arguments are moved only now, since the checks and the path above still read them.
  impl.job = std::move(job);
  impl.grouping = std::move(grouping);
  impl.options = std::move(options);
}

Pushgateway::Pushgateway(const std::string& url, std::string job, GroupingKey grouping)
    : Pushgateway(url, std::move(job), std::move(grouping), Options()) {}

// The destructor and the moves are defined here, where Impl is complete; the header only declares
// it, and unique_ptr cannot delete an incomplete type.
Pushgateway::~Pushgateway() = default;
Pushgateway::Pushgateway(Pushgateway&&) noexcept = default;
Pushgateway& Pushgateway::operator=(Pushgateway&&) noexcept = default;

void Pushgateway::Impl::check_new(const Metrics& registry, const std::string& family) const {
  for (const auto& [other, other_family] : registries) {
    // Compared by address: two registries with the same contents are still two registries.
    if (other == &registry) {
      std::string message = "family \"" + family;
      message += "\": this registry is already added as \"";
      message += other_family;
      message += '"';
      throw std::invalid_argument(message);
    }
  }
}

void Pushgateway::add(PrometheusFamily family, Metrics& registry) {
  if (family.label() == "job" || impl_->grouping.count(family.label()) != 0) {
    throw std::invalid_argument("family \"" + family.name() + "\": its label \"" + family.label() +
                                "\" is a grouping label, which the gateway sets on every sample");
  }
  impl_->check_new(registry, family.name());
  // Room is made before the exposition changes, so that the `emplace_back` at the end does not
  // have to grow the vector.
  impl_->registries.reserve(impl_->registries.size() + 1);
  // Copied now, because `family` is moved from on the next line.
  const std::string name = family.name();
  impl_->exposition.add(std::move(family), registry);
  impl_->registries.emplace_back(&registry, name);
}

void Pushgateway::add(const PrometheusSeries& series, Metrics& registry) {
  const PrometheusFamily& fallback = series.fallback();
  // Only the fallback's label is a reason to refuse the whole series; clashing labels of single
  // names are dealt with below.
  if (fallback.label() == "job" || impl_->grouping.count(fallback.label()) != 0) {
    throw std::invalid_argument("family \"" + fallback.name() + "\": its label \"" +
                                fallback.label() +
                                "\" is a grouping label, which the gateway sets on every sample");
  }
  const std::string& name = fallback.name();
  impl_->check_new(registry, name);
  // A series with a grouping label would have it overwritten by the group's
  // value, and merge with others: such names go whole into the fallback.
  std::vector<std::string> grouping{"job"};
  for (const auto& [label, value] : impl_->grouping) {
    grouping.push_back(label);
  }
  impl_->registries.reserve(impl_->registries.size() + 1);
  impl_->exposition.add(series.without_labels(std::move(grouping)), registry);
  impl_->registries.emplace_back(&registry, name);
}

// PUT, POST and DELETE differ only in the verb handed to `send`, which leaves out the body for
// DELETE.
void Pushgateway::push() const { impl_->send(http::verb::put); }

void Pushgateway::push_add() const { impl_->send(http::verb::post); }

void Pushgateway::remove() const { impl_->send(http::verb::delete_); }

const std::string& Pushgateway::path() const noexcept { return impl_->path; }

}  // namespace velnora
