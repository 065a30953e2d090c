// Certificates made fresh for a test through OpenSSL's C API, so that
// nothing secret is checked in: a CA, a server certificate for 127.0.0.1
// and ::1 signed by it (with a P-256 key, and another with an RSA key), a
// client certificate signed by it (subject alternative name DNS
// client.test) and four more for the same key, each with one subject
// alternative name of another form (IP 192.0.2.10, IP 2001:db8::10, email
// prometheus@example.test, URI spiffe://example.test/prometheus), and a
// second, unrelated CA with a client certificate of its own (DNS
// stranger.test). Every file is PEM, in a temporary directory removed with
// the object. Keys are P-256 but for the RSA server's.
//
//   velnora_test::TestCertificates certs;
//   options.tls.cert_file = certs.server_cert;
//   options.tls.key_file = certs.server_key;
//
// Thread safety: construct and destroy on one thread; the paths may be read
// from any.

#ifndef VELNORA_TESTS_TEST_CERTIFICATES_H_
#define VELNORA_TESTS_TEST_CERTIFICATES_H_

#include <string>

namespace velnora_test {

class TestCertificates {
 public:
  // Makes the keys and certificates and writes them. Throws
  // std::runtime_error naming the OpenSSL step that failed.
  TestCertificates();
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;
  TestCertificates(TestCertificates&&) = delete;
  TestCertificates& operator=(TestCertificates&&) = delete;

  // Writes `text` to a file `name` in the directory; returns its path.
  [[nodiscard]] std::string write(const std::string& name, const std::string& text) const;

  // Writes a new P-256 key and a server certificate for it, signed by the
  // CA, with a serial of its own, to `cert_path` and `key_path`, each by a
  // rename over the old file. Returns the serial. Throws std::runtime_error.
  [[nodiscard]] long reissue_server(const std::string& cert_path,
                                    const std::string& key_path) const;

  std::string dir;
  std::string ca_cert;
  std::string server_cert;
  std::string server_key;
  std::string rsa_server_cert;
  std::string rsa_server_key;
  std::string client_cert;
  std::string client_key;
  // For client_key, as client_cert is.
  std::string ipv4_client_cert;
  std::string ipv6_client_cert;
  std::string email_client_cert;
  std::string uri_client_cert;
  std::string other_ca_cert;
  std::string other_client_cert;
  std::string other_client_key;
};

}  // namespace velnora_test

#endif  // VELNORA_TESTS_TEST_CERTIFICATES_H_
