/*
 * Runs Kafka operations against one broker through librdkafka: topics, partitions, offsets, record
 * deletion, publishing, and the search for a published record. connect_kafka builds a shared
 * ClientState around one producer handle, which also serves the admin, metadata and offset calls;
 * consuming opens a second, short-lived handle from the stored bootstrap address. The blocking
 * work goes to rt::run_blocking in closures that hold their own reference to the state, so the
 * handle outlives a client dropped meanwhile. Publishing and consuming first confirm that the
 * topic has partition 0, the only one they use. Failures come back as Result errors that begin
 * with the operation's name.
 */
#include "kelvo/kafka/client.hpp"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include "kelvo/platform/awaitable.hpp"

namespace kelvo::kafka {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Slack above a request's own timeout for the answer to travel back.
constexpr milliseconds answer_slack{1500};
// Pause between two metadata requests while a topic is waited for.
constexpr milliseconds metadata_pause{100};

int ms(milliseconds d) {
  return static_cast<int>(d.count());
}
// Whole milliseconds until `deadline`, cut towards zero and never negative: 0.9 ms left gives 0,
// and so does a deadline already past. Callers that need a real wait raise the result to 1.
int ms_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<long long>(left, 0));
}

// The last error librdkafka reported for a handle (connection refused, name resolution...), which says more
// than the timeout the call itself ends with.
struct ErrorNote {
  std::mutex mutex;
  std::string text;
  void set(std::string t) {
    std::lock_guard lock(mutex);
    text = std::move(t);
  }
  std::string get() {
    std::lock_guard lock(mutex);
    return text;
  }
};

// The outcome of one produced record, written by the delivery-report callback.
struct Delivery {
  std::atomic<bool> done{false};
  std::atomic<int> error{0};
};

// `opaque` is the ErrorNote that base_conf placed in the configuration. A newer error replaces the
// older one.
void on_error(rd_kafka_t*, int, const char* reason, void* opaque) {
  if (opaque && reason) static_cast<ErrorNote*>(opaque)->set(reason);
}

// Installing an empty callback matters: without one librdkafka writes its log lines to stderr.
void on_log(const rd_kafka_t*, int, const char*, const char*) {
  // librdkafka's own log lines are not the library's events.
}

// `_private` carries the Delivery that publish_record passed as the record's opaque. The error is
// stored before `done`, so a reader that sees `done` set also sees the final error.
void on_delivery(rd_kafka_t*, const rd_kafka_message_t* message, void*) {
  if (auto* d = static_cast<Delivery*>(message->_private)) {
    d->error.store(message->err);
    d->done.store(true);
  }
}

struct ConfDeleter {
  void operator()(rd_kafka_conf_t* c) const { rd_kafka_conf_destroy(c); }
};
using ConfPtr = std::unique_ptr<rd_kafka_conf_t, ConfDeleter>;

// Sets one property. On refusal `error` becomes "<name>: <librdkafka's reason>" and the
// configuration still belongs to the caller.
bool set(rd_kafka_conf_t* conf, const char* name, const std::string& value, std::string& error) {
  char text[512];
  if (rd_kafka_conf_set(conf, name, value.c_str(), text, sizeof text) != RD_KAFKA_CONF_OK) {
    error = std::string(name) + ": " + text;
    return false;
  }
  return true;
}

// The settings every handle shares: one bootstrap address, plaintext, the back-off of the client (first
// retry after 100 ms, then growing, nothing past the 2 s deadline), no topic auto-creation, no group.
ConfPtr base_conf(const std::string& bootstrap, ErrorNote* note, std::string& error) {
  ConfPtr conf(rd_kafka_conf_new());
  const std::pair<const char*, std::string> settings[] = {
      {"bootstrap.servers", bootstrap},
      {"security.protocol", "plaintext"},
      {"allow.auto.create.topics", "false"},
      {"retry.backoff.ms", "100"},
      {"reconnect.backoff.ms", "100"},
      {"reconnect.backoff.max.ms", "500"},
      {"socket.connection.setup.timeout.ms", "2000"},
      {"api.version.request.timeout.ms", "2000"},
      {"log.connection.close", "false"},
  };
  for (const auto& [name, value] : settings) {
    // A null result means a refused setting, with the reason in `error`; the half-filled
    // configuration is freed by its ConfPtr.
    if (!set(conf.get(), name, value, error)) return nullptr;
  }
  rd_kafka_conf_set_error_cb(conf.get(), on_error);
  rd_kafka_conf_set_log_cb(conf.get(), on_log);
  rd_kafka_conf_set_opaque(conf.get(), note);
  return conf;
}

std::string err_text(rd_kafka_resp_err_t err) {
  return rd_kafka_err2str(err);
}

}  // namespace

// What the copies of a client share. `bootstrap` is kept because consume_records opens a handle of
// its own to the same broker.
struct ClientState {
  std::string bootstrap;
  ErrorNote note;
  rd_kafka_t* producer = nullptr;
  std::mutex deliveries_mutex;
  // Outcomes stay until the handle goes: a report may still arrive after a publish gave up on it.
  std::deque<std::unique_ptr<Delivery>> deliveries;

  // Members are destroyed only after this body has run, so `note` and `deliveries` are still there
  // for callbacks that fire while the handle shuts down.
  ~ClientState() {
    if (producer) rd_kafka_destroy(producer);
  }

  // A failure description: the handle's last reported error when there is one, else the call's own.
  std::string cause(rd_kafka_resp_err_t err) {
    std::string noted = note.get();
    std::string own = err_text(err);
    if (noted.empty()) return own;
    // The call's own error comes first and the noted one follows in brackets, as in "<timeout
    // text> (<connection refused text>)".
    return own + " (" + noted + ")";
  }

  // The Delivery is held by unique_ptr, so its address stays the same while the deque grows;
  // librdkafka keeps that raw pointer until the report arrives. The lock covers publishes running
  // at the same time on one client.
  Delivery* new_delivery() {
    std::lock_guard lock(deliveries_mutex);
    deliveries.push_back(std::make_unique<Delivery>());
    return deliveries.back().get();
  }
};

namespace {

// Metadata of one topic, or all brokers (topic empty), as one request bounded by `timeout`.
rd_kafka_resp_err_t metadata(ClientState& s, const std::string& topic, int timeout,
                             const rd_kafka_metadata_t** md) {
  // Without a topic object the request is not about a particular topic; connect_kafka reads only
  // the broker list from the answer. On success the caller owns `*md` and frees it with
  // rd_kafka_metadata_destroy.
  if (topic.empty()) return rd_kafka_metadata(s.producer, 0, nullptr, md, timeout);
  rd_kafka_topic_t* rkt = rd_kafka_topic_new(s.producer, topic.c_str(), nullptr);
  if (!rkt) return rd_kafka_last_error();
  auto err = rd_kafka_metadata(s.producer, 0, rkt, md, timeout);
  // The topic object serves this one request, so it is released whether or not the request
  // succeeded.
  rd_kafka_topic_destroy(rkt);
  return err;
}

// metadata(), repeated after a failure until `deadline`: the first pause 100 ms, each next three times the
// last, none past the deadline. The last failure is the answer when the deadline comes first.
rd_kafka_resp_err_t metadata_until(ClientState& s, const std::string& topic, Clock::time_point deadline,
                                   const rd_kafka_metadata_t** md) {
  milliseconds pause{100};
  while (true) {
    // The timeout is at least 1 ms, so even a call that starts at or after its deadline makes one
    // attempt before it gives up.
    auto err = metadata(s, topic, std::max(ms_left(deadline), 1), md);
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR) return err;
    const auto left = deadline - Clock::now();
    // With a deadline 2000 ms away and attempts that fail at once, attempts fall at about 0, 100,
    // 400 and 1300 ms. The next pause would be 2700 ms but is cut to 650, which puts the last
    // attempt at 1950; then no more than 50 ms are left and its error is returned.
    if (left <= milliseconds(50)) return err;
    // The last pause is cut short so that one more attempt still falls inside the deadline.
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, left - milliseconds(50)));
    pause *= 3;
  }
}

// Waits for the answer of an admin request on its own queue.
rd_kafka_event_t* admin_answer(rd_kafka_queue_t* queue, milliseconds limit) {
  // Each poll waits for at most 100 ms of what is left; no pause between them.
  auto poll = [queue](Clock::duration left) -> std::optional<rd_kafka_event_t*> {
    const auto wait =
        std::min<Clock::duration::rep>(std::chrono::duration_cast<milliseconds>(left).count(), 100);
    // An event ends the loop, while an empty poll returns nullopt and lets it go on. The caller
    // owns the event and destroys it.
    if (rd_kafka_event_t* ev = rd_kafka_queue_poll(queue, static_cast<int>(wait))) return ev;
    return std::nullopt;
  };
  // Null tells the caller that the limit passed without an answer.
  return rt::retry_until_blocking(limit, Clock::duration::zero(), poll).value_or(nullptr);
}

// Owns the options and the private reply queue of one admin call, so concurrent calls on the same
// handle can't take each other's answers. Both objects belong to the handle and have to be gone
// before it is destroyed; the callers ensure this by making the request a local of a closure that
// holds the state.
struct AdminRequest {
  rd_kafka_AdminOptions_t* options = nullptr;
  rd_kafka_queue_t* queue = nullptr;
  AdminRequest(rd_kafka_t* rk, rd_kafka_admin_op_t op) {
    options = rd_kafka_AdminOptions_new(rk, op);
    char text[256];
    // The request timeout bounds the exchange with the broker, whereas the operation timeout is
    // how long the broker itself may take to carry the operation out before it answers.
    rd_kafka_AdminOptions_set_request_timeout(options, ms(client_retry_deadline), text, sizeof text);
    rd_kafka_AdminOptions_set_operation_timeout(options, ms(admin_operation_timeout), text, sizeof text);
    queue = rd_kafka_queue_new(rk);
  }
  ~AdminRequest() {
    rd_kafka_queue_destroy(queue);
    rd_kafka_AdminOptions_destroy(options);
  }
  // The destructor frees raw handles, so a copy would free them twice.
  AdminRequest(const AdminRequest&) = delete;
  AdminRequest& operator=(const AdminRequest&) = delete;
};

// The local wait is longer than the request timeout by `answer_slack`, so librdkafka's own timeout
// event, which has the more precise error, normally arrives before the wait is given up.
constexpr milliseconds admin_limit = client_retry_deadline + answer_slack;

// Returns the topic's partition ids in ascending order. Failed requests are retried inside
// metadata_until; the outer loop repeats requests that succeeded but didn't show a usable topic.
// Both work against the same deadline, so nesting them doesn't multiply the waiting time.
Result<std::vector<std::int32_t>> partitions_blocking(ClientState& s, const std::string& topic,
                                                      UnknownTopic policy) {
  const std::string prefix = "create kafka partition client failed for topic " + topic + ": ";
  const auto deadline = Clock::now() + client_retry_deadline;
  // A value ends the loop: the partitions, or a failure that is not retried (no pause would end before the
  // deadline, or the topic is not waited for).
  auto attempt = [&](Clock::duration) -> std::optional<Result<std::vector<std::int32_t>>> {
    const rd_kafka_metadata_t* md = nullptr;
    auto err = metadata_until(s, topic, deadline, &md);
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return make_error(prefix + s.cause(err));
    // Starts as "unknown topic", so an answer that doesn't list the topic at all is handled like
    // one that lists it with that error.
    rd_kafka_resp_err_t topic_err = RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART;
    std::vector<std::int32_t> ids;
    for (int i = 0; i < md->topic_cnt; ++i) {
      const auto& t = md->topics[i];
      if (topic != t.topic) continue;
      topic_err = t.err;
      for (int p = 0; p < t.partition_cnt; ++p) ids.push_back(t.partitions[p].id);
    }
    // The ids were copied out above because this frees the whole metadata tree, topic names and
    // partition arrays included.
    rd_kafka_metadata_destroy(md);
    if (topic_err == RD_KAFKA_RESP_ERR_NO_ERROR && !ids.empty()) {
      std::sort(ids.begin(), ids.end());
      return ids;
    }
    // A topic listed without an error but with no partitions can't be used yet, so it counts as
    // unknown and is retried or reported like one.
    if (topic_err == RD_KAFKA_RESP_ERR_NO_ERROR) topic_err = RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART;
    if (policy == UnknownTopic::FailAtOnce || Clock::now() + metadata_pause >= deadline) {
      return make_error(prefix + err_text(topic_err));
    }
    return std::nullopt;
  };
  // The loop is given no limit of its own: `attempt` has to end it by returning a value at the
  // deadline, and that is why the optional is dereferenced unchecked.
  return std::move(*rt::retry_until_blocking(Clock::duration::max(), metadata_pause, attempt));
}

}  // namespace

// Creating a handle does not wait for a connection, so the client is returned only after a
// metadata request has been answered and names at least one broker. An unreachable address
// therefore fails here rather than in the first operation.
awaitable<Result<KafkaClient>> connect_kafka(std::string bootstrap_servers) {
  auto work = [bootstrap = std::move(bootstrap_servers)]() -> Result<KafkaClient> {
    const std::string prefix = "create kafka client failed: ";
    auto state = std::make_shared<ClientState>();
    state->bootstrap = bootstrap;
    std::string error;
    ConfPtr conf = base_conf(bootstrap, &state->note, error);
    if (!conf) return make_error(prefix + error);
    // acks -1 waits for all in-sync replicas, and linger.ms 0 sends a record without waiting for
    // others to share its batch.
    const std::pair<const char*, std::string> producer_settings[] = {
        {"acks", "-1"},     {"request.timeout.ms", "30000"}, {"compression.type", "none"},
        {"linger.ms", "0"}, {"enable.idempotence", "false"}, {"message.timeout.ms", "30000"},
    };
    for (const auto& [name, value] : producer_settings) {
      if (!set(conf.get(), name, value, error)) return make_error(prefix + error);
    }
    rd_kafka_conf_set_dr_msg_cb(conf.get(), on_delivery);
    char text[512];
    rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf.get(), text, sizeof text);
    if (!rk) return make_error(prefix + text);
    // rd_kafka_new takes the configuration over only when it succeeds. Released earlier, it would
    // leak on failure; not released at all, it would be freed twice.
    conf.release();  // owned by the handle now
    // From here on the state owns the handle, so the error returns below destroy it along with the
    // state.
    state->producer = rk;
    const rd_kafka_metadata_t* md = nullptr;
    auto err = metadata_until(*state, "", Clock::now() + client_retry_deadline, &md);
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return make_error(prefix + state->cause(err));
    const bool has_broker = md->broker_cnt > 0;
    rd_kafka_metadata_destroy(md);
    if (!has_broker) return make_error(prefix + "the cluster metadata lists no broker");
    return KafkaClient(std::move(state));
  };
  co_return co_await rt::run_blocking(std::move(work));
}

// Destroying a handle can block while its threads end, so the last reference is dropped inside
// run_blocking and not on the coroutine's thread.
awaitable<void> release(KafkaClient client) {
  auto state = client.state();
  // Clears the parameter's own reference, so that a count of 1 below means no one else holds the
  // state. With other holders left nothing is destroyed here; this call just gives up its share.
  client = KafkaClient();
  if (!state || state.use_count() > 1) co_return;
  auto work = [s = std::move(state)]() mutable { s.reset(); };
  co_await rt::run_blocking(std::move(work));
}

awaitable<Result<void>> create_topic(const KafkaClient& client, std::string topic) {
  auto work = [s = client.state(), topic = std::move(topic)]() -> Result<void> {
    const std::string prefix = "kafka topic create failed: ";
    char text[512];
    // One partition with a replication factor of 1, which a single broker can satisfy.
    rd_kafka_NewTopic_t* nt = rd_kafka_NewTopic_new(topic.c_str(), 1, 1, text, sizeof text);
    if (!nt) return make_error(prefix + text);
    AdminRequest req(s->producer, RD_KAFKA_ADMIN_OP_CREATETOPICS);
    rd_kafka_CreateTopics(s->producer, &nt, 1, req.options, req.queue);
    // librdkafka works on its own copy of the request, so the description can go before the answer
    // arrives.
    rd_kafka_NewTopic_destroy(nt);
    rd_kafka_event_t* ev = admin_answer(req.queue, admin_limit);
    if (!ev) return make_error(prefix + "no answer within " + std::to_string(admin_limit.count()) + "ms");
    Result<void> result;
    // Errors come at two levels: the event's error means the request as a whole failed, while the
    // per-topic results below can fail even though the request went through.
    if (rd_kafka_event_error(ev) != RD_KAFKA_RESP_ERR_NO_ERROR) {
      result = make_error(prefix + s->cause(rd_kafka_event_error(ev)));
    } else {
      size_t n = 0;
      const rd_kafka_topic_result_t** topics =
          rd_kafka_CreateTopics_result_topics(rd_kafka_event_CreateTopics_result(ev), &n);
      for (size_t i = 0; i < n; ++i) {
        auto err = rd_kafka_topic_result_error(topics[i]);
        // A topic that already exists counts as success, so creating the same topic again is
        // harmless. Its partition count is not compared.
        if (err == RD_KAFKA_RESP_ERR_NO_ERROR || err == RD_KAFKA_RESP_ERR_TOPIC_ALREADY_EXISTS) continue;
        const char* msg = rd_kafka_topic_result_error_string(topics[i]);
        result = make_error(prefix + (msg && *msg ? std::string(msg) : err_text(err)));
      }
    }
    // The topic results and their messages live inside the event, so it is destroyed only after
    // the error text has been copied.
    rd_kafka_event_destroy(ev);
    return result;
  };
  co_return co_await rt::run_blocking(std::move(work));
}

// Works like create_topic, except that no topic error is forgiven: deleting a topic that doesn't
// exist is a failure.
awaitable<Result<void>> delete_topic(const KafkaClient& client, std::string topic) {
  auto work = [s = client.state(), topic = std::move(topic)]() -> Result<void> {
    const std::string prefix = "kafka topic delete failed: ";
    rd_kafka_DeleteTopic_t* dt = rd_kafka_DeleteTopic_new(topic.c_str());
    AdminRequest req(s->producer, RD_KAFKA_ADMIN_OP_DELETETOPICS);
    rd_kafka_DeleteTopics(s->producer, &dt, 1, req.options, req.queue);
    rd_kafka_DeleteTopic_destroy(dt);
    rd_kafka_event_t* ev = admin_answer(req.queue, admin_limit);
    if (!ev) return make_error(prefix + "no answer within " + std::to_string(admin_limit.count()) + "ms");
    Result<void> result;
    if (rd_kafka_event_error(ev) != RD_KAFKA_RESP_ERR_NO_ERROR) {
      result = make_error(prefix + s->cause(rd_kafka_event_error(ev)));
    } else {
      size_t n = 0;
      const rd_kafka_topic_result_t** topics =
          rd_kafka_DeleteTopics_result_topics(rd_kafka_event_DeleteTopics_result(ev), &n);
      for (size_t i = 0; i < n; ++i) {
        auto err = rd_kafka_topic_result_error(topics[i]);
        if (err != RD_KAFKA_RESP_ERR_NO_ERROR) result = make_error(prefix + err_text(err));
      }
    }
    rd_kafka_event_destroy(ev);
    return result;
  };
  co_return co_await rt::run_blocking(std::move(work));
}

awaitable<Result<std::vector<std::int32_t>>> topic_partitions(const KafkaClient& client, std::string topic,
                                                              UnknownTopic policy) {
  auto work = [s = client.state(), topic = std::move(topic), policy] {
    return partitions_blocking(*s, topic, policy);
  };
  co_return co_await rt::run_blocking(std::move(work));
}

awaitable<Result<void>> partition_client(const KafkaClient& client, std::string topic) {
  auto ids = co_await topic_partitions(client, topic, UnknownTopic::Retry);
  if (!ids) co_return make_error(ids.error());
  // Finding the topic isn't enough, since publish_record and consume_records address partition 0
  // by number. An id list of {1, 2} is refused here.
  if (std::find(ids->begin(), ids->end(), 0) == ids->end()) {
    co_return make_error("create kafka partition client failed for topic " + topic + ": " +
                         err_text(RD_KAFKA_RESP_ERR__UNKNOWN_PARTITION));
  }
  co_return Result<void>{};
}

awaitable<Result<std::int64_t>> latest_offset(const KafkaClient& client, std::string topic,
                                              std::int32_t partition) {
  auto work = [s = client.state(), topic = std::move(topic), partition]() -> Result<std::int64_t> {
    std::int64_t low = 0;
    std::int64_t high = 0;
    auto err = rd_kafka_query_watermark_offsets(s->producer, topic.c_str(), partition, &low, &high,
                                                ms(client_retry_deadline));
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      return make_error("get kafka latest offset failed: " + s->cause(err));
    }
    // The high watermark is the offset the next record will get, not that of the last one: with
    // records at 0, 1 and 2 it is 3. An empty partition has low equal to high.
    return high;
  };
  co_return co_await rt::run_blocking(std::move(work));
}

awaitable<Result<void>> delete_records(const KafkaClient& client, std::string topic, std::int32_t partition,
                                       std::int64_t offset) {
  auto work = [s = client.state(), topic = std::move(topic), partition, offset]() -> Result<void> {
    const std::string prefix = "kafka delete_records failed: ";
    rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(1);
    // The offset is the first one kept: 3 removes the records at 0, 1 and 2. Passing the result of
    // latest_offset therefore removes what the partition held when it was read, and records
    // written later stay.
    rd_kafka_topic_partition_list_add(list, topic.c_str(), partition)->offset = offset;
    rd_kafka_DeleteRecords_t* dr = rd_kafka_DeleteRecords_new(list);
    rd_kafka_topic_partition_list_destroy(list);
    AdminRequest req(s->producer, RD_KAFKA_ADMIN_OP_DELETERECORDS);
    rd_kafka_DeleteRecords(s->producer, &dr, 1, req.options, req.queue);
    rd_kafka_DeleteRecords_destroy(dr);
    rd_kafka_event_t* ev = admin_answer(req.queue, admin_limit);
    if (!ev) return make_error(prefix + "no answer within " + std::to_string(admin_limit.count()) + "ms");
    Result<void> result;
    if (rd_kafka_event_error(ev) != RD_KAFKA_RESP_ERR_NO_ERROR) {
      result = make_error(prefix + s->cause(rd_kafka_event_error(ev)));
    } else {
      const rd_kafka_topic_partition_list_t* offsets =
          rd_kafka_DeleteRecords_result_offsets(rd_kafka_event_DeleteRecords_result(ev));
      // The broker answers per partition, so a request that succeeded as a whole can still carry
      // an error here.
      for (int i = 0; offsets && i < offsets->cnt; ++i) {
        if (offsets->elems[i].err != RD_KAFKA_RESP_ERR_NO_ERROR) {
          result = make_error(prefix + err_text(offsets->elems[i].err));
        }
      }
    }
    rd_kafka_event_destroy(ev);
    return result;
  };
  co_return co_await rt::run_blocking(std::move(work));
}

// Writes one record to partition 0 and returns once the broker has confirmed it. `client` is read
// again after the first await, so the referenced client has to live until then.
awaitable<Result<void>> publish_record(const KafkaClient& client, std::string topic, std::string key,
                                       std::string value) {
  // The partition's leader is known before the record is handed over: the bound below is the produce's.
  if (auto known = co_await partition_client(client, topic); !known) co_return known;
  auto work = [s = client.state(), topic = std::move(topic), key = std::move(key),
               value = std::move(value)]() -> Result<void> {
    const auto deadline = Clock::now() + publish_timeout;
    Delivery* delivery = s->new_delivery();
    const auto timestamp =
        std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // F_COPY makes librdkafka take its own copy of the value, so nothing points into this
    // closure's strings afterwards. The opaque links the delivery report to this call's Delivery.
    auto err =
        rd_kafka_producev(s->producer, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(0),
                          RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_KEY(key.data(), key.size()),
                          RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()),
                          RD_KAFKA_V_TIMESTAMP(timestamp), RD_KAFKA_V_OPAQUE(delivery), RD_KAFKA_V_END);
    // An error here means the record was never queued, so no report will come for it.
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return make_error("kafka publish failed: " + err_text(err));
    // Flushing also serves the delivery reports, so on_delivery runs during this call. Its return
    // value isn't needed: `done` tells whether this particular record was reported.
    rd_kafka_flush(s->producer, std::max(ms_left(deadline), 0));
    if (!delivery->done.load()) {
      // Nothing stays queued for a later attempt: its record would arrive in a batch of its own anyway.
      rd_kafka_purge(s->producer, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
      // Purged records are reported as failed, and this poll delivers the reports already waiting.
      // They write to Delivery objects that `deliveries` still holds.
      rd_kafka_poll(s->producer, 0);
      return make_error("kafka publish timed out");
    }
    if (delivery->error.load() != RD_KAFKA_RESP_ERR_NO_ERROR) {
      return make_error("kafka publish failed: " +
                        err_text(static_cast<rd_kafka_resp_err_t>(delivery->error.load())));
    }
    return Result<void>{};
  };
  co_return co_await rt::run_blocking(std::move(work));
}

namespace {

// The teardown order matters: consuming stops before the topic object goes, and the topic object
// goes before its handle. The null and `started` checks let it clean up after an opening that
// failed halfway.
struct Consumer {
  rd_kafka_t* rk = nullptr;
  rd_kafka_topic_t* rkt = nullptr;
  bool started = false;
  ~Consumer() {
    if (started) rd_kafka_consume_stop(rkt, 0);
    if (rkt) rd_kafka_topic_destroy(rkt);
    if (rk) rd_kafka_destroy(rk);
  }
};

// A fetching handle without a group (the simple consumer: partition and offset given by the caller).
Result<void> open_consumer(Consumer& c, ErrorNote& note, const std::string& bootstrap,
                           const std::string& topic) {
  std::string error;
  ConfPtr conf = base_conf(bootstrap, &note, error);
  // receive.message.max.bytes is kept 1000 above fetch.max.bytes because librdkafka refuses a
  // consumer whose receive limit leaves no room for protocol overhead. Commits and offset storing
  // are off since there is no group.
  const std::pair<const char*, std::string> consumer_settings[] = {
      {"fetch.wait.max.ms", std::to_string(fetch_max_wait.count())},
      {"fetch.min.bytes", "1"},
      {"fetch.max.bytes", "1000000"},
      {"fetch.message.max.bytes", "1000000"},
      {"receive.message.max.bytes", "1001000"},
      {"enable.auto.commit", "false"},
      {"enable.auto.offset.store", "false"},
      {"enable.partition.eof", "false"},
      {"queued.min.messages", "1000"},
  };
  // A refused base setting and a refused consumer setting both end as a null `conf` with the
  // reason in `error`, so one check below handles both.
  if (conf) {
    for (const auto& [name, value] : consumer_settings) {
      if (!set(conf.get(), name, value, error)) {
        conf.reset();
        break;
      }
    }
  }
  if (!conf) return make_error(error);
  char text[512];
  c.rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf.get(), text, sizeof text);
  if (!c.rk) return make_error(text);
  conf.release();
  c.rkt = rd_kafka_topic_new(c.rk, topic.c_str(), nullptr);
  if (!c.rkt) return make_error(err_text(rd_kafka_last_error()));
  return Result<void>{};
}

}  // namespace

// Reads partition 0 from its earliest record until a value equal to `expected` turns up. True
// means found, false means the deadline passed without it, and an error means Kafka reported a
// failure.
awaitable<Result<bool>> consume_records(const KafkaClient& client, std::string topic, std::string expected) {
  if (auto known = co_await partition_client(client, topic); !known) co_return make_error(known.error());
  auto work = [s = client.state(), topic = std::move(topic),
               expected = std::move(expected)]() -> Result<bool> {
    const auto deadline = Clock::now() + consume_deadline;
    std::int64_t low = 0;
    std::int64_t high = 0;
    auto err = rd_kafka_query_watermark_offsets(s->producer, topic.c_str(), 0, &low, &high,
                                                std::max(ms_left(deadline), 1));
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      return make_error("get kafka earliest offset failed: " + s->cause(err));
    }
    Consumer c;
    ErrorNote note;
    if (auto opened = open_consumer(c, note, s->bootstrap, topic); !opened) {
      return make_error("kafka consume failed: " + opened.error());
    }
    // Starts at the low watermark rather than at 0, because records deleted earlier move the first
    // readable offset up.
    if (rd_kafka_consume_start(c.rkt, 0, low) == -1) {
      return make_error("kafka consume failed: " + err_text(rd_kafka_last_error()));
    }
    c.started = true;
    rd_kafka_message_t* batch[64];
    while (Clock::now() < deadline) {
      // A single wait is at most `fetch_max_wait`, so the deadline is checked regularly, and at
      // least 1 ms, so the last round doesn't turn into a busy poll.
      const int timeout = std::clamp(ms_left(deadline), 1, static_cast<int>(fetch_max_wait.count()));
      const ssize_t n = rd_kafka_consume_batch(c.rkt, 0, timeout, batch, std::size(batch));
      if (n < 0) return make_error("kafka consume failed: " + err_text(rd_kafka_last_error()));
      std::optional<std::string> failure;
      bool found = false;
      // The loop runs through the whole batch even after a match, because each message belongs to
      // this code and has to be destroyed. The outcome is decided only afterwards.
      for (ssize_t i = 0; i < n; ++i) {
        const rd_kafka_message_t* m = batch[i];
        if (m->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
          if (m->err != RD_KAFKA_RESP_ERR__PARTITION_EOF && !failure) {
            failure = "kafka consume failed: " + err_text(m->err);
          }
        } else if (m->payload && m->len == expected.size() &&
                   std::memcmp(m->payload, expected.data(), expected.size()) == 0) {
          found = true;
        }
        rd_kafka_message_destroy(batch[i]);
      }
      // A match outweighs an error in the same batch. An empty batch sets neither and leads to
      // another round.
      if (found) return true;
      if (failure) return make_error(*failure);
    }
    return false;
  };
  co_return co_await rt::run_blocking(std::move(work));
}

}  // namespace kelvo::kafka
