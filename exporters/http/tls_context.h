// The TLS side of the HTTP endpoint: the OpenSSL server context that
// HttpEndpoint::TlsOptions describe, with the meaning that Go's crypto/tls
// gives the same settings of the web configuration file. Internal to
// velnora::http, not installed.
//
//   std::shared_ptr<const velnora::internal::TlsContext> tls =
//       velnora::internal::make_tls_context(options.tls);  // null for plain HTTP
//   beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls->context());
//
// What it sets: the versions (TLS 1.2 and later unless asked otherwise; 1.0
// and 1.1 at OpenSSL's security level 0, without which OpenSSL 3 refuses
// them); the suites of TLS 1.2 and older by their IANA names (Go's), by
// default Go's secure ones (ECDHE with AES-GCM or ChaCha20-Poly1305);
// TLS 1.3's suites as OpenSSL has them, which are Go's three; the groups;
// the server's suite order; the client certificate policy, with the
// client CAs named in the handshake and the subject alternative names a
// verified client certificate must show; ALPN, answering "http/1.1" when
// the client offers it; no compression and no renegotiation.
//
// Thread safety: make_tls_context may be called from any thread. A
// context, once made, is not changed, and may serve any number of
// connections on any threads at once.

#ifndef VELNORA_EXPORTERS_TLS_CONTEXT_H_
#define VELNORA_EXPORTERS_TLS_CONTEXT_H_

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http_endpoint.h"

namespace velnora::internal {

// A server context and what its verification callback reads.
class TlsContext {
 public:
  // Use make_tls_context.
  TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  TlsContext(TlsContext&&) = delete;
  TlsContext& operator=(TlsContext&&) = delete;
  ~TlsContext() = default;

  // For a stream of the connection; its settings are not to be changed.
  [[nodiscard]] boost::asio::ssl::context& context() const noexcept { return context_; }

  // Read by the verification callback of the handshakes.
  struct ClientCheck {
    bool verify = false;  // false: any certificate is taken as it is
    std::vector<std::string> allowed_sans;
  };
  ClientCheck client_check;

 private:
  // Mutable only because Beast's streams take it by reference to non-const;
  // nothing changes it after make_tls_context.
  mutable boost::asio::ssl::context context_;
};

// PEM text, from a file or given inline, and how messages name it.
struct Pem {
  std::string what;  // "certificate chain", "private key", "client CA", ...
  std::string file;  // empty when given inline
  std::string text;

  // "the WHAT file \"FILE\"", or "the WHAT given inline".
  [[nodiscard]] std::string where() const;
};

// One of `file` and `inline_text` (the option `option` and its `_file`),
// read whole (read_regular_file, naming it the "WHAT file"); nothing when
// neither is given. Throws std::invalid_argument when both are, and what
// read_regular_file throws.
[[nodiscard]] std::optional<Pem> read_pem(const std::string& what, const std::string& option,
                                          const std::string& file, const std::string& inline_text);

// Has `native` present the chain in `pem`, its first certificate being
// the leaf; the key of the leaf. Each throws std::invalid_argument naming
// `pem` and, when it holds no PEM block of the kind asked for, what it
// holds instead ("it holds a private key, not a certificate", "it holds no
// private key, only PEM blocks of type \"PUBLIC KEY\"", "no start line: it
// holds no PEM block"), or else OpenSSL's reason ("key values mismatch").
// An encrypted key is refused ("it holds an encrypted private key"), never
// prompted for.
void use_certificate_chain(SSL_CTX* native, const Pem& pem);
void use_private_key(SSL_CTX* native, const Pem& pem);

// Adds every CA certificate in `pem` to those `native` verifies peers
// against, and, when `name_them` (a server asking for client
// certificates), names them to clients in the handshake. Throws
// std::invalid_argument naming `pem` when it holds none (saying what it
// holds instead, as above) or OpenSSL refuses one.
void use_ca_certificates(SSL_CTX* native, const Pem& pem, bool name_them);

// OpenSSL's number of `version` (TLS1_2_VERSION, ...). Never throws.
[[nodiscard]] int tls_version_number(HttpEndpoint::TlsVersion version) noexcept;

// The context that `tls` describes, or null when `tls.enabled()` is false.
// Reads the certificate, key and CA files (read_regular_file, files.h).
// Throws std::invalid_argument when an option goes without one it needs or
// with one it excludes, when a version, a suite or a setting cannot be
// served (the message names the option or the suite), and when a
// certificate, key or CA is not a regular file or holds nothing OpenSSL can
// use (the message names the file, or the option for PEM given inline, and
// what it holds instead or OpenSSL's reason); std::system_error when a file
// cannot be read (with the system's reason); std::bad_alloc.
[[nodiscard]] std::shared_ptr<const TlsContext> make_tls_context(
    const HttpEndpoint::TlsOptions& tls);

// The files that `tls` names, those not empty, in the order certificate,
// key, client CA.
[[nodiscard]] std::vector<std::string> tls_files(const HttpEndpoint::TlsOptions& tls);

}  // namespace velnora::internal

#endif  // VELNORA_EXPORTERS_TLS_CONTEXT_H_
