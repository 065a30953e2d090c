#include "http_client.h"

#include <zlib.h>

#include <boost/asio/ip/tcp.hpp>
#include <cctype>
#include <stdexcept>

namespace velnora_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

HttpClient::HttpClient(std::uint16_t port, std::chrono::milliseconds timeout)
    : timeout_(timeout), stream_(io_) {
  stream_.expires_after(timeout_);
  stream_.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port),
                        [this](beast::error_code ec) { connected_ = !ec; });
  run();
}

HttpClient::~HttpClient() {
  beast::error_code ignored;
  stream_.socket().close(ignored);
}

void HttpClient::run() {
  io_.restart();
  io_.run();
}

bool HttpClient::send(std::string_view bytes) {
  bool ok = false;
  stream_.expires_after(timeout_);
  asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()),
                    [&ok](beast::error_code ec, std::size_t /*n*/) { ok = !ec; });
  run();
  return ok;
}

bool HttpClient::request(const std::string& method, const std::string& target,
                         const Headers& headers) {
  http::request<http::empty_body> request;
  request.method_string(method);
  request.target(target);
  request.version(11);
  request.set(http::field::host, "127.0.0.1");
  for (const auto& [name, value] : headers) {
    request.insert(name, value);
  }
  bool ok = false;
  stream_.expires_after(timeout_);
  http::async_write(stream_, request, [&ok](beast::error_code ec, std::size_t /*n*/) { ok = !ec; });
  run();
  return ok;
}

std::optional<Reply> HttpClient::read(bool head) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  parser.skip(head);
  bool ok = false;
  stream_.expires_after(timeout_);
  http::async_read(stream_, buffer_, parser, [&](beast::error_code ec, std::size_t /*n*/) {
    ok = !ec;
    note_end(ec);
  });
  run();
  if (!ok) {
    return std::nullopt;
  }
  Reply reply;
  const auto& message = parser.get();
  reply.status = message.result_int();
  for (const auto& field : message) {
    std::string name(field.name_string());
    for (auto& c : name) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    reply.headers[name] = std::string(field.value());
  }
  reply.body = message.body();
  return reply;
}

void HttpClient::note_end(const beast::error_code& ec) {
  // A reset is reported once: the reads after it may just wait.
  if (ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == http::error::end_of_stream) {
    ended_ = true;
  }
}

bool HttpClient::closed_by_server(std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  std::vector<char> sink(std::size_t{64} * 1024);
  bool failed_otherwise = false;
  while (!ended_ && !failed_otherwise && std::chrono::steady_clock::now() < deadline) {
    stream_.expires_at(deadline);
    stream_.async_read_some(asio::buffer(sink), [&](beast::error_code ec, std::size_t /*n*/) {
      note_end(ec);
      failed_otherwise = ec && !ended_;  // the deadline passed (timeout)
    });
    run();
  }
  return ended_;
}

void HttpClient::reset() {
  beast::error_code ignored;
  stream_.socket().set_option(asio::socket_base::linger(true, 0), ignored);
  stream_.socket().close(ignored);
}

std::optional<Reply> fetch(std::uint16_t port, const std::string& method, const std::string& target,
                           const Headers& headers) {
  HttpClient client(port);
  if (!client.connected() || !client.request(method, target, headers)) {
    return std::nullopt;
  }
  return client.read();
}

std::string gunzip(const std::string& compressed) {
  z_stream stream{};
  constexpr int kGzipOnly = 15 + 16;
  if (inflateInit2(&stream, kGzipOnly) != Z_OK) {
    throw std::runtime_error("inflateInit2 failed");
  }
  std::string out;
  std::vector<char> chunk(std::size_t{64} * 1024);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  int result = Z_OK;
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
    stream.avail_out = static_cast<uInt>(chunk.size());
    result = inflate(&stream, Z_NO_FLUSH);
    out.append(chunk.data(), chunk.size() - stream.avail_out);
  }
  const bool complete = result == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!complete) {
    throw std::runtime_error("not one complete gzip stream");
  }
  return out;
}

}  // namespace velnora_test
