// A protocol-level stand-in for the Docker daemon on a Unix socket, for tests: a server that answers with
// scripted bytes, so that timing (timeouts, slow streams), framing (chunked bodies, bodies up to the close,
// error bodies) and the exact requests of a container layer can be checked in ways the real engine does not
// show on demand. It answers GET /_ping itself (with the Api-Version it was given, none when none) and hands
// every other request to the handler, one connection at a time (or, when asked, each connection on a thread
// of its own, so that a test can tell which requests are in flight together); the connection closes when the
// handler returns.
#pragma once

#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kelvo/platform/docker/client.hpp"
#include "kelvo/platform/docker/context.hpp"

namespace kelvo::docker::testing {

class StandInDaemon {
 public:
  using socket = boost::asio::local::stream_protocol::socket;
  using Handler = std::function<void(const std::string& request_line, socket& s)>;

  enum class Serving { one_at_a_time, concurrently };

  StandInDaemon(std::optional<std::string> api_version, Handler handler,
                Serving serving = Serving::one_at_a_time)
      : serving_(serving),
        path_("/tmp/kelvo-docker-standin-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) +
              ".sock"),
        acceptor_(io_),
        api_version_(std::move(api_version)),
        handler_(std::move(handler)) {
    ::unlink(path_.c_str());
    acceptor_.open();
    acceptor_.bind(endpoint(path_));
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  ~StandInDaemon() {
    stop_ = true;
    // Wake the accept with one last connection.
    try {
      boost::asio::io_context io;
      socket s(io);
      s.connect(endpoint(path_));
    } catch (...) {
    }
    thread_.join();
    for (auto& t : connections_) t.join();
    ::unlink(path_.c_str());
  }
  StandInDaemon(const StandInDaemon&) = delete;
  StandInDaemon& operator=(const StandInDaemon&) = delete;

  const std::string& socket_path() const { return path_; }

  std::shared_ptr<DockerClient> client(std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
    ClientOptions o;
    o.request_timeout = timeout;
    return *DockerClient::create(unix_endpoint(path_), o);
  }
  // A context over client(), with the port access fixed to a local daemon's.
  std::shared_ptr<DockerContext> context(std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
    return DockerContext::over(client(timeout), PortAccess{"localhost", "127.0.0.1", false, {}});
  }

  // The request lines and bodies of the requests handed to the handler, in order (not the pings).
  std::vector<std::string> requests() {
    std::lock_guard l(m_);
    return requests_;
  }
  std::vector<std::string> bodies() {
    std::lock_guard l(m_);
    return bodies_;
  }
  // How many GET /_ping requests were answered.
  int pings() const { return pings_.load(); }

  static void write(socket& s, std::string_view bytes) {
    boost::system::error_code ec;
    boost::asio::write(s, boost::asio::buffer(bytes), ec);
  }
  // A whole response with a JSON (or empty) body.
  static void respond(socket& s, int status, std::string_view reason, std::string_view json = {}) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    if (!json.empty()) head += "Content-Type: application/json\r\n";
    head += "Content-Length: " + std::to_string(json.size()) + "\r\n\r\n";
    write(s, head + std::string(json));
  }

 private:
  static boost::asio::local::stream_protocol::endpoint endpoint(const std::string& path) {
    return boost::asio::local::stream_protocol::endpoint(path);
  }

  void serve() {
    while (!stop_) {
      socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stop_) break;
      if (serving_ == Serving::concurrently) {
        connections_.emplace_back([this, s = std::move(s)]() mutable { answer(s); });
      } else {
        answer(s);
      }
    }
  }

  void answer(socket& s) {
    boost::system::error_code ec;
    std::string head;
    boost::asio::read_until(s, boost::asio::dynamic_buffer(head), "\r\n\r\n", ec);
    if (ec) return;
    // Request bodies are read up to their length and dropped.
    auto cl = head.find("Content-Length: ");
    auto end = head.find("\r\n\r\n") + 4;
    std::string body = head.substr(end);
    if (cl != std::string::npos) {
      std::size_t len = std::stoul(head.substr(cl + 16));
      if (len > body.size()) {
        std::string rest(len - body.size(), '\0');
        boost::asio::read(s, boost::asio::buffer(rest), ec);
        body += rest;
      }
    }
    std::string line = head.substr(0, head.find("\r\n"));
    if (line.find(" /_ping ") != std::string::npos) {
      std::string res = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
      if (api_version_) res += "Api-Version: " + *api_version_ + "\r\n";
      write(s, res + "\r\nOK");
      ++pings_;
      return;
    }
    {
      std::lock_guard l(m_);
      requests_.push_back(line);
      bodies_.push_back(body);
    }
    handler_(line, s);
  }

  static inline std::atomic<int> counter{0};
  Serving serving_;
  std::vector<std::thread> connections_;  // touched by the serving thread, then by the destructor
  std::string path_;
  boost::asio::io_context io_;
  boost::asio::local::stream_protocol::acceptor acceptor_;
  std::optional<std::string> api_version_;
  Handler handler_;
  std::atomic<bool> stop_{false};
  std::atomic<int> pings_{0};
  std::mutex m_;
  std::vector<std::string> requests_;
  std::vector<std::string> bodies_;
  std::thread thread_;
};

// One piece of a chunked body.
inline std::string chunk(std::string_view data) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx", data.size());
  return std::string(size) + "\r\n" + std::string(data) + "\r\n";
}

// One multiplexed log frame: source 1 stdout, 2 stderr (payloads below 256 bytes).
inline std::string frame(unsigned char source, std::string_view payload) {
  std::string h(8, '\0');
  h[0] = static_cast<char>(source);
  h[7] = static_cast<char>(payload.size());
  return h + std::string(payload);
}

}  // namespace kelvo::docker::testing
