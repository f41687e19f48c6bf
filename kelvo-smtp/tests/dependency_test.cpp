// The SMTP dependency over a recording container layer and probe: the builder's defaults and TLS material,
// the configuration's keys, the readiness wait, the resets and the stop.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <string>
#include <vector>

#include "kelvo/core/testing/event_capture.hpp"
#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/runtime.hpp"
#include "kelvo/platform/tls/context.hpp"
#include "kelvo/smtp/container_impl.hpp"
#include "kelvo/smtp/healthcheck.hpp"
#include "kelvo/smtp/kind.hpp"
#include "kelvo/smtp/smtp_dependency.hpp"

namespace kelvo::smtp {
namespace {

using namespace std::chrono_literals;

// Checks how an SMTP dependency is built, started, reset and stopped, without running a real
// container. A fake container layer and a fake probe append to one shared Log, so a test can
// compare the order and arguments of their calls with what it expects. The builder, configuration
// and container request tests look at the built objects directly and start nothing. The last test
// works on real certificates through OpenSSL and lets each start fail in the fake layer, after the
// certificate has been recorded.
struct Log {
  std::vector<std::string> calls;
  std::vector<std::uint64_t> probe_timeouts;
  const SmtpTlsSettings* tls = nullptr;
  std::string cert_at_start;  // the certificate the container was given
  bool fail_start = false;    // the container's start aborts
};

class FakeContainer final : public SmtpContainer {
 public:
  // The address appears on the `polls_until_address`-th poll after a start.
  FakeContainer(Log* log, int polls_until_address = 0) : log_(log), polls_(polls_until_address) {}
  // The call and the certificate are recorded before the possible throw, so a refused start still
  // leaves its evidence in the log. The running flag is set after it, so a refused start yields no
  // address.
  awaitable<void> start(std::uint16_t smtp_port, std::uint16_t ui_port, std::string_view image,
                        std::string_view tag, std::string_view name, const SmtpTlsSettings* tls) override {
    log_->calls.push_back("start " + std::to_string(smtp_port) + " " + std::to_string(ui_port) + " " +
                          std::string(image) + ":" + std::string(tag) + " " + std::string(name));
    log_->tls = tls;
    // The text is copied, not just pointed to, so that a test can compare what this start received
    // with the settings the dependency holds afterwards. A plain start passes null and records an
    // empty text.
    log_->cert_at_start = tls ? tls->cert_pem : "";
    if (log_->fail_start) throw Abort("start smtp container: refused by the test");
    running_ = true;
    // The countdown begins anew with each start, so a restarted container goes through the same
    // wait again.
    left_ = polls_;
    co_return;
  }
  awaitable<void> stop() override {
    log_->calls.push_back("stop");
    running_ = false;
    co_return;
  }
  // Each call while running uses up one poll. With 3 polls configured, the first three calls give
  // nothing and the fourth gives the address; a stopped container gives nothing and leaves the
  // count alone.
  std::optional<std::string> smtp_address() const override {
    if (!running_) return std::nullopt;
    if (left_ > 0) {
      --left_;
      return std::nullopt;
    }
    return "localhost:2525";
  }
  std::optional<std::string> ui_url() const override { return std::nullopt; }

 private:
  Log* log_;
  int polls_;
  // Mutable because the const address getter counts it down.
  mutable int left_ = 0;
  bool running_ = false;
};

class FakeProbe final : public ReadinessProbe {
 public:
  FakeProbe(Log* log, std::optional<std::string> error = std::nullopt)
      : log_(log), error_(std::move(error)) {}
  // Records the call before answering, so failed checks are counted too. The configured error is
  // returned on every check, which lets a test see whether the dependency asks again.
  awaitable<Result<void>> check(std::string identifier, std::string target,
                                std::uint64_t timeout_ms) const override {
    log_->calls.push_back("probe " + identifier + " " + target);
    log_->probe_timeouts.push_back(timeout_ms);
    if (error_) co_return make_error(*error_);
    co_return Result<void>{};
  }

 private:
  Log* log_;
  std::optional<std::string> error_;
};

// Both fakes keep the address of the log, so the log must outlive the returned dependency; the
// tests declare it first for that reason. The identifier already ends in a suffix and is kept as
// it is, which gives the tests a fixed id to compare.
std::unique_ptr<SmtpDependency> make(Log& log, int polls = 0, std::optional<std::string> probe_error = {}) {
  SmtpDependencyBuilder b("mail-abc123");
  b.container(std::make_unique<FakeContainer>(&log, polls))
      .readiness_probe(std::make_unique<FakeProbe>(&log, std::move(probe_error)));
  return b.build();
}

TEST(SmtpDependencyBuilder, DefaultsAndTlsMaterialOfEachMode) {
  SmtpDependencyBuilder plain("Mail Server");
  plain.docker(docker::DockerContext::from_env());
  auto p = plain.build();
  // A reverse search limited to position 0 is a prefix test. "Mail Server" becomes "mail-server",
  // and a suffix of 6 characters follows the 23 of the prefix, 29 in total. The suffix itself is
  // not compared.
  EXPECT_EQ(p->id().rfind("kelvo-smtp-mail-server-", 0), 0u);
  EXPECT_EQ(p->id().size(), std::string("kelvo-smtp-mail-server-").size() + 6);
  EXPECT_EQ(p->image_name(), "axllent/mailpit");
  EXPECT_EQ(p->image_tag(), "v1.30.5");
  EXPECT_EQ(p->smtp_port(), 1025);
  EXPECT_EQ(p->ui_port(), 8025);
  EXPECT_EQ(p->effective_container_name(), std::string(p->id()));
  EXPECT_FALSE(p->tls());
  // A pointer cast gives null for another probe type, and the assertion then ends the test before
  // the pointer is used.
  auto* probe = dynamic_cast<const SmtpReadinessProbe*>(&p->readiness_probe());
  ASSERT_NE(probe, nullptr);
  EXPECT_FALSE(probe->implicit_tls_certificate());

  for (auto mode : {SmtpTlsMode::StartTls, SmtpTlsMode::Implicit}) {
    SmtpDependencyBuilder b("mail-abc123");
    // Port 0 is a value of its own here and must come through unchanged, not be replaced by the
    // defaults 1025 and 8025.
    b.docker(docker::DockerContext::from_env()).tls_mode(mode).smtp_port(0).ui_port(0);
    auto d = b.build();
    EXPECT_EQ(d->id(), "mail-abc123");  // already carries a suffix
    EXPECT_EQ(d->smtp_port(), 0);
    EXPECT_EQ(d->ui_port(), 0);
    ASSERT_TRUE(d->tls());
    EXPECT_EQ(d->tls()->require_tls, mode == SmtpTlsMode::Implicit);
    EXPECT_EQ(tls::read_pem_certificates(d->tls()->cert_pem).certificates.size(), 1u);
    EXPECT_NE(d->tls()->key_pem.find("BEGIN PRIVATE KEY"), std::string::npos);
    auto* pr = dynamic_cast<const SmtpReadinessProbe*>(&d->readiness_probe());
    ASSERT_NE(pr, nullptr);
    // Only implicit TLS makes the probe speak TLS, with the dependency's own certificate.
    EXPECT_EQ(pr->implicit_tls_certificate().has_value(), mode == SmtpTlsMode::Implicit);
    if (mode == SmtpTlsMode::Implicit) {
      EXPECT_EQ(*pr->implicit_tls_certificate(), d->tls()->cert_pem);
    }
  }
}

TEST(SmtpKind, ConfigurationKeys) {
  // The result has two layers: an absent key is a success holding no mode, while an unknown word
  // is an error. Matching is exact, so a capital letter or a leading space is enough to be
  // refused.
  EXPECT_FALSE(parse_tls_mode(std::nullopt)->has_value());
  EXPECT_EQ(*parse_tls_mode(std::string("starttls")).value(), SmtpTlsMode::StartTls);
  EXPECT_EQ(*parse_tls_mode(std::string("implicit")).value(), SmtpTlsMode::Implicit);
  for (const char* bad : {"STARTTLS", "Implicit", " starttls", "tls", ""}) {
    auto r = parse_tls_mode(std::string(bad));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::string("unknown smtp tls_mode: ") + bad);
  }
  BuildContext context{std::string("net"), docker::DockerContext::from_env()};
  config::DependencyConfig::Smtp c;
  c.identifier = "mail";
  c.tls_mode = "STARTTLS";
  // The mode is parsed as part of the build, and its error comes back with the text unchanged.
  auto refused = build_dependency(c, context);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "unknown smtp tls_mode: STARTTLS");
  c.tls_mode = "starttls";
  c.port = 0;
  // The configuration's image key sets the tag: "v2" is read back from image_tag below.
  c.image = "v2";
  c.container_name = "my-mail";
  auto built = build_dependency(c, context);
  ASSERT_TRUE(built.ok()) << built.error();
  auto* dep = dynamic_cast<SmtpDependency*>(built.value().get());
  ASSERT_NE(dep, nullptr);
  EXPECT_EQ(dep->smtp_port(), 0);
  EXPECT_EQ(dep->ui_port(), 8025);
  EXPECT_EQ(dep->image_tag(), "v2");
  EXPECT_EQ(dep->effective_container_name(), "my-mail");
  ASSERT_TRUE(dep->tls());
  EXPECT_FALSE(dep->tls()->require_tls);
  // The network name travels from the build context into the real container layer, so the layer's
  // concrete type is needed to read it back.
  auto* layer = dynamic_cast<const SmtpContainerImpl*>(&dep->container());
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(layer->network(), "net");
}

TEST(SmtpDependency, StartWaitsForTheAddressThenProbesOnceWithTheTimeLeft) {
  kelvo::testing::EventCapture capture;
  Log log;
  auto dep = make(log, 3);
  rt::run_to_completion(dep->start());
  EXPECT_TRUE(dep->running());
  ASSERT_EQ(log.calls.size(), 2u);
  EXPECT_EQ(log.calls[0], "start 1025 8025 axllent/mailpit:v1.30.5 mail-abc123");
  EXPECT_EQ(log.calls[1], "probe mail-abc123 localhost:2525");
  ASSERT_EQ(log.probe_timeouts.size(), 1u);
  // The probe gets what the address wait left over. The upper bound fails if the three missed
  // polls are not deducted, the lower one if the wait took far longer than they should.
  EXPECT_LE(log.probe_timeouts[0], 29'700u);
  EXPECT_GE(log.probe_timeouts[0], 29'000u);
  // One event per missed poll: the fourth poll finds the address and reports nothing.
  EXPECT_EQ(capture.with_message("smtp address not ready yet").size(), 3u);
  for (const auto& e : capture.with_message("smtp address not ready yet")) {
    EXPECT_EQ(e.target, "kelvo_smtp::smtp_dependency");
    EXPECT_EQ(e.field("dependency"), "mail-abc123");
    EXPECT_EQ(e.field("reason"), "smtp address not available yet");
  }
  EXPECT_EQ(capture.messages("kelvo_smtp::smtp_dependency").back(), "started");
  // A second start does nothing.
  rt::run_to_completion(dep->start());
  EXPECT_EQ(log.calls.size(), 2u);
  rt::run_to_completion(dep->stop());
  EXPECT_EQ(log.calls.back(), "stop");
  EXPECT_FALSE(dep->running());
}

TEST(SmtpDependency, AProbeErrorAbortsAtOnceAndTheStopStillStopsTheContainer) {
  Log log;
  auto dep = make(log, 0, std::string("[Smtp-mail-abc123] readiness probe against x did not succeed"));
  // Caught by hand because the whole message is compared; a start that returns normally is marked
  // as a failure.
  try {
    rt::run_to_completion(dep->start());
    ADD_FAILURE();
  } catch (const Abort& e) {
    EXPECT_STREQ(
        e.what(),
        "[Smtp-mail-abc123] readiness check failed: [Smtp-mail-abc123] readiness probe against x did "
        "not succeed");
  }
  // The dependency does not count as running, yet the container layer was started. The stop must
  // therefore reach the layer regardless of that flag, or the container would be left behind.
  EXPECT_FALSE(dep->running());
  EXPECT_EQ(log.probe_timeouts.size(), 1u);
  rt::run_to_completion(dep->stop());
  EXPECT_EQ(log.calls.back(), "stop");
}

TEST(SmtpDependency, ResetsWhileRunningAndWhileStopped) {
  kelvo::testing::EventCapture capture;
  Log log;
  auto dep = make(log);
  // Stopped: neither reset does anything.
  rt::run_to_completion(dep->soft_reset());
  rt::run_to_completion(dep->hard_reset());
  EXPECT_TRUE(log.calls.empty());
  EXPECT_TRUE(capture.with_target("kelvo_smtp::smtp_dependency").empty());

  rt::run_to_completion(dep->start());
  // Emptied so that the indices below count from the resets and not from the first start.
  log.calls.clear();
  rt::run_to_completion(dep->soft_reset());
  EXPECT_TRUE(log.calls.empty());
  auto warned = capture.with_message("soft reset skipped: no reset primitive without an smtp client");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, events::Level::Warn);

  rt::run_to_completion(dep->hard_reset());
  // A hard reset is a stop, a start with the same arguments and a new probe, in that order. The
  // old container goes first because its successor takes the same name.
  ASSERT_EQ(log.calls.size(), 3u);
  EXPECT_EQ(log.calls[0], "stop");
  EXPECT_EQ(log.calls[1], "start 1025 8025 axllent/mailpit:v1.30.5 mail-abc123");
  EXPECT_EQ(log.calls[2], "probe mail-abc123 localhost:2525");
  EXPECT_TRUE(dep->running());
  EXPECT_EQ(capture.with_message("restarting smtp container").size(), 1u);
  rt::run_to_completion(dep->stop());
}

TEST(SmtpContainerRequest, ContentOfEachMode) {
  const SmtpTlsSettings starttls{"CERT", "KEY", false};
  const SmtpTlsSettings implicit{"CERT", "KEY", true};
  // Host port 0 leaves the container side at 1025; the two are independent.
  auto plain = smtp_container_request(0, 8025, "axllent/mailpit", "v1.30.5", "c", nullptr);
  EXPECT_EQ(plain.image_reference(), "axllent/mailpit:v1.30.5");
  EXPECT_TRUE(plain.env.empty());
  EXPECT_TRUE(plain.files.empty());
  EXPECT_TRUE(plain.wait_conditions.empty());
  EXPECT_FALSE(plain.healthcheck);
  ASSERT_EQ(plain.port_bindings.size(), 2u);
  EXPECT_EQ(plain.port_bindings[0].container.port, 1025);
  EXPECT_EQ(plain.port_bindings[0].host_port, 0);
  EXPECT_EQ(plain.port_bindings[1].container.port, 8025);
  EXPECT_EQ(plain.port_bindings[1].host_port, 8025);

  auto s = smtp_container_request(1025, 8025, "m", "t", "c", &starttls);
  using Env = std::vector<std::pair<std::string, std::string>>;
  // The variables must name the very paths the files are placed at below, or the server would look
  // for its certificate and key where there are none.
  EXPECT_EQ(s.env, (Env{{"MP_SMTP_TLS_CERT", "/tmp/kelvo-smtp-tls-cert.pem"},
                        {"MP_SMTP_TLS_KEY", "/tmp/kelvo-smtp-tls-key.pem"}}));
  ASSERT_EQ(s.files.size(), 2u);
  EXPECT_EQ(s.files[0].container_path, "/tmp/kelvo-smtp-tls-cert.pem");
  EXPECT_EQ(s.files[0].contents, "CERT");
  EXPECT_EQ(s.files[1].container_path, "/tmp/kelvo-smtp-tls-key.pem");
  EXPECT_EQ(s.files[1].contents, "KEY");
  auto i = smtp_container_request(1025, 8025, "m", "t", "c", &implicit);
  ASSERT_EQ(i.env.size(), 3u);
  EXPECT_EQ(i.env[2], (std::pair<std::string, std::string>{"MP_SMTP_REQUIRE_TLS", "true"}));
}

}  // namespace
}  // namespace kelvo::smtp

namespace kelvo::smtp {
namespace {

// Whether the certificate (PEM) names this address, or this DNS name.
bool names(const std::string& pem, const std::string& host) {
  // The BIO reads the string's memory without copying it, so the string must stay alive until the
  // BIO is freed.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return false;
  // Compared with 1 because OpenSSL returns a negative number for malformed input, which would
  // otherwise count as true. A DNS name such as "localhost" is no valid address here and simply
  // fails this half.
  const bool is_ip = X509_check_ip_asc(cert, host.c_str(), 0) == 1;
  const bool is_dns =
      X509_check_host(cert, host.c_str(), host.size(), X509_CHECK_FLAG_NO_WILDCARDS, nullptr) == 1;
  X509_free(cert);
  return is_ip || is_dns;
}

std::shared_ptr<docker::DockerContext> reached_at(const std::string& host) {
  // No daemon is asked: the port access is fixed, as a container beside the daemon or a TCP daemon finds it.
  auto client = docker::DockerClient::create(docker::unix_endpoint("/nonexistent/docker.sock"));
  EXPECT_TRUE(client.ok());
  return docker::DockerContext::over(*client, docker::PortAccess{host, host, host != "localhost", {}});
}

// The certificate the server is given, and the one the own probe accepts, name the host where the library
// (and a test's client) reaches the published port, besides localhost and 127.0.0.1; made once.
TEST(SmtpDependency, CertificateNamesTheHostThePortsAreReachedAt) {
  // The two differ for IPv6: an access host carries brackets so that a port can follow it, while a
  // certificate is checked against the bare address.
  struct Case {
    std::string access_host;
    std::string verified_as;  // what a client checks the certificate against
  };
  const Case cases[] = {
      {"localhost", "localhost"},
      {"172.17.0.1", "172.17.0.1"},    // the bridge gateway, from a container beside the daemon
      {"[fd00:17::1]", "fd00:17::1"},  // an IPv6 gateway
      {"docker-host.example", "docker-host.example"},  // a TCP daemon by name
      {"10.20.30.40", "10.20.30.40"},                  // a TCP daemon by address
  };
  for (auto mode : {SmtpTlsMode::StartTls, SmtpTlsMode::Implicit}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.access_host + (mode == SmtpTlsMode::Implicit ? " implicit" : " starttls"));
      Log log;
      log.fail_start = true;  // the start ends in the container layer: the default probe never runs
      SmtpDependencyBuilder b("mail-abc123");
      // No probe is set, so the builder makes its own, whose certificate is examined further down.
      b.docker(reached_at(c.access_host)).tls_mode(mode).container(std::make_unique<FakeContainer>(&log));
      auto dep = b.build();
      // A copy, since the start may replace the dependency's certificate and the two are compared
      // below.
      const std::string built = dep->tls()->cert_pem;
      EXPECT_THROW(rt::run_to_completion(dep->start()), Abort);
      ASSERT_FALSE(log.cert_at_start.empty());
      EXPECT_TRUE(names(log.cert_at_start, c.verified_as));
      EXPECT_TRUE(names(log.cert_at_start, "localhost"));
      EXPECT_TRUE(names(log.cert_at_start, "127.0.0.1"));
      // A negative control: an address that no case uses must not be named.
      EXPECT_FALSE(names(log.cert_at_start, "192.0.2.1"));
      EXPECT_EQ(dep->tls()->cert_pem, log.cert_at_start);
      // On loopback the certificate made at build serves as it is.
      EXPECT_EQ(log.cert_at_start == built, c.access_host == "localhost");
      // The key belongs to the certificate the server is given.
      BIO* kb = BIO_new_mem_buf(dep->tls()->key_pem.data(), static_cast<int>(dep->tls()->key_pem.size()));
      EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
      BIO_free(kb);
      BIO* cb = BIO_new_mem_buf(log.cert_at_start.data(), static_cast<int>(log.cert_at_start.size()));
      X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
      BIO_free(cb);
      ASSERT_TRUE(key && cert);
      // Compares the public key in the certificate with the private key. A start that renewed one
      // without the other would fail here.
      EXPECT_EQ(X509_check_private_key(cert, key), 1);
      X509_free(cert);
      EVP_PKEY_free(key);
      auto* probe = dynamic_cast<const SmtpReadinessProbe*>(&dep->readiness_probe());
      ASSERT_NE(probe, nullptr);
      if (mode == SmtpTlsMode::Implicit) {
        // The probe must follow the renewed certificate; holding on to the one made at build, it
        // would refuse the dependency's own server.
        ASSERT_TRUE(probe->implicit_tls_certificate());
        EXPECT_EQ(*probe->implicit_tls_certificate(), log.cert_at_start);
      } else {
        EXPECT_FALSE(probe->implicit_tls_certificate());
      }
      // A second start (or a hard reset) keeps that certificate.
      const std::string first = log.cert_at_start;
      EXPECT_THROW(rt::run_to_completion(dep->start()), Abort);
      EXPECT_EQ(log.cert_at_start, first);
      rt::run_to_completion(dep->stop());
    }
  }
}

}  // namespace
}  // namespace kelvo::smtp
