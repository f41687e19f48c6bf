// The client's HTTP handling against the protocol-level stand-in for the daemon (stand_in_daemon.hpp).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>
#include <thread>

#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/docker/client.hpp"
#include "kelvo/platform/docker/testing/stand_in_daemon.hpp"

namespace kd = kelvo::docker;
namespace asio = boost::asio;
using kelvo::awaitable;
using local = asio::local::stream_protocol;
using kelvo::docker::testing::chunk;
using kelvo::docker::testing::frame;
using kelvo::docker::testing::StandInDaemon;
using namespace std::chrono_literals;

namespace {

// Runs a coroutine to its end from a plain test body. The call blocks on the future, and get()
// rethrows what the coroutine threw, which is how the tests below can catch a DockerError. The
// pool is a static of the template, so each result type T has its own.
template <class T>
T run(awaitable<T> op) {
  static asio::thread_pool pool(2);
  return asio::co_spawn(pool, std::move(op), asio::use_future).get();
}

}  // namespace

TEST(StandInDaemon, TargetsCarryTheNegotiatedVersionAndEncodedSegments) {
  struct Case {
    std::optional<std::string> daemon;
    std::string prefix;
  } cases[] = {{"1.41", "/v1.41/"}, {"1.60", "/v1.52/"}, {std::nullopt, "/v1.24/"}};
  for (const auto& c : cases) {
    StandInDaemon d(c.daemon, [](const std::string&, local::socket& s) {
      StandInDaemon::write(
          s, "HTTP/1.1 404 Not Found\r\nContent-Length: 30\r\n\r\n{\"message\":\"No such container\"}");
    });
    auto client = d.client();
    EXPECT_THROW(run(client->inspect_container("a b/../c")), kd::DockerError);
    ASSERT_EQ(d.requests().size(), 1u);
    EXPECT_EQ(d.requests()[0], "GET " + c.prefix + "containers/a%20b%2F..%2Fc/json HTTP/1.1");
  }
}

TEST(StandInDaemon, AnUnansweredRequestTimesOut) {
  // The handler sends nothing and holds the connection for 1500 ms, well past the client's 300 ms.
  StandInDaemon d("1.41", [](const std::string&, local::socket&) { std::this_thread::sleep_for(1500ms); });
  auto client = d.client(300ms);
  auto begun = std::chrono::steady_clock::now();
  try {
    run(client->inspect_container("x"));
    FAIL() << "no timeout";
  } catch (const kd::DockerError& e) {
    // Status 0 marks a failure without an HTTP answer behind it.
    EXPECT_EQ(e.status(), 0u);
    EXPECT_NE(std::string(e.what()).find("timed out after 300ms"), std::string::npos) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 3000ms);
}

TEST(StandInDaemon, AStreamOutlastsTheRequestTimeout) {
  // A pull whose progress takes longer than the timeout, in chunks that split the messages.
  StandInDaemon d("1.41", [](const std::string&, local::socket& s) {
    StandInDaemon::write(
        s, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string messages = "{\"status\":\"Pulling from x\"}\r\n{\"status\":\"Digest: sha256:1\"}\r\n";
    // The 60 bytes go out as 6 chunks of 10 with a 60 ms pause after each, about 360 ms against a
    // timeout of 250 ms. The first message ends inside the third chunk, which also carries the
    // first byte of the second message.
    for (std::size_t i = 0; i < messages.size(); i += 10) {
      StandInDaemon::write(s, chunk(messages.substr(i, 10)));
      std::this_thread::sleep_for(60ms);
    }
    StandInDaemon::write(s, chunk("{\"errorDetail\":{\"message\":\"late failure\"}}\n") + "0\r\n\r\n");
  });
  auto client = d.client(250ms);
  std::vector<std::string> statuses;
  std::optional<std::string> error;
  // The coroutine reaches its captures through the lambda object, which lives until the end of
  // this full expression; that is long enough because run() blocks until the coroutine is done.
  run([&]() -> awaitable<void> {
    auto s = co_await client->pull_image("x");
    // An error inside the stream arrives as an ordinary message here, and the caller has to look
    // for it; pull_image_to_end throws instead.
    while (auto m = co_await s.next()) {
      if (auto e = kd::stream_error_message(*m)) error = e;
      if (auto* st = m->if_contains("status")) statuses.emplace_back(st->as_string());
    }
  }());
  EXPECT_EQ(statuses, (std::vector<std::string>{"Pulling from x", "Digest: sha256:1"}));
  EXPECT_EQ(error, "late failure");
  // A bare name is pulled as :latest, not as every tag.
  EXPECT_EQ(d.requests()[0], "POST /v1.41/images/create?fromImage=x&tag=latest HTTP/1.1");
}

TEST(StandInDaemon, PullToEndThrowsTheInStreamError) {
  // Both messages share one chunk, so the reader must split them itself.
  StandInDaemon d("1.41", [](const std::string&, local::socket& s) {
    StandInDaemon::write(
        s,
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
            chunk("{\"status\":\"x\"}\n{\"error\":\"denied\",\"errorDetail\":{\"message\":\"denied\"}}\n") +
            "0\r\n\r\n");
  });
  try {
    run(d.client()->pull_image_to_end("reg:5000/app:1"));
    FAIL() << "no error";
  } catch (const kd::DockerError& e) {
    EXPECT_STREQ(e.what(), "Docker stream error: denied");
  }
  // The reference has a tag, so it is sent whole in fromImage and no tag parameter is added. The
  // colon before 5000 belongs to the registry's port.
  EXPECT_EQ(d.requests()[0], "POST /v1.41/images/create?fromImage=reg%3A5000%2Fapp%3A1 HTTP/1.1");
}

TEST(StandInDaemon, AStreamRefusedWithAnErrorStatusThrowsItsMessage) {
  StandInDaemon d("1.41", [](const std::string&, local::socket& s) {
    StandInDaemon::write(s,
                         "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\n"
                         "Content-Length: 46\r\n\r\n{\"message\":\"Get https://r/v2/: connection re\"}");
  });
  try {
    // The status is checked while the stream is being opened, so pull_image itself throws and no
    // stream is returned.
    run(d.client()->pull_image("r/x:1"));
    FAIL() << "no error";
  } catch (const kd::DockerError& e) {
    EXPECT_EQ(e.status(), 500u);
    EXPECT_STREQ(e.what(), "Docker responded with status code 500: Get https://r/v2/: connection re");
  }
}

TEST(StandInDaemon, ABodyThatLastsUntilTheCloseIsReadWhole) {
  // The attached exec form: no length, no chunks, multiplexed frames until the connection closes.
  StandInDaemon d("1.41", [](const std::string&, local::socket& s) {
    StandInDaemon::write(s, "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.raw-stream\r\n\r\n");
    StandInDaemon::write(s, frame(1, "out\n"));
    // The pause lets the first frame arrive alone, while the next write carries two frames at
    // once.
    std::this_thread::sleep_for(50ms);
    StandInDaemon::write(s, frame(2, "err\n") + frame(1, "more\n"));
    boost::system::error_code ec;
    // Closing the connection is the only end mark this body has. The error code overloads keep a
    // client that has already gone from raising an exception here.
    s.shutdown(local::socket::shutdown_both, ec);
    s.close(ec);
  });
  std::vector<std::pair<kd::LogSource, std::string>> frames;
  run([&]() -> awaitable<void> {
    // This pointer to the client is a temporary and gone after the statement, so the stream must
    // not depend on it for the reads that follow.
    auto s = co_await d.client()->start_exec("abc");
    while (auto f = co_await s.next()) frames.emplace_back(f->source, f->payload);
  }());
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], std::make_pair(kd::LogSource::Stdout, std::string("out\n")));
  EXPECT_EQ(frames[1], std::make_pair(kd::LogSource::Stderr, std::string("err\n")));
  EXPECT_EQ(frames[2], std::make_pair(kd::LogSource::Stdout, std::string("more\n")));
}

// The versions 1.43 and 1.44 stand on either side of the change: up to 1.43 the body asks for the
// check, from 1.44 on it does not.
TEST(StandInDaemon, NetworkCreateAsksForTheDuplicateCheckOnlyWhereTheApiHasIt) {
  struct Case {
    std::string version;
    bool check;
  } cases[] = {{"1.41", true}, {"1.43", true}, {"1.44", false}, {"1.52", false}};
  for (const auto& c : cases) {
    StandInDaemon d(c.version, [&](const std::string&, local::socket& s) {
      StandInDaemon::write(s, "HTTP/1.1 201 Created\r\nContent-Length: 11\r\n\r\n{\"Id\":\"n1\"}");
    });
    kd::NetworkCreateOptions n;
    n.name = "kelvo-net";
    n.labels = {{"kelvo.test", "1"}};
    EXPECT_EQ(run(d.client()->create_network(n)), "n1");
    ASSERT_EQ(d.bodies().size(), 1u);
    const auto body = d.bodies()[0];
    // Searched as one piece of text, so these three members must stay next to each other in this
    // order, wherever CheckDuplicate is put.
    EXPECT_NE(body.find(R"("Name":"kelvo-net","Driver":"bridge","Labels":{"kelvo.test":"1"})"),
              std::string::npos)
        << body;
    EXPECT_EQ(body.find(R"("CheckDuplicate":true)") != std::string::npos, c.check)
        << c.version << ": " << body;
  }
}
