// The endpoint re-reads its web configuration file, with no restart: a
// renewed certificate (its serial changes), a changed password hash, a new
// client CA, a broken file that refuses new connections (never plain HTTP,
// never without auth) until it is mended while open connections carry on,
// each change and failure reported once, and options given directly never
// watched. Every wait is for a condition, within a deadline; each try is a
// new connection, at which the endpoint checks its files.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "basic_auth.h"
#include "http_client.h"
#include "password_hash.h"
#include "test_certificates.h"
#include "web_config.h"

namespace {

using velnora_test::bcrypt_hash;

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using velnora::HttpEndpoint;
using velnora_test::basic_authorization;
using velnora_test::ClientTls;
using velnora_test::HttpClient;
using velnora_test::probe_tls;
using velnora_test::ProbeOptions;

constexpr auto kCheckInterval = 20ms;
constexpr auto kDeadline = 30s;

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

 private:
  mutable std::mutex mutex_;
  std::vector<HttpEndpoint::ConfigEvent> events_;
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
  [[nodiscard]] std::string file() const { return certs_.dir + "/web.yml"; }

  // The TLS section serving served.pem.
  static std::string tls_section() {
    return "tls_server_config:\n  cert_file: served.pem\n  key_file: served.key\n";
  }

  void start(const std::string& text) {
    write(text);
    HttpEndpoint::Options options;
    velnora::read_web_config(file(), options);
    options.config_check_interval = kCheckInterval;
    options.on_config_event = [this](const HttpEndpoint::ConfigEvent& e) { events_.add(e); };
    endpoint_ = std::make_unique<HttpEndpoint>(options);
    auto registry = std::make_shared<velnora::Metrics>();
    registry->add("x", 1);
    endpoint_->expose(velnora::PrometheusFamily("reload_test", "event"), registry);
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

  // The serial of the certificate a new connection is served, or -1.
  [[nodiscard]] long served_serial() const {
    ProbeOptions probe;
    probe.tls.ca_file = certs_.ca_cert;
    return probe_tls(port(), probe).serial;
  }

  // The status of a GET /metrics over TLS as `user` with `password` on a
  // new connection, 0 when the connection or its handshake failed.
  [[nodiscard]] unsigned int status_as(const std::string& user, const std::string& password) const {
    const auto reply = velnora_test::fetch_tls(
        port(), client(), {{"Authorization", basic_authorization(user, password)}});
    return reply ? reply->status : 0;
  }

 private:
  velnora_test::TestCertificates certs_;
  long serial_ = 0;
  Events events_;
  std::unique_ptr<HttpEndpoint> endpoint_;
};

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

// Connections for as long as `intervals` check intervals: each one gives
// the endpoint a chance to check its files again.
void connect_for(const Reloading& r, int intervals) {
  const auto until = std::chrono::steady_clock::now() + intervals * kCheckInterval;
  while (std::chrono::steady_clock::now() < until) {
    static_cast<void>(r.served_serial());
  }
}

TEST(ReloadTest, ABrokenFileRefusesNewConnectionsUntilMended) {
  Reloading r;
  const std::string good =
      Reloading::tls_section() + "basic_auth_users:\n  alice: " + bcrypt_hash("pw") + "\n";
  r.start(good);
  HttpClient open(r.port(), r.client());
  ASSERT_TRUE(open.connected());
  const velnora_test::Headers credential{{"Authorization", basic_authorization("alice", "pw")}};

  r.write("tls_server_config: [broken\n");
  EXPECT_TRUE(eventually([&] { return r.served_serial() == -1 && r.events().count(true) == 1; }));
  EXPECT_THAT(r.events().all().back().message, HasSubstr("cannot be used"));
  EXPECT_THAT(r.events().all().back().message, HasSubstr(r.file()));
  // Refused over TLS, and never served over plain HTTP or without auth.
  EXPECT_EQ(r.served_serial(), -1);
  EXPECT_EQ(r.status_as("alice", "pw"), 0U);
  const auto plain = velnora_test::fetch(r.port());
  EXPECT_FALSE(plain.has_value() && plain->status == 200);
  // The connection opened before carries on.
  ASSERT_TRUE(open.request("GET", "/metrics", credential));
  const auto carried_on = open.read();
  ASSERT_TRUE(carried_on.has_value());
  EXPECT_EQ(carried_on->status, 200U);
  // Still broken, checked again and again: reported once.
  connect_for(r, 5);
  EXPECT_EQ(r.events().count(true), 1U);

  // A named file missing is as broken.
  r.write(good);
  EXPECT_TRUE(eventually([&] { return r.status_as("alice", "pw") == 200; }));
  std::filesystem::remove(r.key());
  EXPECT_TRUE(eventually([&] { return r.served_serial() == -1 && r.events().count(true) == 2; }));
  EXPECT_THAT(r.events().all().back().message, HasSubstr(r.key()));
  EXPECT_EQ(r.status_as("alice", "pw"), 0U);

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
  EXPECT_THAT(r.events().all().back().message, HasSubstr("basic_auth_users.alice"));
  EXPECT_THAT(r.events().all().back().message, Not(HasSubstr("not-a-hash")));
}

TEST(ReloadTest, AnEmptiedFileMeansPlainHttpWithoutAuth) {
  Reloading r;
  r.start(Reloading::tls_section());
  ASSERT_NE(r.served_serial(), -1);
  r.write("");
  EXPECT_TRUE(eventually([&] {
    const auto reply = velnora_test::fetch(r.port());
    return reply.has_value() && reply->status == 200;
  }));
  EXPECT_EQ(r.events().count(true), 0U);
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
