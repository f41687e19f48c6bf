// The client operations against librdkafka's in-process mock cluster (produce, fetch, offsets, metadata,
// injected errors and delays). The mock has no CreateTopics, DeleteTopics or DeleteRecords: those run
// against the stand-in broker in the docker tests.
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "kelvo/kafka/client.hpp"
#include "kelvo/platform/awaitable.hpp"

namespace kelvo::kafka {
namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Kafka protocol API keys the mock's error injection takes.
constexpr std::int16_t api_produce = 0;

// Runs one coroutine to its end on an io_context of its own, so a client used across several calls
// must not depend on the context it was connected on. The optional spares T a default constructor.
template <class T>
T run_sync(awaitable<T> op) {
  boost::asio::io_context io;
  std::optional<T> out;
  auto f = boost::asio::co_spawn(
      io, [&]() -> awaitable<void> { out.emplace(co_await std::move(op)); }, boost::asio::use_future);
  io.run();
  // Called after run(), because nothing else drives the context and waiting earlier would block
  // forever. It rethrows an exception from the coroutine, so the empty optional is never
  // dereferenced.
  f.get();
  return std::move(*out);
}
inline void run_sync(awaitable<void> op) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  f.get();
}

// One mock broker on a loopback port, owned by a handle of its own.
class MockCluster {
 public:
  MockCluster() {
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    char text[256];
    rd_kafka_conf_set(conf, "log_level", "0", text, sizeof text);
    // On success the handle takes ownership of conf, which is why it is not destroyed here.
    rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, text, sizeof text);
    cluster_ = rd_kafka_mock_cluster_new(rk_, 1);
  }
  // The cluster lives on the handle, so it has to be destroyed first.
  ~MockCluster() {
    rd_kafka_mock_cluster_destroy(cluster_);
    rd_kafka_destroy(rk_);
  }
  std::string bootstrap() const { return rd_kafka_mock_cluster_bootstraps(cluster_); }
  rd_kafka_mock_cluster_t* get() const { return cluster_; }
  // ASSERT_EQ returns only from this helper: a failed creation marks the test as failed, but its
  // body carries on. The replication factor is 1 because there is a single broker.
  void topic(const std::string& name, int partitions = 1) {
    ASSERT_EQ(rd_kafka_mock_topic_create(cluster_, name.c_str(), partitions, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
  }

 private:
  rd_kafka_t* rk_ = nullptr;
  rd_kafka_mock_cluster_t* cluster_ = nullptr;
};

// Gives each test a fresh broker and a connected client. TearDown releases the client while the
// broker is still up, since the members are destroyed only afterwards.
class KafkaClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = run_sync(connect_kafka(mock.bootstrap()));
    ASSERT_TRUE(c) << c.error();
    client = *c;
  }
  void TearDown() override { run_sync(release(std::move(client))); }

  MockCluster mock;
  KafkaClient client;
};

// The lower time bound proves that connecting keeps retrying instead of giving up at the first
// refusal; the upper one proves that it does stop.
TEST(KafkaConnect, AnAddressWhereNothingListensFailsOnceTheRetryDeadlineHasPassed) {
  // A port that was just free: nothing listens on it.
  std::string address;
  {
    MockCluster gone;
    address = gone.bootstrap();
  }
  const auto begin = Clock::now();
  auto c = run_sync(connect_kafka(address));
  const auto took = Clock::now() - begin;
  ASSERT_FALSE(c);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test. The text after the prefix is left open.
  EXPECT_EQ(c.error().rfind("create kafka client failed: ", 0), 0u) << c.error();
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 5s);
}

TEST(KafkaConnect, AMalformedAddressIsRefused) {
  auto c = run_sync(connect_kafka(""));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().rfind("create kafka client failed: ", 0), 0u) << c.error();
}

TEST_F(KafkaClientTest, APublishedRecordIsReadBackByValue) {
  mock.topic("orders");
  ASSERT_TRUE(run_sync(publish_record(client, "orders", "healthcheck", "the-value")));
  auto seen = run_sync(consume_records(client, "orders", "the-value"));
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_TRUE(*seen);
}

// The topic ends up with 202 records: "wanted" as a value sits at offset 1 and "filler-199" at
// offset 201. Finding the first needs a scan from the beginning, finding the last needs one that
// gets through the whole backlog.
TEST_F(KafkaClientTest, TheScanStartsAtTheEarliestRecordAndMatchesValuesOnly) {
  mock.topic("events");
  ASSERT_TRUE(run_sync(publish_record(client, "events", "wanted", "other")));  // the key, not the value
  ASSERT_TRUE(run_sync(publish_record(client, "events", "k", "wanted")));
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(run_sync(publish_record(client, "events", "k", "filler-" + std::to_string(i))));
  }
  // The last two cases rule out partial matches in both directions: "want" is shorter than the
  // stored value and "wantedx" longer.
  struct Case {
    std::string expected;
    bool seen;
  } cases[] = {{"wanted", true}, {"filler-199", true}, {"want", false}, {"wantedx", false}};
  for (const auto& c : cases) {
    auto seen = run_sync(consume_records(client, "events", c.expected));
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_EQ(*seen, c.seen) << c.expected;
  }
}

// Not finding a value is a successful result holding false, not an error, hence the separate
// checks on the result and on what it holds.
TEST_F(KafkaClientTest, AnEmptyTopicIsReportedAsNotSeenAfterTheConsumeDeadline) {
  mock.topic("empty");
  const auto begin = Clock::now();
  auto seen = run_sync(consume_records(client, "empty", "x"));
  const auto took = Clock::now() - begin;
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_FALSE(*seen);
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 1500ms);
}

TEST_F(KafkaClientTest, EveryPartitionIsListedAndItsHighWatermarkRead) {
  mock.topic("wide", 3);
  auto p = run_sync(topic_partitions(client, "wide", UnknownTopic::FailAtOnce));
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(*p, (std::vector<std::int32_t>{0, 1, 2}));
  // All three records land in partition 0, at offsets 0 to 2, so its high watermark is 3 while
  // partition 1 stays at 0.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run_sync(publish_record(client, "wide", "k", "v")));
  auto high = run_sync(latest_offset(client, "wide", 0));
  ASSERT_TRUE(high) << high.error();
  EXPECT_EQ(*high, 3);
  auto other = run_sync(latest_offset(client, "wide", 1));
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(*other, 0);
}

TEST_F(KafkaClientTest, AProduceRefusedByTheBrokerIsAPublishFailure) {
  mock.topic("refused");
  // One injected error is enough: librdkafka treats an authorization failure as permanent and does
  // not retry the produce, which would otherwise succeed the second time.
  rd_kafka_mock_push_request_errors(mock.get(), api_produce, 1, RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED);
  auto published = run_sync(publish_record(client, "refused", "k", "v"));
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().rfind("kafka publish failed: ", 0), 0u) << published.error();
}

TEST_F(KafkaClientTest, ASlowProduceAnswerMakesThePublishTimeOutWithinItsBound) {
  mock.topic("slow");
  // This record goes through undelayed, so connecting and fetching metadata are already done when
  // the clock starts for the second one.
  ASSERT_TRUE(run_sync(publish_record(client, "slow", "k", "first")));
  // The next Produce is answered after 1.5 s.
  ASSERT_EQ(rd_kafka_mock_broker_push_request_error_rtts(mock.get(), 1, api_produce, 1,
                                                         RD_KAFKA_RESP_ERR_NO_ERROR, 1500),
            RD_KAFKA_RESP_ERR_NO_ERROR);
  const auto begin = Clock::now();
  auto published = run_sync(publish_record(client, "slow", "k", "second"));
  const auto took = Clock::now() - begin;
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error(), "kafka publish timed out");
  EXPECT_GE(took, 450ms);
  // Below the 1.5 s delay of the answer, so passing means the publish gave up by itself and did
  // not wait for the broker.
  EXPECT_LT(took, 1200ms);
}

// Each operation puts its own prefix on the error, so the two checks also show which request
// failed.
TEST_F(KafkaClientTest, AdminRequestsTheBrokerDoesNotOfferAreErrorsNotSuccess) {
  // The mock answers no CreateTopics, DeleteTopics or DeleteRecords.
  auto created = run_sync(create_topic(client, "fresh"));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().rfind("kafka topic create failed: ", 0), 0u) << created.error();
  auto deleted = run_sync(delete_topic(client, "fresh"));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().rfind("kafka topic delete failed: ", 0), 0u) << deleted.error();
}

}  // namespace
}  // namespace kelvo::kafka
