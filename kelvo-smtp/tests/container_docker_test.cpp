// The SMTP dependency against the Docker engine and the local Mailpit image (the stand-in in CI): every TLS
// mode carrying a message sent by an independent client (swaks) to the server's list, the greeting faults a
// server can show through the published port, and nothing left behind.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <string>
#include <thread>

#include <boost/asio/ip/address.hpp>

#include "kelvo/container/identifier.hpp"
#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/docker/port_access.hpp"
#include "kelvo/platform/runtime.hpp"
#include "kelvo/platform/tls/certificate.hpp"
#include "kelvo/smtp/container_impl.hpp"
#include "kelvo/smtp/healthcheck.hpp"
#include "kelvo/smtp/smtp_dependency.hpp"

namespace kelvo::smtp {
namespace {

using namespace std::chrono_literals;
constexpr char kImage[] = "axllent/mailpit";
constexpr char kTag[] = "v1.30.5";

std::string suffix() {
  static std::mt19937_64 rng(std::random_device{}());
  static const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  for (int i = 0; i < 6; ++i) s += alphabet[rng() % 36];
  return s;
}

// The command's output and exit status (the arguments are the test's own texts, never outside input).
std::pair<int, std::string> shell(const std::string& cmd) {
  std::array<char, 512> buf{};
  std::string out;
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  while (f && fgets(buf.data(), buf.size(), f)) out += buf.data();
  const int status = f ? pclose(f) : -1;
  return {status, out};
}

bool container_exists(const std::string& name) {
  return !shell("docker ps -aq --filter name=^/" + name + "$").second.empty();
}
bool network_exists(const std::string& name) {
  return !shell("docker network ls -q --filter name=^" + name + "$").second.empty();
}

std::shared_ptr<docker::DockerContext> docker() {
  return docker::DockerContext::from_env();
}

// Removes what a failed test may have left.
struct Cleanup {
  std::vector<std::string> containers, networks;
  ~Cleanup() {
    for (const auto& c : containers) (void)shell("docker rm -f " + c + " >/dev/null");
    for (const auto& n : networks) (void)shell("docker network rm " + n + " >/dev/null");
  }
};

std::string host_of(const std::string& address) {
  return address.substr(0, address.rfind(':'));
}
std::string port_of(const std::string& address) {
  return address.substr(address.rfind(':') + 1);
}

// Sends one message with swaks; `tls_flag`: "", "-tls" (STARTTLS) or "--tlsc" (TLS from the first byte).
std::pair<int, std::string> send_mail(const std::string& address, const std::string& tls_flag,
                                      const std::string& subject) {
  return shell("swaks --timeout 10 --server " + host_of(address) + " --port " + port_of(address) + " " +
               tls_flag + " --from sender@example.com --to receiver@example.com --header 'Subject: " +
               subject + "' --body 'hello from the test'");
}

std::string message_list(const std::string& ui_url) {
  return shell("curl -s --max-time 5 " + ui_url + "/api/v1/messages").second;
}

struct Mode {
  const char* name;
  std::optional<SmtpTlsMode> mode;
  const char* swaks_flag;
  const char* log_mode;  // what the server says it serves
};

void PrintTo(const Mode& m, std::ostream* os) {
  *os << m.name;
}

class SmtpModes : public ::testing::TestWithParam<Mode> {};

TEST_P(SmtpModes, ServesAndCarriesAMessage) {
  const Mode& m = GetParam();
  Cleanup cleanup;
  const std::string net = "kelvo-smtp-test-net-" + suffix();
  cleanup.networks.push_back(net);
  SmtpDependencyBuilder b(std::string("mail-") + m.name);
  b.docker(docker()).smtp_port(0).ui_port(0).network_name(net);
  if (m.mode) b.tls_mode(*m.mode);
  auto dep = b.build();
  const std::string name = dep->effective_container_name();
  cleanup.containers.push_back(name);

  rt::run_to_completion(dep->start());
  ASSERT_TRUE(dep->running());
  auto address = dep->container().smtp_address();
  auto ui = dep->container().ui_url();
  ASSERT_TRUE(address && ui);
  EXPECT_NE(port_of(*address), "1025");  // the daemon's choice for port 0
  EXPECT_EQ(ui->rfind("http://", 0), 0u);
  EXPECT_TRUE(network_exists(net));
  EXPECT_NE(shell("docker logs " + name).second.find(m.log_mode), std::string::npos);

  const std::string subject = std::string("kelvo test ") + m.name;
  auto [status, out] = send_mail(*address, m.swaks_flag, subject);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(message_list(*ui).find(subject), std::string::npos);

  // With implicit TLS a plain client is not served.
  if (m.mode == SmtpTlsMode::Implicit) {
    auto [plain_status, plain_out] = shell("swaks --timeout 3 --server " + host_of(*address) + " --port " +
                                           port_of(*address) + " --quit-after BANNER");
    EXPECT_NE(plain_status, 0) << plain_out;
  }

  // A hard reset is a new container under the same name: the list is empty again.
  rt::run_to_completion(dep->hard_reset());
  ASSERT_TRUE(dep->running());
  auto address2 = dep->container().smtp_address();
  auto ui2 = dep->container().ui_url();
  ASSERT_TRUE(address2 && ui2);
  EXPECT_EQ(message_list(*ui2).find(subject), std::string::npos);
  auto [status2, out2] = send_mail(*address2, m.swaks_flag, subject + " again");
  EXPECT_EQ(status2, 0) << out2;

  rt::run_to_completion(dep->stop());
  EXPECT_FALSE(dep->container().smtp_address());
  EXPECT_FALSE(container_exists(name));
  EXPECT_FALSE(network_exists(net));
}

INSTANTIATE_TEST_SUITE_P(
    AllModes, SmtpModes,
    ::testing::Values(Mode{"plain", std::nullopt, "", "(no encryption)"},
                      Mode{"starttls", SmtpTlsMode::StartTls, "-tls", "(STARTTLS optional)"},
                      Mode{"implicit", SmtpTlsMode::Implicit, "--tlsc", "(SSL/TLS required)"}),
    [](const auto& info) { return std::string(info.param.name); });

// The probe against each greeting fault through the published port, with a short time allowed.
TEST(SmtpFaults, TheProbeNamesWhatTheServerDid) {
  struct Case {
    const char* tag;
    bool implicit;
    const char* error_end;
  };
  const Case cases[] = {
      {"v1.30.5-banner554", false, ": unexpected smtp banner prefix: 554"},
      {"v1.30.5-banner554", true, ": unexpected smtp banner prefix: 554"},
      {"v1.30.5-silent", false, ": banner read timed out"},
      {"v1.30.5-silent", true, ": tls handshake timed out"},
      {"v1.30.5-close", false, ": early eof"},
      {"v1.30.5-close", true, ": tls handshake: early eof"},
  };
  auto cert = tls::generate_ephemeral_tls_certificate();
  ASSERT_TRUE(cert.ok());
  const SmtpTlsSettings tls{cert->certificate_pem, cert->private_key_pem, true};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tag) + (c.implicit ? " implicit" : " plain"));
    Cleanup cleanup;
    const std::string name = "kelvo-smtp-fault-" + suffix();
    cleanup.containers.push_back(name);
    SmtpContainerImpl layer(docker(), std::nullopt);
    rt::run_to_completion(layer.start(0, 0, kImage, c.tag, name, c.implicit ? &tls : nullptr));
    ASSERT_TRUE(layer.smtp_address());
    // Until the server listens inside, only Docker's proxy answers (accept, then close): wait for its line.
    for (int i = 0;
         i < 100 && shell("docker logs " + name).second.find("[smtpd] starting on") == std::string::npos;
         ++i) {
      std::this_thread::sleep_for(100ms);
    }
    std::optional<std::string> own;
    if (c.implicit) own = cert->certificate_pem;
    auto r = rt::run_to_completion(SmtpReadinessProbe(own).check("fault", *layer.smtp_address(), 1000));
    ASSERT_FALSE(r.ok());
    const std::string& e = r.error();
    EXPECT_EQ(e.substr(e.size() - std::min(e.size(), std::string(c.error_end).size())), c.error_end) << e;
    rt::run_to_completion(layer.stop());
    EXPECT_FALSE(container_exists(name));
  }
}

// A server that listens only after five seconds: the wait holds out in every mode, also with implicit TLS,
// where a bare connection is answered by Docker's proxy from the start.
TEST(SmtpFaults, ALateListenerIsWaitedFor) {
  for (bool implicit : {false, true}) {
    SCOPED_TRACE(implicit ? "implicit" : "plain");
    Cleanup cleanup;
    SmtpDependencyBuilder b("late");
    b.docker(docker()).smtp_port(0).ui_port(0).image_tag("v1.30.5-slow");
    if (implicit) b.tls_mode(SmtpTlsMode::Implicit);
    auto dep = b.build();
    cleanup.containers.push_back(dep->effective_container_name());
    const auto begin = std::chrono::steady_clock::now();
    rt::run_to_completion(dep->start());
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 4500ms);
    auto [status, out] = send_mail(*dep->container().smtp_address(), implicit ? "--tlsc" : "", "late");
    EXPECT_EQ(status, 0) << out;
    rt::run_to_completion(dep->stop());
    EXPECT_FALSE(container_exists(dep->effective_container_name()));
  }
}

// A start that fails after joining the network gives its share back with the stop that follows, so the
// network goes; a stop before any start touches nothing.
TEST(SmtpContainerLayer, AFailedStartGivesBackItsNetworkShare) {
  Cleanup cleanup;
  const std::string net = "kelvo-smtp-test-net-" + suffix();
  cleanup.networks.push_back(net);
  SmtpContainerImpl layer(docker(), net);
  rt::run_to_completion(layer.stop());
  EXPECT_FALSE(network_exists(net));
  try {
    rt::run_to_completion(layer.start(0, 0, kImage, kTag, "not a valid name!", nullptr));
    ADD_FAILURE() << "the start should have failed";
  } catch (const Abort& e) {
    EXPECT_EQ(std::string(e.what()).rfind("start smtp container: ", 0), 0u) << e.what();
  }
  EXPECT_FALSE(layer.smtp_address());
  EXPECT_TRUE(network_exists(net));
  rt::run_to_completion(layer.stop());
  EXPECT_FALSE(network_exists(net));
}

// The TLS material is in place before the server starts (the image refuses to start otherwise) and only the
// variables of the mode are set.
TEST(SmtpContainerLayer, EnvironmentOfEachMode) {
  auto cert = tls::generate_ephemeral_tls_certificate();
  ASSERT_TRUE(cert.ok());
  for (int mode = 0; mode < 3; ++mode) {
    Cleanup cleanup;
    const std::string name = "kelvo-smtp-env-" + suffix();
    cleanup.containers.push_back(name);
    const SmtpTlsSettings tls{cert->certificate_pem, cert->private_key_pem, mode == 2};
    SmtpContainerImpl layer(docker(), std::nullopt);
    rt::run_to_completion(layer.start(0, 0, kImage, kTag, name, mode == 0 ? nullptr : &tls));
    const std::string env =
        shell("docker inspect -f '{{range .Config.Env}}{{println .}}{{end}}' " + name).second;
    EXPECT_EQ(env.find("MP_SMTP_TLS_CERT=/tmp/kelvo-smtp-tls-cert.pem") != std::string::npos, mode != 0)
        << env;
    EXPECT_EQ(env.find("MP_SMTP_TLS_KEY=/tmp/kelvo-smtp-tls-key.pem") != std::string::npos, mode != 0) << env;
    EXPECT_EQ(env.find("MP_SMTP_REQUIRE_TLS=true") != std::string::npos, mode == 2) << env;
    if (mode != 0) {
      EXPECT_EQ(shell("docker exec " + name + " cat /tmp/kelvo-smtp-tls-cert.pem").second,
                cert->certificate_pem);
    }
    rt::run_to_completion(layer.stop());
  }
}

// The gateway of the daemon's "bridge" network when it is an address of this machine: where a test process in
// a container beside the daemon reaches published ports, and which this process can reach as well.
std::optional<std::string> local_bridge_gateway() {
  auto client = docker::DockerClient::from_env();
  if (!client) return std::nullopt;
  const auto bridge = rt::run_to_completion((*client)->inspect_network(docker::bridge_network_name)).raw;
  auto gateway =
      docker::network_gateway(bridge, docker::interface_addresses(docker::bridge_interface_name(bridge)));
  auto own = docker::interface_addresses();
  if (!gateway || !own) return std::nullopt;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(*gateway, ec);
  if (ec || !address.is_v4()) return std::nullopt;
  for (const auto& a : *own) {
    if (a == address) return *gateway;
  }
  return std::nullopt;
}

// As a test process in a container beside the daemon sees it: the ports published on the bridge gateway and
// reached there. The server's certificate names that address, so the readiness probe's verified handshake
// passes, and independent verifying clients (openssl s_client, Python's ssl, swaks) accept it for that
// address.
TEST(SmtpThroughTheBridgeGateway, VerifyingClientsAcceptTheCertificateForTheGateway) {
  const auto gateway = local_bridge_gateway();
  if (!gateway) GTEST_SKIP() << "the bridge gateway is not an address of this machine";
  auto client = docker::DockerClient::from_env();
  ASSERT_TRUE(client.ok());
  auto context = docker::DockerContext::over(*client, docker::PortAccess{*gateway, *gateway, true, {}});
  const auto dir = std::filesystem::temp_directory_path() / ("kelvo-smtp-gateway-" + suffix());
  std::filesystem::create_directories(dir);
  struct RemoveDir {
    std::filesystem::path p;
    ~RemoveDir() { std::filesystem::remove_all(p); }
  } remove_dir{dir};

  for (auto mode : {SmtpTlsMode::Implicit, SmtpTlsMode::StartTls}) {
    const bool implicit = mode == SmtpTlsMode::Implicit;
    SCOPED_TRACE(implicit ? "implicit" : "starttls");
    Cleanup cleanup;
    SmtpDependencyBuilder b(implicit ? "gw-implicit" : "gw-starttls");
    b.docker(context).smtp_port(0).ui_port(0).tls_mode(mode);
    auto dep = b.build();
    cleanup.containers.push_back(dep->effective_container_name());
    rt::run_to_completion(dep->start());
    ASSERT_TRUE(dep->running());
    const std::string address = *dep->container().smtp_address();
    ASSERT_EQ(host_of(address), *gateway);
    const std::string port = port_of(address);
    const auto ca = dir / (implicit ? "implicit.pem" : "starttls.pem");
    std::ofstream(ca) << dep->tls()->cert_pem;

    // openssl verifying the address itself, and refusing the same certificate for another address.
    const std::string starttls = implicit ? "" : " -starttls smtp";
    const std::string s_client = "openssl s_client -connect " + address + starttls + " -CAfile " +
                                 ca.string() + " -verify_return_error -brief -verify_ip ";
    auto [ok_status, ok_out] = shell("timeout 20 " + s_client + *gateway + " </dev/null");
    EXPECT_EQ(ok_status, 0) << ok_out;
    EXPECT_NE(ok_out.find("Verification: OK"), std::string::npos) << ok_out;
    auto [bad_status, bad_out] = shell("timeout 20 " + s_client + "192.0.2.1 </dev/null");
    EXPECT_NE(bad_status, 0) << bad_out;

    // Python's ssl with its default checks (chain and the address), then the greeting over it.
    const std::string py =
        "import smtplib, ssl, sys\n"
        "ctx = ssl.create_default_context(cafile=sys.argv[3])\n"
        "if sys.argv[4] == 'implicit':\n"
        "    s = smtplib.SMTP_SSL(sys.argv[1], int(sys.argv[2]), context=ctx, timeout=10)\n"
        "else:\n"
        "    s = smtplib.SMTP(sys.argv[1], int(sys.argv[2]), timeout=10); s.starttls(context=ctx)\n"
        "print(s.noop()[0]); s.quit()\n";
    const auto script = dir / "client.py";
    std::ofstream(script) << py;
    auto [py_status, py_out] = shell("/usr/bin/python3 " + script.string() + " " + *gateway + " " + port +
                                     " " + ca.string() + (implicit ? " implicit" : " starttls"));
    EXPECT_EQ(py_status, 0) << py_out;
    EXPECT_NE(py_out.find("250"), std::string::npos) << py_out;

    // A message through swaks with certificate verification.
    auto [mail_status, mail_out] = send_mail(
        address, std::string(implicit ? "--tlsc" : "-tls") + " --tls-verify --tls-ca-path " + ca.string(),
        "through the gateway");
    EXPECT_EQ(mail_status, 0) << mail_out;

    rt::run_to_completion(dep->stop());
    EXPECT_FALSE(container_exists(dep->effective_container_name()));
  }
}

}  // namespace
}  // namespace kelvo::smtp
