// The web configuration file: a complete file with every key, relative
// paths, each name of each enumeration, files that change nothing, every
// key and value refused with the key named, paths that are not readable
// regular files refused naming them, and an endpoint configured from a
// file serving a scrape over TLS with basic auth.

#include "web_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "basic_auth.h"
#include "case_name.h"
#include "http_client.h"
#include "password_hash.h"
#include "test_certificates.h"

namespace {

using velnora_test::bcrypt_hash;

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing::Pair;
using velnora::HttpEndpoint;
using velnora::parse_web_config;
using ClientAuth = HttpEndpoint::ClientAuth;
using Curve = HttpEndpoint::Curve;
using TlsVersion = HttpEndpoint::TlsVersion;
using velnora::read_web_config;

// A syntactically valid bcrypt hash; only the endpoint runs libcrypt on it.
constexpr const char* kHash = "$2y$04$abcdefghijklmnopqrstuuQ6ehTd3y3G0r5B3qFVZuWg2v4JvYs1q";
constexpr const char* kTls = "tls_server_config:\n  cert_file: s.pem\n  key_file: s.key\n";

TEST(WebConfigTest, ReadsEveryKeyAndTakesRelativePathsFromTheDirectory) {
  HttpEndpoint::Options options;
  options.port = 9464;
  parse_web_config(std::string(R"(
tls_server_config:
  cert_file: server.pem
  key_file: keys/server.key
  client_ca_file: /etc/ca/clients.pem
  client_auth_type: RequireAndVerifyClientCert
  client_allowed_sans: [prometheus.example.net, spiffe://example/prometheus]
  min_version: TLS11
  max_version: TLS12
  cipher_suites:
    - TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA
    - TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256
  curve_preferences: [CurveP384, X25519]
  prefer_server_cipher_suites: false
http_server_config:
  http2: false
  headers:
    Strict-Transport-Security: max-age=31536000
    X-Frame-Options: SAMEORIGIN
basic_auth_users:
  prometheus: )") + kHash +
                       "\n  alice: '" + kHash + "'\n",
                   "/srv/app", options);
  const HttpEndpoint::TlsOptions& tls = options.tls;
  EXPECT_EQ(tls.cert_file, "/srv/app/server.pem");
  EXPECT_EQ(tls.key_file, "/srv/app/keys/server.key");
  EXPECT_EQ(tls.client_ca_file, "/etc/ca/clients.pem");
  EXPECT_EQ(tls.client_auth, ClientAuth::kRequireAndVerify);
  EXPECT_THAT(tls.client_allowed_sans,
              ElementsAre("prometheus.example.net", "spiffe://example/prometheus"));
  EXPECT_EQ(tls.min_version, TlsVersion::kTls11);
  EXPECT_EQ(tls.max_version, TlsVersion::kTls12);
  EXPECT_THAT(tls.cipher_suites, ElementsAre("TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA",
                                             "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"));
  EXPECT_THAT(tls.curve_preferences, ElementsAre(Curve::kP384, Curve::kX25519));
  EXPECT_FALSE(tls.prefer_server_cipher_suites);
  EXPECT_THAT(options.headers, ElementsAre(Pair("Strict-Transport-Security", "max-age=31536000"),
                                           Pair("X-Frame-Options", "SAMEORIGIN")));
  EXPECT_THAT(options.basic_auth_users,
              ElementsAre(Pair("alice", kHash), Pair("prometheus", kHash)));
  EXPECT_EQ(options.port, 9464);
  // From text, nothing is watched.
  EXPECT_EQ(options.web_config_file, "");
  EXPECT_FALSE(options.web_config_reader);
}

TEST(WebConfigTest, ReadsCertificateKeyAndClientCaGivenInline) {
  HttpEndpoint::Options options;
  parse_web_config(
      "tls_server_config:\n"
      "  cert: |\n    -----BEGIN CERTIFICATE-----\n    AAAA\n"
      "  key: |\n    -----BEGIN PRIVATE KEY-----\n    BBBB\n"
      "  client_ca: |\n    -----BEGIN CERTIFICATE-----\n    CCCC\n"
      "  client_auth_type: VerifyClientCertIfGiven\n",
      "/srv", options);
  EXPECT_EQ(options.tls.cert, "-----BEGIN CERTIFICATE-----\nAAAA\n");
  EXPECT_EQ(options.tls.key, "-----BEGIN PRIVATE KEY-----\nBBBB\n");
  EXPECT_EQ(options.tls.client_ca, "-----BEGIN CERTIFICATE-----\nCCCC\n");
  EXPECT_EQ(options.tls.cert_file, "");
  EXPECT_TRUE(options.tls.enabled());
  EXPECT_EQ(options.tls.client_auth, ClientAuth::kVerifyIfGiven);
}

struct NameCase {
  const char* what;
  std::string key;    // under tls_server_config
  std::string value;  // as written in the file
  std::function<bool(const HttpEndpoint::TlsOptions&)> check;
};

std::ostream& operator<<(std::ostream& os, const NameCase& c) { return os << c.what; }

class NameTest : public testing::TestWithParam<NameCase> {};

TEST_P(NameTest, EachNameOfTheFormatMeansItsSetting) {
  const NameCase& c = GetParam();
  HttpEndpoint::Options options;
  // With a CA for the policies that verify.
  parse_web_config(std::string(kTls) + "  client_ca_file: ca.pem\n  client_auth_type: " +
                       (c.key == "client_auth_type" ? c.value : "RequireAndVerifyClientCert") +
                       "\n" +
                       (c.key == "client_auth_type" ? "" : "  " + c.key + ": " + c.value + "\n"),
                   "/srv", options);
  EXPECT_TRUE(c.check(options.tls));
}

INSTANTIATE_TEST_SUITE_P(
    Names, NameTest,
    testing::Values(
        NameCase{"RequestClientCert", "client_auth_type", "RequestClientCert",
                 [](const auto& tls) { return tls.client_auth == ClientAuth::kRequest; }},
        NameCase{"RequireAnyClientCert", "client_auth_type", "RequireAnyClientCert",
                 [](const auto& tls) { return tls.client_auth == ClientAuth::kRequireAny; }},
        NameCase{"RequireClientCert_the_old_name", "client_auth_type", "RequireClientCert",
                 [](const auto& tls) { return tls.client_auth == ClientAuth::kRequireAny; }},
        NameCase{"VerifyClientCertIfGiven", "client_auth_type", "VerifyClientCertIfGiven",
                 [](const auto& tls) { return tls.client_auth == ClientAuth::kVerifyIfGiven; }},
        NameCase{"RequireAndVerifyClientCert", "client_auth_type", "RequireAndVerifyClientCert",
                 [](const auto& tls) { return tls.client_auth == ClientAuth::kRequireAndVerify; }},
        NameCase{"min_TLS10", "min_version", "TLS10",
                 [](const auto& tls) { return tls.min_version == TlsVersion::kTls10; }},
        NameCase{"min_TLS11", "min_version", "TLS11",
                 [](const auto& tls) { return tls.min_version == TlsVersion::kTls11; }},
        NameCase{"min_TLS12", "min_version", "TLS12",
                 [](const auto& tls) { return tls.min_version == TlsVersion::kTls12; }},
        NameCase{"min_TLS13", "min_version", "TLS13",
                 [](const auto& tls) { return tls.min_version == TlsVersion::kTls13; }},
        NameCase{"max_TLS12", "max_version", "TLS12",
                 [](const auto& tls) { return tls.max_version == TlsVersion::kTls12; }},
        NameCase{"max_TLS13", "max_version", "TLS13",
                 [](const auto& tls) { return tls.max_version == TlsVersion::kTls13; }},
        NameCase{"no_max_version", "max_version", "''",
                 [](const auto& tls) { return !tls.max_version.has_value(); }},
        NameCase{
            "CurveP256", "curve_preferences", "[CurveP256]",
            [](const auto& tls) { return tls.curve_preferences == std::vector{Curve::kP256}; }},
        NameCase{
            "CurveP521", "curve_preferences", "[CurveP521]",
            [](const auto& tls) { return tls.curve_preferences == std::vector{Curve::kP521}; }},
        NameCase{"every_suite_go_offers", "cipher_suites",
                 "[TLS_RSA_WITH_RC4_128_SHA, TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256, "
                 "TLS_AES_256_GCM_SHA384, TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256]",
                 [](const auto& tls) { return tls.cipher_suites.size() == 4; }},
        NameCase{"prefer_server_cipher_suites_by_default", "min_version", "TLS12",
                 [](const auto& tls) { return tls.prefer_server_cipher_suites; }},
        NameCase{"prefer_server_cipher_suites_true", "prefer_server_cipher_suites", "true",
                 [](const auto& tls) { return tls.prefer_server_cipher_suites; }},
        // Given with no value: the default, true, as exporter-toolkit reads it.
        NameCase{"prefer_server_cipher_suites_empty", "prefer_server_cipher_suites", "",
                 [](const auto& tls) { return tls.prefer_server_cipher_suites; }},
        NameCase{"prefer_server_cipher_suites_null", "prefer_server_cipher_suites", "~",
                 [](const auto& tls) { return tls.prefer_server_cipher_suites; }}),
    velnora_test::CaseName());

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
  options.headers["X-Frame-Options"] = "deny";
  parse_web_config(GetParam().text, "/srv", options);
  EXPECT_TRUE(options.headers.empty());
  EXPECT_FALSE(options.tls.enabled());
  EXPECT_EQ(options.tls.cert_file, "");
  EXPECT_EQ(options.tls.key_file, "");
  EXPECT_EQ(options.tls.client_ca_file, "");
  EXPECT_TRUE(options.basic_auth_users.empty());
  EXPECT_EQ(options.tls.min_version, HttpEndpoint::TlsVersion::kTls12);
}

INSTANTIATE_TEST_SUITE_P(
    Files, QuietTest,
    testing::Values(QuietCase{"empty", ""}, QuietCase{"comment", "# nothing here\n"},
                    QuietCase{"comments_and_whitespace",
                              "\n  # indented\r\n\t\n# tls_server_config:\n   \n#"},
                    QuietCase{"byte_order_mark_and_comment", "\xEF\xBB\xBF# nothing here\n"}),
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

INSTANTIATE_TEST_SUITE_P(
    Files, BadConfigTest,
    testing::Values(
        BadCase{"unknown_top_level_key", "tls_config:\n  ca_file: x\n", "tls_config: unknown key"},
        BadCase{"misspelt_section", "basic_auth_user:\n  a: b\n", "basic_auth_user: unknown key"},
        BadCase{"unknown_http_server_key", "http_server_config:\n  http3: true\n",
                "http_server_config.http3: unknown key"},
        BadCase{"http2_not_a_boolean", "http_server_config:\n  http2: maybe\n",
                "http_server_config.http2: expected true or false"},
        BadCase{"header_not_allowed", "http_server_config:\n  headers:\n    Server: velnora\n",
                "http_server_config.headers.Server: not a header that can be set"},
        BadCase{"header_in_other_case",
                "http_server_config:\n  headers:\n    x-frame-options: deny\n",
                "http_server_config.headers.x-frame-options: not a header that can be set"},
        BadCase{"frame_options_value",
                "http_server_config:\n  headers:\n    X-Frame-Options: allow-from x\n",
                "http_server_config.headers.X-Frame-Options: \"allow-from x\" is not deny or "
                "sameorigin"},
        BadCase{"content_type_options_value",
                "http_server_config:\n  headers:\n    X-Content-Type-Options: sniff\n",
                "X-Content-Type-Options: \"sniff\" is not nosniff"},
        BadCase{"header_with_a_line_break",
                "http_server_config:\n  headers:\n    X-XSS-Protection: \"1\\r\\nX-Evil: 1\"\n",
                "X-XSS-Protection: the value holds a control character"},
        BadCase{"headers_a_list", "http_server_config:\n  headers: [a]\n",
                "http_server_config.headers: expected a mapping"},
        BadCase{"unknown_tls_key", std::string(kTls) + "  cert_path: x\n",
                "tls_server_config.cert_path: unknown key"},
        BadCase{
            "unknown_cipher_suite", std::string(kTls) + "  cipher_suites: [TLS_FOO]\n",
            "tls_server_config.cipher_suites: \"TLS_FOO\" is not a cipher suite that Go offers"},
        BadCase{"openssl_suite_name",
                std::string(kTls) + "  cipher_suites: [ECDHE-RSA-AES128-GCM-SHA256]\n",
                "\"ECDHE-RSA-AES128-GCM-SHA256\" is not a cipher suite that Go offers"},
        BadCase{"cipher_suites_not_a_list",
                std::string(kTls) + "  cipher_suites: TLS_AES_128_GCM_SHA256\n",
                "tls_server_config.cipher_suites: expected a list of strings"},
        BadCase{"unknown_curve", std::string(kTls) + "  curve_preferences: [P256]\n",
                "tls_server_config.curve_preferences: \"P256\" is not one of CurveP256"},
        BadCase{"curves_not_a_list", std::string(kTls) + "  curve_preferences: X25519\n",
                "tls_server_config.curve_preferences: expected a list"},
        BadCase{"prefer_not_a_boolean",
                std::string(kTls) + "  prefer_server_cipher_suites: [true]\n",
                "tls_server_config.prefer_server_cipher_suites: expected true or false"},
        BadCase{"inline_and_file_cert", std::string(kTls) + "  cert: \"-----BEGIN\"\n",
                "tls_server_config.cert: given with cert_file"},
        BadCase{"inline_and_file_key", std::string(kTls) + "  key: \"-----BEGIN\"\n",
                "tls_server_config.key: given with key_file"},
        BadCase{"inline_and_file_client_ca",
                std::string(kTls) +
                    "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.pem\n"
                    "  client_ca: \"-----BEGIN\"\n",
                "tls_server_config.client_ca: given with client_ca_file"},
        BadCase{"min_version_tls14", std::string(kTls) + "  min_version: TLS14\n",
                "tls_server_config.min_version: \"TLS14\" is not one of TLS10, TLS11, TLS12, "
                "TLS13"},
        BadCase{"min_version_lower_case", std::string(kTls) + "  min_version: tls12\n",
                "tls_server_config.min_version: \"tls12\""},
        BadCase{"min_version_list", std::string(kTls) + "  min_version: [TLS12]\n",
                "tls_server_config.min_version: expected a string"},
        BadCase{"max_older_than_min",
                std::string(kTls) + "  min_version: TLS13\n  max_version: TLS12\n",
                "tls_server_config.max_version: older than min_version"},
        BadCase{"client_auth_unknown", std::string(kTls) + "  client_auth_type: Always\n",
                "tls_server_config.client_auth_type: \"Always\" is not one of NoClientCert"},
        BadCase{
            "verify_without_ca",
            std::string(kTls) + "  client_auth_type: RequireAndVerifyClientCert\n",
            "tls_server_config.client_auth_type: RequireAndVerifyClientCert needs client_ca_file"},
        BadCase{"verify_if_given_without_ca",
                std::string(kTls) + "  client_auth_type: VerifyClientCertIfGiven\n",
                "tls_server_config.client_auth_type: VerifyClientCertIfGiven needs client_ca_file"},
        BadCase{"ca_without_verify", std::string(kTls) + "  client_ca_file: ca.pem\n",
                "tls_server_config.client_ca_file: given without client_auth_type"},
        BadCase{"sans_without_verify",
                std::string(kTls) +
                    "  client_auth_type: RequireAnyClientCert\n  client_allowed_sans: [a]\n",
                "tls_server_config.client_allowed_sans: needs client_auth_type"},
        BadCase{"client_auth_without_tls",
                "tls_server_config:\n  client_auth_type: RequireAnyClientCert\n",
                "tls_server_config.client_auth_type: needs cert_file"},
        BadCase{"cert_without_key", "tls_server_config:\n  cert_file: s.pem\n",
                "tls_server_config.key_file: missing"},
        BadCase{"inline_cert_without_key", "tls_server_config:\n  cert: \"-----BEGIN\"\n",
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
        BadCase{"truncated_bcrypt_hash",
                "basic_auth_users:\n  carol: $2y$10$abcdefghijklmnopqrstuuhunter2\n",
                "basic_auth_users.carol: not a bcrypt hash"},
        BadCase{"bcrypt_cost_out_of_range",
                "basic_auth_users:\n  dave: "
                "$2y$03$abcdefghijklmnopqrstuuQ6ehTd3y3G0r5B3qFVZuWg2v4JvYs1q\n",
                "basic_auth_users.dave: not a bcrypt hash"},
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

// A file that is not blank sets something, in one YAML document that is a
// mapping; anything else would serve plain HTTP without auth whatever the
// file holds after an empty first document.
INSTANTIATE_TEST_SUITE_P(
    NoSettings, BadConfigTest,
    testing::Values(
        BadCase{"end_marker_then_settings",
                std::string("...\n") + kTls + "basic_auth_users:\n  a: " + kHash + "\n",
                "holds 2 YAML documents"},
        BadCase{"two_starts_then_settings",
                std::string("---\n---\n") + kTls + "basic_auth_users:\n  a: " + kHash + "\n",
                "holds 2 YAML documents"},
        BadCase{"a_second_document",
                std::string(kTls) + "---\nbasic_auth_users:\n  a: " + kHash + "\n",
                "holds 2 YAML documents"},
        BadCase{"an_empty_second_document", std::string(kTls) + "---\n", "holds 2 YAML documents"},
        BadCase{"directive_alone", "%YAML 1.2\n", "holds no YAML document"},
        BadCase{"tilde", "~\n", "(top level): expected a mapping of keys to values, found nothing"},
        BadCase{"null", "null\n",
                "(top level): expected a mapping of keys to values, found nothing"},
        BadCase{"start_marker_alone", "---\n", "(top level): expected a mapping"},
        BadCase{"end_marker_alone", "...\n", "(top level): expected a mapping"},
        BadCase{"empty_mapping", "{}\n", "sets nothing"},
        BadCase{"empty_tls_section_alone", "tls_server_config: {}\n", "sets nothing"},
        BadCase{"null_sections", "tls_server_config:\nbasic_auth_users:\n", "sets nothing"},
        BadCase{"empty_sections", "tls_server_config: {}\nbasic_auth_users: {}\n", "sets nothing"},
        BadCase{"http2_alone", "http_server_config: {http2: true}\n", "sets nothing"},
        BadCase{"http_server_config_without_headers",
                "http_server_config:\n  http2: true\n  headers: {}\n", "sets nothing"}),
    velnora_test::CaseName());

// Without a certificate the endpoint speaks plain HTTP, where no key of
// tls_server_config means anything: each is refused, named, even beside
// settings that stand (users here).
INSTANTIATE_TEST_SUITE_P(
    WithoutCertificate, BadConfigTest,
    testing::Values(
        BadCase{"min_version",
                std::string("tls_server_config:\n  min_version: TLS13\nbasic_auth_users:\n  a: ") +
                    kHash + "\n",
                "tls_server_config.min_version: needs cert_file"},
        BadCase{"max_version", "tls_server_config:\n  max_version: TLS12\n",
                "tls_server_config.max_version: needs cert_file"},
        BadCase{"no_client_cert",
                std::string("tls_server_config:\n  client_auth_type: NoClientCert\n"
                            "basic_auth_users:\n  a: ") +
                    kHash + "\n",
                "tls_server_config.client_auth_type: needs cert_file"},
        BadCase{"require_and_verify_with_ca",
                "tls_server_config:\n  client_auth_type: RequireAndVerifyClientCert\n"
                "  client_ca_file: ca.pem\n",
                "tls_server_config.client_auth_type: needs cert_file"},
        BadCase{"client_ca_file", "tls_server_config:\n  client_ca_file: ca.pem\n",
                "tls_server_config.client_ca_file: needs cert_file"},
        BadCase{"client_allowed_sans",
                std::string("tls_server_config:\n  client_allowed_sans: [prometheus]\n"
                            "basic_auth_users:\n  a: ") +
                    kHash + "\n",
                "tls_server_config.client_allowed_sans: needs cert_file"},
        BadCase{"cipher_suites",
                "tls_server_config:\n  cipher_suites: [TLS_AES_128_GCM_SHA256]\n"
                "http_server_config:\n  headers:\n    X-Frame-Options: deny\n",
                "tls_server_config.cipher_suites: needs cert_file"},
        BadCase{"curve_preferences", "tls_server_config:\n  curve_preferences: [X25519]\n",
                "tls_server_config.curve_preferences: needs cert_file"},
        BadCase{"prefer_server_cipher_suites",
                "tls_server_config:\n  prefer_server_cipher_suites: false\n",
                "tls_server_config.prefer_server_cipher_suites: needs cert_file"},
        BadCase{"a_key_with_no_value", "tls_server_config:\n  min_version:\n",
                "tls_server_config.min_version: needs cert_file"},
        BadCase{"empty_cert_file",
                std::string("tls_server_config:\n  cert_file: ''\n  key_file:\n"
                            "basic_auth_users:\n  a: ") +
                    kHash + "\n",
                "tls_server_config.cert_file: empty"},
        BadCase{"empty_values",
                "tls_server_config:\n  cert_file: ''\n  key_file:\n"
                "  client_auth_type: NoClientCert\n  min_version: TLS12\n",
                "tls_server_config.cert_file: empty"}),
    velnora_test::CaseName());

struct UnreadableCase {
  const char* what;
  // What the path is: "missing", "dir", "fifo", "device", "truncated" or
  // "procfs".
  std::string kind;
  int error;            // of the std::system_error, or 0 for std::invalid_argument
  std::string message;  // after the path
};

std::ostream& operator<<(std::ostream& os, const UnreadableCase& c) { return os << c.what; }

class UnreadableTest : public testing::TestWithParam<UnreadableCase> {};

TEST_P(UnreadableTest, IsAnErrorThatNamesThePathAndChangesNothing) {
  const UnreadableCase& c = GetParam();
  const velnora_test::TestCertificates dir;
  std::string path = dir.dir + "/web.yml";
  if (c.kind == "dir") {
    ASSERT_TRUE(std::filesystem::create_directory(path));
  } else if (c.kind == "fifo") {
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  } else if (c.kind == "device") {
    path = "/dev/null";
  } else if (c.kind == "procfs") {
    // A regular file whose size is 0 to stat and whose text comes only
    // when it is read: taken as of its size, it would read as an empty
    // file, plain HTTP without auth.
    path = "/proc/self/status";
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size != 0) {
      GTEST_SKIP() << path << " is not a regular file of size 0 here";
    }
  } else if (c.kind == "truncated") {
    // A whole file cut in the middle of its last value.
    path = dir.write("web.yml", "tls_server_config:\n  cert_file: server.pem\n  key_file: 'ser");
  }
  HttpEndpoint::Options options;
  options.basic_auth_users["before"] = kHash;
  try {
    read_web_config(path, options);
    ADD_FAILURE() << "read";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), c.error) << e.what();
    EXPECT_THAT(e.what(), HasSubstr("\"" + path + "\""));
    EXPECT_THAT(e.what(), HasSubstr(c.message));
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(c.error, 0) << e.what();
    EXPECT_THAT(e.what(), HasSubstr("\"" + path + "\""));
    EXPECT_THAT(e.what(), HasSubstr(c.message));
  }
  EXPECT_THAT(options.basic_auth_users, ElementsAre(Pair("before", kHash)));
  EXPECT_EQ(options.web_config_file, "");
}

INSTANTIATE_TEST_SUITE_P(
    Paths, UnreadableTest,
    testing::Values(UnreadableCase{"missing", "missing", ENOENT, "No such file or directory"},
                    UnreadableCase{"directory", "dir", 0, "is a directory"},
                    UnreadableCase{"fifo", "fifo", 0, "is a fifo"},
                    UnreadableCase{"device", "device", 0, "is a device"},
                    UnreadableCase{"truncated", "truncated", 0, "not YAML"},
                    UnreadableCase{"grows_while_read", "procfs", 0, "changed while it was read"}),
    velnora_test::CaseName());

TEST(WebConfigTest, ReadingAFileHasTheEndpointWatchIt) {
  const velnora_test::TestCertificates dir;
  const std::string path = dir.write("web.yml", "");
  HttpEndpoint::Options options;
  read_web_config(path, options);
  EXPECT_EQ(options.web_config_file, path);
  ASSERT_TRUE(options.web_config_reader);
  // The reader sets what the file says, and leaves the watch as it is.
  static_cast<void>(dir.write("web.yml", std::string("basic_auth_users:\n  a: ") + kHash + "\n"));
  HttpEndpoint::Options read = options;
  read.web_config_file = "kept";
  options.web_config_reader(path, read);
  EXPECT_THAT(read.basic_auth_users, ElementsAre(Pair("a", kHash)));
  EXPECT_EQ(read.web_config_file, "kept");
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

// Every file the reader takes is served, as the reader read it: TLS on
// when it says so, basic auth when it has users, the headers it has. An
// accepted file that the endpoint then refuses (or serves otherwise) is a
// fault of one or the other.
struct ServedCase {
  const char* what;
  // The file; "{users}" stands for a basic_auth_users section whose user
  // "prometheus" has the password "pass word", and "{cert}" and "{key}" for
  // the server's certificate and key, inline, indented for a block scalar.
  std::string text;
  bool tls;          // served over TLS
  bool auth;         // a credential needed
  bool client_cert;  // a client certificate needed
};

std::ostream& operator<<(std::ostream& os, const ServedCase& c) { return os << c.what; }

class ServedTest : public testing::TestWithParam<ServedCase> {};

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The PEM file at `path`, each line indented by four spaces.
std::string indented(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  for (std::string line; std::getline(in, line);) {
    text += "    " + line + "\n";
  }
  return text;
}

std::string lower(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

TEST_P(ServedTest, IsServedAsTheReaderReadIt) {
  const ServedCase& c = GetParam();
  const velnora_test::TestCertificates certs;
  std::string text = replaced(
      c.text, "{users}", "basic_auth_users:\n  prometheus: " + bcrypt_hash("pass word") + "\n");
  text = replaced(text, "{cert}", indented(certs.server_cert));
  text = replaced(text, "{key}", indented(certs.server_key));
  const std::string path = certs.write("web.yml", text);
  HttpEndpoint::Options options;
  read_web_config(path, options);
  EXPECT_EQ(options.tls.enabled(), c.tls);
  EXPECT_EQ(!options.basic_auth_users.empty(), c.auth);

  HttpEndpoint endpoint(options);
  auto registry = std::make_shared<velnora::Metrics>();
  registry->add("x", 7);
  endpoint.expose(velnora::PrometheusFamily("web_config_test", "event"), registry);
  const velnora_test::ClientTls with_cert{certs.ca_cert, certs.client_cert, certs.client_key,
                                          false};
  const velnora_test::ClientTls without_cert{certs.ca_cert, "", "", false};
  const auto get = [&](const velnora_test::Headers& headers,
                       const velnora_test::ClientTls& client) {
    return c.tls ? velnora_test::fetch_tls(endpoint.port(), client, headers)
                 : velnora_test::fetch(endpoint.port(), "GET", "/metrics", headers);
  };
  velnora_test::Headers credential;
  if (c.auth) {
    credential.emplace_back("Authorization",
                            velnora_test::basic_authorization("prometheus", "pass word"));
  }
  const std::optional<velnora_test::Reply> served =
      get(credential, c.client_cert ? with_cert : without_cert);
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->status, 200U);
  EXPECT_THAT(served->body, HasSubstr("web_config_test{event=\"x\"} 7\n"));
  for (const auto& [name, value] : options.headers) {
    EXPECT_EQ(served->header(lower(name)), value) << name;
  }
  if (c.auth) {
    const std::optional<velnora_test::Reply> denied =
        get({}, c.client_cert ? with_cert : without_cert);
    ASSERT_TRUE(denied.has_value());
    EXPECT_EQ(denied->status, 401U);
  }
  if (c.client_cert) {
    EXPECT_FALSE(get(credential, without_cert).has_value());
  }
  // The other protocol gets no answer.
  EXPECT_FALSE((c.tls ? velnora_test::fetch(endpoint.port(), "GET", "/metrics", credential)
                      : velnora_test::fetch_tls(endpoint.port(), with_cert, credential))
                   .has_value());
}

constexpr const char* kServerTls =
    "tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n";

INSTANTIATE_TEST_SUITE_P(
    Files, ServedTest,
    testing::Values(
        ServedCase{"empty", "", false, false, false},
        ServedCase{"comments", "# plain HTTP for now\n\n  # tls_server_config:\n", false, false,
                   false},
        ServedCase{"users", "{users}", false, true, false},
        ServedCase{"headers", "http_server_config:\n  headers:\n    X-Frame-Options: deny\n", false,
                   false, false},
        ServedCase{"http2_beside_users", "http_server_config:\n  http2: true\n{users}", false, true,
                   false},
        ServedCase{"empty_tls_section_beside_users", "tls_server_config: {}\n{users}", false, true,
                   false},
        ServedCase{"null_tls_section_beside_headers",
                   "tls_server_config:\nhttp_server_config:\n  headers:\n"
                   "    X-Content-Type-Options: nosniff\n",
                   false, false, false},
        ServedCase{"certificate", kServerTls, true, false, false},
        ServedCase{"certificate_users_and_headers",
                   std::string(kServerTls) +
                       "http_server_config:\n  headers:\n"
                       "    Strict-Transport-Security: max-age=31536000\n{users}",
                   true, true, false},
        ServedCase{"no_client_cert", std::string(kServerTls) + "  client_auth_type: NoClientCert\n",
                   true, false, false},
        ServedCase{"request_client_cert",
                   std::string(kServerTls) + "  client_auth_type: RequestClientCert\n", true, false,
                   false},
        ServedCase{"min_version_tls13", std::string(kServerTls) + "  min_version: TLS13\n", true,
                   false, false},
        ServedCase{"keys_with_no_value",
                   std::string(kServerTls) +
                       "  client_auth_type:\n  client_ca_file:\n  client_allowed_sans:\n"
                       "  min_version:\n  max_version:\n  cipher_suites:\n"
                       "  curve_preferences:\n  prefer_server_cipher_suites:\n",
                   true, false, false},
        ServedCase{"mutual_tls",
                   std::string(kServerTls) +
                       "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.pem\n"
                       "  client_allowed_sans: [client.test]\n{users}",
                   true, true, true},
        ServedCase{"inline_certificate_and_key",
                   "tls_server_config:\n  cert: |\n{cert}  key: |\n{key}", true, false, false},
        ServedCase{"document_start_marker", std::string("---\n") + kServerTls, true, false, false},
        ServedCase{"document_end_marker", std::string(kServerTls) + "{users}...\n# done\n", true,
                   true, false}),
    velnora_test::CaseName());

}  // namespace
