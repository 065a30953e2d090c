// The web configuration file: a complete file, relative paths, files that
// change nothing, every key and value refused with the key named, and an
// endpoint configured from a file serving a scrape over TLS with basic auth.

#include "web_config.h"

#include <crypt.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "basic_auth.h"
#include "case_name.h"
#include "http_client.h"
#include "test_certificates.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing::Pair;
using velnora::HttpEndpoint;
using velnora::parse_web_config;
using velnora::read_web_config;

// A syntactically valid bcrypt hash; only the endpoint runs libcrypt on it.
constexpr const char* kHash = "$2y$04$abcdefghijklmnopqrstuuQ6ehTd3y3G0r5B3qFVZuWg2v4JvYs1q";

TEST(WebConfigTest, ReadsEveryKeyAndTakesRelativePathsFromTheDirectory) {
  HttpEndpoint::Options options;
  options.port = 9464;
  parse_web_config(std::string(R"(
tls_server_config:
  cert_file: server.pem
  key_file: keys/server.key
  client_ca_file: /etc/ca/clients.pem
  client_auth_type: RequireAndVerifyClientCert
  min_version: TLS13
basic_auth_users:
  prometheus: )") + kHash +
                       "\n  alice: '" + kHash + "'\n",
                   "/srv/app", options);
  EXPECT_EQ(options.tls.cert_file, "/srv/app/server.pem");
  EXPECT_EQ(options.tls.key_file, "/srv/app/keys/server.key");
  EXPECT_EQ(options.tls.client_ca_file, "/etc/ca/clients.pem");
  EXPECT_EQ(options.tls.min_version, HttpEndpoint::TlsVersion::kTls13);
  EXPECT_THAT(options.basic_auth_users,
              ElementsAre(Pair("alice", kHash), Pair("prometheus", kHash)));
  EXPECT_EQ(options.port, 9464);
}

struct QuietCase {
  const char* what;
  std::string text;
};

std::ostream& operator<<(std::ostream& os, const QuietCase& c) { return os << c.what; }

class QuietTest : public testing::TestWithParam<QuietCase> {};

TEST_P(QuietTest, LeavesPlainHttpWithoutUsers) {
  HttpEndpoint::Options options;
  options.tls.cert_file = "before.pem";
  options.tls.key_file = "before.key";
  options.tls.min_version = HttpEndpoint::TlsVersion::kTls13;
  options.basic_auth_users["before"] = kHash;
  parse_web_config(GetParam().text, "/srv", options);
  EXPECT_EQ(options.tls.cert_file, "");
  EXPECT_EQ(options.tls.key_file, "");
  EXPECT_EQ(options.tls.client_ca_file, "");
  EXPECT_TRUE(options.basic_auth_users.empty());
  EXPECT_EQ(options.tls.min_version, HttpEndpoint::TlsVersion::kTls12);
}

INSTANTIATE_TEST_SUITE_P(
    Files, QuietTest,
    testing::Values(QuietCase{"empty", ""}, QuietCase{"comment", "# nothing here\n"},
                    QuietCase{"null_sections", "tls_server_config:\nbasic_auth_users:\n"},
                    QuietCase{"empty_sections", "tls_server_config: {}\nbasic_auth_users: {}\n"},
                    QuietCase{"empty_values",
                              "tls_server_config:\n  cert_file: ''\n  key_file:\n"
                              "  client_auth_type: NoClientCert\n  min_version: TLS12\n"}),
    velnora_test::CaseName());

struct BadCase {
  const char* what;
  std::string text;
  std::string message;
};

std::ostream& operator<<(std::ostream& os, const BadCase& c) { return os << c.what; }

class BadConfigTest : public testing::TestWithParam<BadCase> {};

TEST_P(BadConfigTest, IsRefusedNamingTheKeyAndChangesNothing) {
  HttpEndpoint::Options options;
  options.basic_auth_users["before"] = kHash;
  try {
    parse_web_config(GetParam().text, "/srv", options, "web.yml");
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("web.yml"));
    EXPECT_THAT(e.what(), HasSubstr(GetParam().message));
    // A value under basic_auth_users may be a password put there by mistake.
    EXPECT_THAT(e.what(), Not(HasSubstr("hunter2")));
  }
  EXPECT_EQ(options.tls.cert_file, "");
  EXPECT_THAT(options.basic_auth_users, ElementsAre(Pair("before", kHash)));
}

constexpr const char* kTls = "tls_server_config:\n  cert_file: s.pem\n  key_file: s.key\n";

INSTANTIATE_TEST_SUITE_P(
    Files, BadConfigTest,
    testing::Values(
        BadCase{"unknown_top_level_key", "tls_config:\n  ca_file: x\n", "tls_config: unknown key"},
        BadCase{"misspelt_section", "basic_auth_user:\n  a: b\n", "basic_auth_user: unknown key"},
        BadCase{"http_server_config", "http_server_config:\n  http2: false\n",
                "http_server_config: not supported"},
        BadCase{"unknown_tls_key", std::string(kTls) + "  cert_path: x\n",
                "tls_server_config.cert_path: unknown key"},
        BadCase{"unsupported_max_version", std::string(kTls) + "  max_version: TLS13\n",
                "tls_server_config.max_version: not supported"},
        BadCase{"unsupported_cipher_suites",
                std::string(kTls) + "  cipher_suites: [TLS_AES_128_GCM_SHA256]\n",
                "tls_server_config.cipher_suites: not supported"},
        BadCase{"inline_cert", std::string(kTls) + "  cert: \"-----BEGIN\"\n",
                "tls_server_config.cert: not supported"},
        BadCase{"min_version_tls11", std::string(kTls) + "  min_version: TLS11\n",
                "tls_server_config.min_version: \"TLS11\" is older than TLS 1.2"},
        BadCase{"min_version_unknown", std::string(kTls) + "  min_version: TLS14\n",
                "tls_server_config.min_version: \"TLS14\""},
        BadCase{"min_version_lower_case", std::string(kTls) + "  min_version: tls12\n",
                "tls_server_config.min_version: \"tls12\""},
        BadCase{"min_version_list", std::string(kTls) + "  min_version: [TLS12]\n",
                "tls_server_config.min_version: expected a string"},
        BadCase{"client_auth_unsupported",
                std::string(kTls) + "  client_auth_type: RequestClientCert\n",
                "tls_server_config.client_auth_type: \"RequestClientCert\" is not supported"},
        BadCase{"client_auth_unknown", std::string(kTls) + "  client_auth_type: Always\n",
                "tls_server_config.client_auth_type: \"Always\""},
        BadCase{
            "verify_without_ca",
            std::string(kTls) + "  client_auth_type: RequireAndVerifyClientCert\n",
            "tls_server_config.client_auth_type: RequireAndVerifyClientCert needs client_ca_file"},
        BadCase{"ca_without_verify", std::string(kTls) + "  client_ca_file: ca.pem\n",
                "tls_server_config.client_ca_file: given without client_auth_type"},
        BadCase{"cert_without_key", "tls_server_config:\n  cert_file: s.pem\n",
                "tls_server_config.key_file: missing"},
        BadCase{"key_without_cert", "tls_server_config:\n  key_file: s.key\n",
                "tls_server_config.cert_file: missing"},
        BadCase{"tls_not_a_mapping", "tls_server_config: yes\n",
                "tls_server_config: expected a mapping"},
        BadCase{"repeated_key", std::string(kTls) + "  key_file: other.key\n",
                "tls_server_config.key_file: given twice"},
        BadCase{"cert_file_a_mapping", "tls_server_config:\n  cert_file: {a: b}\n  key_file: k\n",
                "tls_server_config.cert_file: expected a string"},
        BadCase{"plain_password", "basic_auth_users:\n  alice: hunter2\n",
                "basic_auth_users.alice: not a bcrypt hash"},
        BadCase{"sha512_hash", "basic_auth_users:\n  bob: $6$salt$hunter2\n",
                "basic_auth_users.bob: not a bcrypt hash"},
        BadCase{"users_a_list", "basic_auth_users:\n  - alice\n",
                "basic_auth_users: expected a mapping"},
        BadCase{"user_hash_a_list", "basic_auth_users:\n  alice: [hunter2]\n",
                "basic_auth_users.alice: expected the bcrypt hash"},
        BadCase{"user_with_colon", std::string("basic_auth_users:\n  \"a:b\": ") + kHash + "\n",
                "basic_auth_users.a:b: a user name"},
        BadCase{"top_level_list", "- tls_server_config\n", "(top level): expected a mapping"},
        BadCase{"top_level_scalar", "hunter2\n", "(top level): expected a mapping"},
        BadCase{"not_yaml", "tls_server_config: [unclosed\n", "not YAML"},
        BadCase{"line_number", "\n\nbogus: 1\n", "line 3: bogus"}),
    velnora_test::CaseName());

TEST(WebConfigTest, AFileThatCannotBeReadIsNamedWithTheReason) {
  HttpEndpoint::Options options;
  try {
    read_web_config("/nonexistent/velnora/web.yml", options);
    ADD_FAILURE() << "read";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_THAT(e.what(), HasSubstr("\"/nonexistent/velnora/web.yml\""));
  }
}

std::string bcrypt_hash(const std::string& password) {
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
  if (crypt_gensalt_rn("$2b$", 4, nullptr, 0, setting.data(), static_cast<int>(setting.size())) ==
      nullptr) {
    throw std::runtime_error("crypt_gensalt_rn failed");
  }
  return velnora::bcrypt(password, setting.data());
}

TEST(WebConfigTest, AnEndpointConfiguredFromAFileServesOverTlsWithBasicAuth) {
  const velnora_test::TestCertificates certs;
  // Paths relative to the file's directory, which is not the working one.
  const std::string path = certs.write("web.yml",
                                       "tls_server_config:\n"
                                       "  cert_file: server.pem\n"
                                       "  key_file: server.key\n"
                                       "basic_auth_users:\n"
                                       "  prometheus: " +
                                           bcrypt_hash("pass word") + "\n");
  HttpEndpoint::Options options;
  read_web_config(path, options);
  HttpEndpoint endpoint(options);
  auto registry = std::make_shared<velnora::Metrics>();
  registry->add("x", 7);
  endpoint.expose(velnora::PrometheusFamily("web_config_test", "event"), registry);
  const velnora_test::ClientTls tls{certs.ca_cert, "", "", false};
  const std::optional<velnora_test::Reply> denied = velnora_test::fetch_tls(endpoint.port(), tls);
  ASSERT_TRUE(denied.has_value());
  EXPECT_EQ(denied->status, 401U);
  const std::optional<velnora_test::Reply> served = velnora_test::fetch_tls(
      endpoint.port(), tls,
      {{"Authorization", velnora_test::basic_authorization("prometheus", "pass word")}});
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->status, 200U);
  EXPECT_THAT(served->body, HasSubstr("web_config_test{event=\"x\"} 7\n"));
}

}  // namespace
