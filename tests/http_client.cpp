#include "http_client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>

namespace velnora_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

std::string basic_authorization(const std::string& user, const std::string& password) {
  const std::string credential = user + ":" + password;
  std::string encoded(4 * ((credential.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                reinterpret_cast<const unsigned char*>(credential.data()),
                                static_cast<int>(credential.size()));
  encoded.resize(static_cast<std::size_t>(n));
  return "Basic " + encoded;
}

HttpClient::HttpClient(std::uint16_t port, const ClientTls& tls, std::chrono::milliseconds timeout,
                       bool no_delay)
    : HttpClient(port, timeout, no_delay) {
  if (!connected_) {
    return;
  }
  connected_ = false;
  context_.emplace(ssl::context::tls_client);
  context_->load_verify_file(tls.ca_file);
  context_->set_verify_mode(ssl::verify_peer);
  if (tls.only_tls12) {
    SSL_CTX_set_max_proto_version(context_->native_handle(), TLS1_2_VERSION);
  }
  context_->set_verify_callback(ssl::host_name_verification("127.0.0.1"));
  if (!tls.cert_file.empty()) {
    context_->use_certificate_chain_file(tls.cert_file);
    context_->use_private_key_file(tls.key_file, ssl::context::pem);
  }
  tls_.emplace(stream_, *context_);
  stream_.expires_after(timeout_);
  tls_->async_handshake(ssl::stream_base::client, [this](beast::error_code ec) {
    connected_ = !ec;
    handshake_error_ = ec ? ec.message() : "";
  });
  run();
}

HttpClient::HttpClient(std::uint16_t port, std::chrono::milliseconds timeout, bool no_delay)
    : timeout_(timeout), stream_(io_) {
  stream_.expires_after(timeout_);
  stream_.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port),
                        [this](beast::error_code ec) { connected_ = !ec; });
  run();
  if (connected_ && no_delay) {
    beast::error_code ignored;
    stream_.socket().set_option(tcp::no_delay(true), ignored);
  }
}

bool HttpClient::answer_ready() {
  beast::error_code ec;
  return buffer_.size() > 0 || stream_.socket().available(ec) > 0;
}

std::uint16_t HttpClient::local_port() const {
  beast::error_code ec;
  const tcp::endpoint local = stream_.socket().local_endpoint(ec);
  return ec ? 0 : local.port();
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
  with_stream([&](auto& stream) {
    asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()),
                      [&ok](beast::error_code ec, std::size_t /*n*/) { ok = !ec; });
  });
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
  with_stream([&](auto& stream) {
    http::async_write(stream, request,
                      [&ok](beast::error_code ec, std::size_t /*n*/) { ok = !ec; });
  });
  run();
  return ok;
}

std::optional<Reply> HttpClient::read(bool head) {
  http::response_parser<http::string_body> parser;
  // A large limit rather than none, which Beast 1.74 does not apply
  // consistently.
  parser.body_limit(std::uint64_t{1} << 32U);
  parser.skip(head);
  bool ok = false;
  stream_.expires_after(timeout_);
  with_stream([&](auto& stream) {
    http::async_read(stream, buffer_, parser, [&](beast::error_code ec, std::size_t /*n*/) {
      ok = !ec;
      note_end(ec);
    });
  });
  run();
  if (!ok) {
    return std::nullopt;
  }
  Reply reply;
  auto& message = parser.get();
  reply.status = message.result_int();
  for (const auto& field : message) {
    std::string name(field.name_string());
    for (auto& c : name) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    reply.headers[name] = std::string(field.value());
  }
  reply.body = std::move(message.body());
  return reply;
}

void HttpClient::note_end(const beast::error_code& ec) {
  // A reset is reported once: the reads after it may just wait. Over TLS,
  // the server's close_notify, or a close without one.
  if (ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == http::error::end_of_stream || ec == ssl::error::stream_truncated) {
    ended_ = true;
  }
}

bool HttpClient::closed_by_server(std::chrono::milliseconds within, std::size_t* received) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  std::vector<char> sink(std::size_t{64} * 1024);
  bool failed_otherwise = false;
  while (!ended_ && !failed_otherwise && std::chrono::steady_clock::now() < deadline) {
    stream_.expires_at(deadline);
    with_stream([&](auto& stream) {
      stream.async_read_some(asio::buffer(sink), [&](beast::error_code ec, std::size_t n) {
        if (received != nullptr) {
          *received += n;
        }
        note_end(ec);
        failed_otherwise = ec && !ended_;  // the deadline passed (timeout)
      });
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

std::size_t HttpClient::unread_bytes() {
  beast::error_code ignored;
  return stream_.socket().available(ignored);
}

std::optional<Reply> fetch(std::uint16_t port, const std::string& method, const std::string& target,
                           const Headers& headers) {
  HttpClient client(port);
  if (!client.connected() || !client.request(method, target, headers)) {
    return std::nullopt;
  }
  return client.read();
}

std::optional<Reply> fetch_tls(std::uint16_t port, const ClientTls& tls, const Headers& headers) {
  HttpClient client(port, tls);
  if (!client.connected() || !client.request("GET", "/metrics", headers)) {
    return std::nullopt;
  }
  return client.read();
}

namespace {

std::string lower_case(std::string_view text) {
  std::string lowered(text);
  for (auto& c : lowered) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return lowered;
}

struct SslCtxFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// The descriptor of a blocking loopback connection whose reads and writes
// give up after ten seconds; closed with the object.
class ProbeSocket {
 public:
  explicit ProbeSocket(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    timeval timeout{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ProbeSocket(const ProbeSocket&) = delete;
  ProbeSocket& operator=(const ProbeSocket&) = delete;
  ProbeSocket(ProbeSocket&&) = delete;
  ProbeSocket& operator=(ProbeSocket&&) = delete;
  ~ProbeSocket() { ::close(fd_); }
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] bool connected() const { return connected_; }

 private:
  int fd_;
  bool connected_ = false;
};

// What the handshake showed, kept with the connection for the callbacks.
int result_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

ProbeResult* result_of(const SSL* ssl) {
  return static_cast<ProbeResult*>(SSL_get_ex_data(ssl, result_index()));
}

// The alerts read apart from those written: the client sends its own when
// the server answers with a version it does not offer, say. (SSL_CB_READ_ALERT
// is SSL_CB_ALERT | SSL_CB_READ: masked with it, a written alert matches.)
void note_alert(const SSL* ssl, int where, int value) {
  ProbeResult* result = result_of(ssl);
  if ((where & SSL_CB_ALERT) == 0 || result == nullptr) {
    return;
  }
  if ((where & SSL_CB_READ) != 0) {
    result->alert = value & 0xff;
  } else if ((where & SSL_CB_WRITE) != 0) {
    result->client_alert = value & 0xff;
  }
}

// Throws only std::bad_alloc.
std::string rfc2253(const X509_NAME* name) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (bio == nullptr || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) {
    return "(a name that cannot be printed)";
  }
  char* text = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &text);
  return {text, static_cast<std::size_t>(length)};
}

// Called when the server asks for a certificate, before the client sends
// its own (or none): the CA names came with the request.
int note_certificate_request(SSL* ssl, void* /*arg*/) {
  ProbeResult* result = result_of(ssl);
  if (result == nullptr) {
    return 1;
  }
  result->certificate_requested = true;
  const STACK_OF(X509_NAME)* names = SSL_get_client_CA_list(ssl);
  try {
    for (int i = 0; names != nullptr && i < sk_X509_NAME_num(names); ++i) {
      result->client_ca_names.push_back(rfc2253(sk_X509_NAME_value(names, i)));
    }
  } catch (const std::bad_alloc&) {
    return 0;  // ends the handshake: nothing may be thrown through OpenSSL
  }
  return 1;
}

using Context = std::unique_ptr<SSL_CTX, SslCtxFree>;

Context client_context() {
  Context context(SSL_CTX_new(TLS_client_method()));
  if (context == nullptr) {
    throw std::runtime_error("SSL_CTX_new failed");
  }
  return context;
}

std::string version_name(int version) {
  switch (version) {
    case TLS1_VERSION:
      return "TLS 1.0";
    case TLS1_1_VERSION:
      return "TLS 1.1";
    case TLS1_2_VERSION:
      return "TLS 1.2";
    case TLS1_3_VERSION:
      return "TLS 1.3";
    default:
      return "TLS version " + std::to_string(version);
  }
}

// Sets on `context` what `options` ask the client to offer, but for the
// versions, which are `min` and `max` (0: OpenSSL's). Returns what OpenSSL
// refused, or nothing.
std::optional<std::string> set_offer(SSL_CTX* context, const ProbeOptions& options, int min,
                                     int max) {
  const auto refused = [](const std::string& what) {
    ERR_clear_error();
    return std::optional<std::string>(what);
  };
  if (options.security_level_0) {
    SSL_CTX_set_security_level(context, 0);
  }
  if (min != 0 && SSL_CTX_set_min_proto_version(context, min) != 1) {
    return refused(version_name(min) + " as the lowest version");
  }
  if (max != 0 && SSL_CTX_set_max_proto_version(context, max) != 1) {
    return refused(version_name(max) + " as the highest version");
  }
  if (!options.ciphers.empty() && SSL_CTX_set_cipher_list(context, options.ciphers.c_str()) != 1) {
    return refused("the cipher list \"" + options.ciphers + "\", none of whose suites it has");
  }
  if (!options.ciphersuites.empty() &&
      SSL_CTX_set_ciphersuites(context, options.ciphersuites.c_str()) != 1) {
    return refused("the TLS 1.3 suites \"" + options.ciphersuites + "\"");
  }
  if (!options.groups.empty() && SSL_CTX_set1_groups_list(context, options.groups.c_str()) != 1) {
    return refused("the groups \"" + options.groups + "\"");
  }
  return std::nullopt;
}

// The suites a client made from `context` would offer, by OpenSSL's names
// and the IANA's: those of its list that its versions and its security
// level allow.
std::vector<std::string> offered_suites(SSL_CTX* context) {
  const std::unique_ptr<SSL, SslFree> ssl(SSL_new(context));
  if (ssl == nullptr) {
    throw std::runtime_error("SSL_new failed");
  }
  std::vector<std::string> names;
  // Null when no version is left to offer.
  STACK_OF(SSL_CIPHER)* supported = SSL_get1_supported_ciphers(ssl.get());
  for (int i = 0; supported != nullptr && i < sk_SSL_CIPHER_num(supported); ++i) {
    const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(supported, i);
    names.emplace_back(SSL_CIPHER_get_name(cipher));
    names.emplace_back(SSL_CIPHER_standard_name(cipher));
  }
  sk_SSL_CIPHER_free(supported);
  ERR_clear_error();
  return names;
}

// The parts one after another: what `a + b + c` makes, without the
// temporaries.
std::string joined(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (const std::string_view part : parts) {
    text += part;
  }
  return text;
}

std::vector<std::string> split(const std::string& text, std::string_view separators) {
  std::vector<std::string> parts;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t end = std::min(text.find_first_of(separators, begin), text.size());
    if (end > begin) {
      parts.push_back(text.substr(begin, end - begin));
    }
    begin = end + 1;
  }
  return parts;
}

// The names of suites in an OpenSSL cipher list, leaving out its aliases
// ("ALL", "AESGCM", "kECDHE"), which hold no '-' or '_', and its
// operations ("!aNULL", "-CHACHA20", "+RSA", "ECDHE+AES", "@SECLEVEL=0").
std::vector<std::string> suite_names(const std::string& list) {
  std::vector<std::string> names;
  for (std::string& part : split(list, ":, ;")) {
    const bool operation = std::string_view("!-+@").find(part.front()) != std::string_view::npos ||
                           part.find('+') != std::string::npos;
    if (!operation && part.find_first_of("-_") != std::string::npos) {
      names.push_back(std::move(part));
    }
  }
  return names;
}

}  // namespace

std::optional<std::string> cannot_offer(const ProbeOptions& options) {
  const std::string openssl = OpenSSL_version(OPENSSL_VERSION);
  // One by one, so that the reason names the group missing.
  for (const std::string& group : split(options.groups, ":")) {
    const Context context = client_context();
    if (SSL_CTX_set1_groups_list(context.get(), group.c_str()) != 1) {
      ERR_clear_error();
      return joined(
          {"the client cannot offer the group ", group, ": ", openssl, " has no such group"});
    }
  }
  // Each version asked for alone, with OpenSSL's suites: a build or a
  // policy may leave out part of a range.
  ProbeOptions versions_only;
  versions_only.security_level_0 = options.security_level_0;
  for (const int version : {options.min_version, options.max_version}) {
    if (version == 0) {
      continue;
    }
    const Context context = client_context();
    if (const auto refused = set_offer(context.get(), versions_only, version, version)) {
      return "the client cannot offer " + version_name(version) + ": " + openssl + " refuses " +
             *refused;
    }
    if (offered_suites(context.get()).empty()) {
      return "the client cannot offer " + version_name(version) + ": " + openssl +
             " has it disabled, or no suite for it, at security level " +
             std::to_string(SSL_CTX_get_security_level(context.get()));
    }
  }
  std::vector<std::string> asked = suite_names(options.ciphers);
  for (std::string& name : split(options.ciphersuites, ":")) {
    asked.push_back(std::move(name));
  }
  const Context context = client_context();
  const auto refused = set_offer(context.get(), options, options.min_version, options.max_version);
  const std::vector<std::string> offered =
      refused ? std::vector<std::string>() : offered_suites(context.get());
  const std::string level = std::to_string(SSL_CTX_get_security_level(context.get()));
  if (!refused && offered.empty()) {
    return "the client has no suite to offer from " +
           (options.min_version != 0 ? version_name(options.min_version) : "its lowest version") +
           " to " + (options.max_version != 0 ? version_name(options.max_version) : "its highest") +
           ": " + openssl + " leaves no version or no suite in that range at security level " +
           level;
  }
  for (const std::string& name : asked) {
    if (std::find(offered.begin(), offered.end(), name) == offered.end()) {
      return joined(
          {"the client cannot offer the suite ", name, ": ", openssl,
           refused ? " refuses " : " leaves it out at the versions asked for and security level ",
           refused ? *refused : level});
    }
  }
  if (refused) {
    return "the client cannot offer what it is asked: " + openssl + " refuses " + *refused;
  }
  return std::nullopt;
}

ProbeResult probe_tls(std::uint16_t port, const ProbeOptions& options) {
  // OpenSSL writes to the socket with write(2): a server that closed the
  // connection must not end the test with SIGPIPE.
  static const bool ignoring = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  static_cast<void>(ignoring);
  // What the client cannot offer would be dropped silently, and a refusal
  // seen would then be of something never offered.
  if (const auto reason = cannot_offer(options)) {
    throw std::runtime_error("probe: " + *reason);
  }
  ProbeResult result;
  const Context context = client_context();
  SSL_CTX* ctx = context.get();
  const auto ok = [](bool done, const char* what) {
    if (!done) {
      ERR_clear_error();
      throw std::runtime_error(std::string("probe: ") + what);
    }
  };
  if (const auto refused = set_offer(ctx, options, options.min_version, options.max_version)) {
    throw std::runtime_error("probe: OpenSSL refuses " + *refused);
  }
  if (!options.alpn.empty()) {
    std::string wire;
    for (const std::string& protocol : options.alpn) {
      wire += static_cast<char>(protocol.size());
      wire += protocol;
    }
    ok(SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                               static_cast<unsigned int>(wire.size())) == 0,
       "alpn");
  }
  if (!options.tls.ca_file.empty()) {
    ok(SSL_CTX_load_verify_locations(ctx, options.tls.ca_file.c_str(), nullptr) == 1, "CA");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  if (!options.tls.cert_file.empty()) {
    ok(SSL_CTX_use_certificate_chain_file(ctx, options.tls.cert_file.c_str()) == 1, "cert");
    ok(SSL_CTX_use_PrivateKey_file(ctx, options.tls.key_file.c_str(), SSL_FILETYPE_PEM) == 1,
       "key");
  }
  SSL_CTX_set_cert_cb(ctx, note_certificate_request, nullptr);
  SSL_CTX_set_info_callback(ctx, note_alert);
  const ProbeSocket socket(port);
  if (!socket.connected()) {
    return result;
  }
  const std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx));
  ok(ssl != nullptr, "SSL_new");
  SSL_set_ex_data(ssl.get(), result_index(), &result);
  SSL_set_fd(ssl.get(), socket.fd());
  if (SSL_connect(ssl.get()) != 1) {
    ERR_clear_error();
    return result;
  }
  result.handshake = true;
  result.version = SSL_get_version(ssl.get());
  result.cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl.get()));
  // A macro, of long type in OpenSSL 3.
  const auto group = static_cast<int>(SSL_get_negotiated_group(ssl.get()));
  const char* group_name = group == 0 ? nullptr : OBJ_nid2sn(group);
  result.group = group_name == nullptr ? "" : group_name;
  const unsigned char* alpn = nullptr;
  unsigned int alpn_length = 0;
  SSL_get0_alpn_selected(ssl.get(), &alpn, &alpn_length);
  result.alpn.assign(reinterpret_cast<const char*>(alpn), alpn_length);
  if (X509* peer = SSL_get1_peer_certificate(ssl.get()); peer != nullptr) {
    result.serial = ASN1_INTEGER_get(X509_get_serialNumber(peer));
    X509_free(peer);
  }
  const std::string_view request =
      "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) <= 0) {
    ERR_clear_error();
    return result;
  }
  http::response_parser<http::string_body> parser;
  parser.body_limit(std::uint64_t{1} << 32U);
  std::array<char, 16384> buffer{};
  std::string received;
  beast::error_code ec;
  while (!parser.is_done()) {
    const int n = SSL_read(ssl.get(), buffer.data(), static_cast<int>(buffer.size()));
    if (n <= 0) {
      ERR_clear_error();
      break;
    }
    received.append(buffer.data(), static_cast<std::size_t>(n));
    const std::size_t used = parser.put(asio::buffer(received), ec);
    received.erase(0, used);
    if (ec == http::error::need_more) {
      ec = {};
    } else if (ec) {
      break;
    }
  }
  if (parser.is_header_done()) {
    result.status = parser.get().result_int();
    for (const auto& field : parser.get()) {
      result.headers[lower_case(field.name_string())] = std::string(field.value());
    }
  }
  return result;
}

std::optional<bool> no_delay_of(std::uint16_t local, std::uint16_t peer) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    return std::nullopt;
  }
  std::optional<bool> found;
  // One stream per call, read by one thread.
  while (const dirent* entry = readdir(dir)) {  // NOLINT(concurrency-mt-unsafe)
    const int fd = std::atoi(entry->d_name);    // NOLINT(cert-err34-c): names are numbers
    sockaddr_in mine{};
    sockaddr_in theirs{};
    socklen_t length = sizeof mine;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &length) != 0 ||
        mine.sin_family != AF_INET || ntohs(mine.sin_port) != local) {
      continue;
    }
    length = sizeof theirs;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &length) != 0 ||
        ntohs(theirs.sin_port) != peer) {
      continue;
    }
    int flag = 0;
    length = sizeof flag;
    if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &flag, &length) == 0) {
      found = flag != 0;
    }
  }
  closedir(dir);
  return found;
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
