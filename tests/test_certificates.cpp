#include "test_certificates.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace velnora_test {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* step) {
  if (!ok) {
    std::array<char, 256> reason{};
    ERR_error_string_n(ERR_get_error(), reason.data(), reason.size());
    ERR_clear_error();
    throw std::runtime_error(std::string("test certificates: ") + step + ": " + reason.data());
  }
}

Key make_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EVP_EC_gen");
  return key;
}

Key make_rsa_key() {
  constexpr unsigned int kBits = 2048;
  Key key(EVP_RSA_gen(kBits));
  check(key != nullptr, "EVP_RSA_gen");
  return key;
}

std::atomic<long> next_serial{1};

// A certificate for `key` named `common_name`, signed by `issuer` with
// `issuer_key`, or self-signed when `issuer` is null; `extensions` are
// (NID, value) in openssl.cnf's syntax.
Cert make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
               const std::vector<std::pair<int, std::string>>& extensions) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  X509* x = cert.get();
  check(X509_set_version(x, 2) == 1, "X509_set_version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(x), next_serial++) == 1, "serial");
  constexpr long kHour = 3600;
  check(X509_gmtime_adj(X509_getm_notBefore(x), -kHour) != nullptr, "notBefore");
  check(X509_gmtime_adj(X509_getm_notAfter(x), 24 * kHour) != nullptr, "notAfter");
  check(X509_set_pubkey(x, key) == 1, "X509_set_pubkey");
  X509_NAME* name = X509_get_subject_name(x);
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                   -1, 0) == 1,
        "subject");
  check(X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name) == 1,
        "issuer");
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    check(extension != nullptr, "extension");
    const int added = X509_add_ext(x, extension, -1);
    X509_EXTENSION_free(extension);
    check(added == 1, "X509_add_ext");
  }
  check(X509_sign(x, issuer_key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

Cert make_ca(EVP_PKEY* key, const std::string& name) {
  return make_cert(key, name, nullptr, key,
                   {{NID_basic_constraints, "critical,CA:TRUE"},
                    {NID_key_usage, "critical,keyCertSign,cRLSign"},
                    {NID_subject_key_identifier, "hash"}});
}

// An RSA server's key may encipher too, so that RSA key exchange is the
// server's choice to refuse. `san` in openssl.cnf's syntax; empty for the
// server's IP addresses, or a client's DNS name NAME.test.
Cert make_leaf(EVP_PKEY* key, const std::string& name, X509* ca, EVP_PKEY* ca_key, bool server,
               bool rsa = false, const std::string& san = "") {
  std::vector<std::pair<int, std::string>> extensions{
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage,
       rsa ? "critical,digitalSignature,keyEncipherment" : "critical,digitalSignature"},
      {NID_ext_key_usage, server ? "serverAuth" : "clientAuth"},
      {NID_authority_key_identifier, "keyid:always"}};
  extensions.emplace_back(NID_subject_alt_name, !san.empty() ? san
                                                : server     ? "IP:127.0.0.1,IP:::1"
                                                             : "DNS:" + name + ".test");
  return make_cert(key, name, ca, ca_key, extensions);
}

std::unique_ptr<BIO, BioFree> open_for_writing(const std::string& path) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.c_str(), "w"));
  check(bio != nullptr, "BIO_new_file");
  return bio;
}

void write_cert(X509* cert, const std::string& path) {
  check(PEM_write_bio_X509(open_for_writing(path).get(), cert) == 1, "PEM_write_bio_X509");
}

void write_key(EVP_PKEY* key, const std::string& path) {
  check(PEM_write_bio_PrivateKey(open_for_writing(path).get(), key, nullptr, nullptr, 0, nullptr,
                                 nullptr) == 1,
        "PEM_write_bio_PrivateKey");
}

std::unique_ptr<BIO, BioFree> open_for_reading(const std::string& path) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.c_str(), "r"));
  check(bio != nullptr, "BIO_new_file");
  return bio;
}

// Moves `from` over `to` in one step.
void rename_over(const std::string& from, const std::string& to) {
  std::error_code error;
  std::filesystem::rename(from, to, error);
  if (error) {
    throw std::runtime_error("cannot rename " + from + " to " + to + ": " + error.message());
  }
}

}  // namespace

TestCertificates::TestCertificates() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velnora-tls-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("test certificates: mkdtemp failed");
  }
  dir = pattern;
  try {
    const Key ca_key = make_key();
    const Cert ca = make_ca(ca_key.get(), "velnora test CA");
    const Key key = make_key();
    const Cert server = make_leaf(key.get(), "127.0.0.1", ca.get(), ca_key.get(), true);
    const Key rsa_key = make_rsa_key();
    const Cert rsa_server =
        make_leaf(rsa_key.get(), "127.0.0.1", ca.get(), ca_key.get(), true, true);
    const Key client_key_pair = make_key();
    const Cert client = make_leaf(client_key_pair.get(), "client", ca.get(), ca_key.get(), false);
    // The other forms of subject alternative name, each alone, for the
    // client key.
    const auto san_client = [&](const std::string& san) {
      return make_leaf(client_key_pair.get(), "client", ca.get(), ca_key.get(), false, false, san);
    };
    const Cert ipv4_client = san_client("IP:192.0.2.10");
    const Cert ipv6_client = san_client("IP:2001:db8::10");
    const Cert email_client = san_client("email:prometheus@example.test");
    const Cert uri_client = san_client("URI:spiffe://example.test/prometheus");
    const Key other_ca_key = make_key();
    const Cert other_ca = make_ca(other_ca_key.get(), "another CA");
    const Key other_key = make_key();
    const Cert other_client =
        make_leaf(other_key.get(), "stranger", other_ca.get(), other_ca_key.get(), false);

    ca_cert = dir + "/ca.pem";
    server_cert = dir + "/server.pem";
    server_key = dir + "/server.key";
    rsa_server_cert = dir + "/rsa-server.pem";
    rsa_server_key = dir + "/rsa-server.key";
    client_cert = dir + "/client.pem";
    client_key = dir + "/client.key";
    ipv4_client_cert = dir + "/ipv4-client.pem";
    ipv6_client_cert = dir + "/ipv6-client.pem";
    email_client_cert = dir + "/email-client.pem";
    uri_client_cert = dir + "/uri-client.pem";
    other_ca_cert = dir + "/other-ca.pem";
    other_client_cert = dir + "/other-client.pem";
    other_client_key = dir + "/other-client.key";
    write_cert(ca.get(), ca_cert);
    write_key(ca_key.get(), dir + "/ca.key");
    write_cert(server.get(), server_cert);
    write_key(key.get(), server_key);
    write_cert(rsa_server.get(), rsa_server_cert);
    write_key(rsa_key.get(), rsa_server_key);
    write_cert(client.get(), client_cert);
    write_key(client_key_pair.get(), client_key);
    write_cert(ipv4_client.get(), ipv4_client_cert);
    write_cert(ipv6_client.get(), ipv6_client_cert);
    write_cert(email_client.get(), email_client_cert);
    write_cert(uri_client.get(), uri_client_cert);
    write_cert(other_ca.get(), other_ca_cert);
    write_cert(other_client.get(), other_client_cert);
    write_key(other_key.get(), other_client_key);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    throw;
  }
}

TestCertificates::~TestCertificates() {
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

long TestCertificates::reissue_server(const std::string& cert_path,
                                      const std::string& key_path) const {
  const Cert ca(PEM_read_bio_X509(open_for_reading(ca_cert).get(), nullptr, nullptr, nullptr));
  check(ca != nullptr, "PEM_read_bio_X509");
  const Key ca_key(
      PEM_read_bio_PrivateKey(open_for_reading(dir + "/ca.key").get(), nullptr, nullptr, nullptr));
  check(ca_key != nullptr, "PEM_read_bio_PrivateKey");
  const Key key = make_key();
  const Cert server = make_leaf(key.get(), "127.0.0.1", ca.get(), ca_key.get(), true);
  const long serial = ASN1_INTEGER_get(X509_get_serialNumber(server.get()));
  write_cert(server.get(), cert_path + ".new");
  write_key(key.get(), key_path + ".new");
  // The key first: a certificate is never served with another's key for
  // longer than it takes to rename the second file.
  rename_over(key_path + ".new", key_path);
  rename_over(cert_path + ".new", cert_path);
  return serial;
}

std::string TestCertificates::write(const std::string& name, const std::string& text) const {
  std::string path = dir + "/" + name;
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out.flush()) {
    throw std::runtime_error("cannot write " + path);
  }
  return path;
}

}  // namespace velnora_test
