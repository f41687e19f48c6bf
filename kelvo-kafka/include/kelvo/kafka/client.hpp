// The Kafka client operations of the Kafka dependency and its health check, on librdkafka. Every failure is
// returned as an error text with a fixed prefix and librdkafka's description of the cause; nothing here
// aborts or emits events. librdkafka's calls block, so each operation runs them on the runtime's blocking
// pool, each bounded by a deadline of its own.
//
// Every client leaves topic auto-creation off, so a topic the broker does not know stays unknown.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/result.hpp"
#include "kelvo/platform/runtime.hpp"

namespace kelvo::kafka {

// How long the client keeps retrying a broker that does not answer (connection, metadata).
inline constexpr std::chrono::milliseconds client_retry_deadline{2000};
// Operation timeout of CreateTopics, DeleteTopics and DeleteRecords.
inline constexpr std::chrono::milliseconds admin_operation_timeout{500};
// Upper bound of one publish (produce and flush).
inline constexpr std::chrono::milliseconds publish_timeout{500};
// How long consume_records keeps fetching.
inline constexpr std::chrono::milliseconds consume_deadline{500};
// Longest wait of one fetch on the broker.
inline constexpr std::chrono::milliseconds fetch_max_wait{50};

struct ClientState;

// A connection to one broker, cheaply cloned; the last clone closes it (release() does that off the
// runtime's workers).
class KafkaClient {
 public:
  KafkaClient() = default;
  explicit KafkaClient(std::shared_ptr<ClientState> state) : state_(std::move(state)) {}
  const std::shared_ptr<ClientState>& state() const noexcept { return state_; }
  explicit operator bool() const noexcept { return static_cast<bool>(state_); }

 private:
  std::shared_ptr<ClientState> state_;
};

// What to do when the broker does not know the topic.
enum class UnknownTopic {
  Retry,      // wait within the client's retry deadline for the topic to appear
  FailAtOnce  // the first answer counts
};

// Makes a client for "host:port" and reads the cluster metadata, retrying for up to 2 s. Error:
// "create kafka client failed: <cause>".
awaitable<Result<KafkaClient>> connect_kafka(std::string bootstrap_servers);

// Drops this clone; when it was the last, the connections are closed on the blocking pool.
awaitable<void> release(KafkaClient client);

// CreateTopics: one partition, replication factor 1, 500 ms. An existing topic (error 36) is success.
// Error: "kafka topic create failed: <cause>".
awaitable<Result<void>> create_topic(const KafkaClient& client, std::string topic);

// DeleteTopics of one topic, 500 ms; no error code counts as success. Error:
// "kafka topic delete failed: <cause>".
awaitable<Result<void>> delete_topic(const KafkaClient& client, std::string topic);

// The partition ids of a topic as the broker's metadata lists them. Error:
// "create kafka partition client failed for topic <topic>: <cause>".
awaitable<Result<std::vector<std::int32_t>>> topic_partitions(const KafkaClient& client, std::string topic,
                                                              UnknownTopic policy);

// Partition 0 of the topic is known to the broker (waiting for it with the retry policy); the same error
// text as topic_partitions.
awaitable<Result<void>> partition_client(const KafkaClient& client, std::string topic);

// The high watermark of one partition (ListOffsets latest). Error: "get kafka latest offset failed: <cause>".
awaitable<Result<std::int64_t>> latest_offset(const KafkaClient& client, std::string topic,
                                              std::int32_t partition);

// DeleteRecords of one partition before `offset`, 500 ms. Error: "kafka delete_records failed: <cause>".
awaitable<Result<void>> delete_records(const KafkaClient& client, std::string topic, std::int32_t partition,
                                       std::int64_t offset);

// Waits for partition 0 as partition_client does (its error text as is), then sends one record to it, alone
// in its batch, uncompressed, acks from all in-sync replicas; bounded by 500 ms (what is still queued then is
// purged). Errors: "kafka publish timed out", "kafka publish failed: <cause>".
awaitable<Result<void>> publish_record(const KafkaClient& client, std::string topic, std::string key,
                                       std::string value);

// Scans partition 0 from its earliest offset for a record whose value is exactly `expected`, fetching
// until 500 ms have passed (the wait for the partition comes before and does not count). Errors: those of
// partition_client, "get kafka earliest offset failed: <cause>", "kafka consume failed: <cause>".
awaitable<Result<bool>> consume_records(const KafkaClient& client, std::string topic, std::string expected);

}  // namespace kelvo::kafka
