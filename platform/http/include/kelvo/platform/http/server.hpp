// A small HTTP/1.1 server (plain or TLS) for stand-in services the library runs itself: an accept loop on
// an Asio acceptor hands each request to one handler and writes its response back, keeping connections alive
// as the client asks. Everything of one server runs serialised on a strand of the executor it is given,
// unless its connections are handled at once (Options::concurrent).
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include "kelvo/platform/awaitable.hpp"

namespace kelvo::net {

using ServerRequest = boost::beast::http::request<boost::beast::http::string_body>;
using ServerResponse = boost::beast::http::response<boost::beast::http::string_body>;
// Answers one request. The server sets the version, Content-Length and Connection of the response; a
// handler that throws gets "500 Internal Server Error" sent for it.
using Handler = std::function<awaitable<ServerResponse>(ServerRequest)>;

class Server {
 public:
  struct Options {
    boost::asio::ip::tcp::endpoint endpoint{boost::asio::ip::make_address_v4("127.0.0.1"), 0};
    // HTTPS when set (tls::server_context).
    std::shared_ptr<boost::asio::ssl::context> tls;
    // How long a connection may wait for (and take to send) its next request, and a response to be written.
    std::chrono::milliseconds idle_timeout{30'000};
    std::chrono::milliseconds write_timeout{30'000};
    std::uint64_t body_limit = std::uint64_t{1} << 20;
    // Each connection on a strand of its own, so that requests of different connections are handled at
    // the same time on the executor's threads (one connection's requests still one after another); the
    // handler is then called from several threads at once.
    bool concurrent = false;
  };

  // Binds and listens at once (close-on-exec); throws boost::system::system_error when it cannot.
  Server(boost::asio::any_io_executor executor, Options options, Handler handler);
  // Without a completed stop(), closes the listener and every connection (requests being handled are cut).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  boost::asio::ip::tcp::endpoint local_endpoint() const;
  // The listening socket's descriptor, for an owner that must close it after the executor is gone (when the
  // server object itself may no longer be touched).
  boost::asio::ip::tcp::acceptor::native_handle_type native_listener() const;
  // Starts accepting.
  void start();
  // Graceful stop: no new connections; idle connections are closed; requests being handled finish and get
  // their responses (with "Connection: close"). Completes when no connection is left.
  awaitable<void> stop();
  // Connections accepted so far.
  std::uint64_t accepted() const noexcept;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kelvo::net
