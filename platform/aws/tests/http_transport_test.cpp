// The platform HTTP transport of the AWS clients against raw loopback peers: the request goes to the
// endpoint's host and port with the signed headers as they are (Host included), a peer that accepts and never
// answers ends in a Timeout within the request limit, a refused connection is a Send failure, and a whole
// signed call through it is classified by the client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/aws/client.hpp"
#include "kelvo/platform/aws/http_transport.hpp"
#include "kelvo/platform/aws/sqs.hpp"

namespace kelvo::aws {
namespace {
using namespace std::chrono_literals;

// use_future stores an exception thrown by the coroutine, and get() throws it again here; the
// tests rely on that to catch TransportError. run() returns once the coroutine has finished.
template <class T>
T run_sync(awaitable<T> op) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  return f.get();
}

// One connection on a loopback port: reads the request head (and a body of Content-Length), then answers
// with `reply`, or holds the connection open without answering when `reply` is empty.
class Peer {
 public:
  explicit Peer(std::string reply, std::chrono::milliseconds hold = 1000ms) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays zero, so the system picks a free one; getsockname() below reads it back.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Bind and listen are done before the thread starts, so a client may connect as soon as the
    // constructor returns, even if accept has not been reached. hold is captured by value since
    // the thread outlives the constructor.
    thread_ = std::thread([this, hold] {
      // Five seconds at most for waiting on a connection or on data, so that the thread ends even
      // when a client stays silent.
      timeval tv{5, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[4096];
      // Reading stops at the blank line that ends the headers. Body bytes are kept if they arrived
      // in the same reads.
      while (received_.find("\r\n\r\n") == std::string::npos) {
        auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        received_.append(buf, std::size_t(n));
      }
      if (reply_.empty()) {
        // The hold must be longer than the request timeout under test. Closing earlier would end
        // the request with a different failure than a timeout.
        std::this_thread::sleep_for(hold);
      } else {
        ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    });
  }
  // The shutdown wakes a thread still waiting in accept, and the listening socket is closed after
  // the join so that the thread never works on a descriptor that is gone.
  ~Peer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Waits for the thread to end before reading, because the thread writes received_ without a
  // lock. A second call finds nothing to join and returns the same text.
  std::string received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string reply_;
  std::string received_;
  std::thread thread_;
};

// Host deliberately names something other than the address connected to, and Authorization is a
// fixed text: these tests watch what the transport does with headers and sign nothing.
HttpRequest request_to(std::uint16_t port) {
  HttpRequest r;
  r.endpoint = *parse_endpoint("http://127.0.0.1:" + std::to_string(port));
  r.method = "POST";
  r.path = "/";
  r.headers = {{"Host", "sqs.us-east-1.localhost.localstack.cloud:4566"},
               {"X-Amz-Target", "AmazonSQS.ListQueues"},
               {"Authorization", "AWS4-HMAC-SHA256 Credential=x"}};
  r.body = "{}";
  return r;
}

TEST(AwsHttpTransport, SendsTheSignedHeadersToTheEndpoint) {
  Peer peer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Amzn-RequestId: r1\r\nConnection: close\r\n\r\n{}");
  auto transport = make_http_transport();
  auto response = run_sync(transport->send(request_to(peer.port()), RequestOptions{}));
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, "{}");
  // Looked up in lower case although the peer wrote "X-Amzn-RequestId", so the lookup has to
  // ignore case.
  ASSERT_TRUE(response.header("x-amzn-requestid"));
  EXPECT_EQ(*response.header("x-amzn-requestid"), "r1");
  const std::string got = peer.received();
  EXPECT_NE(got.find("\r\nHost: sqs.us-east-1.localhost.localstack.cloud:4566\r\n"), std::string::npos)
      << got;
  // A transport that fills in its own Host would break the signature, which covers that header.
  EXPECT_EQ(got.find("Host: 127.0.0.1"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\nX-Amz-Target: AmazonSQS.ListQueues\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\nAuthorization: AWS4-HMAC-SHA256 Credential=x\r\n"), std::string::npos) << got;
  // request_to() sets no Content-Length, so the transport has to add it: 2 for the body "{}".
  EXPECT_NE(got.find("\r\nContent-Length: 2\r\n"), std::string::npos) << got;
}

TEST(AwsHttpTransport, APeerThatNeverAnswersTimesOut) {
  // The empty reply makes the peer hold the connection for its default 1000 ms, well beyond the
  // 400 ms limit set below.
  Peer peer("");
  auto transport = make_http_transport();
  RequestOptions options;
  options.request_timeout = 400ms;
  const auto begin = std::chrono::steady_clock::now();
  try {
    (void)run_sync(transport->send(request_to(peer.port()), options));
    ADD_FAILURE() << "no failure";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::Timeout) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
}

TEST(AwsHttpTransport, ARefusedConnectionIsASendFailure) {
  std::uint16_t port;
  {
    // Borrows a port and gives it up at the end of the block. With no listener left there, the
    // connection is refused; the reply is never sent.
    Peer closed("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    port = closed.port();
  }
  auto transport = make_http_transport();
  try {
    (void)run_sync(transport->send(request_to(port), RequestOptions{}));
    ADD_FAILURE() << "no failure";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::Send) << e.what();
  }
}

TEST(AwsHttpTransport, ACallThroughItIsClassified) {
  // The peer accepts a single connection, which is enough because a timeout is not tried again.
  Peer peer("");
  ClientConfig config;
  config.endpoint = "http://127.0.0.1:" + std::to_string(peer.port());
  config.credentials = {"abcd", "abcd", std::nullopt};
  config.request_options.request_timeout = 300ms;
  // The queue URL is merely data in the body. The connection goes to config.endpoint, so the
  // unresolvable host q.invalid does no harm.
  auto result =
      run_sync(sqs::purge_queue(Client{config, make_http_transport()}, "http://q.invalid:4566/0/q"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "sqs purge queue failed: request has timed out");
}

}  // namespace
}  // namespace kelvo::aws
