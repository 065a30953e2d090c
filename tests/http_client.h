// A small HTTP client for the endpoint's tests, built on Boost.Beast: every
// operation has a deadline, so a server that misbehaves fails a test
// instead of hanging it. Connects to 127.0.0.1 only.

#ifndef VELNORA_TESTS_HTTP_CLIENT_H_
#define VELNORA_TESTS_HTTP_CLIENT_H_

#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velnora_test {

struct Reply {
  unsigned int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // as received

  [[nodiscard]] std::string header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? "" : found->second;
  }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

class HttpClient {
 public:
  // Connects to 127.0.0.1:`port`; `connected()` says whether it worked.
  explicit HttpClient(std::uint16_t port,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  HttpClient(HttpClient&&) = delete;
  HttpClient& operator=(HttpClient&&) = delete;
  ~HttpClient();

  [[nodiscard]] bool connected() const { return connected_; }

  // Writes `bytes` as they are; false when the connection failed.
  bool send(std::string_view bytes);
  // Writes an HTTP/1.1 request.
  bool request(const std::string& method, const std::string& target, const Headers& headers = {});
  // Reads one response; nothing when the connection ends or the deadline
  // passes first. The answer to HEAD has no body whatever its headers say.
  std::optional<Reply> read(bool head = false);
  // Waits up to `within` for the server to close the connection, reading
  // and discarding whatever comes; true when it closed, or an earlier read
  // already saw it close or reset the connection.
  bool closed_by_server(std::chrono::milliseconds within);
  // Aborts the connection with a reset.
  void reset();

 private:
  void run();
  // Remembers that the server ended the connection, when `ec` says so.
  void note_end(const boost::beast::error_code& ec);

  std::chrono::milliseconds timeout_;
  boost::asio::io_context io_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  bool connected_ = false;
  bool ended_ = false;
};

// One request on a connection of its own.
std::optional<Reply> fetch(std::uint16_t port, const std::string& method = "GET",
                           const std::string& target = "/metrics", const Headers& headers = {});

// The text that a gzip body holds; throws std::runtime_error when it is not
// a complete gzip stream.
std::string gunzip(const std::string& compressed);

}  // namespace velnora_test

#endif  // VELNORA_TESTS_HTTP_CLIENT_H_
