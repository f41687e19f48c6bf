// The toolkit's view from inside a container: the docker tests run this program in a container on the
// daemon's bridge network (with the daemon's socket and this machine's /usr mounted). It starts a server
// container of the test image through the toolkit, connects to it where host() and host_port() say, and
// prints what it saw, one "key: value" line each; exit code 0 when the server answered.
//
//   kelvo_docker_inside_probe IMAGE_NAME IMAGE_TAG CONTAINER_NAME RUN_LABEL
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <exception>
#include <string>

#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/docker/client.hpp"
#include "kelvo/platform/docker/container.hpp"
#include "kelvo/platform/docker/context.hpp"

namespace kd = kelvo::docker;
namespace asio = boost::asio;
using kelvo::awaitable;

namespace {

void say(const std::string& key, const std::string& value) {
  std::printf("%s: %s\n", key.c_str(), value.c_str());
  std::fflush(stdout);
}

std::string read_answer(const std::string& host, std::uint16_t port) {
  std::string h = host;
  if (h.size() > 2 && h.front() == '[') h = h.substr(1, h.size() - 2);
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  asio::ip::tcp::socket s(io);
  asio::connect(s, resolver.resolve(h, std::to_string(port)));
  std::string out;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(out), ec);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

awaitable<int> probe(std::string image, std::string tag, std::string name, std::string run_label) {
  auto client = kd::DockerClient::create(kd::unix_endpoint(std::string(kd::default_socket_path)));
  if (!client) throw std::runtime_error(client.error());
  auto docker = kd::DockerContext::over(*client);
  say("inside", kd::runs_inside_container() ? "yes" : "no");
  auto access = co_await docker->port_access();
  if (!access) throw std::runtime_error(access.error());
  say("through gateway", access->through_bridge_gateway ? "yes" : "no");

  kd::ContainerRequest r;
  r.image_name = std::move(image);
  r.image_tag = std::move(tag);
  r.name = std::move(name);
  r.cmd = {"serve", "8080"};
  r.labels = {{"kelvo.test", "1"}, {"kelvo.test.run", std::move(run_label)}};
  r.exposed_ports = {kd::ContainerPort{8080}};
  r.wait_conditions = {kd::WaitCondition::stdout_message("listening on 8080")};
  r.startup_timeout = std::chrono::seconds(10);
  auto handle = co_await kd::start_container(docker, std::move(r));
  int code = 1;
  try {
    auto host = handle.host();
    if (!host) throw std::runtime_error(host.error());
    auto port = handle.host_port(8080);
    if (!port) throw std::runtime_error(port.error());
    say("host", *host);
    for (const auto& m : handle.state().info().ports.at("8080/tcp")) say("bound", m.host_ip);
    say("answer", read_answer(*host, *port));
    code = 0;
  } catch (const std::exception& e) {
    say("error", e.what());
  }
  co_await handle.remove();
  co_return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s IMAGE_NAME IMAGE_TAG CONTAINER_NAME RUN_LABEL\n", argv[0]);
    return 2;
  }
  // A connection that nobody answers must not keep the test waiting.
  ::alarm(30);
  try {
    asio::io_context io;
    auto done = asio::co_spawn(io, probe(argv[1], argv[2], argv[3], argv[4]), asio::use_future);
    io.run();
    return done.get();
  } catch (const std::exception& e) {
    say("error", e.what());
    return 1;
  }
}
