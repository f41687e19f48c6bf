/* The Kafka dependency through the C interface, against the Docker engine and the stand-in broker images of
 * both flavours: a Kelvo with one Kafka dependency and two topics on a match network, records written and
 * read with kcat through the published port and from a container on the network, a soft reset that empties
 * the topics, a hard reset, close; afterwards no container or network of the test is left. An unknown flavour
 * is refused at open, and so is an identifier too long for the readiness check's topic. The confluent flavour
 * runs its default image, Confluent Platform 8, as a KRaft node. */
#include "host_kelvo.h"

struct flavour {
  const char* name;   /* the configuration's `flavor` */
  const char* short_; /* in names */
};

static const struct flavour flavours[] = {{"apache_native", "kraft"}, {"confluent", "cp"}};

/* The records of a topic from its beginning through the published port, joined by '|' ("" when none). */
static void consume(int port, const char* topic, char* out, size_t size) {
  char cmd[256];
  snprintf(cmd, sizeof cmd, "kcat -C -b %s:%d -t %s -o beginning -e -q -m 5 2>/dev/null | paste -sd '|'",
           host_published(), port, topic);
  host_command_output(cmd, out, size);
}

static int produce(int port, const char* topic, const char* value) {
  char cmd[256];
  snprintf(cmd, sizeof cmd, "echo %s | kcat -P -b %s:%d -t %s -p 0 2>/dev/null; echo $?", value,
           host_published(), port, topic);
  char rc[16];
  host_command_output(cmd, rc, sizeof rc);
  return strcmp(rc, "0") == 0;
}

static int topic_listed(int port, const char* topic) {
  char cmd[256];
  snprintf(cmd, sizeof cmd, "kcat -L -b %s:%d 2>/dev/null | grep -c 'topic \"%s\"'", host_published(), port,
           topic);
  char n[16];
  host_command_output(cmd, n, sizeof n);
  return atoi(n);
}

static void one_flavour(const struct flavour* f) {
  char suffix[8];
  host_random_suffix(suffix);
  char id[64], network[64];
  snprintf(id, sizeof id, "hosttest-kafka-%s-%s", f->short_, suffix);
  snprintf(network, sizeof network, "kelvo-hosttest-net-%s", suffix);
  const int port = host_free_port();
  CHECK(port > 0);

  char config[1024];
  snprintf(
      config, sizeof config,
      "{\"network\": \"%s\", \"match_name\": \"kafka-host-test\","
      " \"dependencies\": [{\"type\": \"kafka\", \"identifier\": \"%s\", \"flavor\": \"%s\", \"port\": %d,"
      "   \"topics\": [\"orders\", \"audit\"]}]}",
      network, id, f->name, port);
  host_watch_published();
  KelvoHandle* kelvo = host_open_ok("kafka-host", config);
  if (!kelvo) return;
  char* err = NULL;
  CHECK(host_containers_named(id) == 1);
  CHECK(host_networks_named(network) == 1);

  CHECK(topic_listed(port, "orders") == 1);
  CHECK(topic_listed(port, "audit") == 1);
  CHECK(topic_listed(port, "kelvo_healthcheck_") == 0);
  CHECK(produce(port, "orders", "first"));
  CHECK(produce(port, "orders", "second"));
  CHECK(produce(port, "audit", "note"));
  char got[256];
  consume(port, "orders", got, sizeof got);
  CHECK_STR(got, "first|second");
  consume(port, "audit", got, sizeof got);
  CHECK_STR(got, "note");

  /* a container on the match network writes through the DOCKER listener, under the container's name (the
   * id, already a slug) */
  char cmd[512];
  snprintf(
      cmd, sizeof cmd,
      "echo from-network | docker run --rm -i --network %s kelvo-test/kcat:1 -P -b %s:29092 -t audit -p 0 "
      ">/dev/null 2>&1; echo $?",
      network, id);
  char rc[16];
  host_command_output(cmd, rc, sizeof rc);
  CHECK_STR(rc, "0");
  consume(port, "audit", got, sizeof got);
  CHECK_STR(got, "note|from-network");

  /* the soft reset empties both topics; they take records again */
  CHECK(KELVO(kelvo_soft_reset)(kelvo, id, &err) == 0);
  CHECK_STR(err, NULL);
  if (err) KELVO(kelvo_free_string)(err), err = NULL;
  consume(port, "orders", got, sizeof got);
  CHECK_STR(got, "");
  consume(port, "audit", got, sizeof got);
  CHECK_STR(got, "");
  CHECK(produce(port, "orders", "third"));
  consume(port, "orders", got, sizeof got);
  CHECK_STR(got, "third");

  /* the hard reset restarts the broker on the same port with the topics made again */
  CHECK(KELVO(kelvo_hard_reset)(kelvo, id, &err) == 0);
  CHECK_STR(err, NULL);
  if (err) KELVO(kelvo_free_string)(err), err = NULL;
  CHECK(topic_listed(port, "orders") == 1);
  consume(port, "orders", got, sizeof got);
  CHECK_STR(got, "");
  CHECK(produce(port, "orders", "fourth"));
  consume(port, "orders", got, sizeof got);
  CHECK_STR(got, "fourth");

  host_close_leaves_nothing(&kelvo, id, network);
}

static void kraft(void) {
  one_flavour(&flavours[0]);
}
static void confluent(void) {
  one_flavour(&flavours[1]);
}

/* Only the two flavour names, exactly as written, are accepted; nothing is started for another. */
static void unknown_flavour_is_refused(void) {
  static const char* const refused[] = {"Confluent", "confluent ", "", "kraft"};
  for (size_t i = 0; i < sizeof refused / sizeof refused[0]; i++) {
    char config[512];
    snprintf(config, sizeof config,
             "{\"dependencies\": [{\"type\": \"kafka\", \"identifier\": \"hosttest-kafka-refused\","
             " \"flavor\": \"%s\"}]}",
             refused[i]);
    char* err = NULL;
    KelvoHandle* k = KELVO(kelvo_open)("kafka-host-refused", config, &err);
    CHECK(k == NULL);
    char expected[128];
    snprintf(expected, sizeof expected, "unknown kafka flavor '%s'", refused[i]);
    CHECK(err != NULL && strstr(err, expected) != NULL);
    if (err && !strstr(err, expected)) printf("  got: %s\n", err);
    if (err) KELVO(kelvo_free_string)(err);
    if (k) KELVO(kelvo_close)(k);
  }
  CHECK(host_containers_named("hosttest-kafka-refused") == 0);
}

/* An identifier whose readiness-check topic ("kelvo_healthcheck_" and the id) would pass Kafka's 249
 * characters is refused at the open, naming the cause, before anything is started. Identifiers are held to
 * 128 bytes when the configuration is read, so that rule refuses it first; the Kafka layer's own check of
 * the topic's length covers dependencies built without a configuration. */
static void too_long_identifier_is_refused(void) {
  char identifier[256];
  snprintf(identifier, sizeof identifier, "hosttest-kafka-long-%0213d", 0); /* 233 characters */
  char config[512];
  snprintf(config, sizeof config, "{\"dependencies\": [{\"type\": \"kafka\", \"identifier\": \"%s\"}]}",
           identifier);
  char* err = NULL;
  KelvoHandle* k = KELVO(kelvo_open)("kafka-host-long", config, &err);
  CHECK(k == NULL);
  const char* expected = "is 233 bytes long; at most 128 are accepted";
  CHECK(err != NULL && strstr(err, expected) != NULL);
  if (err && !strstr(err, expected)) printf("  got: %s\n", err);
  if (err) KELVO(kelvo_free_string)(err);
  if (k) KELVO(kelvo_close)(k);
  CHECK(host_containers_named("hosttest-kafka-long") == 0);
}

int main(int argc, char** argv) {
  static const struct host_case cases[] = {
      {"unknown_flavour_is_refused", unknown_flavour_is_refused, HOST_SHARED},
      {"too_long_identifier_is_refused", too_long_identifier_is_refused, HOST_SHARED},
      {"kraft", kraft, HOST_SHARED},
      {"confluent", confluent, HOST_SHARED},
  };
  return host_run(argc, argv, cases, sizeof cases / sizeof cases[0]);
}
