// The endpoint over TLS and with basic auth: scrapes through a verified
// handshake, mutual TLS, plain HTTP on a TLS port, certificate files that
// cannot be used, the 401 paths, the bcrypt check and its cache, and the
// refusal of basic auth in the clear beyond the loopback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "basic_auth.h"
#include "case_name.h"
#include "files.h"
#include "http_client.h"
#include "http_endpoint.h"
#include "password_hash.h"
#include "test_certificates.h"
#include "tls_context.h"

namespace {

using velnora_test::bcrypt_hash;

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using velnora::HttpEndpoint;
using velnora::PrometheusFamily;
using velnora_test::basic_authorization;
using velnora_test::ClientTls;
using velnora_test::fetch;
using velnora_test::fetch_tls;
using velnora_test::Headers;
using velnora_test::HttpClient;
using velnora_test::ProbeOptions;
using velnora_test::Reply;
using velnora_test::TestCertificates;

// One set of certificates for the whole suite: making keys is the slow part.
const TestCertificates& certificates() {
  static const TestCertificates* const certs = new TestCertificates();
  return *certs;
}

std::shared_ptr<velnora::Metrics> registry_with(std::size_t names) {
  auto registry = std::make_shared<velnora::Metrics>();
  for (std::size_t i = 0; i < names; ++i) {
    registry->add("name " + std::to_string(i), static_cast<unsigned int>(i + 1));
  }
  return registry;
}

std::string expected_text(velnora::Metrics& registry) {
  std::string text;
  PrometheusFamily("test_events", "event", "Test events").append_to(text, registry.get_data());
  return text;
}

HttpEndpoint::Options tls_options() {
  HttpEndpoint::Options options;
  options.tls.cert_file = certificates().server_cert;
  options.tls.key_file = certificates().server_key;
  return options;
}

ClientTls trusting_client() { return ClientTls{certificates().ca_cert, "", "", false}; }

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The key at `path`, encrypted under a passphrase, in PEM.
std::string encrypted(const std::string& path) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(path.c_str(), "r"), BIO_free);
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      in == nullptr ? nullptr : PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr),
      EVP_PKEY_free);
  const std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  std::string passphrase = "passphrase";
  if (key == nullptr || out == nullptr ||
      PEM_write_bio_PKCS8PrivateKey(out.get(), key.get(), EVP_aes_128_cbc(), nullptr, 0, nullptr,
                                    passphrase.data()) != 1) {
    throw std::runtime_error("cannot encrypt " + path);
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  return {data, static_cast<std::size_t>(size)};
}

struct Served {
  explicit Served(HttpEndpoint::Options options, std::size_t names = 3)
      : registry(registry_with(names)), endpoint(std::move(options)) {
    endpoint.expose(PrometheusFamily("test_events", "event", "Test events"), registry);
  }
  std::shared_ptr<velnora::Metrics> registry;
  HttpEndpoint endpoint;
};

class TlsSizeTest : public testing::TestWithParam<std::size_t> {};

TEST_P(TlsSizeTest, AnswersTheScrapeExactlyOverTls) {
  Served served(tls_options(), GetParam());
  HttpClient client(served.endpoint.port(), trusting_client());
  ASSERT_TRUE(client.connected()) << client.handshake_error();
  // Two requests on one connection: keep-alive works over TLS too.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(client.request("GET", "/metrics"));
    const std::optional<Reply> reply = client.read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200U);
    EXPECT_EQ(reply->header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(reply->body, expected_text(*served.registry));
  }
}

TEST_P(TlsSizeTest, CompressesOverTlsWhenAsked) {
  Served served(tls_options(), GetParam());
  const std::optional<Reply> reply =
      fetch_tls(served.endpoint.port(), trusting_client(), {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->header("content-encoding"), "gzip");
  EXPECT_EQ(velnora_test::gunzip(reply->body), expected_text(*served.registry));
}

INSTANTIATE_TEST_SUITE_P(Names, TlsSizeTest, testing::Values(0, 1, 2, 300, 5000));

TEST(TlsTest, PlainHttpToTheTlsPortGetsNoAnswerButAClose) {
  Served served(tls_options());
  HttpClient plain(served.endpoint.port());
  ASSERT_TRUE(plain.connected());
  ASSERT_TRUE(plain.send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  std::size_t received = 0;
  EXPECT_TRUE(plain.closed_by_server(5s, &received));
  EXPECT_EQ(received, 0U);
  // And the endpoint still serves TLS.
  const std::optional<Reply> reply = fetch_tls(served.endpoint.port(), trusting_client());
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200U);
}

TEST(TlsTest, AClientThatNeverHandshakesIsClosedAtTheReadTimeout) {
  HttpEndpoint::Options options = tls_options();
  options.read_timeout = 300ms;
  Served served(options);
  HttpClient silent(served.endpoint.port());
  ASSERT_TRUE(silent.connected());
  EXPECT_TRUE(silent.closed_by_server(5s));
}

TEST(TlsTest, AConnectionBeyondTheLimitGets503AfterTheHandshake) {
  HttpEndpoint::Options options = tls_options();
  options.max_connections = 1;
  Served served(options);
  HttpClient held(served.endpoint.port(), trusting_client());
  ASSERT_TRUE(held.connected()) << held.handshake_error();
  ASSERT_TRUE(held.request("GET", "/metrics"));
  ASSERT_TRUE(held.read().has_value());
  HttpClient refused(served.endpoint.port(), trusting_client());
  ASSERT_TRUE(refused.connected()) << refused.handshake_error();
  const std::optional<Reply> reply = refused.read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 503U);
  EXPECT_EQ(reply->header("retry-after"), "1");
  EXPECT_TRUE(refused.closed_by_server(5s));
  // The held connection still works.
  ASSERT_TRUE(held.request("GET", "/metrics"));
  const std::optional<Reply> again = held.read();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 200U);
}

TEST(TlsTest, MinimumVersionTls13RefusesATls12Client) {
  // The client that offers TLS 1.2 and no later one, and one that offers
  // TLS 1.3 alone, whatever the system's policy puts in between.
  ClientTls tls12 = trusting_client();
  tls12.only_tls12 = true;
  ProbeOptions tls13;
  tls13.tls = trusting_client();
  tls13.min_version = tls13.max_version = TLS1_3_VERSION;
  ProbeOptions offering_tls12;
  offering_tls12.min_version = offering_tls12.max_version = TLS1_2_VERSION;
  for (const ProbeOptions* offer : {&offering_tls12, &tls13}) {
    if (const auto reason = velnora_test::cannot_offer(*offer)) {
      GTEST_SKIP() << *reason;
    }
  }
  {
    Served served(tls_options());
    EXPECT_TRUE(HttpClient(served.endpoint.port(), tls12).connected());
  }
  HttpEndpoint::Options options = tls_options();
  options.tls.min_version = HttpEndpoint::TlsVersion::kTls13;
  Served served(options);
  EXPECT_FALSE(HttpClient(served.endpoint.port(), tls12).connected());
  const velnora_test::ProbeResult result = velnora_test::probe_tls(served.endpoint.port(), tls13);
  ASSERT_TRUE(result.handshake) << "alert " << result.alert;
  EXPECT_EQ(result.version, "TLSv1.3");
  EXPECT_EQ(result.status, 200U);
}

struct ClientCertCase {
  const char* what;
  std::string cert_file;
  std::string key_file;
  bool served;
};

std::ostream& operator<<(std::ostream& os, const ClientCertCase& c) { return os << c.what; }

class ClientCertTest : public testing::TestWithParam<ClientCertCase> {};

TEST_P(ClientCertTest, OnlyAClientCertificateFromTheClientCaIsServed) {
  HttpEndpoint::Options options = tls_options();
  options.tls.client_ca_file = certificates().ca_cert;
  Served served(options);
  const ClientCertCase& c = GetParam();
  const std::optional<Reply> reply = fetch_tls(
      served.endpoint.port(), ClientTls{certificates().ca_cert, c.cert_file, c.key_file, false});
  if (c.served) {
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200U);
    EXPECT_EQ(reply->body, expected_text(*served.registry));
  } else {
    EXPECT_FALSE(reply.has_value()) << "status " << reply->status;
  }
}

INSTANTIATE_TEST_SUITE_P(
    MutualTls, ClientCertTest,
    testing::Values(ClientCertCase{"signed_by_the_client_ca", certificates().client_cert,
                                   certificates().client_key, true},
                    ClientCertCase{"none", "", "", false},
                    ClientCertCase{"signed_by_another_ca", certificates().other_client_cert,
                                   certificates().other_client_key, false},
                    // A server certificate is not for client authentication.
                    ClientCertCase{"server_certificate", certificates().server_cert,
                                   certificates().server_key, false}),
    velnora_test::CaseName());

struct BadFileCase {
  const char* what;
  // Which option gets the bad path: "cert", "key" or "ca".
  std::string option;
  // What the file holds; nothing means it does not exist.
  std::optional<std::string> contents;
  // Or, instead, one of the test certificates' files.
  std::string existing;
  std::string reason;
  // Or, instead, a directory ("dir") or a fifo ("fifo") of this name.
  std::string special;
};

std::ostream& operator<<(std::ostream& os, const BadFileCase& c) { return os << c.what; }

class BadFileTest : public testing::TestWithParam<BadFileCase> {};

TEST_P(BadFileTest, FailsAtConstructionNamingTheFileAndTheReason) {
  const BadFileCase& c = GetParam();
  std::string path = c.existing;
  if (path.empty()) {
    path = certificates().dir + "/" + c.what + ".pem";
    if (c.contents) {
      path = certificates().write(std::string(c.what) + ".pem", *c.contents);
    } else if (c.special == "dir") {
      ASSERT_TRUE(std::filesystem::create_directories(path)) << path;
    } else if (c.special == "fifo") {
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
    }
  }
  const bool exists = c.contents.has_value() || !c.existing.empty() || !c.special.empty();
  HttpEndpoint::Options options = tls_options();
  (c.option == "cert"  ? options.tls.cert_file
   : c.option == "key" ? options.tls.key_file
                       : options.tls.client_ca_file) = path;
  try {
    const HttpEndpoint endpoint(options);
    ADD_FAILURE() << "listening on port " << endpoint.port();
  } catch (const std::system_error& e) {
    EXPECT_FALSE(exists) << e.what();
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_THAT(e.what(), HasSubstr("\"" + path + "\": "));
    EXPECT_THAT(e.what(), HasSubstr(c.reason));
  } catch (const std::invalid_argument& e) {
    EXPECT_TRUE(exists) << e.what();
    EXPECT_THAT(e.what(), HasSubstr("\"" + path + "\": "));
    EXPECT_THAT(e.what(), HasSubstr(c.reason));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadFileTest,
    testing::Values(
        BadFileCase{"missing_cert", "cert", std::nullopt, "", "No such file or directory", ""},
        BadFileCase{"empty_cert", "cert", "", "", "no start line: it is empty", ""},
        BadFileCase{"garbage_cert", "cert", "not a certificate\n", "",
                    "no start line: it holds no PEM block", ""},
        BadFileCase{"key_as_cert", "cert", std::nullopt, certificates().server_key,
                    "it holds a private key, not a certificate", ""},
        BadFileCase{"rsa_key_as_cert", "cert",
                    "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n", "",
                    "it holds a private key, not a certificate", ""},
        BadFileCase{"request_as_cert", "cert",
                    "-----BEGIN CERTIFICATE REQUEST-----\nAAAA\n-----END CERTIFICATE REQUEST-----\n"
                    "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
                    "",
                    R"(it holds no certificate, only PEM blocks of type "CERTIFICATE REQUEST", )"
                    R"("PUBLIC KEY")",
                    ""},
        // The certificate's own block is there: OpenSSL's reason is the one.
        BadFileCase{"garbage_in_a_certificate_block", "cert",
                    "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n", "",
                    "cannot use the certificate chain file", ""},
        BadFileCase{"missing_key", "key", std::nullopt, "", "No such file or directory", ""},
        BadFileCase{"empty_key", "key", "\n", "", "no start line: it is empty", ""},
        BadFileCase{"garbage_key", "key", "-----BEGIN PRIVATE KEY-----\nAAAA\n", "", "unsupported",
                    ""},
        BadFileCase{"cert_as_key", "key", std::nullopt, certificates().server_cert,
                    "it holds a certificate, not a private key", ""},
        BadFileCase{"public_key_as_key", "key",
                    "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", "",
                    R"(it holds no private key, only PEM blocks of type "PUBLIC KEY")", ""},
        BadFileCase{"encrypted_key", "key", encrypted(certificates().server_key), "",
                    "it holds an encrypted private key", ""},
        BadFileCase{"key_of_another_certificate", "key", std::nullopt, certificates().client_key,
                    "key values mismatch", ""},
        BadFileCase{"missing_client_ca", "ca", std::nullopt, "", "No such file or directory", ""},
        BadFileCase{"garbage_client_ca", "ca", "nothing here\n", "",
                    "no certificate found: it holds no PEM block", ""},
        BadFileCase{"key_as_client_ca", "ca", std::nullopt, certificates().client_key,
                    "it holds a private key, not a certificate", ""},
        BadFileCase{
            "request_as_client_ca", "ca",
            "-----BEGIN CERTIFICATE REQUEST-----\nAAAA\n-----END CERTIFICATE REQUEST-----\n", "",
            R"(it holds no certificate, only PEM blocks of type "CERTIFICATE REQUEST")", ""},
        BadFileCase{"directory_as_cert", "cert", std::nullopt, "", "is a directory", "dir"},
        BadFileCase{"directory_as_key", "key", std::nullopt, "", "is a directory", "dir"},
        BadFileCase{"fifo_as_key", "key", std::nullopt, "", "is a fifo", "fifo"},
        BadFileCase{"fifo_as_client_ca", "ca", std::nullopt, "", "is a fifo", "fifo"},
        BadFileCase{"device_as_cert", "cert", std::nullopt, "/dev/null", "is a device", ""}),
    velnora_test::CaseName());

// PEM given inline is named as such, with what it holds.
struct InlinePemCase {
  const char* what;
  std::function<void(HttpEndpoint::TlsOptions&)> change;
  std::string message;
};

std::ostream& operator<<(std::ostream& os, const InlinePemCase& c) { return os << c.what; }

class InlinePemTest : public testing::TestWithParam<InlinePemCase> {};

TEST_P(InlinePemTest, IsRefusedSayingWhatItHolds) {
  HttpEndpoint::TlsOptions tls;
  tls.cert = contents(certificates().server_cert);
  tls.key = contents(certificates().server_key);
  GetParam().change(tls);
  try {
    static_cast<void>(velnora::internal::make_tls_context(tls));
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr(GetParam().message));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Inline, InlinePemTest,
    testing::Values(
        InlinePemCase{"key_as_cert", [](auto& tls) { tls.cert = tls.key; },
                      "cannot use the certificate chain given inline: it holds a private key, "
                      "not a certificate"},
        InlinePemCase{"cert_as_key", [](auto& tls) { tls.key = tls.cert; },
                      "cannot use the private key given inline: it holds a certificate, not a "
                      "private key"},
        InlinePemCase{"key_as_client_ca",
                      [](auto& tls) {
                        tls.client_ca = tls.key;
                        tls.client_auth = HttpEndpoint::ClientAuth::kRequireAndVerify;
                      },
                      "cannot use the client CA given inline: it holds a private key, not a "
                      "certificate"},
        InlinePemCase{"encrypted_key",
                      [](auto& tls) { tls.key = encrypted(certificates().server_key); },
                      "cannot use the private key given inline: it holds an encrypted private "
                      "key"},
        InlinePemCase{"key_of_another_certificate",
                      [](auto& tls) { tls.key = contents(certificates().client_key); },
                      "cannot use the private key given inline: key values mismatch"}),
    velnora_test::CaseName());

// Without a certificate the endpoint would speak plain HTTP: a setting
// that means something only over TLS is refused, never served in the
// clear.
struct WithoutCertificateCase {
  const char* what;
  std::function<void(HttpEndpoint::TlsOptions&)> change;
};

std::ostream& operator<<(std::ostream& os, const WithoutCertificateCase& c) { return os << c.what; }

class WithoutCertificateTest : public testing::TestWithParam<WithoutCertificateCase> {};

TEST_P(WithoutCertificateTest, IsRefusedByTheContextAndTheEndpoint) {
  HttpEndpoint::Options options;
  GetParam().change(options.tls);
  ASSERT_FALSE(options.tls.enabled());
  try {
    const auto made = velnora::internal::make_tls_context(options.tls);
    ADD_FAILURE() << (made == nullptr ? "plain HTTP" : "a TLS context");
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("without a certificate"));
  }
  try {
    const HttpEndpoint endpoint(options);
    ADD_FAILURE() << "listening on port " << endpoint.port();
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("without a certificate"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, WithoutCertificateTest,
    testing::Values(
        WithoutCertificateCase{
            "no_client_cert", [](auto& tls) { tls.client_auth = HttpEndpoint::ClientAuth::kNone; }},
        WithoutCertificateCase{
            "request_client_cert",
            [](auto& tls) { tls.client_auth = HttpEndpoint::ClientAuth::kRequest; }},
        WithoutCertificateCase{
            "require_any_client_cert",
            [](auto& tls) { tls.client_auth = HttpEndpoint::ClientAuth::kRequireAny; }},
        WithoutCertificateCase{"verify_if_given",
                               [](auto& tls) {
                                 tls.client_auth = HttpEndpoint::ClientAuth::kVerifyIfGiven;
                                 tls.client_ca_file = certificates().ca_cert;
                               }},
        WithoutCertificateCase{"client_allowed_sans",
                               [](auto& tls) { tls.client_allowed_sans = {"client.test"}; }},
        WithoutCertificateCase{"client_ca",
                               [](auto& tls) { tls.client_ca = contents(certificates().ca_cert); }},
        WithoutCertificateCase{"key", [](auto& tls) { tls.key_file = certificates().server_key; }}),
    velnora_test::CaseName());

// procfs's files are regular, of size 0 to stat, and have their text only
// when read: taken at the size stat gave, one would read as empty.
TEST(FilesTest, AFileThatGrowsWhileItIsReadIsRefused) {
  const std::string path = "/proc/self/status";
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size != 0) {
    GTEST_SKIP() << path << " is not a regular file of size 0 here";
  }
  try {
    const std::string text = velnora::internal::read_regular_file("status file", path);
    ADD_FAILURE() << "read " << text.size() << " bytes";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("cannot read the status file \"" + path +
                                    "\": it changed while it was read (0 bytes, then more)"));
  }
  HttpEndpoint::Options options = tls_options();
  options.tls.client_ca_file = path;
  try {
    const HttpEndpoint endpoint(options);
    ADD_FAILURE() << "listening on port " << endpoint.port();
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("\"" + path + "\": it changed while it was read"));
  }
}

TEST(TlsTest, AKeyOrCaWithoutACertificateAndACertificateWithoutAKeyAreRefused) {
  HttpEndpoint::Options key_only;
  key_only.tls.key_file = certificates().server_key;
  EXPECT_THROW(HttpEndpoint{key_only}, std::invalid_argument);
  HttpEndpoint::Options ca_only;
  ca_only.tls.client_ca_file = certificates().ca_cert;
  EXPECT_THROW(HttpEndpoint{ca_only}, std::invalid_argument);
  HttpEndpoint::Options cert_only;
  cert_only.tls.cert_file = certificates().server_cert;
  try {
    const HttpEndpoint endpoint(cert_only);
    ADD_FAILURE() << "listening on port " << endpoint.port();
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr(certificates().server_cert));
  }
}

// Basic auth.

const std::map<std::string, std::string>& users() {
  static const auto* const hashes =
      new std::map<std::string, std::string>{{"prometheus", bcrypt_hash("s3cret: with colon")},
                                             {"other", bcrypt_hash("other password", "$2y$")},
                                             {"old", bcrypt_hash("old password", "$2a$")}};
  return *hashes;
}

struct AuthCase {
  const char* what;
  std::optional<std::string> authorization;
  unsigned int status;
};

std::ostream& operator<<(std::ostream& os, const AuthCase& c) { return os << c.what; }

class AuthTest : public testing::TestWithParam<std::tuple<bool, AuthCase>> {};

TEST_P(AuthTest, AnswersOnlyAGoodCredential) {
  const bool tls = std::get<0>(GetParam());
  const AuthCase& c = std::get<1>(GetParam());
  HttpEndpoint::Options options = tls ? tls_options() : HttpEndpoint::Options();
  options.basic_auth_users = users();
  options.realm = "test realm";
  Served served(options);
  Headers headers;
  if (c.authorization) {
    headers.emplace_back("Authorization", *c.authorization);
  }
  const std::optional<Reply> reply =
      tls ? fetch_tls(served.endpoint.port(), trusting_client(), headers)
          : fetch(served.endpoint.port(), "GET", "/metrics", headers);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, c.status);
  if (c.status == 401) {
    EXPECT_EQ(reply->header("www-authenticate"), R"(Basic realm="test realm", charset="UTF-8")");
    EXPECT_THAT(reply->body, Not(HasSubstr("test_events")));
    // Whatever was sent is not echoed.
    if (c.authorization && c.authorization->size() > 6) {
      EXPECT_THAT(reply->body, Not(HasSubstr(c.authorization->substr(6))));
    }
  } else {
    EXPECT_EQ(reply->header("www-authenticate"), "");
    EXPECT_EQ(reply->body, expected_text(*served.registry));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Credentials, AuthTest,
    testing::Combine(
        testing::Bool(),
        testing::Values(
            AuthCase{"good_2b", basic_authorization("prometheus", "s3cret: with colon"), 200},
            AuthCase{"good_2y", basic_authorization("other", "other password"), 200},
            AuthCase{"good_2a", basic_authorization("old", "old password"), 200},
            AuthCase{"scheme_in_lower_case",
                     "basic " + basic_authorization("other", "other password").substr(6), 200},
            AuthCase{"none", std::nullopt, 401},
            AuthCase{"wrong_password", basic_authorization("prometheus", "s3cret"), 401},
            AuthCase{"password_of_another_user",
                     basic_authorization("prometheus", "other password"), 401},
            AuthCase{"unknown_user", basic_authorization("nobody", "s3cret: with colon"), 401},
            // Each user's password, the first user's among them, under a
            // name that is not configured.
            AuthCase{"unknown_user_first_users_password",
                     basic_authorization("nobody", "old password"), 401},
            AuthCase{"unknown_user_second_users_password",
                     basic_authorization("nobody", "other password"), 401},
            AuthCase{"empty_user_first_users_password", basic_authorization("", "old password"),
                     401},
            AuthCase{"user_name_in_other_case",
                     basic_authorization("Prometheus", "s3cret: with colon"), 401},
            AuthCase{"empty_password", basic_authorization("prometheus", ""), 401},
            AuthCase{"password_with_nul",
                     basic_authorization("other", std::string("other password\0x", 16)), 401},
            AuthCase{"no_colon", "Basic cHJvbWV0aGV1cw==", 401},
            AuthCase{"not_base64", "Basic !!!!", 401}, AuthCase{"bearer", "Bearer abc", 401},
            AuthCase{"two_spaces_after_the_scheme",
                     "Basic  " + basic_authorization("other", "other password").substr(6), 401},
            AuthCase{"empty", "", 401}, AuthCase{"scheme_alone", "Basic", 401})),
    [](const testing::TestParamInfo<std::tuple<bool, AuthCase>>& param_info) {
      return std::string(std::get<0>(param_info.param) ? "tls_" : "plain_") +
             std::get<1>(param_info.param).what;
    });

// The header as the client wrote it, byte for byte: the whitespace around
// its value is not part of the value (HTTP's optional whitespace), and
// Beast's parser drops it before BasicAuth sees it; whitespace inside is
// refused.
class RawAuthorizationTest : public testing::TestWithParam<bool> {};

TEST_P(RawAuthorizationTest, WhitespaceAroundTheValueIsDroppedAndInsideItIsRefused) {
  const bool tls = GetParam();
  HttpEndpoint::Options options = tls ? tls_options() : HttpEndpoint::Options();
  options.basic_auth_users = users();
  Served served(options);
  std::string encoded = basic_authorization("other", "other password").substr(6);
  const std::vector<std::pair<std::string, unsigned int>> headers = {
      {"Authorization: \t Basic " + encoded + " \t", 200U},
      {"Authorization:Basic " + encoded, 200U},
      {"Authorization: Basic  " + encoded, 401U},
      {"Authorization: Basic \t" + encoded, 401U},
      {"Authorization: Basic " + encoded.insert(8, "\t\t\t\t"), 401U},
  };
  for (const auto& [header, status] : headers) {
    auto client = tls ? std::make_unique<HttpClient>(served.endpoint.port(), trusting_client())
                      : std::make_unique<HttpClient>(served.endpoint.port());
    ASSERT_TRUE(client->connected()) << client->handshake_error();
    ASSERT_TRUE(client->send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n" + header + "\r\n\r\n"));
    const std::optional<Reply> reply = client->read();
    ASSERT_TRUE(reply.has_value()) << header;
    EXPECT_EQ(reply->status, status) << header;
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, RawAuthorizationTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param_info) {
                           return std::string(param_info.param ? "tls" : "plain");
                         });

TEST(AuthTest, AnEndpointStoppedWhileAGuessIsCheckedClosesItsConnection) {
  HttpEndpoint::Options options;
  options.auth_threads = 1;
  options.basic_auth_users = {{"slow", bcrypt_hash("slow password", "$2b$", 12)}};
  auto served = std::make_unique<Served>(options);
  HttpClient guesser(served->endpoint.port());
  ASSERT_TRUE(guesser.request("GET", "/metrics",
                              {{"Authorization", basic_authorization("slow", "a guess")}}));
  served.reset();
  EXPECT_TRUE(guesser.closed_by_server(30s));
}

TEST(AuthTest, EveryPathAndMethodNeedsTheCredential) {
  HttpEndpoint::Options options;
  options.basic_auth_users = users();
  Served served(options);
  for (const char* target : {"/metrics", "/", "/other"}) {
    for (const char* method : {"GET", "HEAD", "POST"}) {
      HttpClient client(served.endpoint.port());
      ASSERT_TRUE(client.request(method, target));
      const std::optional<Reply> reply = client.read(std::string(method) == "HEAD");
      ASSERT_TRUE(reply.has_value()) << method << " " << target;
      EXPECT_EQ(reply->status, 401U) << method << " " << target;
      EXPECT_THAT(reply->header("www-authenticate"), HasSubstr("Basic realm=\"velnora\""));
    }
  }
}

TEST(AuthTest, AFailedCredentialClosesTheConnection) {
  HttpEndpoint::Options options;
  options.basic_auth_users = users();
  Served served(options);
  for (const auto& authorization :
       {std::string("Basic !!"), basic_authorization("other", "wrong password"), std::string()}) {
    HttpClient client(served.endpoint.port());
    Headers headers;
    if (!authorization.empty()) {
      headers.emplace_back("Authorization", authorization);
    }
    ASSERT_TRUE(client.request("GET", "/metrics", headers));
    const std::optional<Reply> reply = client.read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 401U);
    EXPECT_EQ(reply->header("connection"), "close");
    // A guesser must connect again for the next guess.
    EXPECT_TRUE(client.closed_by_server(5s)) << authorization;
  }
  // A good credential keeps its connection.
  HttpClient client(served.endpoint.port());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(client.request(
        "GET", "/metrics", {{"Authorization", basic_authorization("other", "other password")}}));
    const std::optional<Reply> reply = client.read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200U);
  }
}

// bcrypt runs beside the serving thread: a scrape whose credential is
// cached is answered while a guess at a slow hash is still being checked.
TEST(AuthTest, ACachedCredentialIsAnsweredWhileAGuessIsChecked) {
  HttpEndpoint::Options options;
  options.threads = 1;
  options.auth_threads = 1;
  options.basic_auth_users = users();
  // About a third of a second per check on a fast machine: far longer
  // than a cached scrape takes.
  options.basic_auth_users["slow"] = bcrypt_hash("slow password", "$2b$", 13);
  Served served(options);
  const Headers good{{"Authorization", basic_authorization("other", "other password")}};
  ASSERT_EQ(fetch(served.endpoint.port(), "GET", "/metrics", good)->status, 200U);  // cached
  HttpClient guesser(served.endpoint.port(), 60s);
  ASSERT_TRUE(guesser.request("GET", "/metrics",
                              {{"Authorization", basic_authorization("slow", "a guess")}}));
  // The scrape's answer is complete before the guess's 401 has come.
  const std::optional<Reply> scrape = fetch(served.endpoint.port(), "GET", "/metrics", good);
  ASSERT_TRUE(scrape.has_value());
  EXPECT_EQ(scrape->status, 200U);
  EXPECT_FALSE(guesser.answer_ready()) << "the guess was answered first";
  const std::optional<Reply> refused = guesser.read();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 401U);
}

struct ClearAuthCase {
  const char* what;
  std::string address;
};

std::ostream& operator<<(std::ostream& os, const ClearAuthCase& c) { return os << c.what; }

class ClearAuthTest : public testing::TestWithParam<ClearAuthCase> {};

TEST_P(ClearAuthTest, BasicAuthWithoutTlsBeyondTheLoopbackIsRefused) {
  HttpEndpoint::Options options;
  options.address = GetParam().address;
  options.basic_auth_users = users();
  try {
    const HttpEndpoint endpoint(options);
    ADD_FAILURE() << "listening on port " << endpoint.port();
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr(GetParam().address));
    EXPECT_THAT(e.what(), HasSubstr("without TLS"));
  }
}

INSTANTIATE_TEST_SUITE_P(Addresses, ClearAuthTest,
                         testing::Values(ClearAuthCase{"any_ipv4", "0.0.0.0"},
                                         ClearAuthCase{"any_ipv6", "::"},
                                         ClearAuthCase{"private", "10.1.2.3"},
                                         ClearAuthCase{"mapped_loopback", "::ffff:127.0.0.1"}),
                         velnora_test::CaseName());

struct BadUsersCase {
  const char* what;
  std::map<std::string, std::string> users;
  std::string message;
};

std::ostream& operator<<(std::ostream& os, const BadUsersCase& c) { return os << c.what; }

class BadUsersTest : public testing::TestWithParam<BadUsersCase> {};

TEST_P(BadUsersTest, AreRefusedNamingTheUserAndNotTheHash) {
  try {
    const velnora::BasicAuth auth(GetParam().users, "realm");
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr(GetParam().message));
    for (const auto& [user, hash] : GetParam().users) {
      if (!hash.empty()) {
        EXPECT_THAT(e.what(), Not(HasSubstr(hash)));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Users, BadUsersTest,
    testing::Values(
        BadUsersCase{"none", {}, "at least one user"},
        BadUsersCase{"plain_password", {{"alice", "hunter2"}}, "\"alice\""},
        BadUsersCase{"empty_hash", {{"alice", ""}}, "\"alice\""},
        BadUsersCase{"sha512_crypt", {{"bob", "$6$saltsalt$abcdefghijklmnopqrstuv"}}, "\"bob\""},
        BadUsersCase{"truncated_bcrypt", {{"carol", "$2b$04$abcdefghijklmnopqrstuu"}}, "\"carol\""},
        BadUsersCase{"bcrypt_bad_cost",
                     {{"dave", "$2b$03$abcdefghijklmnopqrstuuXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX"}},
                     "\"dave\""},
        BadUsersCase{"empty_user", {{"", bcrypt_hash("x")}}, "\"\""},
        BadUsersCase{"user_with_colon", {{"a:b", bcrypt_hash("x")}}, "\"a:b\""}),
    velnora_test::CaseName());

TEST(BasicAuthTest, RefusesARealmThatWouldBreakTheHeader) {
  EXPECT_THROW(velnora::BasicAuth(users(), "a\"b"), std::invalid_argument);
  EXPECT_THROW(velnora::BasicAuth(users(), "line\nbreak"), std::invalid_argument);
}

TEST(BasicAuthTest, TheCacheNeverLetsAnotherPasswordThrough) {
  velnora::BasicAuth auth(users(), "realm");
  const std::string good = basic_authorization("prometheus", "s3cret: with colon");
  // A remembered credential is remembered for what it is, not for the user.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(auth.verify(good));
    EXPECT_FALSE(auth.verify(basic_authorization("prometheus", "s3cret: with colo")));
    EXPECT_FALSE(auth.verify(basic_authorization("prometheus", "s3cret: with colon ")));
    EXPECT_FALSE(auth.verify(basic_authorization("other", "s3cret: with colon")));
  }
}

TEST(BasicAuthTest, MoreGoodCredentialsThanTheCacheHoldsAllStillVerify) {
  std::map<std::string, std::string> many;
  const std::size_t count = velnora::BasicAuth::kCacheEntries + 6;
  for (std::size_t i = 0; i < count; ++i) {
    many["user" + std::to_string(i)] = users().at("other");
  }
  velnora::BasicAuth auth(many, "realm");
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_TRUE(auth.verify(basic_authorization("user" + std::to_string(i), "other password")))
          << "user" << i;
      EXPECT_FALSE(auth.verify(basic_authorization("user" + std::to_string(i), "other")))
          << "user" << i;
    }
  }
}

TEST(BasicAuthTest, AnUnknownUserIsCheckedAtTheHighestCostConfigured) {
  const std::map<std::string, std::string> costs{{"cheap", bcrypt_hash("a", "$2b$", 4)},
                                                 {"dear", bcrypt_hash("b", "$2y$", 6)}};
  velnora::BasicAuth auth(costs, "realm");
  velnora::BasicAuth::Attempt attempt;
  ASSERT_EQ(auth.lookup(basic_authorization("nobody", "a"), attempt),
            velnora::BasicAuth::Verdict::kNeedsBcrypt);
  EXPECT_FALSE(attempt.known_user);
  ASSERT_NE(attempt.hash, nullptr);
  EXPECT_EQ(attempt.hash->substr(0, 7), "$2b$06$");
  EXPECT_FALSE(auth.verify(attempt));
  for (const auto& [user, hash] : costs) {
    ASSERT_EQ(auth.lookup(basic_authorization(user, "x"), attempt),
              velnora::BasicAuth::Verdict::kNeedsBcrypt);
    EXPECT_TRUE(attempt.known_user);
    EXPECT_EQ(*attempt.hash, hash) << user;
  }
}

TEST(BasicAuthTest, AWrongCredentialIsRememberedAsWrongAndNeverLetsAnyoneIn) {
  velnora::BasicAuth auth(users(), "realm");
  using Verdict = velnora::BasicAuth::Verdict;
  velnora::BasicAuth::Attempt attempt;
  const std::string wrong = basic_authorization("other", "wrong password");
  const std::string good = basic_authorization("other", "other password");
  EXPECT_EQ(auth.lookup(wrong, attempt), Verdict::kNeedsBcrypt);
  EXPECT_FALSE(auth.verify(wrong));
  // The same wrong credential again: no bcrypt run.
  EXPECT_EQ(auth.lookup(wrong, attempt), Verdict::kRefused);
  // Another wrong one, the right one, and the wrong one for another user
  // are each checked for themselves.
  EXPECT_EQ(auth.lookup(basic_authorization("other", "wrong passwore"), attempt),
            Verdict::kNeedsBcrypt);
  EXPECT_EQ(auth.lookup(basic_authorization("old", "wrong password"), attempt),
            Verdict::kNeedsBcrypt);
  EXPECT_EQ(auth.lookup(good, attempt), Verdict::kNeedsBcrypt);
  EXPECT_TRUE(auth.verify(good));
  EXPECT_EQ(auth.lookup(good, attempt), Verdict::kGranted);
  EXPECT_EQ(auth.lookup(wrong, attempt), Verdict::kRefused);
  // An unknown user with a password is remembered as wrong too.
  const std::string unknown = basic_authorization("nobody", "other password");
  EXPECT_FALSE(auth.verify(unknown));
  EXPECT_EQ(auth.lookup(unknown, attempt), Verdict::kRefused);
  EXPECT_FALSE(auth.verify(unknown));
}

TEST(BasicAuthTest, MoreWrongCredentialsThanTheCacheHoldsAreAllRefused) {
  velnora::BasicAuth auth(users(), "realm");
  const std::size_t count = velnora::BasicAuth::kCacheEntries + 6;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_FALSE(auth.verify(basic_authorization("other", "guess " + std::to_string(i))));
    }
  }
  EXPECT_TRUE(auth.verify(basic_authorization("other", "other password")));
}

// Each cache is bounded: a guesser's new credentials push out the oldest
// wrong one, which then needs bcrypt again, and never grow the memory.
TEST(BasicAuthTest, TheRefusedCacheGivesUpItsOldestEntryWhenFull) {
  velnora::BasicAuth auth(users(), "realm");
  using Verdict = velnora::BasicAuth::Verdict;
  velnora::BasicAuth::Attempt attempt;
  const auto guess = [](std::size_t i) {
    return basic_authorization("other", "guess " + std::to_string(i));
  };
  for (std::size_t i = 0; i <= velnora::BasicAuth::kCacheEntries; ++i) {
    ASSERT_FALSE(auth.verify(guess(i)));
  }
  EXPECT_EQ(auth.lookup(guess(0), attempt), Verdict::kNeedsBcrypt);
  EXPECT_EQ(auth.lookup(guess(1), attempt), Verdict::kRefused);
  EXPECT_EQ(auth.lookup(guess(velnora::BasicAuth::kCacheEntries), attempt), Verdict::kRefused);
}

TEST(BasicAuthTest, TheGrantedCacheGivesUpItsOldestEntryWhenFull) {
  std::map<std::string, std::string> many;
  const std::size_t count = velnora::BasicAuth::kCacheEntries + 1;
  for (std::size_t i = 0; i < count; ++i) {
    many["user" + std::to_string(i)] = users().at("other");
  }
  velnora::BasicAuth auth(many, "realm");
  using Verdict = velnora::BasicAuth::Verdict;
  velnora::BasicAuth::Attempt attempt;
  const auto credential = [](std::size_t i) {
    return basic_authorization("user" + std::to_string(i), "other password");
  };
  for (std::size_t i = 0; i < count; ++i) {
    ASSERT_TRUE(auth.verify(credential(i)));
  }
  EXPECT_EQ(auth.lookup(credential(0), attempt), Verdict::kNeedsBcrypt);
  EXPECT_EQ(auth.lookup(credential(1), attempt), Verdict::kGranted);
  EXPECT_EQ(auth.lookup(credential(count - 1), attempt), Verdict::kGranted);
}

// The credential is "Basic", one space and the base64 of "user:password",
// exactly: whitespace elsewhere is refused without a bcrypt run, even
// where OpenSSL's base64 decoder would skip it. (An HTTP server drops the
// whitespace around a header's value before BasicAuth sees it.)
struct WhitespaceCase {
  const char* what;
  std::string authorization;
};

std::ostream& operator<<(std::ostream& os, const WhitespaceCase& c) { return os << c.what; }

class WhitespaceTest : public testing::TestWithParam<WhitespaceCase> {};

TEST_P(WhitespaceTest, InTheCredentialIsRefused) {
  velnora::BasicAuth auth(users(), "realm");
  using Verdict = velnora::BasicAuth::Verdict;
  velnora::BasicAuth::Attempt attempt;
  EXPECT_EQ(auth.lookup(GetParam().authorization, attempt), Verdict::kRefused);
  // The same credential, well formed, is one to check.
  EXPECT_EQ(auth.lookup(basic_authorization("other", "other password"), attempt),
            Verdict::kNeedsBcrypt);
}

std::string encoded_credential() {
  return basic_authorization("other", "other password").substr(6);
}

INSTANTIATE_TEST_SUITE_P(
    Credentials, WhitespaceTest,
    testing::Values(
        WhitespaceCase{"two_spaces_after_the_scheme", "Basic  " + encoded_credential()},
        WhitespaceCase{"five_spaces_after_the_scheme", "Basic     " + encoded_credential()},
        WhitespaceCase{"a_tab_after_the_scheme", "Basic\t" + encoded_credential()},
        WhitespaceCase{"a_space_and_a_tab", "Basic \t" + encoded_credential()},
        WhitespaceCase{"a_trailing_space", "Basic " + encoded_credential() + " "},
        WhitespaceCase{"four_trailing_spaces", "Basic " + encoded_credential() + "    "},
        WhitespaceCase{"a_trailing_newline", "Basic " + encoded_credential() + "\r\n\r\n"},
        WhitespaceCase{"a_leading_space", " Basic " + encoded_credential()},
        WhitespaceCase{"a_newline_inside", "Basic " + encoded_credential().insert(4, "\n\n\n\n")},
        WhitespaceCase{"a_tab_inside", "Basic " + encoded_credential().insert(8, "\t\t\t\t")}),
    velnora_test::CaseName());

TEST(BcryptPoolTest, RunsAtMostItsThreadsAtOnceAndDropsWhatIsQueuedAtStop) {
  constexpr int kThreads = 2;
  constexpr int kJobs = 5;
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int most = 0;
  int done = 0;
  bool released = false;
  std::vector<std::weak_ptr<int>> tokens;
  velnora::BcryptPool pool(kThreads);
  for (int i = 0; i < kJobs; ++i) {
    auto token = std::make_shared<int>(i);
    tokens.push_back(token);
    pool.submit([&, token]() noexcept {
      std::unique_lock<std::mutex> lock(mutex);
      most = std::max(most, ++running);
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
      --running;
      ++done;
    });
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return running == kThreads; }));
  }
  // Stopped while two run and three wait: the three are dropped unrun.
  std::thread stopper([&] { pool.stop(); });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  const auto dropped = [&] {
    return std::count_if(tokens.begin(), tokens.end(),
                         [](const std::weak_ptr<int>& t) { return t.expired(); });
  };
  while (dropped() < kJobs - kThreads && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(dropped(), kJobs - kThreads);
  {
    const std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }
  stopper.join();
  EXPECT_EQ(done, kThreads);
  EXPECT_EQ(most, kThreads);
  // After stop a job is dropped at once.
  auto late = std::make_shared<int>(0);
  std::weak_ptr<int> late_token = late;
  pool.submit([late = std::move(late)]() noexcept {});
  EXPECT_TRUE(late_token.expired());
}

TEST(BasicAuthTest, BcryptMatchesKnownHashes) {
  // From the bcrypt test vectors of OpenBSD's implementation.
  EXPECT_EQ(velnora::bcrypt("U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC."),
            "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW");
  EXPECT_EQ(velnora::bcrypt("", "$2a$05$CCCCCCCCCCCCCCCCCCCCC."),
            "$2a$05$CCCCCCCCCCCCCCCCCCCCC.7uG0VCzI2bS7j6ymqJi9CdcdxiRTWNy");
  EXPECT_EQ(velnora::bcrypt("x", "garbage"), "");
}

}  // namespace
