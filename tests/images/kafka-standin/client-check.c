/* What librdkafka itself sends to the stand-in broker: the admin calls (CreateTopics, DeleteTopics,
 * DeleteRecords), watermark queries (ListOffsets), producev, and the simple consumer (Fetch without a group).
 *   client-check BOOTSTRAP PREFIX        the whole sequence; one line per check, exit 1 when any failed
 *   client-check BOOTSTRAP OP TOPIC [N]  one call, printing its error code (and offsets): OP is create,
 *                                        delete, delete-records (before offset N) or watermarks
 * Built and run by check.py. */
#include <librdkafka/rdkafka.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Raised by check and turned into the exit status at the end of main, so one failed check does not
   keep the later ones from running. */
static int failures;
static char bootstrap[256];
static char prefix[64];

/* Flushes after each line, so the results so far reach a pipe even if a later call hangs or
   crashes. */
static void check(int ok, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  printf("%s ", ok ? "ok  " : "FAIL");
  vprintf(fmt, ap);
  printf("\n");
  fflush(stdout);
  va_end(ap);
  if (!ok) failures++;
}

/* Settings common to all clients here. Auto-creation is off so that asking about a missing topic
   does not bring it into being. A refused setting exits with 2, which keeps setup trouble apart
   from the 1 of failed checks. */
static rd_kafka_conf_t* base_conf(void) {
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  if (rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap, err, sizeof err) != RD_KAFKA_CONF_OK ||
      rd_kafka_conf_set(conf, "allow.auto.create.topics", "false", err, sizeof err) != RD_KAFKA_CONF_OK ||
      rd_kafka_conf_set(conf, "retry.backoff.ms", "100", err, sizeof err) != RD_KAFKA_CONF_OK ||
      rd_kafka_conf_set(conf, "log_level", "3", err, sizeof err) != RD_KAFKA_CONF_OK) {
    fprintf(stderr, "conf: %s\n", err);
    exit(2);
  }
  return conf;
}

/* A successful rd_kafka_new takes ownership of conf, so callers must neither reuse nor destroy it;
   on failure the process ends. */
static rd_kafka_t* new_client(rd_kafka_type_t type, rd_kafka_conf_t* conf) {
  char err[512];
  rd_kafka_t* rk = rd_kafka_new(type, conf, err, sizeof err);
  if (!rk) {
    fprintf(stderr, "rd_kafka_new: %s\n", err);
    exit(2);
  }
  return rk;
}

/* The request timeout bounds the client's wait for the broker, and the operation timeout how long
   the broker may work on the request before it answers. Both lie well below the 10 s of
   wait_event, so a silent broker normally shows up as an error event, not as a missing one. The
   caller destroys the options. */
static rd_kafka_AdminOptions_t* options(rd_kafka_t* rk, rd_kafka_admin_op_t op) {
  char err[512];
  rd_kafka_AdminOptions_t* o = rd_kafka_AdminOptions_new(rk, op);
  rd_kafka_AdminOptions_set_request_timeout(o, 5000, err, sizeof err);
  if (op != RD_KAFKA_ADMIN_OP_ANY) rd_kafka_AdminOptions_set_operation_timeout(o, 500, err, sizeof err);
  return o;
}

/* Polls up to 100 times for 100 ms, about 10 s in all. An event of another type is destroyed and
   uses up one of the rounds. The caller owns the returned event; NULL means that none of the
   wanted type came. */
static rd_kafka_event_t* wait_event(rd_kafka_queue_t* q, rd_kafka_event_type_t type) {
  for (int i = 0; i < 100; i++) {
    rd_kafka_event_t* ev = rd_kafka_queue_poll(q, 100);
    if (!ev) continue;
    if (rd_kafka_event_type(ev) == type) return ev;
    rd_kafka_event_destroy(ev);
  }
  return NULL;
}

/* CreateTopics of one topic; the per-topic error code, or -1000 - request error. */
static int create_topic(rd_kafka_t* rk, const char* name, int partitions, int replication, char* msg,
                        size_t msglen) {
  char err[512];
  rd_kafka_NewTopic_t* nt = rd_kafka_NewTopic_new(name, partitions, replication, err, sizeof err);
  /* The return values keep the failure's origin apart: -2000 means the client rejected the
     arguments and nothing was sent, -3000 no result event, -4000 a result without exactly one
     topic. Request errors are subtracted from -1000, so broker code 7 gives -1007, while the
     client's own negative codes land above -1000: a timeout, -185, gives -815. */
  if (!nt) {
    snprintf(msg, msglen, "client refused: %s", err);
    return -2000;
  }
  rd_kafka_queue_t* q = rd_kafka_queue_new(rk);
  rd_kafka_AdminOptions_t* o = options(rk, RD_KAFKA_ADMIN_OP_CREATETOPICS);
  rd_kafka_CreateTopics(rk, &nt, 1, o, q);
  rd_kafka_event_t* ev = wait_event(q, RD_KAFKA_EVENT_CREATETOPICS_RESULT);
  int code;
  if (!ev) {
    snprintf(msg, msglen, "no result");
    code = -3000;
  } else if (rd_kafka_event_error(ev)) {
    snprintf(msg, msglen, "%s", rd_kafka_event_error_string(ev));
    code = -1000 - (int)rd_kafka_event_error(ev);
  } else {
    /* The result array and its strings belong to the event, so the code and message are copied out
       before the event is destroyed below. */
    size_t n;
    const rd_kafka_topic_result_t** tr =
        rd_kafka_CreateTopics_result_topics(rd_kafka_event_CreateTopics_result(ev), &n);
    code = n == 1 ? (int)rd_kafka_topic_result_error(tr[0]) : -4000;
    snprintf(
        msg, msglen, "%s",
        n == 1 && rd_kafka_topic_result_error_string(tr[0]) ? rd_kafka_topic_result_error_string(tr[0]) : "");
  }
  if (ev) rd_kafka_event_destroy(ev);
  rd_kafka_AdminOptions_destroy(o);
  rd_kafka_NewTopic_destroy(nt);
  rd_kafka_queue_destroy(q);
  return code;
}

/* Uses the same return codes as create_topic, without the message: 0 or the topic's own error,
   -1000 minus a request error, -3000 without an event, -4000 for an unexpected number of results. */
static int delete_topic(rd_kafka_t* rk, const char* name) {
  rd_kafka_DeleteTopic_t* dt = rd_kafka_DeleteTopic_new(name);
  rd_kafka_queue_t* q = rd_kafka_queue_new(rk);
  rd_kafka_AdminOptions_t* o = options(rk, RD_KAFKA_ADMIN_OP_DELETETOPICS);
  rd_kafka_DeleteTopics(rk, &dt, 1, o, q);
  rd_kafka_event_t* ev = wait_event(q, RD_KAFKA_EVENT_DELETETOPICS_RESULT);
  int code = -3000;
  if (ev && rd_kafka_event_error(ev)) {
    code = -1000 - (int)rd_kafka_event_error(ev);
  } else if (ev) {
    size_t n;
    const rd_kafka_topic_result_t** tr =
        rd_kafka_DeleteTopics_result_topics(rd_kafka_event_DeleteTopics_result(ev), &n);
    code = n == 1 ? (int)rd_kafka_topic_result_error(tr[0]) : -4000;
  }
  if (ev) rd_kafka_event_destroy(ev);
  rd_kafka_AdminOptions_destroy(o);
  rd_kafka_DeleteTopic_destroy(dt);
  rd_kafka_queue_destroy(q);
  return code;
}

/* DeleteRecords before offset in one partition; returns the error, *low the new low watermark. */
static int delete_records(rd_kafka_t* rk, const char* topic, int partition, int64_t offset, int64_t* low) {
  rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(list, topic, partition)->offset = offset;
  rd_kafka_DeleteRecords_t* dr = rd_kafka_DeleteRecords_new(list);
  /* rd_kafka_DeleteRecords_new copied the list, so it can go before the request is sent. */
  rd_kafka_topic_partition_list_destroy(list);
  rd_kafka_queue_t* q = rd_kafka_queue_new(rk);
  rd_kafka_AdminOptions_t* o = options(rk, RD_KAFKA_ADMIN_OP_DELETERECORDS);
  rd_kafka_DeleteRecords(rk, &dr, 1, o, q);
  rd_kafka_event_t* ev = wait_event(q, RD_KAFKA_EVENT_DELETERECORDS_RESULT);
  /* Remains -3000 both when no event arrives and when the result does not hold exactly one
     partition; *low is then -1. */
  int code = -3000;
  *low = -1;
  if (ev && rd_kafka_event_error(ev)) {
    code = -1000 - (int)rd_kafka_event_error(ev);
  } else if (ev) {
    const rd_kafka_topic_partition_list_t* res =
        rd_kafka_DeleteRecords_result_offsets(rd_kafka_event_DeleteRecords_result(ev));
    if (res && res->cnt == 1) {
      /* The request as a whole succeeded, but the partition carries an error of its own. On
         success its offset field holds the new low watermark, not the offset that was asked for. */
      code = (int)res->elems[0].err;
      *low = res->elems[0].offset;
    }
  }
  if (ev) rd_kafka_event_destroy(ev);
  rd_kafka_AdminOptions_destroy(o);
  rd_kafka_DeleteRecords_destroy(dr);
  rd_kafka_queue_destroy(q);
  return code;
}

/* Written by on_delivery, which librdkafka calls from inside rd_kafka_flush on the main thread, so
   the counters need no lock. They are meaningful only after a flush. */
static int delivered_ok, delivered_err;
static rd_kafka_resp_err_t last_delivery_err;

static void on_delivery(rd_kafka_t* rk, const rd_kafka_message_t* m, void* opaque) {
  (void)rk;
  (void)opaque;
  if (m->err) {
    delivered_err++;
    last_delivery_err = m->err;
  } else {
    delivered_ok++;
  }
}

/* message.timeout.ms is shorter than the flushes of 3000 and 5000 ms in main, so a record that
   cannot be delivered gets its failure report while the flush is still waiting. With linger.ms at
   0 records are not held back for batching. */
static rd_kafka_t* new_producer(void) {
  char err[512];
  rd_kafka_conf_t* conf = base_conf();
  rd_kafka_conf_set(conf, "acks", "all", err, sizeof err);
  rd_kafka_conf_set(conf, "message.timeout.ms", "2000", err, sizeof err);
  rd_kafka_conf_set(conf, "linger.ms", "0", err, sizeof err);
  rd_kafka_conf_set_dr_msg_cb(conf, on_delivery);
  return new_client(RD_KAFKA_PRODUCER, conf);
}

/* RD_KAFKA_MSG_F_COPY makes librdkafka take its own copy of the value, which lets main overwrite
   the same buffer for the next record. A null key is sent with length 0. Only a refusal to enqueue
   is reported here; the broker's verdict arrives later through on_delivery. */
static void produce(rd_kafka_t* p, const char* topic, int partition, const char* key, char* value) {
  rd_kafka_resp_err_t e = rd_kafka_producev(
      p, RD_KAFKA_V_TOPIC(topic), RD_KAFKA_V_PARTITION(partition), RD_KAFKA_V_KEY(key, key ? strlen(key) : 0),
      RD_KAFKA_V_VALUE(value, strlen(value)), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END);
  if (e) check(0, "producev %s: %s", topic, rd_kafka_err2str(e));
}

/* The last error on_error kept, or 0; consume clears it before each run and reads it after each
   poll. */
static rd_kafka_resp_err_t consumer_error;

/* Ignores lost connections and "all brokers down", since librdkafka reconnects by itself and the
   read may still succeed; other errors end the loop in consume. */
static void on_error(rd_kafka_t* rk, int err, const char* reason, void* opaque) {
  (void)rk;
  (void)opaque;
  (void)reason;
  if (err != RD_KAFKA_RESP_ERR__TRANSPORT && err != RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN)
    consumer_error = (rd_kafka_resp_err_t)err;
}

/* Consumes from offset with the simple consumer until the end of the partition; fills values (up to max) and
 * returns their count, *errp the first error (0 when the end was reached without one). */
static int consume(const char* topic, int partition, int64_t offset, char values[][64], int max,
                   rd_kafka_resp_err_t* errp) {
  char err[512];
  rd_kafka_conf_t* conf = base_conf();
  /* Without this setting the consumer would wait silently at the end of the partition, and the
     loop could not tell an end from a stall. */
  rd_kafka_conf_set(conf, "enable.partition.eof", "true", err, sizeof err);
  rd_kafka_conf_set_error_cb(conf, on_error);
  consumer_error = RD_KAFKA_RESP_ERR_NO_ERROR;
  rd_kafka_t* c = new_client(RD_KAFKA_CONSUMER, conf);
  rd_kafka_topic_conf_t* tc = rd_kafka_topic_conf_new();
  /* An offset outside the log must surface as an error; the other policies would silently move to
     the beginning or the end and hide what is being checked. */
  rd_kafka_topic_conf_set(tc, "auto.offset.reset", "error", err, sizeof err);
  rd_kafka_topic_t* rkt = rd_kafka_topic_new(c, topic, tc);
  int count = 0, done = 0;
  *errp = RD_KAFKA_RESP_ERR__TIMED_OUT;
  /* *errp starts as timed out and keeps that value if the 50 rounds of up to 100 ms, about 5 s,
     bring neither the end of the partition nor an error. */
  if (rd_kafka_consume_start(rkt, partition, offset) == -1) {
    *errp = rd_kafka_last_error();
  } else {
    for (int i = 0; i < 50 && !done; i++) {
      rd_kafka_message_t* m = rd_kafka_consume(rkt, partition, 100);
      /* Serves the client's main queue, from which on_error is called; reading the partition alone
         does not run it. */
      rd_kafka_poll(c, 0);
      if (consumer_error) {
        *errp = consumer_error;
        /* Ends the loop after this round instead of leaving at once, so a message already in hand
           is still handled and destroyed. */
        done = 1;
      }
      if (!m) continue;
      if (m->err == RD_KAFKA_RESP_ERR__PARTITION_EOF) {
        /* An error seen by on_error in this same round is not overwritten by the end of the
           partition. */
        if (!done) *errp = RD_KAFKA_RESP_ERR_NO_ERROR;
        done = 1;
      } else if (m->err) {
        *errp = m->err;
        done = 1;
      } else if (count < max) {
        /* Stores offset and payload together, such as "3:v3", so one comparison checks both. The
           payload has no terminating NUL, hence the explicit length; an entry is cut at 63
           characters. Records beyond max are dropped while reading goes on to the end. */
        snprintf(values[count], 64, "%lld:%.*s", (long long)m->offset, (int)m->len, (const char*)m->payload);
        count++;
      }
      rd_kafka_message_destroy(m);
    }
    /* Teardown runs in this order: stop the partition, release the topic handle, then destroy the
       client they belong to. */
    rd_kafka_consume_stop(rkt, partition);
  }
  rd_kafka_topic_destroy(rkt);
  rd_kafka_destroy(c);
  return count;
}

/* Asks the broker, waiting up to 3 s, instead of returning offsets cached by the client. The high
   watermark is one past the last record, so five records from offset 0 give 0 and 5. */
static int watermarks(rd_kafka_t* rk, const char* topic, int partition, int64_t* low, int64_t* high) {
  return (int)rd_kafka_query_watermark_offsets(rk, topic, partition, low, high, 3000);
}

/* Performs one call on partition 0 and prints code, low, high and message on one line. The exit
   status is 0 even when the call returned an error, as the caller is meant to read the code from
   the output; 2 means an unknown operation, or delete-records without its offset. Offsets that do
   not apply print as -1. */
static int single(const char* op, const char* topic, const char* arg) {
  rd_kafka_t* rk = new_client(RD_KAFKA_PRODUCER, base_conf());
  char msg[512] = "";
  int64_t low = -1, high = -1;
  int code;
  if (strcmp(op, "create") == 0) {
    code = create_topic(rk, topic, 1, 1, msg, sizeof msg);
  } else if (strcmp(op, "delete") == 0) {
    code = delete_topic(rk, topic);
  } else if (strcmp(op, "delete-records") == 0 && arg) {
    code = delete_records(rk, topic, 0, strtoll(arg, NULL, 10), &low);
  } else if (strcmp(op, "watermarks") == 0) {
    code = watermarks(rk, topic, 0, &low, &high);
  } else {
    fprintf(stderr, "unknown operation %s\n", op);
    return 2;
  }
  printf("%d %lld %lld %s\n", code, (long long)low, (long long)high, msg);
  rd_kafka_destroy(rk);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: client-check BOOTSTRAP PREFIX | client-check BOOTSTRAP OP TOPIC [N]\n");
    return 2;
  }
  snprintf(bootstrap, sizeof bootstrap, "%s", argv[1]);
  /* The argument count alone selects the form: two arguments run the whole sequence, three or more
     a single call. */
  if (argc >= 4) return single(argv[2], argv[3], argc >= 5 ? argv[4] : NULL);
  snprintf(prefix, sizeof prefix, "%s", argv[2]);
  char topic[128], multi[128], missing[128], msg[512];
  snprintf(topic, sizeof topic, "%s-admin", prefix);
  snprintf(multi, sizeof multi, "%s.multi", prefix);
  snprintf(missing, sizeof missing, "%s-missing", prefix);

  /* Admin calls and watermark queries work on any client type; a producer needs no consumer
     settings. */
  rd_kafka_t* admin = new_client(RD_KAFKA_PRODUCER, base_conf());

  /* CreateTopics: a new topic, the same again (36), names Kafka refuses (17), more replicas than brokers
   * (38). */
  int code = create_topic(admin, topic, 1, 1, msg, sizeof msg);
  check(code == 0, "CreateTopics %s -> %d %s", topic, code, msg);
  code = create_topic(admin, topic, 1, 1, msg, sizeof msg);
  check(code == RD_KAFKA_RESP_ERR_TOPIC_ALREADY_EXISTS, "CreateTopics again -> %d (36 expected) %s", code,
        msg);
  /* Kafka's limit for a topic name is 249 characters, so these two lie on either side of it; the
     extra byte in each holds the NUL. */
  char long_ok[250], long_bad[251];
  memset(long_ok, 'a', 249);
  long_ok[249] = 0;
  memset(long_bad, 'b', 250);
  long_bad[250] = 0;
  const char* bad[] = {".", "..", "has space", "slash/name", "ümlaut", long_bad};
  for (size_t i = 0; i < sizeof bad / sizeof bad[0]; i++) {
    code = create_topic(admin, bad[i], 1, 1, msg, sizeof msg);
    check(code == RD_KAFKA_RESP_ERR_TOPIC_EXCEPTION, "CreateTopics '%.20s' -> %d (17 expected) %s", bad[i],
          code, msg);
  }
  code = create_topic(admin, long_ok, 1, 1, msg, sizeof msg);
  check(code == 0, "CreateTopics of a 249-character name -> %d %s", code, msg);
  check(delete_topic(admin, long_ok) == 0, "DeleteTopics of the 249-character name");
  code = create_topic(admin, multi, 3, 1, msg, sizeof msg);
  check(code == 0, "CreateTopics %s with 3 partitions -> %d %s", multi, code, msg);
  char collide[128];
  /* Kafka treats '.' and '_' as the same character in metric names, so with prefix "p" the topics
     "p.multi" and "p_multi" collide and the second must be refused. */
  snprintf(collide, sizeof collide, "%s_multi", prefix);
  code = create_topic(admin, collide, 1, 1, msg, sizeof msg);
  check(code == RD_KAFKA_RESP_ERR_TOPIC_EXCEPTION, "CreateTopics %s colliding with %s -> %d %s", collide,
        multi, code, msg);
  char rf[128];
  snprintf(rf, sizeof rf, "%s-rf2", prefix);
  code = create_topic(admin, rf, 1, 2, msg, sizeof msg);
  check(code == RD_KAFKA_RESP_ERR_INVALID_REPLICATION_FACTOR, "CreateTopics with replication 2 -> %d (38) %s",
        code, msg);

  /* Produce with producev (acks all), bounded flush. */
  rd_kafka_t* p = new_producer();
  char value[64];
  for (int i = 0; i < 5; i++) {
    snprintf(value, sizeof value, "v%d", i);
    produce(p, topic, 0, "k", value);
  }
  for (int part = 0; part < 3; part++) {
    snprintf(value, sizeof value, "m%d", part);
    produce(p, multi, part, NULL, value);
  }
  /* The flush also runs the delivery callbacks, so the counters are complete only after it: 5
     records in the first topic and one in each of the 3 partitions make 8. */
  rd_kafka_flush(p, 3000);
  check(delivered_ok == 8 && delivered_err == 0, "8 records delivered (%d ok, %d failed)", delivered_ok,
        delivered_err);

  /* A missing topic fails: auto-creation is off in this client. */
  delivered_err = 0;
  snprintf(value, sizeof value, "x");
  produce(p, missing, 0, NULL, value);
  rd_kafka_flush(p, 5000);
  check(delivered_err == 1, "produce to a missing topic fails: %s", rd_kafka_err2str(last_delivery_err));
  rd_kafka_destroy(p);

  int64_t low, high;
  int e = watermarks(admin, topic, 0, &low, &high);
  check(e == 0 && low == 0 && high == 5, "watermarks %s [0]: %lld..%lld (%s)", topic, (long long)low,
        (long long)high, rd_kafka_err2str(e));
  for (int part = 0; part < 3; part++) {
    e = watermarks(admin, multi, part, &low, &high);
    check(e == 0 && low == 0 && high == 1, "watermarks %s [%d]: %lld..%lld", multi, part, (long long)low,
          (long long)high);
  }
  e = watermarks(admin, missing, 0, &low, &high);
  check(e != 0, "watermarks of a missing topic fail: %s", rd_kafka_err2str(e));

  char values[16][64];
  rd_kafka_resp_err_t ce;
  int n = consume(topic, 0, 0, values, 16, &ce);
  /* The count is tested first, so entries that consume did not fill are never compared. */
  check(n == 5 && ce == 0 && strcmp(values[0], "0:v0") == 0 && strcmp(values[4], "4:v4") == 0,
        "simple consumer reads 5 records from offset 0 (%d)", n);

  /* DeleteRecords moves the log start; reading below it is out of range. */
  code = delete_records(admin, topic, 0, 3, &low);
  check(code == 0 && low == 3, "DeleteRecords before 3 -> %d, low watermark %lld", code, (long long)low);
  e = watermarks(admin, topic, 0, &low, &high);
  check(e == 0 && low == 3 && high == 5, "watermarks after DeleteRecords: %lld..%lld", (long long)low,
        (long long)high);
  n = consume(topic, 0, 0, values, 16, &ce);
  /* Either code will do: the broker's own out-of-range error, or the client's report that the
     "error" reset policy forbids it to pick another offset. */
  check(n == 0 && (ce == RD_KAFKA_RESP_ERR__AUTO_OFFSET_RESET || ce == RD_KAFKA_RESP_ERR_OFFSET_OUT_OF_RANGE),
        "consuming from offset 0 below the log start fails (%s)", rd_kafka_err2str(ce));
  n = consume(topic, 0, 3, values, 16, &ce);
  check(n == 2 && ce == 0 && strcmp(values[0], "3:v3") == 0 && strcmp(values[1], "4:v4") == 0,
        "consuming from offset 3 reads 3 and 4 (%d)", n);
  /* The high watermark is 5, so 6 lies beyond the log and must be refused, while 5 itself is the
     largest valid value and deletes all that is left. */
  code = delete_records(admin, topic, 0, 6, &low);
  check(code == RD_KAFKA_RESP_ERR_OFFSET_OUT_OF_RANGE, "DeleteRecords past the high watermark -> %d (1)",
        code);
  code = delete_records(admin, topic, 0, 5, &low);
  check(code == 0 && low == 5, "DeleteRecords at the high watermark empties the partition (low %lld)",
        (long long)low);
  /* The beginning now resolves to offset 5, which is also the end, so the consumer meets the end
     of the partition without a record or an error. */
  n = consume(topic, 0, RD_KAFKA_OFFSET_BEGINNING, values, 16, &ce);
  check(n == 0 && ce == 0, "an emptied partition reads nothing from the beginning (%d, %s)", n,
        rd_kafka_err2str(ce));
  /* librdkafka finds no leader for a missing topic and fails the call itself (__NOENT) without asking. */
  code = delete_records(admin, missing, 0, 0, &low);
  /* Two outcomes count as a pass: the broker's code for the partition, or the client's own
     __NOENT, -156, which delete_records turns into -1000 + 156 = -844. */
  check(code == RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART || code == -1000 - RD_KAFKA_RESP_ERR__NOENT,
        "DeleteRecords of a missing topic fails -> %d", code);

  /* DeleteTopics: once, then the topic is unknown. */
  check(delete_topic(admin, topic) == 0, "DeleteTopics %s", topic);
  code = delete_topic(admin, topic);
  check(code == RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART, "DeleteTopics again -> %d (3)", code);
  check(delete_topic(admin, multi) == 0, "DeleteTopics %s", multi);

  rd_kafka_destroy(admin);
  printf("%d failed\n", failures);
  return failures ? 1 : 0;
}
