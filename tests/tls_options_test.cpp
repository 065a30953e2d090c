// The endpoint's TLS settings as the web configuration file means them,
// checked with OpenSSL's client: the versions (TLS 1.0 and 1.1 refused
// with a protocol_version alert unless asked for), the suites by Go's names
// and Go's secure defaults (no RSA key exchange, no CBC), the server's
// order, the groups, the five client certificate policies and the CA names
// sent with a request for a certificate, the subject alternative names a
// client must show (DNS, IP, email, URI), ALPN, PEM given inline; the added
// headers on every answer; TCP_NODELAY on the accepted sockets.
//
// Whatever the OpenSSL build and the system's policy (OPENSSL_CONF): a case
// whose client cannot offer the version, suite or group it is about, or
// whose server is configured with a version, suite or group this OpenSSL
// lacks, is skipped with the reason (velnora_test::cannot_offer,
// server_lacks), and no case leans on the client's default order of suites
// or groups.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "basic_auth.h"
#include "case_name.h"
#include "cipher_suites.h"
#include "http_client.h"
#include "http_endpoint.h"
#include "test_certificates.h"
#include "tls_context.h"

namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using velnora::HttpEndpoint;
using velnora::PrometheusFamily;
using velnora_test::cannot_offer;
using velnora_test::ClientTls;
using velnora_test::probe_tls;
using velnora_test::ProbeOptions;
using velnora_test::ProbeResult;
using velnora_test::TestCertificates;
using ClientAuth = HttpEndpoint::ClientAuth;
using Curve = HttpEndpoint::Curve;
using TlsVersion = HttpEndpoint::TlsVersion;

// The alert a server sends when it will not speak the client's version.
constexpr int kProtocolVersionAlert = 70;

const TestCertificates& certificates() {
  static const TestCertificates* const certs = new TestCertificates();
  return *certs;
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

HttpEndpoint::TlsOptions server_tls(bool rsa = false) {
  HttpEndpoint::TlsOptions tls;
  tls.cert_file = rsa ? certificates().rsa_server_cert : certificates().server_cert;
  tls.key_file = rsa ? certificates().rsa_server_key : certificates().server_key;
  return tls;
}

struct Served {
  explicit Served(HttpEndpoint::Options options) : endpoint(std::move(options)) {
    registry->add("x", 1);
    endpoint.expose(PrometheusFamily("tls_options_test", "event"), registry);
  }
  explicit Served(HttpEndpoint::TlsOptions tls) : Served(with(std::move(tls))) {}
  static HttpEndpoint::Options with(HttpEndpoint::TlsOptions tls) {
    HttpEndpoint::Options options;
    options.tls = std::move(tls);
    return options;
  }
  std::shared_ptr<velnora::Metrics> registry = std::make_shared<velnora::Metrics>();
  HttpEndpoint endpoint;
};

ProbeOptions trusting() {
  ProbeOptions probe;
  probe.tls.ca_file = certificates().ca_cert;
  return probe;
}

using ServerContext = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// A server context as the endpoint starts from, the system's policy applied.
ServerContext server_context() {
  ServerContext context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (context == nullptr) {
    throw std::runtime_error("SSL_CTX_new failed");
  }
  return context;
}

const char* group_name(Curve curve) {
  switch (curve) {
    case Curve::kP256:
      return "P-256";
    case Curve::kP384:
      return "P-384";
    case Curve::kP521:
      return "P-521";
    case Curve::kX25519:
      break;
  }
  return "X25519";
}

// Whether a server context of this OpenSSL, given `openssl` (OpenSSL's
// name of a suite of TLS 1.2 and older) as its list, keeps it: the rule by
// which the endpoint refuses a suite at construction.
bool server_keeps_suite(std::string_view openssl) {
  const ServerContext context = server_context();
  const std::string name(openssl);
  static_cast<void>(SSL_CTX_set_cipher_list(context.get(), name.c_str()));
  ERR_clear_error();
  const STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(context.get());
  for (int i = 0; ciphers != nullptr && i < sk_SSL_CIPHER_num(ciphers); ++i) {
    if (name == SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i))) {
      return true;
    }
  }
  return false;
}

const char* version_text(TlsVersion version) {
  switch (version) {
    case TlsVersion::kTls10:
      return "TLS 1.0";
    case TlsVersion::kTls11:
      return "TLS 1.1";
    case TlsVersion::kTls12:
      return "TLS 1.2";
    case TlsVersion::kTls13:
      break;
  }
  return "TLS 1.3";
}

// Whether a server context of this OpenSSL, made as the endpoint makes it
// (at security level 0 when `level_0`), may speak `version` with a suite
// at all: a system policy (OPENSSL_CONF's Protocol) may leave a version
// out whatever the endpoint sets.
bool server_may_speak(int version, bool level_0) {
  const ServerContext context = server_context();
  if (level_0) {
    SSL_CTX_set_security_level(context.get(), 0);
  }
  if (SSL_CTX_set_min_proto_version(context.get(), version) != 1 ||
      SSL_CTX_set_max_proto_version(context.get(), version) != 1) {
    ERR_clear_error();
    return false;
  }
  const std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
  STACK_OF(SSL_CIPHER)* supported =
      ssl == nullptr ? nullptr : SSL_get1_supported_ciphers(ssl.get());
  const bool some = supported != nullptr && sk_SSL_CIPHER_num(supported) > 0;
  sk_SSL_CIPHER_free(supported);
  ERR_clear_error();
  return some;
}

// Why the endpoint cannot serve the versions, suites and groups that `tls`
// names with this OpenSSL, or nothing: for a case to skip with, when its
// server names what the local OpenSSL lacks. (A suite or groups lacking
// make the endpoint throw at construction, naming them; a version that a
// policy leaves out leaves the server unable to speak it.)
std::optional<std::string> server_lacks(const HttpEndpoint::TlsOptions& tls) {
  const std::string openssl = OpenSSL_version(OPENSSL_VERSION);
  for (const TlsVersion version : {tls.min_version, tls.max_version.value_or(TlsVersion::kTls13)}) {
    if (!server_may_speak(velnora::internal::tls_version_number(version),
                          tls.min_version < TlsVersion::kTls12)) {
      return "the server cannot speak " + std::string(version_text(version)) + ": " + openssl +
             " has it disabled, or no suite for it";
    }
  }
  for (const std::string& name : tls.cipher_suites) {
    const velnora::internal::CipherSuite* suite = velnora::internal::find_cipher_suite(name);
    if (suite != nullptr && !suite->tls13 && !server_keeps_suite(suite->openssl)) {
      std::string reason = "the server cannot serve the suite " + name;
      reason += ": " + openssl;
      reason += " lacks ";
      reason += suite->openssl;
      return reason;
    }
  }
  for (const Curve curve : tls.curve_preferences) {
    const ServerContext context = server_context();
    if (SSL_CTX_set1_groups_list(context.get(), group_name(curve)) != 1) {
      ERR_clear_error();
      return std::string("the server cannot offer the group ") + group_name(curve) + ": " +
             openssl + " lacks it";
    }
  }
  return std::nullopt;
}

// --- Versions -----------------------------------------------------------------

struct VersionCase {
  const char* what;
  TlsVersion min_version;
  std::optional<TlsVersion> max_version;
  std::vector<std::string> cipher_suites;
  int client_version;          // the one version the client offers
  const char* served_version;  // nullptr: refused with protocol_version
  // Refused by the client rather than the server: a server whose newest
  // version is older than the client's answers with it, and the client,
  // which offers no older one, sends the protocol_version alert.
  bool client_refuses = false;
};

std::ostream& operator<<(std::ostream& os, const VersionCase& c) { return os << c.what; }

class TlsVersionTest : public testing::TestWithParam<VersionCase> {};

TEST_P(TlsVersionTest, ServesExactlyTheVersionsAskedFor) {
  const VersionCase& c = GetParam();
  HttpEndpoint::TlsOptions tls = server_tls();
  tls.min_version = c.min_version;
  tls.max_version = c.max_version;
  tls.cipher_suites = c.cipher_suites;
  ProbeOptions probe = trusting();
  probe.min_version = probe.max_version = c.client_version;
  // What OpenSSL 3 would not offer otherwise: the server alone must refuse.
  probe.security_level_0 = true;
  probe.ciphers = "ALL:@SECLEVEL=0";
  if (const auto reason = cannot_offer(probe)) {
    GTEST_SKIP() << *reason;
  }
  if (const auto reason = server_lacks(tls)) {
    GTEST_SKIP() << *reason;
  }
  Served served(tls);
  const ProbeResult result = probe_tls(served.endpoint.port(), probe);
  if (c.served_version != nullptr) {
    ASSERT_TRUE(result.handshake) << "alert " << result.alert;
    EXPECT_EQ(result.version, c.served_version);
    EXPECT_EQ(result.status, 200U);
  } else if (c.client_refuses) {
    EXPECT_FALSE(result.handshake) << result.version;
    EXPECT_EQ(result.client_alert, kProtocolVersionAlert);
    EXPECT_EQ(result.alert, -1);
  } else {
    EXPECT_FALSE(result.handshake) << result.version;
    EXPECT_EQ(result.alert, kProtocolVersionAlert);
  }
}

// A suite TLS 1.0 and 1.1 can use, and one for TLS 1.2.
std::vector<std::string> cbc() {
  return {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"};
}

INSTANTIATE_TEST_SUITE_P(
    Versions, TlsVersionTest,
    testing::Values(
        VersionCase{"default_refuses_tls10", TlsVersion::kTls12, {}, {}, TLS1_VERSION, nullptr},
        VersionCase{"default_refuses_tls11", TlsVersion::kTls12, {}, {}, TLS1_1_VERSION, nullptr},
        VersionCase{"default_serves_tls12", TlsVersion::kTls12, {}, {}, TLS1_2_VERSION, "TLSv1.2"},
        VersionCase{"default_serves_tls13", TlsVersion::kTls12, {}, {}, TLS1_3_VERSION, "TLSv1.3"},
        VersionCase{"min_tls10_serves_tls10", TlsVersion::kTls10, {}, cbc(), TLS1_VERSION, "TLSv1"},
        VersionCase{
            "min_tls11_serves_tls11", TlsVersion::kTls11, {}, cbc(), TLS1_1_VERSION, "TLSv1.1"},
        VersionCase{
            "min_tls11_refuses_tls10", TlsVersion::kTls11, {}, cbc(), TLS1_VERSION, nullptr},
        VersionCase{"max_tls12_refuses_tls13",
                    TlsVersion::kTls12,
                    TlsVersion::kTls12,
                    {},
                    TLS1_3_VERSION,
                    nullptr},
        VersionCase{"max_tls12_serves_tls12",
                    TlsVersion::kTls12,
                    TlsVersion::kTls12,
                    {},
                    TLS1_2_VERSION,
                    "TLSv1.2"},
        VersionCase{"min_tls13_refuses_tls12", TlsVersion::kTls13, {}, {}, TLS1_2_VERSION, nullptr},
        VersionCase{"only_tls11_refuses_tls12", TlsVersion::kTls10, TlsVersion::kTls11, cbc(),
                    TLS1_2_VERSION, nullptr, true}),
    velnora_test::CaseName());

// --- What the client can offer ------------------------------------------------
// The check the cases above skip by: exact where OpenSSL is lenient.

struct OfferCase {
  const char* what;
  ProbeOptions offer;
  const char* reason;  // nullptr: it can offer all of it
};

std::ostream& operator<<(std::ostream& os, const OfferCase& c) { return os << c.what; }

ProbeOptions offering(int min, int max, std::string ciphers, std::string ciphersuites = "",
                      std::string groups = "") {
  ProbeOptions offer;
  offer.min_version = min;
  offer.max_version = max;
  offer.ciphers = std::move(ciphers);
  offer.ciphersuites = std::move(ciphersuites);
  offer.groups = std::move(groups);
  return offer;
}

class CannotOfferTest : public testing::TestWithParam<OfferCase> {};

TEST_P(CannotOfferTest, NamesWhatTheClientWouldLeaveOut) {
  const OfferCase& c = GetParam();
  // What every OpenSSL 3 has unless a policy disables it: TLS 1.2 and 1.3
  // with these suites.
  for (const ProbeOptions& basic :
       {offering(TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256:AES128-SHA"),
        offering(TLS1_3_VERSION, TLS1_3_VERSION, "", "TLS_AES_128_GCM_SHA256")}) {
    if (const auto reason = cannot_offer(basic)) {
      GTEST_SKIP() << *reason;
    }
  }
  const auto reason = cannot_offer(c.offer);
  if (c.reason == nullptr) {
    EXPECT_EQ(reason, std::nullopt);
  } else {
    ASSERT_TRUE(reason.has_value());
    EXPECT_THAT(*reason, HasSubstr(c.reason));
    EXPECT_THAT(*reason, HasSubstr(OpenSSL_version(OPENSSL_VERSION)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Offers, CannotOfferTest,
    testing::Values(
        OfferCase{"defaults", ProbeOptions(), nullptr},
        OfferCase{"aliases_are_not_names",
                  offering(TLS1_2_VERSION, TLS1_2_VERSION, "ALL:!aNULL:@SECLEVEL=1"), nullptr},
        OfferCase{
            "known_suites",
            offering(TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256:AES128-SHA"),
            nullptr},
        // OpenSSL would take the list and drop the unknown name.
        OfferCase{
            "an_unknown_suite_beside_a_known_one",
            offering(TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256:NO-SUCH-SUITE"),
            "the suite NO-SUCH-SUITE"},
        OfferCase{"only_an_unknown_suite",
                  offering(TLS1_2_VERSION, TLS1_2_VERSION, "NO-SUCH-SUITE"),
                  "the suite NO-SUCH-SUITE"},
        OfferCase{"a_tls12_suite_at_tls13_only",
                  offering(TLS1_3_VERSION, TLS1_3_VERSION, "ECDHE-RSA-AES128-GCM-SHA256"),
                  "the suite ECDHE-RSA-AES128-GCM-SHA256"},
        OfferCase{"a_tls13_suite_at_tls12_only",
                  offering(TLS1_2_VERSION, TLS1_2_VERSION, "", "TLS_AES_128_GCM_SHA256"),
                  "the suite TLS_AES_128_GCM_SHA256"},
        OfferCase{"an_unknown_tls13_suite",
                  offering(TLS1_3_VERSION, TLS1_3_VERSION, "",
                           "TLS_AES_128_GCM_SHA256:TLS_NO_SUCH_SUITE"),
                  "the suite TLS_NO_SUCH_SUITE"},
        OfferCase{"an_unknown_group", offering(0, 0, "", "", "X25519:NO-SUCH-GROUP"),
                  "the group NO-SUCH-GROUP"},
        OfferCase{"known_groups", offering(0, 0, "", "", "P-256:X25519"), nullptr},
        OfferCase{"no_version_between", offering(TLS1_3_VERSION, TLS1_2_VERSION, ""),
                  "no suite to offer from TLS 1.3 to TLS 1.2"}),
    velnora_test::CaseName());

TEST(ProbeTest, RefusesToOfferLessThanItIsAsked) {
  ProbeOptions probe = trusting();
  probe.min_version = probe.max_version = TLS1_2_VERSION;
  probe.ciphers = "ECDHE-RSA-AES128-GCM-SHA256";
  if (const auto reason = cannot_offer(probe)) {
    GTEST_SKIP() << *reason;
  }
  probe.ciphers += ":NO-SUCH-SUITE";
  Served served(server_tls(true));
  try {
    const ProbeResult result = probe_tls(served.endpoint.port(), probe);
    ADD_FAILURE() << "a handshake with " << result.cipher;
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("the suite NO-SUCH-SUITE"));
  }
}

std::vector<std::string> suite_names(const SSL_CTX* context) {
  std::vector<std::string> names;
  const STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(context);
  names.reserve(static_cast<std::size_t>(sk_SSL_CIPHER_num(ciphers)));
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    names.emplace_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)));
  }
  return names;
}

// TLS 1.3's suites as a server context of this OpenSSL has them before it
// is given any: OpenSSL's three (Go's), or fewer under a system policy
// (OPENSSL_CONF's Ciphersuites).
std::vector<std::string> openssls_tls13_suites() {
  const ServerContext context = server_context();
  std::vector<std::string> names;
  const STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(context.get());
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
    if (std::string_view(SSL_CIPHER_get_version(cipher)) == "TLSv1.3") {
      names.emplace_back(SSL_CIPHER_get_name(cipher));
    }
  }
  return names;
}

TEST(TlsContextTest, TheDefaultsAreTls12OnwardAndGosSecureSuites) {
  const auto made = velnora::internal::make_tls_context(server_tls());
  ASSERT_NE(made, nullptr);
  SSL_CTX* native = made->context().native_handle();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(native), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(native), TLS1_3_VERSION);
  EXPECT_GE(SSL_CTX_get_security_level(native), 1);
  // TLS 1.3's are left as OpenSSL has them; the rest are Go's defaults, in
  // Go's order, whatever the system's policy says.
  std::vector<std::string> expected = openssls_tls13_suites();
  for (const char* name : {"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256",
                           "ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-RSA-AES256-GCM-SHA384",
                           "ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-RSA-CHACHA20-POLY1305"}) {
    expected.emplace_back(name);
  }
  EXPECT_THAT(suite_names(native), ElementsAreArray(expected));
  EXPECT_NE(SSL_CTX_get_options(native) & SSL_OP_CIPHER_SERVER_PREFERENCE, 0U);
  EXPECT_NE(SSL_CTX_get_options(native) & SSL_OP_NO_COMPRESSION, 0U);
  EXPECT_NE(SSL_CTX_get_options(native) & SSL_OP_NO_RENEGOTIATION, 0U);
}

TEST(TlsContextTest, NoCertificateMeansNoContext) {
  EXPECT_EQ(velnora::internal::make_tls_context(HttpEndpoint::TlsOptions()), nullptr);
}

// --- Cipher suites ------------------------------------------------------------

TEST(CipherSuiteNameTest, EachGoNameIsTheIanaNameOfItsOpenSslSuite) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_method()),
                                                            SSL_CTX_free);
  ASSERT_NE(context, nullptr);
  SSL_CTX_set_security_level(context.get(), 0);
  ASSERT_EQ(SSL_CTX_set_cipher_list(context.get(), "ALL:@SECLEVEL=0"), 1);
  // Every TLS 1.3 suite, whatever the system's policy leaves by default.
  ASSERT_EQ(SSL_CTX_set_ciphersuites(context.get(),
                                     "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:"
                                     "TLS_AES_128_GCM_SHA256"),
            1);
  std::map<std::string, std::string> standard;  // OpenSSL's name to the IANA's
  const STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(context.get());
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
    standard[SSL_CIPHER_get_name(cipher)] = SSL_CIPHER_standard_name(cipher);
  }
  int found = 0;
  for (const auto& suite : velnora::internal::kCipherSuites) {
    const auto known = standard.find(std::string(suite.openssl));
    const std::string name(suite.name);
    // RC4 and 3DES are left out of OpenSSL 3's default provider.
    if (known == standard.end()) {
      EXPECT_TRUE(name.find("RC4") != std::string::npos || name.find("3DES") != std::string::npos)
          << name << " (" << suite.openssl << ") is unknown to OpenSSL";
      continue;
    }
    ++found;
    EXPECT_EQ(known->second, name) << suite.openssl;
    EXPECT_EQ(suite.tls13, name.find("_WITH_") == std::string::npos) << name;
    EXPECT_EQ(suite.before_tls12, name.size() > 4 && name.substr(name.size() - 4) == "_SHA")
        << name;
    EXPECT_EQ(suite.is_default, !suite.tls13 && name.find("ECDHE") != std::string::npos &&
                                    (name.find("GCM") != std::string::npos ||
                                     name.find("CHACHA20") != std::string::npos))
        << name;
  }
  EXPECT_GE(found, 20);
  EXPECT_EQ(velnora::internal::find_cipher_suite("ECDHE-RSA-AES128-GCM-SHA256"), nullptr);
}

struct SuiteCase {
  const char* what;
  std::vector<std::string> server;  // cipher_suites
  const char* client;               // OpenSSL's names, TLS 1.2 only
  const char* negotiated;           // nullptr: refused
};

std::ostream& operator<<(std::ostream& os, const SuiteCase& c) { return os << c.what; }

class CipherSuiteTest : public testing::TestWithParam<SuiteCase> {};

TEST_P(CipherSuiteTest, ServesOnlyTheSuitesAskedFor) {
  const SuiteCase& c = GetParam();
  HttpEndpoint::TlsOptions tls = server_tls(true);
  tls.cipher_suites = c.server;
  ProbeOptions probe = trusting();
  probe.min_version = probe.max_version = TLS1_2_VERSION;
  probe.ciphers = c.client;
  if (const auto reason = cannot_offer(probe)) {
    GTEST_SKIP() << *reason;
  }
  if (const auto reason = server_lacks(tls)) {
    GTEST_SKIP() << *reason;
  }
  Served served(tls);
  const ProbeResult result = probe_tls(served.endpoint.port(), probe);
  if (c.negotiated != nullptr) {
    ASSERT_TRUE(result.handshake) << "alert " << result.alert;
    EXPECT_EQ(result.cipher, c.negotiated);
    EXPECT_EQ(result.status, 200U);
  } else {
    EXPECT_FALSE(result.handshake) << result.cipher;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Suites, CipherSuiteTest,
    testing::Values(
        SuiteCase{"default_refuses_rsa_key_exchange_cbc", {}, "AES128-SHA:AES256-SHA", nullptr},
        SuiteCase{"default_refuses_rsa_key_exchange_gcm", {}, "AES128-GCM-SHA256", nullptr},
        SuiteCase{
            "default_refuses_ecdhe_cbc", {}, "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA", nullptr},
        SuiteCase{"default_refuses_ecdhe_cbc_sha256", {}, "ECDHE-RSA-AES128-SHA256", nullptr},
        SuiteCase{"default_refuses_dhe", {}, "DHE-RSA-AES128-GCM-SHA256", nullptr},
        SuiteCase{"default_serves_ecdhe_aes128_gcm",
                  {},
                  "ECDHE-RSA-AES128-GCM-SHA256",
                  "ECDHE-RSA-AES128-GCM-SHA256"},
        SuiteCase{"default_serves_ecdhe_aes256_gcm",
                  {},
                  "ECDHE-RSA-AES256-GCM-SHA384",
                  "ECDHE-RSA-AES256-GCM-SHA384"},
        SuiteCase{"default_serves_chacha20",
                  {},
                  "ECDHE-RSA-CHACHA20-POLY1305",
                  "ECDHE-RSA-CHACHA20-POLY1305"},
        SuiteCase{"asked_for_rsa_key_exchange",
                  {"TLS_RSA_WITH_AES_128_CBC_SHA"},
                  "AES128-SHA",
                  "AES128-SHA"},
        SuiteCase{"only_those_asked_for",
                  {"TLS_RSA_WITH_AES_128_CBC_SHA"},
                  "ECDHE-RSA-AES128-GCM-SHA256",
                  nullptr},
        SuiteCase{"tls13_names_change_nothing",
                  {"TLS_AES_128_GCM_SHA256", "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
                  "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384",
                  "ECDHE-RSA-AES256-GCM-SHA384"}),
    velnora_test::CaseName());

TEST(CipherSuiteTest, TlsThreeKeepsItsOwnSuitesWhateverTheList) {
  HttpEndpoint::TlsOptions tls = server_tls(true);
  tls.cipher_suites = {"TLS_RSA_WITH_AES_128_CBC_SHA"};
  ProbeOptions probe = trusting();
  probe.min_version = probe.max_version = TLS1_3_VERSION;
  if (const auto reason = cannot_offer(probe)) {
    GTEST_SKIP() << *reason;
  }
  if (const auto reason = server_lacks(tls)) {
    GTEST_SKIP() << *reason;
  }
  Served served(tls);
  const ProbeResult result = probe_tls(served.endpoint.port(), probe);
  ASSERT_TRUE(result.handshake);
  EXPECT_EQ(result.version, "TLSv1.3");
  EXPECT_EQ(result.status, 200U);
}

class SuiteOrderTest : public testing::TestWithParam<bool> {};

TEST_P(SuiteOrderTest, TheServersOrderWinsWhenPreferred) {
  HttpEndpoint::TlsOptions tls = server_tls(true);
  tls.cipher_suites = {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
                       "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"};
  tls.prefer_server_cipher_suites = GetParam();
  ProbeOptions probe = trusting();
  probe.min_version = probe.max_version = TLS1_2_VERSION;
  probe.ciphers = "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384";
  if (const auto reason = cannot_offer(probe)) {
    GTEST_SKIP() << *reason;
  }
  if (const auto reason = server_lacks(tls)) {
    GTEST_SKIP() << *reason;
  }
  Served served(tls);
  const ProbeResult result = probe_tls(served.endpoint.port(), probe);
  ASSERT_TRUE(result.handshake);
  EXPECT_EQ(result.cipher,
            GetParam() ? "ECDHE-RSA-AES256-GCM-SHA384" : "ECDHE-RSA-AES128-GCM-SHA256");
}

INSTANTIATE_TEST_SUITE_P(Preferred, SuiteOrderTest, testing::Bool());

// --- Settings refused -----------------------------------------------------------

struct RefusedCase {
  const char* what;
  void (*change)(HttpEndpoint::TlsOptions&);
  std::string message;
};

std::ostream& operator<<(std::ostream& os, const RefusedCase& c) { return os << c.what; }

class RefusedTlsTest : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedTlsTest, AreRefusedAtConstructionNamingTheSetting) {
  HttpEndpoint::Options options;
  options.tls = server_tls();
  GetParam().change(options.tls);
  try {
    const HttpEndpoint endpoint(options);
    ADD_FAILURE() << "listening on port " << endpoint.port();
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr(GetParam().message));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, RefusedTlsTest,
    testing::Values(
        RefusedCase{"unknown_suite", [](auto& tls) { tls.cipher_suites = {"TLS_NO_SUCH_SUITE"}; },
                    "\"TLS_NO_SUCH_SUITE\" is not one that Go offers"},
        RefusedCase{"openssl_name",
                    [](auto& tls) { tls.cipher_suites = {"ECDHE-RSA-AES128-GCM-SHA256"}; },
                    "\"ECDHE-RSA-AES128-GCM-SHA256\" is not one that Go offers"},
        RefusedCase{"go_alias_not_offered",
                    [](auto& tls) { tls.cipher_suites = {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305"}; },
                    "is not one that Go offers"},
        RefusedCase{"only_tls13_suites",
                    [](auto& tls) { tls.cipher_suites = {"TLS_AES_128_GCM_SHA256"}; },
                    "names only TLS 1.3 suites"},
        RefusedCase{"tls10_without_a_suite_for_it",
                    [](auto& tls) { tls.min_version = TlsVersion::kTls10; },
                    "TLS 1.0 and 1.1 have none of the suites chosen"},
        RefusedCase{"max_older_than_min",
                    [](auto& tls) {
                      tls.min_version = TlsVersion::kTls13;
                      tls.max_version = TlsVersion::kTls12;
                    },
                    "max_version is older than min_version"},
        RefusedCase{"verify_without_ca",
                    [](auto& tls) { tls.client_auth = ClientAuth::kVerifyIfGiven; },
                    "need a client CA"},
        RefusedCase{"ca_with_no_client_cert",
                    [](auto& tls) {
                      tls.client_ca_file = certificates().ca_cert;
                      tls.client_auth = ClientAuth::kNone;
                    },
                    "no client certificate asked for"},
        RefusedCase{"sans_without_verifying",
                    [](auto& tls) {
                      tls.client_auth = ClientAuth::kRequireAny;
                      tls.client_allowed_sans = {"client.test"};
                    },
                    "client_allowed_sans needs"},
        RefusedCase{"cert_file_and_inline",
                    [](auto& tls) { tls.cert = contents(certificates().server_cert); },
                    "cert_file and cert (inline) are both given"},
        RefusedCase{"key_file_and_inline",
                    [](auto& tls) { tls.key = contents(certificates().server_key); },
                    "key_file and key (inline) are both given"},
        RefusedCase{"inline_garbage_cert",
                    [](auto& tls) {
                      tls.cert_file.clear();
                      tls.cert = "not a certificate";
                    },
                    "cannot use the certificate chain given inline: no start line"},
        RefusedCase{"encrypted_or_garbage_key_inline",
                    [](auto& tls) {
                      tls.key_file.clear();
                      tls.key =
                          "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED "
                          "PRIVATE KEY-----\n";
                    },
                    "cannot use the private key given inline"}),
    velnora_test::CaseName());

// Which of Go's suites this OpenSSL lacks depends on how it was built (RC4
// and 3DES are left out of OpenSSL 3's by default): they are found here,
// by the endpoint's own rule.
TEST(RefusedSuiteTest, ASuiteThisOpenSslLacksIsRefusedNamingIt) {
  std::vector<const velnora::internal::CipherSuite*> lacking;
  for (const auto& suite : velnora::internal::kCipherSuites) {
    if (!suite.tls13 && !server_keeps_suite(suite.openssl)) {
      lacking.push_back(&suite);
    }
  }
  if (lacking.empty()) {
    GTEST_SKIP() << OpenSSL_version(OPENSSL_VERSION)
                 << " has every suite Go offers: there is none it lacks to be refused";
  }
  for (const auto* suite : lacking) {
    const std::string name(suite->name);
    // Alone, and after one it has, which OpenSSL would take alone, dropping
    // the other without a word.
    for (const std::vector<std::string>& suites :
         {std::vector<std::string>{name},
          std::vector<std::string>{"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", name}}) {
      HttpEndpoint::Options options;
      options.tls = server_tls(true);
      options.tls.cipher_suites = suites;
      try {
        const HttpEndpoint endpoint(options);
        ADD_FAILURE() << name << " (" << suites.size() << " suites) served on port "
                      << endpoint.port();
      } catch (const std::invalid_argument& e) {
        const std::string message = "cipher suite " + name + " is not available in this OpenSSL (" +
                                    OpenSSL_version(OPENSSL_VERSION) + ")";
        EXPECT_THAT(e.what(), HasSubstr(message));
      }
    }
  }
}

// --- Groups ---------------------------------------------------------------------

struct CurveCase {
  const char* what;
  std::vector<Curve> server;
  const char* client;
  const char* group;  // nullptr: refused
};

std::ostream& operator<<(std::ostream& os, const CurveCase& c) { return os << c.what; }

class CurveTest : public testing::TestWithParam<CurveCase> {};

TEST_P(CurveTest, OffersOnlyTheGroupsAskedFor) {
  const CurveCase& c = GetParam();
  HttpEndpoint::TlsOptions tls = server_tls(true);
  tls.curve_preferences = c.server;
  if (const auto reason = server_lacks(tls)) {
    GTEST_SKIP() << *reason;
  }
  Served served(tls);
  std::string skipped;
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    ProbeOptions probe = trusting();
    probe.min_version = probe.max_version = version;
    probe.groups = c.client;
    if (const auto reason = cannot_offer(probe)) {
      skipped += (skipped.empty() ? "" : "; ") + *reason;
      continue;
    }
    const ProbeResult result = probe_tls(served.endpoint.port(), probe);
    if (c.group != nullptr) {
      ASSERT_TRUE(result.handshake) << "TLS version " << version << ", alert " << result.alert;
      EXPECT_EQ(result.group, c.group) << "TLS version " << version;
    } else {
      EXPECT_FALSE(result.handshake) << "TLS version " << version << ": " << result.group;
    }
  }
  if (!skipped.empty()) {
    GTEST_SKIP() << skipped;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Groups, CurveTest,
    testing::Values(CurveCase{"default_x25519", {}, "X25519", "X25519"},
                    CurveCase{"default_p256", {}, "P-256", "prime256v1"},
                    CurveCase{"default_p384", {}, "P-384", "secp384r1"},
                    CurveCase{"default_p521", {}, "P-521", "secp521r1"},
                    CurveCase{"default_refuses_x448", {}, "X448", nullptr},
                    CurveCase{"p384_only_refuses_x25519", {Curve::kP384}, "X25519", nullptr},
                    CurveCase{"p384_only_takes_p384", {Curve::kP384}, "X25519:P-384", "secp384r1"},
                    CurveCase{"x25519_only", {Curve::kX25519}, "P-256:X25519", "X25519"}),
    velnora_test::CaseName());

// --- Client certificates --------------------------------------------------------

// A client certificate from the CA names DNS client.test; the ones for IP,
// email and URI name one subject alternative name of that form alone.
enum class Presented { kNone, kFromTheCa, kFromAStranger, kIpv4, kIpv6, kEmail, kUri };

struct ClientAuthCase {
  const char* what;
  ClientAuth policy;
  Presented presented;
  bool served;
};

std::ostream& operator<<(std::ostream& os, const ClientAuthCase& c) { return os << c.what; }

class ClientAuthTest : public testing::TestWithParam<ClientAuthCase> {};

ClientTls presenting(Presented presented) {
  const TestCertificates& certs = certificates();
  ClientTls tls{certs.ca_cert, "", certs.client_key, false};
  switch (presented) {
    case Presented::kNone:
      tls.key_file.clear();
      break;
    case Presented::kFromTheCa:
      tls.cert_file = certs.client_cert;
      break;
    case Presented::kFromAStranger:
      tls.cert_file = certs.other_client_cert;
      tls.key_file = certs.other_client_key;
      break;
    case Presented::kIpv4:
      tls.cert_file = certs.ipv4_client_cert;
      break;
    case Presented::kIpv6:
      tls.cert_file = certs.ipv6_client_cert;
      break;
    case Presented::kEmail:
      tls.cert_file = certs.email_client_cert;
      break;
    case Presented::kUri:
      tls.cert_file = certs.uri_client_cert;
      break;
  }
  return tls;
}

TEST_P(ClientAuthTest, MeansWhatGoMeansByIt) {
  const ClientAuthCase& c = GetParam();
  HttpEndpoint::TlsOptions tls = server_tls();
  tls.client_auth = c.policy;
  if (c.policy != ClientAuth::kNone) {
    tls.client_ca_file = certificates().ca_cert;
  }
  Served served(tls);
  const auto reply = velnora_test::fetch_tls(served.endpoint.port(), presenting(c.presented));
  if (c.served) {
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200U);
  } else {
    EXPECT_FALSE(reply.has_value()) << "status " << reply->status;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Policies, ClientAuthTest,
    testing::Values(
        ClientAuthCase{"none_none", ClientAuth::kNone, Presented::kNone, true},
        ClientAuthCase{"none_from_the_ca", ClientAuth::kNone, Presented::kFromTheCa, true},
        ClientAuthCase{"none_stranger", ClientAuth::kNone, Presented::kFromAStranger, true},
        ClientAuthCase{"request_none", ClientAuth::kRequest, Presented::kNone, true},
        ClientAuthCase{"request_from_the_ca", ClientAuth::kRequest, Presented::kFromTheCa, true},
        ClientAuthCase{"request_stranger", ClientAuth::kRequest, Presented::kFromAStranger, true},
        ClientAuthCase{"require_any_none", ClientAuth::kRequireAny, Presented::kNone, false},
        ClientAuthCase{"require_any_from_the_ca", ClientAuth::kRequireAny, Presented::kFromTheCa,
                       true},
        ClientAuthCase{"require_any_stranger", ClientAuth::kRequireAny, Presented::kFromAStranger,
                       true},
        ClientAuthCase{"verify_if_given_none", ClientAuth::kVerifyIfGiven, Presented::kNone, true},
        ClientAuthCase{"verify_if_given_from_the_ca", ClientAuth::kVerifyIfGiven,
                       Presented::kFromTheCa, true},
        ClientAuthCase{"verify_if_given_stranger", ClientAuth::kVerifyIfGiven,
                       Presented::kFromAStranger, false},
        ClientAuthCase{"require_and_verify_none", ClientAuth::kRequireAndVerify, Presented::kNone,
                       false},
        ClientAuthCase{"require_and_verify_from_the_ca", ClientAuth::kRequireAndVerify,
                       Presented::kFromTheCa, true},
        ClientAuthCase{"require_and_verify_stranger", ClientAuth::kRequireAndVerify,
                       Presented::kFromAStranger, false}),
    velnora_test::CaseName());

struct SanCase {
  const char* what;
  std::vector<std::string> allowed;
  Presented presented;
  bool served;
};

std::ostream& operator<<(std::ostream& os, const SanCase& c) { return os << c.what; }

class ClientSanTest : public testing::TestWithParam<SanCase> {};

TEST_P(ClientSanTest, AVerifiedClientMustNameAnAllowedSan) {
  const SanCase& c = GetParam();
  HttpEndpoint::TlsOptions tls = server_tls();
  tls.client_auth = ClientAuth::kRequireAndVerify;
  tls.client_ca_file = certificates().ca_cert;
  tls.client_allowed_sans = c.allowed;
  Served served(tls);
  const auto reply = velnora_test::fetch_tls(served.endpoint.port(), presenting(c.presented));
  EXPECT_EQ(reply.has_value() && reply->status == 200, c.served);
}

INSTANTIATE_TEST_SUITE_P(
    Sans, ClientSanTest,
    testing::Values(
        SanCase{"allowed", {"client.test"}, Presented::kFromTheCa, true},
        SanCase{"one_of_several", {"a.test", "client.test"}, Presented::kFromTheCa, true},
        SanCase{"not_allowed", {"other.test"}, Presented::kFromTheCa, false},
        SanCase{"a_prefix_is_not_the_name", {"client.tes"}, Presented::kFromTheCa, false},
        SanCase{"the_common_name_is_not_a_san", {"client"}, Presented::kFromTheCa, false},
        SanCase{
            "allowed_name_but_not_verified", {"stranger.test"}, Presented::kFromAStranger, false},
        SanCase{"ipv4_allowed", {"192.0.2.10"}, Presented::kIpv4, true},
        SanCase{"ipv4_among_others",
                {"client.test", "2001:db8::10", "192.0.2.10"},
                Presented::kIpv4,
                true},
        SanCase{"ipv4_another", {"192.0.2.11"}, Presented::kIpv4, false},
        SanCase{"ipv6_allowed", {"2001:db8::10"}, Presented::kIpv6, true},
        SanCase{"ipv6_another", {"2001:db8::11"}, Presented::kIpv6, false},
        SanCase{"ipv6_not_the_ipv4_one", {"192.0.2.10"}, Presented::kIpv6, false},
        SanCase{"email_allowed", {"prometheus@example.test"}, Presented::kEmail, true},
        SanCase{"email_another", {"other@example.test"}, Presented::kEmail, false},
        SanCase{"email_domain_is_not_the_address", {"example.test"}, Presented::kEmail, false},
        SanCase{"uri_allowed", {"spiffe://example.test/prometheus"}, Presented::kUri, true},
        SanCase{"uri_another", {"spiffe://example.test/other"}, Presented::kUri, false},
        SanCase{"uri_prefix_is_not_the_uri", {"spiffe://example.test"}, Presented::kUri, false},
        SanCase{"dns_name_is_not_an_ip", {"192.0.2.10"}, Presented::kFromTheCa, false}),
    velnora_test::CaseName());

// A client asked for a certificate is told which CAs the server takes, so
// that one holding several can choose: the client CA's subject, in TLS 1.2's
// CertificateRequest and in TLS 1.3's certificate_authorities.
struct CaNamesCase {
  const char* what;
  ClientAuth policy;
};

std::ostream& operator<<(std::ostream& os, const CaNamesCase& c) { return os << c.what; }

class ClientCaNamesTest : public testing::TestWithParam<CaNamesCase> {};

TEST_P(ClientCaNamesTest, AClientAskedForACertificateIsToldTheClientCa) {
  HttpEndpoint::TlsOptions tls = server_tls();
  tls.client_auth = GetParam().policy;
  tls.client_ca_file = certificates().ca_cert;
  Served served(tls);
  std::string skipped;
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    ProbeOptions probe = trusting();
    probe.tls = presenting(Presented::kFromTheCa);
    probe.min_version = probe.max_version = version;
    if (const auto reason = cannot_offer(probe)) {
      skipped += (skipped.empty() ? "" : "; ") + *reason;
      continue;
    }
    const ProbeResult result = probe_tls(served.endpoint.port(), probe);
    ASSERT_TRUE(result.handshake) << "TLS version " << version << ", alert " << result.alert;
    EXPECT_EQ(result.status, 200U) << "TLS version " << version;
    EXPECT_TRUE(result.certificate_requested) << "TLS version " << version;
    EXPECT_THAT(result.client_ca_names, ElementsAre("CN=velnora test CA"))
        << "TLS version " << version;
  }
  if (!skipped.empty()) {
    GTEST_SKIP() << skipped;
  }
}

INSTANTIATE_TEST_SUITE_P(Policies, ClientCaNamesTest,
                         testing::Values(CaNamesCase{"request", ClientAuth::kRequest},
                                         CaNamesCase{"require_any", ClientAuth::kRequireAny},
                                         CaNamesCase{"verify_if_given", ClientAuth::kVerifyIfGiven},
                                         CaNamesCase{"require_and_verify",
                                                     ClientAuth::kRequireAndVerify}),
                         velnora_test::CaseName());

TEST(NoClientAuthTest, NoCertificateIsAskedFor) {
  Served served(server_tls());
  const ProbeResult result = probe_tls(served.endpoint.port(), trusting());
  ASSERT_TRUE(result.handshake);
  EXPECT_FALSE(result.certificate_requested);
  EXPECT_THAT(result.client_ca_names, ElementsAre());
}

TEST(InlinePemTest, ACertificateKeyAndClientCaGivenAsTextServe) {
  HttpEndpoint::TlsOptions tls;
  tls.cert = contents(certificates().server_cert);
  tls.key = contents(certificates().server_key);
  tls.client_ca = contents(certificates().ca_cert);
  Served served(tls);
  EXPECT_FALSE(velnora_test::fetch_tls(served.endpoint.port(), presenting(Presented::kNone)));
  const auto reply =
      velnora_test::fetch_tls(served.endpoint.port(), presenting(Presented::kFromTheCa));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200U);
}

// --- ALPN -------------------------------------------------------------------------

TEST(AlpnTest, ChoosesHttp11AndServesAClientThatOffersOnlyH2) {
  Served served(server_tls());
  ProbeOptions both = trusting();
  both.alpn = {"h2", "http/1.1"};
  const ProbeResult chosen = probe_tls(served.endpoint.port(), both);
  ASSERT_TRUE(chosen.handshake);
  EXPECT_EQ(chosen.alpn, "http/1.1");
  EXPECT_EQ(chosen.status, 200U);
  ProbeOptions h2 = trusting();
  h2.alpn = {"h2"};
  const ProbeResult none = probe_tls(served.endpoint.port(), h2);
  ASSERT_TRUE(none.handshake);
  EXPECT_EQ(none.alpn, "");
  EXPECT_EQ(none.status, 200U);
}

// --- Headers ----------------------------------------------------------------------

const std::map<std::string, std::string>& security_headers() {
  static const auto* const headers = new std::map<std::string, std::string>{
      {"Content-Security-Policy", "default-src 'none'"},
      {"X-Frame-Options", "deny"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-XSS-Protection", "1; mode=block"},
      {"Strict-Transport-Security", "max-age=31536000; includeSubDomains"}};
  return *headers;
}

void expect_security_headers(const std::map<std::string, std::string>& received,
                             const std::string& what) {
  for (const auto& [name, value] : security_headers()) {
    std::string lowered = name;
    for (auto& ch : lowered) {
      ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    const auto found = received.find(lowered);
    ASSERT_NE(found, received.end()) << what << ": no " << name;
    EXPECT_EQ(found->second, value) << what << ": " << name;
  }
}

TEST(HeaderTest, EveryAnswerCarriesTheHeaders) {
  HttpEndpoint::Options options;
  options.headers = security_headers();
  options.basic_auth_users["user"] = velnora::bcrypt("password", "$2b$04$abcdefghijklmnopqrstuu");
  Served served(options);
  const std::uint16_t port = served.endpoint.port();
  const std::string good = velnora_test::basic_authorization("user", "password");
  struct Row {
    const char* what;
    std::string method;
    std::string target;
    velnora_test::Headers headers;
    unsigned int status;
  };
  for (const Row& row :
       std::vector<Row>{{"200", "GET", "/metrics", {{"Authorization", good}}, 200},
                        {"200 to HEAD", "HEAD", "/metrics", {{"Authorization", good}}, 200},
                        {"401", "GET", "/metrics", {}, 401},
                        {"401 for a wrong password",
                         "GET",
                         "/metrics",
                         {{"Authorization", velnora_test::basic_authorization("user", "wrong")}},
                         401},
                        {"404", "GET", "/other", {{"Authorization", good}}, 404},
                        {"405", "POST", "/metrics", {{"Authorization", good}}, 405}}) {
    velnora_test::HttpClient client(port);
    ASSERT_TRUE(client.request(row.method, row.target, row.headers)) << row.what;
    const auto reply = client.read(row.method == "HEAD");
    ASSERT_TRUE(reply.has_value()) << row.what;
    EXPECT_EQ(reply->status, row.status) << row.what;
    expect_security_headers(reply->headers, row.what);
  }
  velnora_test::HttpClient garbage(port);
  ASSERT_TRUE(garbage.send("NOT HTTP\r\n\r\n"));
  const auto reply = garbage.read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 400U);
  expect_security_headers(reply->headers, "400");
}

TEST(HeaderTest, The503BeyondTheLimitCarriesTheHeaders) {
  HttpEndpoint::Options options;
  options.headers = security_headers();
  options.max_connections = 1;
  Served served(options);
  velnora_test::HttpClient held(served.endpoint.port());
  ASSERT_TRUE(held.request("GET", "/metrics"));
  ASSERT_TRUE(held.read().has_value());
  velnora_test::HttpClient refused(served.endpoint.port());
  const auto busy = refused.read();
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->status, 503U);
  EXPECT_EQ(busy->header("retry-after"), "1");
  expect_security_headers(busy->headers, "503");
}

struct BadHeaderCase {
  const char* what;
  std::string name;
  std::string value;
};

std::ostream& operator<<(std::ostream& os, const BadHeaderCase& c) { return os << c.what; }

class BadHeaderTest : public testing::TestWithParam<BadHeaderCase> {};

TEST_P(BadHeaderTest, IsRefusedNamingTheHeader) {
  HttpEndpoint::Options options;
  options.headers[GetParam().name] = GetParam().value;
  try {
    const HttpEndpoint endpoint(options);
    ADD_FAILURE() << "listening on port " << endpoint.port();
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("\"" + GetParam().name + "\""));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Headers, BadHeaderTest,
    testing::Values(BadHeaderCase{"set_by_the_endpoint", "Content-Type", "text/html"},
                    BadHeaderCase{"set_by_the_endpoint_in_other_case", "www-authenticate", "x"},
                    BadHeaderCase{"not_a_token", "X Frame", "deny"},
                    BadHeaderCase{"empty_name", "", "x"},
                    BadHeaderCase{"line_break_in_value", "X-Frame-Options", "deny\r\nX-Evil: 1"}),
    velnora_test::CaseName());

// --- TCP_NODELAY --------------------------------------------------------------------

class NoDelayTest : public testing::TestWithParam<bool> {};

TEST_P(NoDelayTest, EveryAcceptedSocketHasNoDelaySet) {
  const bool tls = GetParam();
  Served served(tls ? Served::with(server_tls()) : HttpEndpoint::Options());
  std::optional<velnora_test::HttpClient> client;
  if (tls) {
    client.emplace(served.endpoint.port(), presenting(Presented::kNone));
  } else {
    client.emplace(served.endpoint.port());
  }
  ASSERT_TRUE(client->connected());
  // Answered: the endpoint has accepted and set up the connection.
  ASSERT_TRUE(client->request("GET", "/metrics"));
  ASSERT_TRUE(client->read().has_value());
  EXPECT_EQ(velnora_test::no_delay_of(served.endpoint.port(), client->local_port()),
            std::optional<bool>(true));
  // The client's own side, as a check of the check: Beast leaves it unset.
  EXPECT_EQ(velnora_test::no_delay_of(client->local_port(), served.endpoint.port()),
            std::optional<bool>(false));
}

INSTANTIATE_TEST_SUITE_P(Transports, NoDelayTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param_info) {
                           return param_info.param ? "tls" : "plain";
                         });

}  // namespace
