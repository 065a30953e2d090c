// Command-line helpers shared by the example programs (and the test
// servers built like them): a request for help, the web configuration
// file's option, strict number parsing, so that "9464abc" is an error and
// not port 9464, address checks, and URLs that put an IPv6 address in
// brackets.
//
//   if (velnora_examples::asks_for_help(argc, argv)) { /* usage on stdout, exit 0 */ }
//   const std::optional<std::uint16_t> port = velnora_examples::parse_port(argv[1]);
//   if (!port) { /* usage line, exit 2 */ }
//   std::cout << velnora_examples::url("https", "::1", 9464, "/metrics");  //
//   https://[::1]:9464/metrics
//
// Thread safety: the functions share no state.

#ifndef VELNORA_EXAMPLES_ARGS_H_
#define VELNORA_EXAMPLES_ARGS_H_

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace velnora_examples {

// Whether the command line asks for help: its first argument is "--help" or
// "-h". The examples then print their usage on stdout and exit 0.
inline bool asks_for_help(int argc, const char* const* argv) {
  if (argc < 2) {
    return false;
  }
  const std::string_view first = argv[1];
  return first == "--help" || first == "-h";
}

// Takes the option "--web.config.file FILE" (two arguments) or
// "--web.config.file=FILE" (one) when `args[next]` begins with
// "--web.config.file": sets `file` and moves `next` past the option.
// Returns false when it begins so but is malformed (no FILE, an empty one,
// or anything else after the option's name); true otherwise, with `file`
// and `next` unchanged when there is no such option.
inline bool take_web_config_file(const std::vector<std::string_view>& args, std::size_t& next,
                                 std::optional<std::string>& file) {
  constexpr std::string_view kOption = "--web.config.file";
  if (next >= args.size() || args[next].substr(0, kOption.size()) != kOption) {
    return true;
  }
  const std::string_view rest = args[next].substr(kOption.size());
  if (rest.empty() && next + 1 < args.size() && !args[next + 1].empty()) {
    file = std::string(args[next + 1]);
    next += 2;
    return true;
  }
  if (rest.size() > 1 && rest[0] == '=') {
    file = std::string(rest.substr(1));
    next += 1;
    return true;
  }
  return false;
}

// The unsigned decimal number that is the whole of `text` and at most
// `max`; nothing for an empty text, a sign, spaces, another base, a
// fraction, trailing characters or a value out of range.
inline std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  std::uint64_t value = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, 10);
  if (text.empty() || error != std::errc() || stop != end || value > max) {
    return std::nullopt;
  }
  return value;
}

// A TCP port, 0 to 65535, as parse_unsigned reads it.
inline std::optional<std::uint16_t> parse_port(std::string_view text) {
  const std::optional<std::uint64_t> value =
      parse_unsigned(text, std::numeric_limits<std::uint16_t>::max());
  if (!value) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(*value);
}

// Whether `text` is an IPv4 address in dotted decimal ("127.0.0.1", not
// "127.1") or an IPv6 address literal ("::1"), as the endpoint takes them.
inline bool is_address(const std::string& text) {
  unsigned char bytes[16];
  return inet_pton(AF_INET, text.c_str(), bytes) == 1 ||
         inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

// SCHEME://HOST:PORT/PATH, with an IPv6 HOST (any that holds ':') in
// brackets as URLs need it.
inline std::string url(std::string_view scheme, const std::string& host, std::uint16_t port,
                       std::string_view path) {
  const std::string bracketed = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return std::string(scheme) + "://" + bracketed + ":" + std::to_string(port) + std::string(path);
}

}  // namespace velnora_examples

#endif  // VELNORA_EXAMPLES_ARGS_H_
