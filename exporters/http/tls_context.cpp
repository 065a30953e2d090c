#include "tls_context.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cipher_suites.h"
#include "files.h"

namespace velnora::internal {

namespace {

namespace ssl = boost::asio::ssl;
using ClientAuth = HttpEndpoint::ClientAuth;
using TlsVersion = HttpEndpoint::TlsVersion;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct InfoStackFree {
  void operator()(STACK_OF(X509_INFO) * infos) const {
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  }
};
struct NameStackFree {
  void operator()(STACK_OF(X509_NAME) * names) const {
    sk_X509_NAME_pop_free(names, X509_NAME_free);
  }
};
struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};

}  // namespace

std::string Pem::where() const {
  return file.empty() ? "the " + what + " given inline" : "the " + what + " file \"" + file + "\"";
}

std::optional<Pem> read_pem(const std::string& what, const std::string& option,
                            const std::string& file, const std::string& inline_text) {
  if (!file.empty() && !inline_text.empty()) {
    throw std::invalid_argument("TLS: " + option + "_file and " + option +
                                " (inline) are both given; give one");
  }
  if (file.empty() && inline_text.empty()) {
    return std::nullopt;
  }
  Pem pem{what, file, inline_text};
  if (!file.empty()) {
    pem.text = read_regular_file(what + " file", file);
  }
  return pem;
}

namespace {

// Throws std::invalid_argument naming `pem` with OpenSSL's reason for the
// first error in its queue, which tells the most (the PEM decoder's "no
// start line" rather than the SSL library's "PEM lib" that follows it).
[[noreturn]] void fail_with_openssl(const Pem& pem, const char* fallback) {
  const unsigned long first = ERR_peek_error();
  ERR_clear_error();
  const char* reason = first == 0 ? nullptr : ERR_reason_error_string(first);
  throw std::invalid_argument("cannot use " + pem.where() + ": " +
                              (reason != nullptr ? reason : fallback));
}

std::unique_ptr<BIO, BioFree> reader(const Pem& pem) {
  std::unique_ptr<BIO, BioFree> bio(
      BIO_new_mem_buf(pem.text.data(), static_cast<int>(pem.text.size())));
  if (bio == nullptr) {
    throw std::bad_alloc();
  }
  return bio;
}

// The whole text was read: what stopped the reading was its end.
bool ended_cleanly() {
  const unsigned long last = ERR_peek_last_error();
  if (last != 0 && ERR_GET_LIB(last) == ERR_LIB_PEM &&
      ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
    ERR_clear_error();
    return true;
  }
  return last == 0;
}

// No passphrase: an encrypted key is refused rather than prompted for.
int no_passphrase(char* /*buffer*/, int /*size*/, int /*rwflag*/, void* /*user*/) { return -1; }

// What a PEM text is meant to hold, for the message that says what it
// holds instead.
enum class Expected { kCertificate, kPrivateKey };

// The types of the PEM blocks in `text` ("CERTIFICATE", "PRIVATE KEY",
// ...), each once, in the order they first come.
std::vector<std::string> pem_block_types(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  constexpr std::size_t kLongestType = 64;
  std::vector<std::string> types;
  for (std::size_t at = text.find(kBegin); at != std::string_view::npos;
       at = text.find(kBegin, at + 1)) {
    const std::size_t start = at + kBegin.size();
    const std::size_t end = text.find(kDashes, start);
    if (end == std::string_view::npos || end - start > kLongestType) {
      continue;
    }
    std::string type(text.substr(start, end - start));
    // A type is upper-case words; anything else is not a block's start.
    if (type.empty() || std::any_of(type.begin(), type.end(), [](char c) {
          return !((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ');
        })) {
      continue;
    }
    if (std::find(types.begin(), types.end(), type) == types.end()) {
      types.push_back(std::move(type));
    }
  }
  return types;
}

bool is_certificate_type(const std::string& type) {
  return type == "CERTIFICATE" || type == "TRUSTED CERTIFICATE" || type == "X509 CERTIFICATE";
}

bool is_private_key_type(const std::string& type) {
  constexpr std::string_view kSuffix = "PRIVATE KEY";
  return type.size() >= kSuffix.size() &&
         std::string_view(type).substr(type.size() - kSuffix.size()) == kSuffix;
}

// What `pem` holds instead of what was `expected` of it, when it holds no
// block of that kind ("it holds a private key, not a certificate"), or
// nothing when it does, and OpenSSL's reason is then the real one.
// `no_block` is what a text without any PEM block is said to be.
std::optional<std::string> holds_instead(const Pem& pem, Expected expected,
                                         const std::string& no_block) {
  const std::vector<std::string> types = pem_block_types(pem.text);
  const auto any = [&](bool (*kind)(const std::string&)) {
    return std::any_of(types.begin(), types.end(), kind);
  };
  const bool wants_certificate = expected == Expected::kCertificate;
  if (any(wants_certificate ? is_certificate_type : is_private_key_type)) {
    return std::nullopt;
  }
  if (types.empty()) {
    const bool empty = std::all_of(pem.text.begin(), pem.text.end(), [](char c) {
      return c == ' ' || c == '\t' || c == '\r' || c == '\n';
    });
    return no_block + (empty ? ": it is empty" : ": it holds no PEM block");
  }
  if (wants_certificate && any(is_private_key_type)) {
    return std::string("it holds a private key, not a certificate");
  }
  if (!wants_certificate && any(is_certificate_type)) {
    return std::string("it holds a certificate, not a private key");
  }
  std::string list;
  for (const std::string& type : types) {
    list += (list.empty() ? "\"" : ", \"") + type + "\"";
  }
  return std::string("it holds no ") + (wants_certificate ? "certificate" : "private key") +
         ", only PEM blocks of type " + list;
}

// Throws std::invalid_argument naming `pem` with what it holds instead of
// what was `expected`, or else with OpenSSL's reason.
[[noreturn]] void fail_reading(const Pem& pem, Expected expected, const std::string& no_block,
                               const char* fallback) {
  if (const std::optional<std::string> instead = holds_instead(pem, expected, no_block)) {
    ERR_clear_error();
    throw std::invalid_argument("cannot use " + pem.where() + ": " + *instead);
  }
  fail_with_openssl(pem, fallback);
}

// Whether `text` holds an encrypted private key, in either PEM form.
bool holds_encrypted_key(std::string_view text) {
  return text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos ||
         text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos;
}

}  // namespace

void use_certificate_chain(SSL_CTX* native, const Pem& pem) {
  const auto bio = reader(pem);
  const std::unique_ptr<X509, X509Free> leaf(
      PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr));
  if (leaf == nullptr) {
    fail_reading(pem, Expected::kCertificate, "no start line", "no certificate");
  }
  if (SSL_CTX_use_certificate(native, leaf.get()) != 1) {
    fail_with_openssl(pem, "the certificate is refused");
  }
  if (SSL_CTX_clear_chain_certs(native) != 1) {
    fail_with_openssl(pem, "cannot set the chain");
  }
  for (;;) {
    std::unique_ptr<X509, X509Free> ca(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (ca == nullptr) {
      break;
    }
    // add0 takes the certificate when it succeeds.
    if (SSL_CTX_add0_chain_cert(native, ca.get()) != 1) {
      fail_with_openssl(pem, "cannot add a chain certificate");
    }
    static_cast<void>(ca.release());
  }
  if (!ended_cleanly()) {
    fail_with_openssl(pem, "unreadable text after the certificate");
  }
}

void use_private_key(SSL_CTX* native, const Pem& pem) {
  const auto bio = reader(pem);
  const std::unique_ptr<EVP_PKEY, KeyFree> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
  if (key == nullptr) {
    if (holds_encrypted_key(pem.text)) {
      ERR_clear_error();
      throw std::invalid_argument("cannot use " + pem.where() +
                                  ": it holds an encrypted private key, and no passphrase is "
                                  "asked for: give the key unencrypted");
    }
    fail_reading(pem, Expected::kPrivateKey, "no start line", "no private key");
  }
  // OpenSSL checks here that the key is the certificate's.
  if (SSL_CTX_use_PrivateKey(native, key.get()) != 1) {
    fail_with_openssl(pem, "the private key is refused");
  }
}

void use_ca_certificates(SSL_CTX* native, const Pem& pem, bool name_them) {
  const auto bio = reader(pem);
  const std::unique_ptr<STACK_OF(X509_INFO), InfoStackFree> infos(
      PEM_X509_INFO_read_bio(bio.get(), nullptr, no_passphrase, nullptr));
  if (infos == nullptr) {
    fail_reading(pem, Expected::kCertificate, "no certificate found", "no certificate found");
  }
  ERR_clear_error();
  X509_STORE* store = SSL_CTX_get_cert_store(native);
  std::unique_ptr<STACK_OF(X509_NAME), NameStackFree> names(sk_X509_NAME_new_null());
  if (names == nullptr) {
    throw std::bad_alloc();
  }
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
    X509* cert = sk_X509_INFO_value(infos.get(), i)->x509;
    if (cert == nullptr) {
      continue;
    }
    if (X509_STORE_add_cert(store, cert) != 1) {
      fail_with_openssl(pem, "cannot add a CA certificate");
    }
    X509_NAME* name = X509_NAME_dup(X509_get_subject_name(cert));
    if (name == nullptr || sk_X509_NAME_push(names.get(), name) == 0) {
      X509_NAME_free(name);
      throw std::bad_alloc();
    }
  }
  if (sk_X509_NAME_num(names.get()) == 0) {
    fail_reading(pem, Expected::kCertificate, "no certificate found", "no certificate found");
  }
  if (name_them) {
    // The CA names sent in the handshake, so that a client holding several
    // certificates can pick the right one; the context takes the stack.
    SSL_CTX_set_client_CA_list(native, names.release());
  }
}

int tls_version_number(TlsVersion version) noexcept {
  switch (version) {
    case TlsVersion::kTls10:
      return TLS1_VERSION;
    case TlsVersion::kTls11:
      return TLS1_1_VERSION;
    case TlsVersion::kTls12:
      return TLS1_2_VERSION;
    case TlsVersion::kTls13:
      break;
  }
  return TLS1_3_VERSION;
}

namespace {

const char* group_name(HttpEndpoint::Curve curve) {
  switch (curve) {
    case HttpEndpoint::Curve::kP256:
      return "P-256";
    case HttpEndpoint::Curve::kP384:
      return "P-384";
    case HttpEndpoint::Curve::kP521:
      return "P-521";
    case HttpEndpoint::Curve::kX25519:
      break;
  }
  return "X25519";
}

void set_versions(SSL_CTX* native, const HttpEndpoint::TlsOptions& tls) {
  const TlsVersion newest = tls.max_version.value_or(TlsVersion::kTls13);
  if (newest < tls.min_version) {
    throw std::invalid_argument("TLS: max_version is older than min_version");
  }
  if (tls.min_version < TlsVersion::kTls12) {
    // OpenSSL 3 speaks TLS 1.0 and 1.1, and their SHA-1 signatures, only
    // at security level 0; they are asked for here.
    SSL_CTX_set_security_level(native, 0);
  }
  if (SSL_CTX_set_min_proto_version(native, tls_version_number(tls.min_version)) != 1 ||
      SSL_CTX_set_max_proto_version(native, tls_version_number(newest)) != 1) {
    throw std::invalid_argument("TLS: this OpenSSL cannot serve the versions asked for");
  }
}

void set_cipher_suites(SSL_CTX* native, const HttpEndpoint::TlsOptions& tls) {
  std::vector<const CipherSuite*> chosen;
  for (const std::string& name : tls.cipher_suites) {
    const CipherSuite* suite = find_cipher_suite(name);
    if (suite == nullptr) {
      throw std::invalid_argument("TLS: cipher suite \"" + name + "\" is not one that Go offers");
    }
    if (!suite->tls13) {
      chosen.push_back(suite);
    }
  }
  if (tls.cipher_suites.empty()) {
    for (const CipherSuite& suite : kCipherSuites) {
      if (suite.is_default) {
        chosen.push_back(&suite);
      }
    }
  }
  const bool below_13 = tls.min_version < TlsVersion::kTls13;
  if (below_13 && chosen.empty()) {
    throw std::invalid_argument(
        "TLS: cipher_suites names only TLS 1.3 suites, which leaves TLS 1.2 and older with none: "
        "add a TLS 1.2 suite, or set min_version to TLS13");
  }
  if (tls.min_version < TlsVersion::kTls12 &&
      std::none_of(chosen.begin(), chosen.end(),
                   [](const CipherSuite* suite) { return suite->before_tls12; })) {
    throw std::invalid_argument(
        "TLS: TLS 1.0 and 1.1 have none of the suites chosen (AES-GCM and ChaCha20-Poly1305 "
        "need TLS 1.2): add one with a SHA-1 MAC to cipher_suites, e.g. "
        "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA");
  }
  if (!below_13) {
    return;  // the list sets nothing for TLS 1.3
  }
  std::string list;
  for (const CipherSuite* suite : chosen) {
    list += list.empty() ? "" : ":";
    list += suite->openssl;
  }
  // OpenSSL drops the names it does not know as long as one is left:
  // each one is looked for afterwards.
  static_cast<void>(SSL_CTX_set_cipher_list(native, list.c_str()));
  ERR_clear_error();
  const STACK_OF(SSL_CIPHER)* offered = SSL_CTX_get_ciphers(native);
  for (const CipherSuite* suite : chosen) {
    bool found = false;
    for (int i = 0; offered != nullptr && i < sk_SSL_CIPHER_num(offered) && !found; ++i) {
      found = suite->openssl == SSL_CIPHER_get_name(sk_SSL_CIPHER_value(offered, i));
    }
    if (!found) {
      throw std::invalid_argument("TLS: cipher suite " + std::string(suite->name) +
                                  " is not available in this OpenSSL (" +
                                  OpenSSL_version(OPENSSL_VERSION) + ")");
    }
  }
}

void set_curves(SSL_CTX* native, const HttpEndpoint::TlsOptions& tls) {
  std::string list;
  if (tls.curve_preferences.empty()) {
    list = "X25519:P-256:P-384:P-521";
  }
  for (const HttpEndpoint::Curve curve : tls.curve_preferences) {
    list += list.empty() ? "" : ":";
    list += group_name(curve);
  }
  if (SSL_CTX_set1_groups_list(native, list.c_str()) != 1) {
    ERR_clear_error();
    throw std::invalid_argument("TLS: this OpenSSL cannot offer the groups " + list);
  }
}

int data_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

bool ip_matches(const ASN1_OCTET_STRING* ip, const std::string& allowed) {
  std::array<unsigned char, 16> bytes{};
  const int length = ASN1_STRING_length(ip);
  const unsigned char* data = ASN1_STRING_get0_data(ip);
  if (length == 4 && inet_pton(AF_INET, allowed.c_str(), bytes.data()) == 1) {
    return std::memcmp(bytes.data(), data, 4) == 0;
  }
  if (length == 16 && inet_pton(AF_INET6, allowed.c_str(), bytes.data()) == 1) {
    return std::memcmp(bytes.data(), data, 16) == 0;
  }
  return false;
}

// Whether `cert` names one of `allowed` among its subject alternative
// names.
bool has_allowed_san(X509* cert, const std::vector<std::string>& allowed) {
  const std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (names == nullptr) {
    return false;
  }
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    const ASN1_STRING* text = nullptr;
    switch (name->type) {
      case GEN_DNS:
        text = name->d.dNSName;
        break;
      case GEN_EMAIL:
        text = name->d.rfc822Name;
        break;
      case GEN_URI:
        text = name->d.uniformResourceIdentifier;
        break;
      case GEN_IPADD:
        if (std::any_of(allowed.begin(), allowed.end(),
                        [&](const std::string& a) { return ip_matches(name->d.iPAddress, a); })) {
          return true;
        }
        continue;
      default:
        continue;
    }
    const std::string_view value(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                                 static_cast<std::size_t>(ASN1_STRING_length(text)));
    if (std::find(allowed.begin(), allowed.end(), value) != allowed.end()) {
      return true;
    }
  }
  return false;
}

// Called for each certificate of the client's chain, `preverified` telling
// whether OpenSSL's own check passed.
int verify_client(int preverified, X509_STORE_CTX* store) {
  const auto* ssl_handle = static_cast<const SSL*>(
      X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const auto* check = static_cast<const TlsContext::ClientCheck*>(
      SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl_handle), data_index()));
  if (check == nullptr) {
    return preverified;
  }
  if (!check->verify) {
    return 1;  // RequestClientCert, RequireAnyClientCert: taken as it is
  }
  if (preverified != 1) {
    return 0;
  }
  if (X509_STORE_CTX_get_error_depth(store) != 0 || check->allowed_sans.empty()) {
    return 1;
  }
  if (has_allowed_san(X509_STORE_CTX_get_current_cert(store), check->allowed_sans)) {
    return 1;
  }
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// ALPN: "http/1.1" when the client offers it; otherwise no protocol, which
// a client takes as HTTP/1.1 all the same.
int select_protocol(SSL* /*ssl*/, const unsigned char** out, unsigned char* out_length,
                    const unsigned char* offered, unsigned int offered_length, void* /*arg*/) {
  static constexpr std::array<unsigned char, 9> kHttp11 = {8,   'h', 't', 't', 'p',
                                                           '/', '1', '.', '1'};
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, out_length, kHttp11.data(), kHttp11.size(), offered,
                            offered_length) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

void set_client_auth(SSL_CTX* native, TlsContext& context, const HttpEndpoint::TlsOptions& tls,
                     bool has_ca) {
  const ClientAuth policy =
      tls.client_auth.value_or(has_ca ? ClientAuth::kRequireAndVerify : ClientAuth::kNone);
  const bool verifies =
      policy == ClientAuth::kVerifyIfGiven || policy == ClientAuth::kRequireAndVerify;
  if (verifies && !has_ca) {
    throw std::invalid_argument(
        "TLS: VerifyClientCertIfGiven and RequireAndVerifyClientCert need a client CA "
        "(client_ca_file)");
  }
  if (policy == ClientAuth::kNone && has_ca) {
    throw std::invalid_argument(
        "TLS: a client CA is given with no client certificate asked for (NoClientCert)");
  }
  if (!tls.client_allowed_sans.empty() && !verifies) {
    throw std::invalid_argument(
        "TLS: client_allowed_sans needs VerifyClientCertIfGiven or RequireAndVerifyClientCert");
  }
  context.client_check.verify = verifies;
  context.client_check.allowed_sans = tls.client_allowed_sans;
  if (policy == ClientAuth::kNone) {
    SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
    return;
  }
  int mode = SSL_VERIFY_PEER;
  if (policy == ClientAuth::kRequireAny || policy == ClientAuth::kRequireAndVerify) {
    mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  }
  if (SSL_CTX_set_ex_data(native, data_index(), &context.client_check) != 1) {
    throw std::bad_alloc();
  }
  SSL_CTX_set_verify(native, mode, verify_client);
}

}  // namespace

TlsContext::TlsContext() : context_(ssl::context::tls_server) {}

std::shared_ptr<const TlsContext> make_tls_context(const HttpEndpoint::TlsOptions& tls) {
  const std::optional<Pem> cert = read_pem("certificate chain", "cert", tls.cert_file, tls.cert);
  const std::optional<Pem> key = read_pem("private key", "key", tls.key_file, tls.key);
  const std::optional<Pem> ca =
      read_pem("client CA", "client_ca", tls.client_ca_file, tls.client_ca);
  if (!cert) {
    if (key || ca || tls.client_auth || !tls.client_allowed_sans.empty()) {
      throw std::invalid_argument(
          "TLS: a key, a client CA or a client certificate policy is given without a "
          "certificate (cert_file)");
    }
    return nullptr;
  }
  if (!key) {
    throw std::invalid_argument("TLS: " + cert->where() + " is given without a key (key_file)");
  }
  ERR_clear_error();
  auto made = std::make_shared<TlsContext>();
  SSL_CTX* native = made->context().native_handle();
  set_versions(native, tls);
  set_cipher_suites(native, tls);
  set_curves(native, tls);
  // No compression (CRIME), and no renegotiation, which a client could
  // repeat to make the server spend CPU.
  // The type of the options is OpenSSL's, which differs between 1.1.1 and 3.
  auto options = SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION;
  if (tls.prefer_server_cipher_suites) {
    options |= SSL_OP_CIPHER_SERVER_PREFERENCE;
  }
  SSL_CTX_set_options(native, options);
  use_certificate_chain(native, *cert);
  use_private_key(native, *key);
  if (ca) {
    use_ca_certificates(native, *ca, true);
  }
  set_client_auth(native, *made, tls, ca.has_value());
  // Without a session id context OpenSSL refuses to resume a session that
  // carried a verified client certificate.
  constexpr std::string_view kSessionContext = "velnora-http";
  SSL_CTX_set_session_id_context(native,
                                 reinterpret_cast<const unsigned char*>(kSessionContext.data()),
                                 static_cast<unsigned int>(kSessionContext.size()));
  SSL_CTX_set_alpn_select_cb(native, select_protocol, nullptr);
  return made;
}

std::vector<std::string> tls_files(const HttpEndpoint::TlsOptions& tls) {
  std::vector<std::string> files;
  for (const std::string* file : {&tls.cert_file, &tls.key_file, &tls.client_ca_file}) {
    if (!file->empty()) {
      files.push_back(*file);
    }
  }
  return files;
}

}  // namespace velnora::internal
