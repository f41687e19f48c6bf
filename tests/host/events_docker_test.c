/* Every kind's lifecycle events as a host sees them: one table per kind of the events its dependency emits
 * under its own logger for a start, a soft reset, a hard reset and a stop, received through the host's log
 * callback at debug level with a dependency allow-list naming the dependency. A missing, extra, renamed or
 * re-levelled event fails, and so does one without the `dependency` field (the allow-list would drop it).
 * The container layer's own events are checked the same way. Each kind runs against the Docker engine and
 * its local image (the OAuth server runs in-process). With the allow-list set, a container whose removal
 * fails (its daemon went away behind a forwarding socket) and a LocalStack playbook whose purge is skipped
 * are reported to the host too. */
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "host_kelvo.h"

/* --- captured lines ------------------------------------------------------------------------------------ */

#define EV_MAX_LINES 2048

struct ev_line {
  uint32_t level;
  char logger[160];
  char text[1024];
};

static pthread_mutex_t ev_mutex = PTHREAD_MUTEX_INITIALIZER;
static struct ev_line ev_lines[EV_MAX_LINES];
static int ev_count;

static void ev_on_log(uint32_t level, const char* logger, uint64_t ts, const char* message, const char* file,
                      uint32_t line, void* ctx) {
  (void)ts, (void)file, (void)line, (void)ctx;
  pthread_mutex_lock(&ev_mutex);
  if (ev_count < EV_MAX_LINES) {
    struct ev_line* l = &ev_lines[ev_count++];
    l->level = level;
    snprintf(l->logger, sizeof l->logger, "%s", logger ? logger : "");
    snprintf(l->text, sizeof l->text, "%s", message ? message : "");
  }
  pthread_mutex_unlock(&ev_mutex);
}

static void ev_clear(void) {
  pthread_mutex_lock(&ev_mutex);
  ev_count = 0;
  pthread_mutex_unlock(&ev_mutex);
}

/* The message of a rendered line "[target] message | fields" (or "[target] message"). */
static void ev_message(const char* text, char* out, size_t size) {
  const char* p = strstr(text, "] ");
  p = p ? p + 2 : text;
  const char* bar = strstr(p, " | ");
  size_t n = bar ? (size_t)(bar - p) : strlen(p);
  if (n >= size) n = size - 1;
  memcpy(out, p, n);
  out[n] = 0;
}

/* The field part: after the last bar, or (an event without a message) all after the target. */
static const char* ev_fields(const char* text) {
  const char* bar = strrchr(text, '|');
  if (bar) return bar + 1;
  const char* body = strstr(text, "] ");
  return body ? body + 2 : "";
}

/* One expected event: its level (1 error … 5 trace), message and the field texts its line must hold
 * (blank-separated, each a substring of the field part, e.g. phase="start_begin" or elapsed=). */
struct ev_expect {
  uint32_t level;
  const char* message;
  const char* fields;
};

/* Whether the line's field part holds every text of `fields`. */
static int ev_has_fields(const char* text, const char* fields) {
  char copy[256];
  snprintf(copy, sizeof copy, "%s", fields ? fields : "");
  const char* part = ev_fields(text);
  for (char *save = NULL, *w = strtok_r(copy, " ", &save); w; w = strtok_r(NULL, " ", &save)) {
    if (!strstr(part, w)) return 0;
  }
  return 1;
}

/* Whether the line is rendered under `target` exactly. */
static int ev_under(const struct ev_line* l, const char* target) {
  size_t n = strlen(target);
  return l->text[0] == '[' && strncmp(l->text + 1, target, n) == 0 && l->text[n + 1] == ']';
}

/* Compares the lines received under the target `logger` (exactly that target) with `expected`, in order.
 * Lines whose message is `optional` (a poll that may or may not happen) are passed over. Every line must name
 * the dependency: its field part holds `dependency=` with `identifier` in the value. */
static void ev_check(const char* step, const char* logger, const char* identifier,
                     const struct ev_expect* expected, size_t count, const char* optional) {
  pthread_mutex_lock(&ev_mutex);
  size_t next = 0;
  int ok = 1;
  char wanted_dependency[160];
  snprintf(wanted_dependency, sizeof wanted_dependency, "dependency=\"");
  for (int i = 0; i < ev_count; i++) {
    const struct ev_line* l = &ev_lines[i];
    if (!ev_under(l, logger)) continue;
    char message[256];
    ev_message(l->text, message, sizeof message);
    if (optional && strcmp(message, optional) == 0) continue;
    const char* part = ev_fields(l->text);
    const char* dep = strstr(part, wanted_dependency);
    const int named = dep != NULL && strstr(dep, identifier) != NULL;
    if (next >= count) {
      printf("  %s: extra event: %s\n", step, l->text);
      ok = 0;
      continue;
    }
    const struct ev_expect* e = &expected[next++];
    if (strcmp(message, e->message) != 0 || l->level != e->level || !ev_has_fields(l->text, e->fields) ||
        !named) {
      printf("  %s: event %zu is\n    (%u) %s\n  expected\n    (%u) %s | %s, dependency=...%s...\n", step,
             next, l->level, l->text, e->level, e->message, e->fields ? e->fields : "", identifier);
      ok = 0;
    }
  }
  for (; next < count; next++) {
    printf("  %s: missing event: (%u) %s | %s\n", step, expected[next].level, expected[next].message,
           expected[next].fields ? expected[next].fields : "");
    ok = 0;
  }
  pthread_mutex_unlock(&ev_mutex);
  if (!ok) {
    printf("  %s: all lines of this step:\n", step);
    pthread_mutex_lock(&ev_mutex);
    for (int i = 0; i < ev_count; i++) printf("    (%u) %s\n", ev_lines[i].level, ev_lines[i].text);
    pthread_mutex_unlock(&ev_mutex);
  }
  CHECK(ok);
}

/* The text of the first line under the target `logger` with `message`, copied into out, and its logger name
 * into name; 0 when there is none. */
static int ev_find(const char* logger, const char* message, char* out, size_t size, char* name,
                   size_t name_size) {
  int found = 0;
  pthread_mutex_lock(&ev_mutex);
  for (int i = 0; i < ev_count && !found; i++) {
    char m[256];
    ev_message(ev_lines[i].text, m, sizeof m);
    if (ev_under(&ev_lines[i], logger) && strcmp(m, message) == 0) {
      snprintf(out, size, "%s", ev_lines[i].text);
      snprintf(name, name_size, "%s", ev_lines[i].logger);
      found = 1;
    }
  }
  pthread_mutex_unlock(&ev_mutex);
  return found;
}

/* --- the kinds -------------------------------------------------------------------------------------------
 */

#define D 4 /* debug */
#define W 2 /* warn */
#define EV_STEP_MAX 16

struct ev_kind {
  const char* name;
  /* the dependency's JSON: an identifier (%s), then at most two ports (%d), the rest ignored */
  const char* dependency;
  const char* logger;       /* the target of the dependency's own events */
  const char* layer_logger; /* the target of its container layer's events; null for none */
  const char* layer_started;
  const char* layer_stopped;
  const char* optional; /* a readiness poll that may show up in a start */
  struct ev_expect start[EV_STEP_MAX];
  struct ev_expect soft[EV_STEP_MAX];
  struct ev_expect hard[EV_STEP_MAX];
  struct ev_expect stop[EV_STEP_MAX];
};

#define STARTING \
  { D, "starting", "phase=\"start_begin\"" }
#define CONTAINER_STARTED \
  { D, "container start finished", "elapsed=" }
#define READY \
  { D, "readiness wait finished", "elapsed=" }
#define STARTED \
  { D, "started", "elapsed=" }
#define STOPPING \
  { D, "stopping", "phase=\"stop_begin\"" }
#define STOPPED \
  { D, "stopped", "elapsed=" }
#define RESTARTING(what) \
  { D, "restarting " what, "phase=\"hard_reset\"" }
#define PROVISIONED \
  { D, "provisioned localstack resources", "queue_count=1, lambda_count=0, bus_count=0, rule_count=0" }

static const struct ev_kind kinds[] = {
    {"postgres",
     "{\"type\": \"postgres\", \"identifier\": \"%s\", \"port\": %d,"
     " \"startup_sql_scripts\": [\"CREATE TABLE items (id int);\"]}",
     "kelvo_postgres::postgres_dependency",
     "kelvo_postgres::postgres_dependency::postgres_container_impl",
     "phase=\"container_started\"",
     "phase=\"container_stopped\"",
     NULL,
     {STARTING,
      CONTAINER_STARTED,
      READY,
      {D, "running startup sql scripts", "script_count=1"},
      {D, "executing startup sql script", "script_index=1, script_total=1"},
      {D, "startup sql scripts complete", ""},
      {D, "startup scripts finished", "elapsed="},
      {D, "started and ready", "elapsed="}},
     {{D, "drop and recreate schema", "phase=\"soft_reset\""},
      {D, "running startup sql scripts", "script_count=1"},
      {D, "executing startup sql script", "script_index=1, script_total=1"},
      {D, "startup sql scripts complete", ""}},
     {RESTARTING("postgres container"),
      {D, "running startup sql scripts", "script_count=1"},
      {D, "executing startup sql script", "script_index=1, script_total=1"},
      {D, "startup sql scripts complete", ""}},
     {STOPPING, STOPPED}},
    {"http",
     "{\"type\": \"http\", \"identifier\": \"%s\", \"port\": %d}",
     "kelvo_http::http_dependency",
     "kelvo_http::http_dependency::container_impl",
     "phase=\"dependency_started\"",
     "phase=\"dependency_stopped\"",
     "admin url not available yet",
     {STARTING, CONTAINER_STARTED, READY, STARTED},
     {{D, "reset mappings and request journal", "phase=\"soft_reset\""}},
     {RESTARTING("http container")},
     {STOPPING, STOPPED}},
    {"localstack",
     "{\"type\": \"localstack\", \"identifier\": \"%s\", \"port\": %d, \"services\": [\"sqs\"],"
     " \"queues\": [{\"name\": \"events-in\"}]}",
     "kelvo_localstack::localstack_dependency",
     "kelvo_localstack::localstack_dependency::container_impl",
     "phase=\"container_started\"",
     "phase=\"container_stopped\"",
     "localstack endpoint not ready yet",
     {STARTING, CONTAINER_STARTED, READY, PROVISIONED, STARTED},
     {{D, "soft reset: queue purged", "queue=\"events-in\""}},
     {RESTARTING("localstack container"), PROVISIONED},
     {STOPPING, STOPPED}},
    {"smtp",
     "{\"type\": \"smtp\", \"identifier\": \"%s\", \"port\": %d, \"ui_port\": %d}",
     "kelvo_smtp::smtp_dependency",
     "kelvo_smtp::smtp_dependency::container_impl",
     "phase=\"container_started\"",
     "phase=\"container_stopped\"",
     "smtp address not ready yet",
     {STARTING, CONTAINER_STARTED, READY, STARTED},
     {{W, "soft reset skipped: no reset primitive without an smtp client", ""}},
     {RESTARTING("smtp container")},
     {STOPPING, STOPPED}},
    {"temporal",
     "{\"type\": \"temporal\", \"identifier\": \"%s\", \"port\": %d, \"ui_port\": %d}",
     "kelvo_temporal::temporal_dependency",
     "kelvo_temporal::temporal_dependency::container_impl",
     "phase=\"container_started\"",
     "phase=\"container_stopped\"",
     "temporal grpc endpoint not ready yet",
     {STARTING, CONTAINER_STARTED, READY, STARTED},
     {{W, "soft reset skipped: no reset primitive without a temporal client", ""}},
     {RESTARTING("temporal container")},
     {STOPPING, STOPPED}},
    {"kafka",
     "{\"type\": \"kafka\", \"identifier\": \"%s\", \"port\": %d, \"topics\": [\"orders\"]}",
     "kelvo_kafka::kafka_dependency",
     "kelvo_kafka::kafka_dependency::container_impl",
     "phase=\"container_started\"",
     "phase=\"container_stopped\"",
     "kafka bootstrap servers not ready yet",
     {STARTING, CONTAINER_STARTED, READY, {D, "topics created", "topic_count=1"}, STARTED},
     {{D, "soft reset: topic messages cleared", "topic=\"orders\""}},
     {RESTARTING("kafka container"), {D, "topics created", "topic_count=1"}},
     {STOPPING, STOPPED}},
    {"mssql",
     "{\"type\": \"mssql\", \"identifier\": \"%s\", \"port\": %d, \"startup_sql_scripts\": []}",
     "kelvo_mssql::mssql_dependency",
     "kelvo_mssql::mssql_dependency::mssql_container_impl",
     "phase=\"container_started\"",
     "phase=\"container_stopped\"",
     NULL,
     {STARTING,
      CONTAINER_STARTED,
      READY,
      {D, "ensured database exists", ""},
      {D, "running startup sql scripts", "script_count=0"},
      {D, "startup sql scripts complete", ""},
      {D, "startup scripts finished", "elapsed="},
      {D, "captured managed table snapshot", ""},
      {D, "started and ready", "elapsed="}},
     {{D, "drop and recreate database", "phase=\"soft_reset\""},
      {D, "running startup sql scripts", "script_count=0"},
      {D, "startup sql scripts complete", ""}},
     {RESTARTING("mssql container"),
      {D, "ensured database exists", ""},
      {D, "running startup sql scripts", "script_count=0"},
      {D, "startup sql scripts complete", ""},
      {D, "captured managed table snapshot", ""}},
     {STOPPING, STOPPED}},
    /* In-process: a hard reset is its own stop and start; "started" names the issuer. */
    {"oauth",
     "{\"type\": \"oauth\", \"identifier\": \"%s\"}",
     "kelvo_oauth::oauth_dependency",
     NULL,
     NULL,
     NULL,
     NULL,
     {STARTING, {D, "started", "issuer=\"https://127.0.0.1: elapsed="}},
     {{D, "no-op", "phase=\"soft_reset\""}},
     {RESTARTING("oauth server"),
      STOPPING,
      {D, "stopped", "phase=\"stopped\""},
      STARTING,
      {D, "started", "issuer=\"https://127.0.0.1: elapsed="}},
     {STOPPING, {D, "stopped", "phase=\"stopped\""}}},
};

static size_t ev_len(const struct ev_expect* e) {
  size_t n = 0;
  while (n < EV_STEP_MAX && e[n].message) n++;
  return n;
}

/* The layer's events of one step: `started` and `stopped` counts of its two phases, each naming the
 * dependency. */
static void layer_check(const struct ev_kind* k, const char* step, const char* identifier, int started,
                        int stopped) {
  if (!k->layer_logger) return;
  int seen_started = 0, seen_stopped = 0, unnamed = 0;
  pthread_mutex_lock(&ev_mutex);
  for (int i = 0; i < ev_count; i++) {
    const struct ev_line* l = &ev_lines[i];
    if (!ev_under(l, k->layer_logger)) continue;
    const char* part = ev_fields(l->text);
    if (strstr(part, k->layer_started)) seen_started++;
    if (strstr(part, k->layer_stopped)) seen_stopped++;
    const char* dep = strstr(part, "dependency=\"");
    if (!dep || !strstr(dep, identifier)) unnamed++;
  }
  pthread_mutex_unlock(&ev_mutex);
  if (seen_started != started || seen_stopped != stopped || unnamed != 0)
    printf("  %s %s: layer events: %d started (want %d), %d stopped (want %d), %d without the dependency\n",
           k->name, step, seen_started, started, seen_stopped, stopped, unnamed);
  CHECK(seen_started == started);
  CHECK(seen_stopped == stopped);
  CHECK(unnamed == 0);
}

static void run_kind(const struct ev_kind* k) {
  char suffix[8], id[64], dependency[512], config[1024], step[64];
  host_random_suffix(suffix);
  snprintf(id, sizeof id, "hosttest-ev-%s-%s", k->name, suffix);
  snprintf(dependency, sizeof dependency, k->dependency, id, host_free_port(), host_free_port());
  snprintf(config, sizeof config, "{\"match_name\": \"events-host-test\", \"dependencies\": [%s]}",
           dependency);
  host_allow_dependency(id);
  ev_clear();

  char* err = NULL;
  KelvoHandle* kelvo = KELVO(kelvo_open)("events-host", config, &err);
  CHECK(kelvo != NULL);
  if (err) printf("  %s: open failed: %s\n", k->name, err);
  host_take(&err);
  if (!kelvo) return;
  snprintf(step, sizeof step, "%s start", k->name);
  ev_check(step, k->logger, id, k->start, ev_len(k->start), k->optional);
  layer_check(k, "start", id, 1, 0);
  if (strcmp(k->name, "oauth") == 0) {
    /* port 0 (the default): the issuer names the port the server took */
    char line[1024], name[160];
    CHECK(ev_find(k->logger, "started", line, sizeof line, name, sizeof name));
    const char* issuer = strstr(line, "issuer=\"https://127.0.0.1:");
    CHECK(issuer != NULL && atoi(issuer + strlen("issuer=\"https://127.0.0.1:")) > 0);
  }

  ev_clear();
  CHECK(KELVO(kelvo_soft_reset)(kelvo, id, &err) == 0);
  if (err) printf("  %s: soft reset failed: %s\n", k->name, err);
  host_take(&err);
  snprintf(step, sizeof step, "%s soft reset", k->name);
  ev_check(step, k->logger, id, k->soft, ev_len(k->soft), NULL);
  if (strcmp(k->name, "oauth") == 0) {
    /* the dependency's events go under its own logger name, the server's module is another */
    char line[1024], name[160] = "";
    CHECK(ev_find(k->logger, "no-op", line, sizeof line, name, sizeof name));
    CHECK_STR(name, k->logger);
  }
  layer_check(k, "soft reset", id, 0, 0);

  ev_clear();
  CHECK(KELVO(kelvo_hard_reset)(kelvo, id, &err) == 0);
  if (err) printf("  %s: hard reset failed: %s\n", k->name, err);
  host_take(&err);
  snprintf(step, sizeof step, "%s hard reset", k->name);
  ev_check(step, k->logger, id, k->hard, ev_len(k->hard), k->optional);
  layer_check(k, "hard reset", id, 1, 1);

  ev_clear();
  KELVO(kelvo_close)(kelvo);
  snprintf(step, sizeof step, "%s stop", k->name);
  ev_check(step, k->logger, id, k->stop, ev_len(k->stop), NULL);
  layer_check(k, "stop", id, 0, 1);
  if (k->layer_logger) CHECK(host_containers_named(id) == 0);
  KELVO(kelvo_dispatcher_dependency_allow_json_set)("[]");
}

static const struct ev_kind* kind_named(const char* name) {
  for (size_t i = 0; i < sizeof kinds / sizeof kinds[0]; i++)
    if (strcmp(kinds[i].name, name) == 0) return &kinds[i];
  return NULL;
}

static void setup(void) {
  KELVO(kelvo_add_log_target)(ev_on_log, NULL);
  KELVO(kelvo_set_log_level)(4);
}

/* --- a daemon that goes away ------------------------------------------------------------------------------
 */

/* A Unix socket that forwards every connection to the real daemon until proxy_stop() closes it and every
 * connection it carries: from then on the library finds no daemon there. */
static struct {
  int listener;
  char path[108];
  volatile int stop;
  int active;
  pthread_mutex_t mutex;
  pthread_t thread;
} proxy = {.mutex = PTHREAD_MUTEX_INITIALIZER};

static void* proxy_pump(void* arg) {
  int client = (int)(intptr_t)arg;
  int upstream = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un a;
  memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "/var/run/docker.sock");
  if (connect(upstream, (struct sockaddr*)&a, sizeof a) == 0) {
    char buf[65536];
    while (!proxy.stop) {
      struct pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      int done = 0;
      for (int i = 0; i < 2 && !done; i++) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          done = 1;
          break;
        }
        int to = i == 0 ? upstream : client;
        for (ssize_t off = 0; off < n;) {
          ssize_t w = write(to, buf + off, (size_t)(n - off));
          if (w <= 0) {
            done = 1;
            break;
          }
          off += w;
        }
      }
      if (done) break;
    }
  }
  close(upstream);
  close(client);
  pthread_mutex_lock(&proxy.mutex);
  proxy.active--;
  pthread_mutex_unlock(&proxy.mutex);
  return NULL;
}

static void* proxy_serve(void* arg) {
  (void)arg;
  while (!proxy.stop) {
    struct pollfd p = {proxy.listener, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept(proxy.listener, NULL, NULL);
    if (fd < 0) continue;
    pthread_mutex_lock(&proxy.mutex);
    proxy.active++;
    pthread_mutex_unlock(&proxy.mutex);
    pthread_t t;
    if (pthread_create(&t, NULL, proxy_pump, (void*)(intptr_t)fd) == 0) {
      pthread_detach(t);
    } else {
      close(fd);
      pthread_mutex_lock(&proxy.mutex);
      proxy.active--;
      pthread_mutex_unlock(&proxy.mutex);
    }
  }
  return NULL;
}

static void proxy_start(void) {
  struct sockaddr_un a;
  memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  snprintf(proxy.path, sizeof proxy.path, "/tmp/kelvo-host-events-%d.sock", (int)getpid());
  snprintf(a.sun_path, sizeof a.sun_path, "%s", proxy.path);
  unlink(proxy.path);
  proxy.listener = socket(AF_UNIX, SOCK_STREAM, 0);
  CHECK(bind(proxy.listener, (struct sockaddr*)&a, sizeof a) == 0);
  CHECK(listen(proxy.listener, 64) == 0);
  char docker_host[160];
  snprintf(docker_host, sizeof docker_host, "unix://%s", proxy.path);
  setenv("DOCKER_HOST", docker_host, 1);
  pthread_create(&proxy.thread, NULL, proxy_serve, NULL);
}

static void proxy_stop(void) {
  proxy.stop = 1;
  pthread_join(proxy.thread, NULL);
  close(proxy.listener);
  unlink(proxy.path);
  for (int i = 0; i < 200; i++) {
    pthread_mutex_lock(&proxy.mutex);
    int active = proxy.active;
    pthread_mutex_unlock(&proxy.mutex);
    if (active == 0) break;
    host_sleep_ms(25);
  }
}

/* The daemon goes away before close: the container cannot be removed, and the warning that says so (its
 * container, the error, the dependency) reaches a host whose allow-list names the dependency. */
static void removal_failure_reaches_the_host(void) {
  setup();
  char suffix[8], id[64], config[512], cmd[256];
  host_random_suffix(suffix);
  snprintf(id, sizeof id, "hosttest-ev-rmfail-%s", suffix);
  snprintf(
      config, sizeof config,
      "{\"match_name\": \"events-host-test\", \"dependencies\": [{\"type\": \"smtp\", \"identifier\": \"%s\","
      " \"port\": %d, \"ui_port\": %d}]}",
      id, host_free_port(), host_free_port());
  host_allow_dependency(id);
  proxy_start();
  char* err = NULL;
  KelvoHandle* kelvo = KELVO(kelvo_open)("events-host", config, &err);
  CHECK(kelvo != NULL);
  if (err) printf("  open failed: %s\n", err);
  host_take(&err);
  proxy_stop();
  ev_clear();
  if (kelvo) KELVO(kelvo_close)(kelvo);
  char line[1024], name[160];
  const int found = ev_find("kelvo_smtp::smtp_dependency::container_impl", "container removal failed", line,
                            sizeof line, name, sizeof name);
  CHECK(found);
  if (found) {
    printf("  %s\n", line);
    char want[160];
    snprintf(want, sizeof want, "container=\"%s\"", id);
    CHECK(strstr(ev_fields(line), want) != NULL);
    CHECK(strstr(ev_fields(line), "error=") != NULL);
    snprintf(want, sizeof want, "dependency=\"%s\"", id);
    CHECK(strstr(ev_fields(line), want) != NULL);
  }
  pthread_mutex_lock(&ev_mutex);
  int warned = 0;
  for (int i = 0; i < ev_count; i++) {
    char m[256];
    ev_message(ev_lines[i].text, m, sizeof m);
    if (strcmp(m, "container removal failed") == 0 &&
        ev_under(&ev_lines[i], "kelvo_smtp::smtp_dependency::container_impl"))
      warned = ev_lines[i].level == W;
  }
  pthread_mutex_unlock(&ev_mutex);
  CHECK(warned);
  /* what the library could not remove, the test does, through the real daemon */
  unsetenv("DOCKER_HOST");
  snprintf(cmd, sizeof cmd, "docker rm -f %s >/dev/null 2>&1", id);
  if (system(cmd) != 0) printf("  no container %s left to remove\n", id);
  CHECK(host_containers_named(id) == 0);
  KELVO(kelvo_dispatcher_dependency_allow_json_set)("[]");
}

/* A LocalStack playbook dropped after its dependency's container was replaced skips the purge with a
 * warning; with the allow-list naming the dependency, the host gets it. */
static void localstack_purge_skipped_reaches_the_host(void) {
  char suffix[8], id[64], config[1024];
  host_random_suffix(suffix);
  snprintf(id, sizeof id, "hosttest-ev-purge-%s", suffix);
  snprintf(
      config, sizeof config,
      "{\"match_name\": \"events-host-test\", \"dependencies\": [{\"type\": \"localstack\", \"identifier\":"
      " \"%s\", \"port\": %d, \"services\": [\"sqs\"], \"queues\": [{\"name\": \"events-in\"}]}],"
      " \"playbooks\": [{\"identifier\": \"ls-purge\", \"kind\": \"localstack\", \"dependency_identifier\":"
      " \"%s\", \"exec_on_dependency_start\": false}]}",
      id, host_free_port(), id);
  host_allow_dependency(id);
  char* err = NULL;
  KelvoHandle* kelvo = KELVO(kelvo_open)("events-host", config, &err);
  CHECK(kelvo != NULL);
  if (err) printf("  open failed: %s\n", err);
  host_take(&err);
  if (!kelvo) return;
  PlaybookHandle* pb = KELVO(kelvo_match_playbook_run)(kelvo, "ls-purge", &err);
  CHECK(pb != NULL);
  host_take(&err);
  char line[1024], name[160];
  CHECK(ev_find("kelvo_localstack::playbook", "purged queues; clean state", line, sizeof line, name,
                sizeof name));
  CHECK(KELVO(kelvo_hard_reset)(kelvo, id, &err) == 0);
  host_take(&err);
  ev_clear();
  if (pb) CHECK(KELVO(kelvo_active_playbook_drop)(pb, &err) == 0);
  host_take(&err);
  const int found =
      ev_find("kelvo_localstack::playbook", "drop cleanup: dependency container changed; purge skipped", line,
              sizeof line, name, sizeof name);
  CHECK(found);
  if (found) {
    char want[160];
    snprintf(want, sizeof want, "dependency=\"%s\"", id);
    CHECK(strstr(ev_fields(line), want) != NULL);
    CHECK(strstr(ev_fields(line), "playbook_id=\"ls-purge\"") != NULL);
  }
  KELVO(kelvo_close)(kelvo);
  CHECK(host_containers_named(id) == 0);
  KELVO(kelvo_dispatcher_dependency_allow_json_set)("[]");
}

static void postgres(void) {
  run_kind(kind_named("postgres"));
}
static void http(void) {
  run_kind(kind_named("http"));
}
static void localstack(void) {
  run_kind(kind_named("localstack"));
}
static void smtp(void) {
  run_kind(kind_named("smtp"));
}
static void temporal(void) {
  run_kind(kind_named("temporal"));
}
static void kafka(void) {
  run_kind(kind_named("kafka"));
}
static void mssql(void) {
  run_kind(kind_named("mssql"));
}
static void oauth(void) {
  run_kind(kind_named("oauth"));
}

int main(int argc, char** argv) {
  static const struct host_case cases[] = {
      {"setup", setup, HOST_SHARED},
      {"oauth", oauth, HOST_SHARED},
      {"postgres", postgres, HOST_SHARED},
      {"http", http, HOST_SHARED},
      {"localstack", localstack, HOST_SHARED},
      {"smtp", smtp, HOST_SHARED},
      {"temporal", temporal, HOST_SHARED},
      {"kafka", kafka, HOST_SHARED},
      {"mssql", mssql, HOST_SHARED},
      {"localstack_purge_skipped_reaches_the_host", localstack_purge_skipped_reaches_the_host, HOST_SHARED},
      {"removal_failure_reaches_the_host", removal_failure_reaches_the_host, HOST_FRESH},
  };
  return host_run(argc, argv, cases, sizeof cases / sizeof cases[0]);
}
