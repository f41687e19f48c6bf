// The HTTPS listener of the HTTP stub dependency against a real WireMock server. Each run makes an ephemeral
// certificate for localhost and 127.0.0.1, puts it into a PKCS12 keystore and bakes that into a throw-away
// image on top of the local WireMock image; the image and every container made from it are gone at the end.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include "kelvo/container/identifier.hpp"
#include "kelvo/http/healthcheck.hpp"
#include "kelvo/http/http_dependency.hpp"
#include "kelvo/http/playbook.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/docker/client.hpp"
#include "kelvo/platform/docker/tar.hpp"
#include "kelvo/platform/tls/certificate.hpp"
#include "wiremock_fixture.hpp"

namespace kelvo::http {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace kd = kelvo::docker;
using testing::run;
using testing::verify_failure;

constexpr std::string_view kBaseImage = "wiremock/wiremock:3.13.2-alpine";
constexpr std::string_view kImageName = "kelvo-test/wiremock-https";
constexpr std::string_view kKeystorePath = "/home/wiremock/kelvo-test-keystore.p12";
constexpr std::string_view kKeystorePassword = "kelvo-test-store-secret";

std::string openssl_failure(std::string_view what) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "no OpenSSL error";
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

// The certificate and its key as a PKCS12 keystore (DER), key and certificate encrypted with `password`.
Result<std::string> pkcs12_keystore(const tls::EphemeralTlsCertificate& tls, std::string_view password) {
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(
      BIO_new_mem_buf(tls.certificate_pem.data(), static_cast<int>(tls.certificate_pem.size())), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(
      BIO_new_mem_buf(tls.private_key_pem.data(), static_cast<int>(tls.private_key_pem.size())), BIO_free);
  if (!cert_bio || !key_bio) return make_error(openssl_failure("BIO_new_mem_buf"));
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr), X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!cert || !key) return make_error(openssl_failure("reading the certificate PEM"));
  const std::string pass(password);
  // Zero for the algorithms and counts: OpenSSL's defaults (AES-256-CBC, HMAC-SHA256), which Java 17 reads.
  std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(
      PKCS12_create(pass.c_str(), "wiremock", key.get(), cert.get(), nullptr, 0, 0, 0, 0, 0), PKCS12_free);
  if (!p12) return make_error(openssl_failure("PKCS12_create"));
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  if (!out || i2d_PKCS12_bio(out.get(), p12.get()) != 1) return make_error(openssl_failure("i2d_PKCS12_bio"));
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::shared_ptr<kd::DockerClient> docker() {
  auto c = kd::DockerClient::from_env();
  if (!c) throw std::runtime_error(c.error());
  return *c;
}

// The throw-away image: built once per test process with a tag of its own, removed when the process ends.
class KeystoreImage : public ::testing::Environment {
 public:
  static KeystoreImage* instance;

  const std::string& tag() const { return tag_; }
  std::string reference() const { return fmt::format("{}:{}", kImageName, tag_); }
  const std::string& certificate_pem() const { return certificate_pem_; }
  // Why the image is not there; empty once it is.
  const std::string& failure() const { return failure_; }

  std::vector<kd::ContainerSummary> containers() {
    return run(docker()->list_containers({{"ancestor", {reference()}}}));
  }

  void SetUp() override {
    tag_ = container::unique_container_name("run", "https");
    try {
      build();
    } catch (const std::exception& e) {
      failure_ = e.what();
    }
  }

  void TearDown() override {
    if (!built_) return;
    auto client = docker();
    for (const auto& c : containers()) {
      ADD_FAILURE() << "container left behind: " << c.id;
      run(client->remove_container(c.id, true, true));
    }
    run(client->remove_image(reference()));
    EXPECT_FALSE(run(client->inspect_image(reference()))) << "test image left behind";
  }

 private:
  void build() {
    auto client = docker();
    // Never pulled: the base image comes from scripts/test-images.
    if (!run(client->inspect_image(kBaseImage))) {
      throw std::runtime_error(
          fmt::format("image {} is not present (scripts/test-images builds it)", kBaseImage));
    }
    auto tls = tls::generate_ephemeral_tls_certificate();
    if (!tls) throw std::runtime_error(tls.error());
    certificate_pem_ = tls->certificate_pem;
    auto keystore = pkcs12_keystore(*tls, kKeystorePassword);
    if (!keystore) throw std::runtime_error(keystore.error());

    kd::TarWriter tar;
    const std::string dockerfile = fmt::format("FROM {}\nCOPY keystore.p12 {}\n", kBaseImage, kKeystorePath);
    if (auto r = tar.add_file("Dockerfile", dockerfile); !r) throw std::runtime_error(r.error());
    if (auto r = tar.add_file("keystore.p12", *keystore); !r) throw std::runtime_error(r.error());
    kd::BuildOptions o;
    o.tags = {reference()};
    o.labels = {{"kelvo.test", "1"}};
    built_ = true;  // from here on a half-built image is removed at the end too
    run([&]() -> awaitable<void> {
      auto stream = co_await client->build_image(o, tar.finish());
      while (auto m = co_await stream.next()) {
        if (auto e = kd::stream_error_message(*m)) throw std::runtime_error("image build failed: " + *e);
      }
    }());
  }

  std::string tag_;
  std::string certificate_pem_;
  std::string failure_;
  bool built_ = false;
};

KeystoreImage* KeystoreImage::instance =
    static_cast<KeystoreImage*>(::testing::AddGlobalTestEnvironment(new KeystoreImage));

StubResponse json_response(std::string json) {
  StubResponse r;
  r.json_body = bj::parse(json);
  return r;
}

class HttpsWireMock : public ::testing::Test {
 protected:
  KeystoreImage& image = *KeystoreImage::instance;

  void SetUp() override {
    if (!image.failure().empty()) GTEST_FAIL() << image.failure();
  }

  // A dependency of the keystore image with its HTTPS listener on container port 8443, the keystore's
  // certificate as its admin CA.
  HttpDependencyBuilder builder(std::string identifier, bool http_listener_disabled) {
    HttpDependencyBuilder b(std::move(identifier));
    b.image_name(std::string(kImageName)).image_tag(image.tag()).docker(testing::docker_context());
    HttpsOptions& h = b.https();
    h.listener_container_port = 8443;
    h.keystore_path = std::string(kKeystorePath);
    h.keystore_password = std::string(kKeystorePassword);
    // WireMock's own default for the key password is "password": a PKCS12 key sealed with the store password
    // needs it given as well.
    h.key_manager_password = std::string(kKeystorePassword);
    h.keystore_type = "PKCS12";
    h.http_listener_disabled = http_listener_disabled;
    b.admin_ca_pem(image.certificate_pem());
    return b;
  }

  AdminClient trusting() const { return build_admin_client("https://localhost", image.certificate_pem()); }
};

// The port of a "scheme://host:port" base URL.
std::string port_of(const std::string& base) {
  return base.substr(base.rfind(':') + 1);
}

TEST_F(HttpsWireMock, HttpListenerDisabledServesAdminAndStubsOverTls) {
  auto dep = builder("https only", true).build();
  run(dep->start());
  ASSERT_TRUE(dep->container().https_base_url());
  const std::string base = *dep->container().https_base_url();
  EXPECT_TRUE(base.starts_with("https://localhost:")) << base;
  EXPECT_EQ(dep->container().base_url(), base);
  EXPECT_EQ(dep->admin_url(), base + "/__admin");
  ASSERT_EQ(image.containers().size(), 1u);

  auto pending = StubBuilder(HttpPlaybook::for_dependency(*dep), RequestMatcher("GET", "/secure/hello"))
                     .will_return(json_response(R"({"over":"tls"})"));
  pending.expectation = ExpectationKind::exactly(2);
  auto active = run(HttpPlaybook::apply(std::move(pending).register_stub()));
  EXPECT_TRUE(active->admin_url().starts_with("https://"));

  // By host name (checked against the DNS name, with SNI) and by address (checked against the IP entry).
  const AdminClient client = trusting();
  for (const std::string& url :
       {base + "/secure/hello", fmt::format("https://127.0.0.1:{}/secure/hello", port_of(base))}) {
    auto r = run(client.get(url));
    ASSERT_TRUE(r.ok()) << url << ": " << r.error();
    EXPECT_EQ(r->status, 200u) << url;
    EXPECT_EQ(bj::parse(r->body), bj::parse(R"({"over":"tls"})")) << url;
  }
  // The listener is TLS only: plain HTTP on its port gets no answer.
  EXPECT_FALSE(run(client.get(fmt::format("http://localhost:{}/secure/hello", port_of(base)))).ok());

  const RequestCriteria c{"GET", "/secure/hello", std::nullopt};
  EXPECT_EQ(verify_failure(*active, c, ExpectedCount::exactly(2)), "");
  EXPECT_NE(verify_failure(*active, c, ExpectedCount::exactly(3)), "");
  active->release();  // the expectation holds: no report

  // A soft reset over TLS clears the server's mappings.
  auto again = run(HttpPlaybook::apply(
      StubBuilder(HttpPlaybook::for_dependency(*dep), RequestMatcher("GET", "/secure/again"))
          .will_return_in_sequence({StubResponse{}})));
  EXPECT_EQ(run(client.get(base + "/secure/again"))->status, 200u);
  run(dep->soft_reset());
  EXPECT_EQ(run(client.get(base + "/secure/again"))->status, 404u);
  auto mappings = run(client.get(*dep->admin_url() + "/mappings"));
  ASSERT_TRUE(mappings.ok()) << mappings.error();
  EXPECT_TRUE(bj::parse(mappings->body).at("mappings").as_array().empty());
  again.reset();  // its mappings are gone already: the clean-up finds nothing to delete

  // A hard reset starts a new container and waits for it over TLS again.
  run(dep->hard_reset());
  EXPECT_TRUE(dep->running());
  ASSERT_TRUE(dep->admin_url());
  EXPECT_TRUE(run(client.get(*dep->admin_url() + "/mappings"))->success());
  ASSERT_EQ(image.containers().size(), 1u);

  run(dep->stop());
  EXPECT_FALSE(dep->admin_url());
  EXPECT_FALSE(dep->container().https_base_url());
  EXPECT_TRUE(image.containers().empty());
}

TEST_F(HttpsWireMock, CertificateVerificationStaysOn) {
  // The dependency trusts the certificate, so that it starts; the probes and clients below bring their own.
  auto dep = builder("verification", true).build();
  run(dep->start());
  ASSERT_TRUE(dep->admin_url());
  const std::string admin = *dep->admin_url();

  // Without the CA every attempt fails on the certificate, until the time limit.
  auto untrusted = run(HttpReadinessProbe().check("verification", admin, 1500));
  EXPECT_EQ(untrusted.error(), "readiness timed out identifier=verification deadline=1.5s");
  EXPECT_TRUE(run(HttpReadinessProbe(image.certificate_pem()).check("verification", admin, 10'000)).ok());

  // The reason the probe keeps failing, seen by a client: no CA, or a CA that did not sign this certificate.
  auto other = tls::generate_ephemeral_tls_certificate();
  ASSERT_TRUE(other.ok()) << other.error();
  struct Case {
    const char* name;
    std::optional<std::string> ca;
  };
  const Case cases[] = {{"no CA", std::nullopt}, {"another CA", other->certificate_pem}};
  for (const auto& c : cases) {
    auto r = run(build_admin_client(admin, c.ca).get(admin + "/mappings"));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().find("TLS handshake: certificate verify failed"), std::string::npos)
        << c.name << ": " << r.error();
  }

  run(dep->stop());
  EXPECT_TRUE(image.containers().empty());
}

TEST_F(HttpsWireMock, BothListenersAdminOverHttpStubsOverBoth) {
  auto dep = builder("both listeners", false).build();
  run(dep->start());
  ASSERT_TRUE(dep->container().base_url());
  ASSERT_TRUE(dep->container().https_base_url());
  const std::string http = *dep->container().base_url();
  const std::string https = *dep->container().https_base_url();
  EXPECT_TRUE(http.starts_with("http://localhost:")) << http;
  EXPECT_TRUE(https.starts_with("https://localhost:")) << https;
  EXPECT_NE(port_of(http), port_of(https));
  EXPECT_EQ(dep->admin_url(), http + "/__admin");

  auto active =
      run(HttpPlaybook::apply(StubBuilder(HttpPlaybook::for_dependency(*dep), RequestMatcher("POST", "/both"))
                                  .will_return_in_sequence({[] {
                                    StubResponse r;
                                    r.status = 201;
                                    return r;
                                  }()})));
  const AdminClient client = trusting();
  for (const std::string& base : {http, https}) {
    auto r = run(client.send("POST", base + "/both"));
    ASSERT_TRUE(r.ok()) << base << ": " << r.error();
    EXPECT_EQ(r->status, 201u) << base;
  }
  EXPECT_EQ(verify_failure(*active, {"POST", "/both", std::nullopt}, ExpectedCount::exactly(2)), "");
  active->release();

  run(dep->soft_reset());
  EXPECT_EQ(run(client.send("POST", https + "/both"))->status, 404u);
  run(dep->stop());
  EXPECT_TRUE(image.containers().empty());
}

}  // namespace
}  // namespace kelvo::http
