// The endpoint re-reads its web configuration file, with no restart: a
// renewed certificate (its serial changes), a changed password hash, a new
// client CA, stronger settings and any change at the same strength taken
// in; a file that would weaken the endpoint (an emptied one included)
// refused as a broken one is; while refused, every request answered 500,
// on connections opened before as on new ones, whatever credential it
// carries, never the metrics, until the file is mended; each change and
// refusal reported once; a chmod and an in-place rewrite that puts the
// modification time back both seen; a change never taken in before the
// files have stood still; and options given directly never watched. Every
// wait is for a condition, within a deadline; each try is a new
// connection or request, at which the endpoint checks its files.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "basic_auth.h"
#include "case_name.h"
#include "http_client.h"
#include "password_hash.h"
#include "test_certificates.h"
#include "web_config.h"

namespace {

using velnora_test::bcrypt_hash;

using namespace std::chrono_literals;
using testing::AllOf;
using testing::HasSubstr;
using testing::Not;
using velnora::HttpEndpoint;
using velnora_test::basic_authorization;
using velnora_test::ClientTls;
using velnora_test::Headers;
using velnora_test::HttpClient;
using velnora_test::probe_tls;
using velnora_test::ProbeOptions;
using velnora_test::Reply;

constexpr auto kCheckInterval = 20ms;
constexpr auto kDeadline = 30s;
// What every exposition holds, and no refusal may.
constexpr const char* kFamily = "reload_test";

// Whether `condition` held within the deadline, tried every few
// milliseconds.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

Headers as(const std::string& user, const std::string& password) {
  return {{"Authorization", basic_authorization(user, password)}};
}

// The events an endpoint reported.
class Events {
 public:
  void add(const HttpEndpoint::ConfigEvent& event) {
    const std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
  }
  [[nodiscard]] std::vector<HttpEndpoint::ConfigEvent> all() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  [[nodiscard]] std::size_t count(bool failed) const {
    std::size_t n = 0;
    for (const auto& event : all()) {
      n += event.failed == failed ? 1 : 0;
    }
    return n;
  }
  [[nodiscard]] std::vector<std::string> messages(bool failed) const {
    std::vector<std::string> found;
    for (const auto& event : all()) {
      if (event.failed == failed) {
        found.push_back(event.message);
      }
    }
    return found;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<HttpEndpoint::ConfigEvent> events_;
};

// What a test varies in a web configuration file, with alice as the one
// user of basic auth.
struct WebConfig {
  bool tls = true;
  std::string client_auth;          // client_auth_type; empty: not given
  std::string client_ca;            // "ca" or "other_ca"; empty: none
  std::string sans;                 // client_allowed_sans, e.g. "[client.test]"; empty: not given
  std::string password;             // alice's; empty: no basic_auth_users
  std::string frame_options;        // the X-Frame-Options header; empty: no headers
  std::optional<std::string> text;  // the whole file instead, when set
};

// How a test client reaches the endpoint.
struct Client {
  bool tls = true;
  bool certificate = false;  // presents the client certificate (DNS client.test)
};

// A web configuration file in a directory of fresh certificates, written
// as an operator should (a new file renamed over the old one), and an
// endpoint that reads it and reports to `events`.
class Reloading {
 public:
  Reloading() { serial_ = certs_.reissue_server(cert(), key()); }

  [[nodiscard]] std::string cert() const { return certs_.dir + "/served.pem"; }
  [[nodiscard]] std::string key() const { return certs_.dir + "/served.key"; }
  [[nodiscard]] const velnora_test::TestCertificates& certs() const { return certs_; }
  [[nodiscard]] long serial() const { return serial_; }
  long renew() { return serial_ = certs_.reissue_server(cert(), key()); }

  void write(const std::string& text) const {
    const std::string path = file();
    static_cast<void>(certs_.write("web.yml.new", text));
    std::filesystem::rename(path + ".new", path);
  }
  void write(const WebConfig& config) const { write(text_of(config)); }
  [[nodiscard]] std::string file() const { return certs_.dir + "/web.yml"; }

  // The TLS section serving served.pem.
  static std::string tls_section() {
    return "tls_server_config:\n  cert_file: served.pem\n  key_file: served.key\n";
  }

  [[nodiscard]] std::string text_of(const WebConfig& config) const {
    if (config.text) {
      return *config.text;
    }
    std::string text;
    if (config.tls) {
      text += tls_section();
      if (!config.client_auth.empty()) {
        text += "  client_auth_type: " + config.client_auth + "\n";
      }
      if (!config.client_ca.empty()) {
        text += "  client_ca_file: " +
                (config.client_ca == "ca" ? certs_.ca_cert : certs_.other_ca_cert) + "\n";
      }
      if (!config.sans.empty()) {
        text += "  client_allowed_sans: " + config.sans + "\n";
      }
    }
    if (!config.frame_options.empty()) {
      text +=
          "http_server_config:\n  headers:\n    X-Frame-Options: " + config.frame_options + "\n";
    }
    if (!config.password.empty()) {
      text += "basic_auth_users:\n  alice: " + bcrypt_hash(config.password) + "\n";
    }
    return text;
  }

  void start(const std::string& text, std::chrono::milliseconds interval = kCheckInterval) {
    write(text);
    HttpEndpoint::Options options;
    velnora::read_web_config(file(), options);
    options.config_check_interval = interval;
    // Connections opened early stay open however long a test waits.
    options.read_timeout = 2 * kDeadline;
    options.on_config_event = [this](const HttpEndpoint::ConfigEvent& e) { events_.add(e); };
    endpoint_ = std::make_unique<HttpEndpoint>(options);
    auto registry = std::make_shared<velnora::Metrics>();
    registry->add("x", 1);
    endpoint_->expose(velnora::PrometheusFamily(kFamily, "event"), registry);
  }
  void start(const WebConfig& config, std::chrono::milliseconds interval = kCheckInterval) {
    start(text_of(config), interval);
  }

  [[nodiscard]] std::uint16_t port() const { return endpoint_->port(); }
  [[nodiscard]] const Events& events() const { return events_; }

  [[nodiscard]] ClientTls client(bool with_certificate = false) const {
    ClientTls tls{certs_.ca_cert, "", "", false};
    if (with_certificate) {
      tls.cert_file = certs_.client_cert;
      tls.key_file = certs_.client_key;
    }
    return tls;
  }

  // A GET /metrics on a new connection; nothing when the connection or
  // its handshake failed.
  [[nodiscard]] std::optional<Reply> get(const Client& how, const Headers& headers = {}) const {
    if (how.tls) {
      return velnora_test::fetch_tls(port(), client(how.certificate), headers);
    }
    return velnora_test::fetch(port(), "GET", "/metrics", headers);
  }
  [[nodiscard]] unsigned int status(const Client& how, const Headers& headers = {}) const {
    const auto reply = get(how, headers);
    return reply ? reply->status : 0;
  }

  // A connection, over TLS with its handshake done.
  [[nodiscard]] std::unique_ptr<HttpClient> connect(const Client& how) const {
    return how.tls ? std::make_unique<HttpClient>(port(), client(how.certificate))
                   : std::make_unique<HttpClient>(port());
  }

  // The serial of the certificate a new connection is served, or -1.
  [[nodiscard]] long served_serial() const {
    ProbeOptions probe;
    probe.tls.ca_file = certs_.ca_cert;
    return probe_tls(port(), probe).serial;
  }

  // The status of a GET /metrics over TLS as `user` with `password` on a
  // new connection, 0 when the connection or its handshake failed.
  [[nodiscard]] unsigned int status_as(const std::string& user, const std::string& password) const {
    return status(Client{}, as(user, password));
  }

 private:
  velnora_test::TestCertificates certs_;
  long serial_ = 0;
  Events events_;
  std::unique_ptr<HttpEndpoint> endpoint_;
};

// A request on `open`, a connection opened before; nothing when it
// failed.
std::optional<Reply> on(HttpClient& open, const Headers& headers = {}) {
  if (!open.request("GET", "/metrics", headers)) {
    return std::nullopt;
  }
  return open.read();
}

// Connections for as long as `intervals` check intervals: each one gives
// the endpoint a chance to check its files again.
void connect_for(const Reloading& r, int intervals) {
  const auto until = std::chrono::steady_clock::now() + intervals * kCheckInterval;
  while (std::chrono::steady_clock::now() < until) {
    static_cast<void>(r.served_serial());
  }
}

// Whether `reply` is a refusal: a 500 that holds no metrics.
bool is_refusal(const std::optional<Reply>& reply) {
  return reply.has_value() && reply->status == 500 &&
         reply->body.find(kFamily) == std::string::npos;
}

TEST(ReloadTest, ARenewedCertificateIsServedWithoutARestart) {
  Reloading r;
  r.start(Reloading::tls_section());
  const long first = r.serial();
  EXPECT_EQ(r.served_serial(), first);
  HttpClient open(r.port(), r.client());
  ASSERT_TRUE(open.connected()) << open.handshake_error();
  const long second = r.renew();
  ASSERT_NE(second, first);
  EXPECT_TRUE(eventually([&] { return r.served_serial() == second; }));
  // The connection opened before carries on.
  ASSERT_TRUE(open.request("GET", "/metrics"));
  const auto reply = open.read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200U);
  EXPECT_EQ(r.events().count(true), 0U);
  ASSERT_GE(r.events().count(false), 1U);
  EXPECT_THAT(r.events().all().back().message, HasSubstr("reloaded"));
  EXPECT_THAT(r.events().all().back().message, HasSubstr(r.cert()));
}

TEST(ReloadTest, AChangedPasswordHashIsUsedWithoutARestart) {
  Reloading r;
  r.start(Reloading::tls_section() + "basic_auth_users:\n  alice: " + bcrypt_hash("old") + "\n");
  HttpClient open(r.port(), r.client());
  ASSERT_TRUE(open.connected());
  const velnora_test::Headers old_password{{"Authorization", basic_authorization("alice", "old")}};
  ASSERT_TRUE(open.request("GET", "/metrics", old_password));
  const auto first = open.read();
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->status, 200U);
  EXPECT_EQ(r.status_as("alice", "new"), 401U);

  r.write(Reloading::tls_section() + "basic_auth_users:\n  alice: " + bcrypt_hash("new") + "\n");
  EXPECT_TRUE(eventually([&] { return r.status_as("alice", "new") == 200; }));
  EXPECT_EQ(r.status_as("alice", "old"), 401U);
  // A request on the connection opened before is checked against the new
  // hash too.
  ASSERT_TRUE(open.request("GET", "/metrics", old_password));
  const auto reply = open.read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 401U);
  EXPECT_EQ(r.events().count(true), 0U);
}

TEST(ReloadTest, ANewClientCaIsUsedWithoutARestart) {
  Reloading r;
  const std::string ca = r.certs().dir + "/clients.pem";
  std::filesystem::copy_file(r.certs().other_ca_cert, ca);
  r.start(Reloading::tls_section() +
          "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: clients.pem\n");
  EXPECT_FALSE(velnora_test::fetch_tls(r.port(), r.client(true)).has_value());
  std::filesystem::copy_file(r.certs().ca_cert, ca + ".new");
  std::filesystem::rename(ca + ".new", ca);
  EXPECT_TRUE(eventually([&] {
    const auto reply = velnora_test::fetch_tls(r.port(), r.client(true));
    return reply.has_value() && reply->status == 200;
  }));
}

TEST(ReloadTest, ABrokenFileAnswers500ToEveryRequestUntilMended) {
  Reloading r;
  const std::string good =
      Reloading::tls_section() + "basic_auth_users:\n  alice: " + bcrypt_hash("pw") + "\n";
  r.start(good);
  const long first = r.serial();
  HttpClient open(r.port(), r.client());
  ASSERT_TRUE(open.connected());
  const velnora_test::Headers credential{{"Authorization", basic_authorization("alice", "pw")}};
  const auto before = on(open, credential);
  ASSERT_TRUE(before.has_value());
  ASSERT_EQ(before->status, 200U);

  r.write("tls_server_config: [broken\n");
  EXPECT_TRUE(eventually([&] { return r.status_as("alice", "pw") == 500; }));
  ASSERT_EQ(r.events().count(true), 1U);
  EXPECT_THAT(r.events().all().back().message,
              AllOf(HasSubstr("cannot be used"), HasSubstr(r.file())));
  // A new connection handshakes with the certificate taken in last, and
  // gets its 500; never plain HTTP, never the metrics.
  EXPECT_EQ(r.served_serial(), first);
  EXPECT_TRUE(is_refusal(r.get(Client{}, credential)));
  const auto plain = velnora_test::fetch(r.port());
  EXPECT_FALSE(plain.has_value() && plain->status == 200);
  // The connection opened before is refused too, so that a scraper on it
  // sees the failure.
  EXPECT_TRUE(is_refusal(on(open, credential)));
  // Still broken, checked again and again: reported once.
  connect_for(r, 5);
  EXPECT_EQ(r.events().count(true), 1U);

  // A named file missing is as broken.
  r.write(good);
  EXPECT_TRUE(eventually([&] { return r.status_as("alice", "pw") == 200; }));
  std::filesystem::remove(r.key());
  EXPECT_TRUE(eventually([&] { return r.status_as("alice", "pw") == 500; }));
  ASSERT_EQ(r.events().count(true), 2U);
  EXPECT_THAT(r.events().all().back().message, HasSubstr(r.key()));

  static_cast<void>(r.renew());
  EXPECT_TRUE(eventually([&] { return r.status_as("alice", "pw") == 200; }));
  EXPECT_EQ(r.status_as("alice", "wrong"), 401U);
  EXPECT_EQ(r.events().count(true), 2U);
  EXPECT_EQ(r.events().all().back().failed, false);
}

TEST(ReloadTest, ABrokenFileOnPlainHttpAnswers500AndNeverServes) {
  Reloading r;
  r.start("basic_auth_users:\n  alice: " + bcrypt_hash("pw") + "\n");
  const velnora_test::Headers credential{{"Authorization", basic_authorization("alice", "pw")}};
  const auto before = velnora_test::fetch(r.port(), "GET", "/metrics", credential);
  ASSERT_TRUE(before.has_value());
  ASSERT_EQ(before->status, 200U);
  r.write("basic_auth_users:\n  alice: not-a-hash\n");
  EXPECT_TRUE(eventually([&] {
    const auto reply = velnora_test::fetch(r.port(), "GET", "/metrics", credential);
    return reply.has_value() && reply->status == 500;
  }));
  ASSERT_EQ(r.events().count(true), 1U);
  EXPECT_THAT(r.events().all().back().message, HasSubstr("basic_auth_users.alice"));
  EXPECT_THAT(r.events().all().back().message, Not(HasSubstr("not-a-hash")));
}

// What a weakening file would drop, as the refusal names it.
constexpr const char* kNoTls = "without TLS";
constexpr const char* kNoAuth = "without basic auth";
constexpr const char* kNotRequired = "without requiring a client certificate";
constexpr const char* kNotVerified = "without verifying client certificates";
constexpr const char* kNoSans = "without client_allowed_sans";

struct WeakerCase {
  const char* what;
  WebConfig before;  // alice's password is "pw"
  WebConfig after;
  std::vector<const char*> dropped;
};

void PrintTo(const WeakerCase& c, std::ostream* os) { *os << c.what; }

class WeakerTest : public testing::TestWithParam<WeakerCase> {};

// A file that would serve with less than the endpoint does is refused as a
// broken one is: one event naming what it would drop, every request
// answered 500 (new connections and one opened before), the metrics never
// served, until the file is mended.
TEST_P(WeakerTest, IsRefusedUntilMended) {
  const WeakerCase& c = GetParam();
  Reloading r;
  r.start(c.before);
  const Client how{true, true};
  const std::unique_ptr<HttpClient> open = r.connect(how);
  ASSERT_TRUE(open->connected()) << open->handshake_error();
  const auto first = on(*open, as("alice", "pw"));
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->status, 200U);

  r.write(c.after);
  EXPECT_TRUE(eventually([&] { return r.status(how, as("alice", "pw")) == 500; }));
  ASSERT_EQ(r.events().count(true), 1U);
  const std::string message = r.events().messages(true).front();
  EXPECT_THAT(message, AllOf(HasSubstr(r.file()), HasSubstr("cannot be used"),
                             HasSubstr("less than it serves now"), HasSubstr("restart")));
  for (const char* loss : {kNoTls, kNoAuth, kNotRequired, kNotVerified, kNoSans}) {
    const bool named = std::find(c.dropped.begin(), c.dropped.end(), loss) != c.dropped.end();
    if (named) {
      EXPECT_THAT(message, HasSubstr(loss));
    } else {
      EXPECT_THAT(message, Not(HasSubstr(loss)));
    }
  }
  for (const Headers& headers : {as("alice", "pw"), as("alice", "wrong"), Headers{}}) {
    EXPECT_TRUE(is_refusal(r.get(how, headers)));
  }
  EXPECT_TRUE(is_refusal(on(*open, as("alice", "pw"))));
  const auto plain = velnora_test::fetch(r.port(), "GET", "/metrics", as("alice", "pw"));
  EXPECT_FALSE(plain.has_value() && plain->status == 200);
  connect_for(r, 5);
  EXPECT_EQ(r.events().count(true), 1U);

  r.write(c.before);
  EXPECT_TRUE(eventually([&] { return r.status(how, as("alice", "pw")) == 200; }));
  EXPECT_EQ(r.status(how), 401U);
  EXPECT_EQ(r.events().count(true), 1U);
  EXPECT_FALSE(r.events().all().back().failed);
}

// TLS, basic auth, and every client certificate check.
WebConfig strongest() {
  return {true, "RequireAndVerifyClientCert", "ca", "[client.test]", "pw", "", {}};
}

INSTANTIATE_TEST_SUITE_P(
    Files, WeakerTest,
    testing::Values(WeakerCase{"emptied",
                               strongest(),
                               {true, "", "", "", "", "", std::string()},
                               {kNoTls, kNoAuth, kNotRequired, kNotVerified, kNoSans}},
                    WeakerCase{"only_a_comment",
                               strongest(),
                               {true, "", "", "", "", "", std::string("# left for later\n")},
                               {kNoTls, kNoAuth, kNotRequired, kNotVerified, kNoSans}},
                    WeakerCase{"tls_removed",
                               {true, "", "", "", "pw", "", {}},
                               {false, "", "", "", "pw", "", {}},
                               {kNoTls}},
                    WeakerCase{"auth_removed",
                               {true, "", "", "", "pw", "", {}},
                               {true, "", "", "", "", "", {}},
                               {kNoAuth}},
                    WeakerCase{"require_any_to_request",
                               {true, "RequireAnyClientCert", "", "", "pw", "", {}},
                               {true, "RequestClientCert", "", "", "pw", "", {}},
                               {kNotRequired}},
                    WeakerCase{"require_and_verify_to_verify_if_given",
                               {true, "RequireAndVerifyClientCert", "ca", "", "pw", "", {}},
                               {true, "VerifyClientCertIfGiven", "ca", "", "pw", "", {}},
                               {kNotRequired}},
                    WeakerCase{"require_and_verify_to_require_any",
                               {true, "RequireAndVerifyClientCert", "ca", "", "pw", "", {}},
                               {true, "RequireAnyClientCert", "", "", "pw", "", {}},
                               {kNotVerified}},
                    WeakerCase{"verify_if_given_to_request",
                               {true, "VerifyClientCertIfGiven", "ca", "", "pw", "", {}},
                               {true, "RequestClientCert", "", "", "pw", "", {}},
                               {kNotVerified}},
                    WeakerCase{"require_and_verify_to_none",
                               {true, "RequireAndVerifyClientCert", "ca", "", "pw", "", {}},
                               {true, "NoClientCert", "", "", "pw", "", {}},
                               {kNotRequired, kNotVerified}},
                    WeakerCase{"sans_dropped",
                               strongest(),
                               {true, "RequireAndVerifyClientCert", "ca", "", "pw", "", {}},
                               {kNoSans}}),
    velnora_test::CaseName());

struct TakenCase {
  const char* what;
  WebConfig before;  // alice's password is "pw", when she is a user
  WebConfig after;
  // Whether the endpoint serves `after`, not `before`.
  std::function<bool(const Reloading&)> served;
};

void PrintTo(const TakenCase& c, std::ostream* os) { *os << c.what; }

class TakenTest : public testing::TestWithParam<TakenCase> {};

// Stronger settings, and changes at the same strength, are taken in with
// no refusal.
TEST_P(TakenTest, IsTakenIn) {
  const TakenCase& c = GetParam();
  Reloading r;
  r.start(c.before);
  ASSERT_FALSE(c.served(r));
  r.write(c.after);
  EXPECT_TRUE(eventually([&] { return c.served(r); }));
  EXPECT_THAT(r.events().messages(true), testing::IsEmpty());
  EXPECT_GE(r.events().count(false), 1U);
}

// Whether a GET as `how` with `headers` gets `status` (0: no answer).
std::function<bool(const Reloading&)> answers(Client how, const Headers& headers,
                                              unsigned int status) {
  return [=](const Reloading& r) { return r.status(how, headers) == status; };
}

INSTANTIATE_TEST_SUITE_P(
    Files, TakenTest,
    testing::Values(
        TakenCase{"new_password_hash",
                  {true, "", "", "", "pw", "", {}},
                  {true, "", "", "", "new", "", {}},
                  answers({true, false}, as("alice", "new"), 200)},
        TakenCase{"new_client_ca",
                  {true, "RequireAndVerifyClientCert", "other_ca", "", "", "", {}},
                  {true, "RequireAndVerifyClientCert", "ca", "", "", "", {}},
                  answers({true, true}, {}, 200)},
        TakenCase{"other_allowed_sans",
                  {true, "RequireAndVerifyClientCert", "ca", "[client.test]", "", "", {}},
                  {true, "RequireAndVerifyClientCert", "ca", "[elsewhere.test]", "", "", {}},
                  answers({true, true}, {}, 0)},
        TakenCase{"other_headers",
                  {true, "", "", "", "pw", "deny", {}},
                  {true, "", "", "", "pw", "sameorigin", {}},
                  [](const Reloading& r) {
                    const auto reply = r.get({true, false}, as("alice", "pw"));
                    return reply && reply->header("x-frame-options") == "sameorigin";
                  }},
        TakenCase{"plain_to_tls",
                  {false, "", "", "", "", "", {}},
                  {true, "", "", "", "", "", {}},
                  answers({true, false}, {}, 200)},
        TakenCase{"no_auth_to_auth",
                  {true, "", "", "", "", "", {}},
                  {true, "", "", "", "pw", "", {}},
                  answers({true, false}, {}, 401)},
        TakenCase{"request_to_require_and_verify",
                  {true, "RequestClientCert", "", "", "", "", {}},
                  {true, "RequireAndVerifyClientCert", "ca", "", "", "", {}},
                  answers({true, false}, {}, 0)},
        TakenCase{"sans_added",
                  {true, "RequireAndVerifyClientCert", "ca", "", "", "", {}},
                  {true, "RequireAndVerifyClientCert", "ca", "[elsewhere.test]", "", "", {}},
                  answers({true, true}, {}, 0)},
        TakenCase{"plain_endpoint_emptied",
                  {false, "", "", "", "", "deny", {}},
                  {false, "", "", "", "", "", std::string()},
                  [](const Reloading& r) {
                    const auto reply = r.get({false, false});
                    return reply && reply->status == 200 &&
                           reply->header("x-frame-options").empty();
                  }}),
    velnora_test::CaseName());

class RefusedOldConnectionTest : public testing::TestWithParam<bool> {};

// While the file is refused, a connection opened before gets 500 whatever
// credential it sends: the refusal comes before the credential check, and
// never lets a request through without the auth it had.
TEST_P(RefusedOldConnectionTest, AnswersEveryCredential500) {
  const bool tls = GetParam();
  Reloading r;
  r.start(WebConfig{tls, "", "", "", "pw", "", {}});
  const Client how{tls, false};
  std::vector<std::unique_ptr<HttpClient>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(r.connect(how));
    ASSERT_TRUE(open.back()->connected());
    const auto first = on(*open.back(), as("alice", "pw"));
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->status, 200U);
  }
  r.write(tls ? Reloading::tls_section() + "basic_auth_users: [broken\n"
              : std::string("basic_auth_users: [broken\n"));
  EXPECT_TRUE(eventually([&] { return r.status(how, as("alice", "pw")) == 500; }));
  ASSERT_EQ(r.events().count(true), 1U);
  const auto right = on(*open[0], as("alice", "pw"));
  const auto wrong = on(*open[1], as("alice", "wrong"));
  const auto missing = on(*open[2]);
  for (const auto* reply : {&right, &wrong, &missing}) {
    ASSERT_TRUE(reply->has_value());
    EXPECT_EQ((*reply)->status, 500U);
    EXPECT_THAT((*reply)->body, Not(HasSubstr(kFamily)));
    EXPECT_EQ((*reply)->header("connection"), "close");
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, RefusedOldConnectionTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& stream) {
                           return stream.param ? "tls" : "plain";
                         });

// The status-change time in `status`, or of `path`, in nanoseconds.
std::int64_t changed_ns_of(const struct stat& status) {
  constexpr std::int64_t kBillion = 1000000000;
  return static_cast<std::int64_t>(status.st_ctim.tv_sec) * kBillion +
         static_cast<std::int64_t>(status.st_ctim.tv_nsec);
}
std::int64_t changed_ns(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    throw std::runtime_error("cannot stat " + path);
  }
  return changed_ns_of(status);
}

TEST(ReloadTest, AChmodOfANamedFileIsSeen) {
  Reloading r;
  r.start(Reloading::tls_section());
  const std::int64_t before = changed_ns(r.key());
  // Only the status-change time moves; the clock it takes may tick
  // coarsely, so the mode is flipped until it has moved.
  auto mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  ASSERT_TRUE(eventually([&] {
    mode ^= std::filesystem::perms::group_read;
    std::filesystem::permissions(r.key(), mode);
    return changed_ns(r.key()) != before;
  }));
  ASSERT_TRUE(eventually([&] {
    static_cast<void>(r.served_serial());
    return r.events().count(false) >= 1;
  }));
  EXPECT_THAT(r.events().messages(false).front(), AllOf(HasSubstr("reloaded"), HasSubstr(r.key())));
  EXPECT_EQ(r.events().count(true), 0U);
}

TEST(ReloadTest, ARewriteInPlaceWithTheOldModificationTimeIsSeen) {
  Reloading r;
  const std::string old_hash = bcrypt_hash("old");
  const std::string new_hash = bcrypt_hash("new");
  ASSERT_EQ(new_hash.size(), old_hash.size());
  r.start(Reloading::tls_section() + "basic_auth_users:\n  alice: " + old_hash + "\n");
  ASSERT_EQ(r.status_as("alice", "old"), 200U);
  struct stat before {};
  ASSERT_EQ(::stat(r.file().c_str(), &before), 0);
  const std::string text =
      Reloading::tls_section() + "basic_auth_users:\n  alice: " + new_hash + "\n";
  ASSERT_EQ(static_cast<off_t>(text.size()), before.st_size);
  // Written over the old bytes, the size never changing, then the
  // modification time put back; until the status-change time has moved,
  // which the rewrite and the put-back move.
  ASSERT_TRUE(eventually([&] {
    const int fd = ::open(r.file().c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      return false;
    }
    const bool written =
        ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
    const std::array<timespec, 2> times{timespec{0, UTIME_OMIT}, before.st_mtim};
    const bool put_back = ::futimens(fd, times.data()) == 0;
    static_cast<void>(::close(fd));
    return written && put_back && changed_ns(r.file()) != changed_ns_of(before);
  }));
  struct stat after {};
  ASSERT_EQ(::stat(r.file().c_str(), &after), 0);
  ASSERT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  EXPECT_TRUE(eventually([&] { return r.status_as("alice", "new") == 200; }));
  EXPECT_EQ(r.status_as("alice", "old"), 401U);
  EXPECT_EQ(r.events().count(true), 0U);
}

TEST(ReloadTest, AChangeIsTakenInOnlyOnceTheFilesStandStill) {
  // Long enough that a request or two takes far less.
  constexpr std::chrono::milliseconds kInterval = 400ms;
  Reloading r;
  r.start(WebConfig{false, "", "", "", "", "deny", {}}, kInterval);
  const auto started = std::chrono::steady_clock::now();
  const auto header = [&] {
    const auto reply = r.get({false, false});
    return reply ? reply->header("x-frame-options") : "";
  };
  // Requests until half an interval has gone since the endpoint started,
  // before its first check: the change is written then, half an interval
  // before a check that sees it and that, without the rule, would take it
  // in at once.
  while (std::chrono::steady_clock::now() < started + kInterval / 2) {
    ASSERT_EQ(header(), "deny");
  }
  const auto written = std::chrono::steady_clock::now();
  r.write(WebConfig{false, "", "", "", "", "sameorigin", {}});
  std::chrono::steady_clock::duration served_after{};
  EXPECT_TRUE(eventually([&] {
    if (header() != "sameorigin") {
      return false;
    }
    served_after = std::chrono::steady_clock::now() - written;
    return true;
  }));
  // Never sooner than one interval after the write began; a slow machine
  // only makes it later.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(served_after).count(),
            kInterval.count());
  EXPECT_EQ(r.events().count(false), 1U);
  EXPECT_EQ(r.events().count(true), 0U);
}

TEST(ReloadTest, AnEmptyFileAtStartMeansPlainHttpWithoutAuth) {
  Reloading r;
  r.start("");
  const auto reply = velnora_test::fetch(r.port());
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200U);
  EXPECT_THAT(reply->body, HasSubstr(kFamily));
}

TEST(ReloadTest, OptionsGivenDirectlyAreNotWatched) {
  Reloading r;
  r.start(Reloading::tls_section());
  HttpEndpoint::Options direct;
  direct.tls.cert_file = r.cert();
  direct.tls.key_file = r.key();
  direct.config_check_interval = kCheckInterval;
  Events events;
  direct.on_config_event = [&events](const HttpEndpoint::ConfigEvent& e) { events.add(e); };
  const HttpEndpoint unwatched(direct);
  ProbeOptions probe;
  probe.tls.ca_file = r.certs().ca_cert;
  const long first = r.serial();
  EXPECT_EQ(probe_tls(unwatched.port(), probe).serial, first);
  const long second = r.renew();
  // Once the watched endpoint serves the new certificate...
  EXPECT_TRUE(eventually([&] {
    static_cast<void>(probe_tls(unwatched.port(), probe));
    return r.served_serial() == second;
  }));
  // ...the other still serves the one it read, and reported nothing.
  EXPECT_EQ(probe_tls(unwatched.port(), probe).serial, first);
  EXPECT_TRUE(events.all().empty());
}

TEST(ReloadTest, AFileGivenWithoutAReaderIsRefused) {
  HttpEndpoint::Options options;
  options.web_config_file = "/etc/web.yml";
  EXPECT_THROW(HttpEndpoint{options}, std::invalid_argument);
}

}  // namespace
