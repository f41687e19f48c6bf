/* The HTTP stub dependency through the C interface, against the Docker engine and the local WireMock image:
 * a Kelvo whose managed playbook runs at start, ad-hoc playbooks with several mappings and a response
 * sequence, verification with exact and minimum counts, two playbooks counting only their own requests, drop
 * removing exactly its own mappings and journal entries, a soft reset, and close; afterwards no container or
 * network of the test is left. A stub server on port 0 keeps its host port across a hard reset: a playbook
 * opened before it still verifies and drops. */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "host_kelvo.h"

static char id[64];
static char network[64];
static char base[300]; /* http://<where published ports are reached>:<port> */
static int port;
static KelvoHandle* kelvo;
static PlaybookHandle* orders; /* the first ad-hoc playbook */
static PlaybookHandle* other;  /* the second one */

/* Sends a request to the stub server; its status code (0 when none came). */
static int request(const char* method, const char* path) {
  char cmd[512], out[64];
  snprintf(cmd, sizeof cmd, "curl -s -o /dev/null -w '%%{http_code}' -X %s '%s%s'", method, base, path);
  host_command_output(cmd, out, sizeof out);
  return atoi(out);
}

/* The number of stub mappings on the server. */
static int mapping_count(void) {
  char cmd[512], out[64];
  snprintf(cmd, sizeof cmd, "curl -s '%s/__admin/mappings' | grep -c '\"uuid\"'", base);
  host_command_output(cmd, out, sizeof out);
  return atoi(out);
}

static int starts_with(const char* s, const char* prefix) {
  return s != NULL && strncmp(s, prefix, strlen(prefix)) == 0;
}

static KelvoStatus verify(PlaybookHandle* pb, const char* spec, char** err) {
  return KELVO(kelvo_http_playbook_verify)(pb, spec, err);
}

/* --- cases --------------------------------------------------------------------------------------------- */

static void open_with_managed_playbook(void) {
  char suffix[8];
  host_random_suffix(suffix);
  snprintf(id, sizeof id, "hosttest-http-%s", suffix);
  snprintf(network, sizeof network, "kelvo-hosttest-net-%s", suffix);
  port = host_free_port();
  CHECK(port > 0);
  host_watch_published();

  char config[4096];
  snprintf(
      config, sizeof config,
      "{\"network\": \"%s\", \"match_name\": \"http-host-test\","
      " \"dependencies\": [{\"type\": \"http\", \"identifier\": \"%s\", \"port\": %d}],"
      " \"playbooks\": ["
      "  {\"identifier\": \"boot-stubs\", \"kind\": \"http\", \"dependency_identifier\": \"%s\","
      "   \"mappings\": [{\"method\": \"get\", \"url_path\": \"/boot\", \"status\": 200}]},"
      "  {\"identifier\": \"later-stubs\", \"kind\": \"http\", \"dependency_identifier\": \"%s\","
      "   \"exec_on_dependency_start\": false,"
      "   \"mappings\": [{\"method\": \"GET\", \"url_path\": \"/later\", \"json_body\": {\"ok\": true}}]}]}",
      network, id, port, id, id);
  kelvo = host_open_ok("http-host", config);
  if (!kelvo) return;
  char* err = NULL;
  snprintf(base, sizeof base, "http://%s:%d", host_published(), port);
  /* the playbook marked to run at start is in place; the other one is not */
  CHECK(request("GET", "/boot") == 200);
  CHECK(request("GET", "/later") == 404);
  CHECK(host_networks_named("kelvo-hosttest-net-") >= 1);

  PlaybookHandle* later = KELVO(kelvo_match_playbook_run)(kelvo, "later-stubs", &err);
  CHECK(later != NULL);
  CHECK_STR(err, NULL);
  host_take(&err);
  CHECK(request("GET", "/later") == 200);
  CHECK(verify(later, "{\"method\": \"get\", \"url_path\": \"/later\", \"expected_count\": 1}", &err) == 0);
  CHECK_STR(err, NULL);
  host_take(&err);
  CHECK(KELVO(kelvo_active_playbook_drop)(later, &err) == 0);
  CHECK_STR(err, NULL);
  host_take(&err);
  CHECK(request("GET", "/later") == 404);
  CHECK(request("GET", "/boot") == 200);
}

static void open_refusals(void) {
  if (!kelvo) return;
  char* err = NULL;
  char spec[512];
  CHECK(KELVO(kelvo_http_playbook_open)(kelvo, "{\"dependency_identifier\": \"x\", \"mappings\": []}",
                                        &err) == NULL);
  CHECK_STR(err, "kelvo_http_playbook_open: mappings must not be empty");
  host_take(&err);
  CHECK(KELVO(kelvo_http_playbook_open)(
            kelvo,
            "{\"dependency_identifier\": \"nope\", \"mappings\": [{\"method\": \"GET\", \"url_path\": \"/\", "
            "\"status\": 200}]}",
            &err) == NULL);
  CHECK_STR(err, "kelvo_http_playbook_open: dependency 'nope' not found");
  host_take(&err);
  snprintf(spec, sizeof spec,
           "{\"dependency_identifier\": \"%s\", \"mappings\": [{\"method\": \"GET\", \"url_path\": \"/a\", "
           "\"status\": 200}, {\"method\": \"PATCH\", \"url_path\": \"/b\", \"status\": 200}]}",
           id);
  const int before = mapping_count();
  CHECK(KELVO(kelvo_http_playbook_open)(kelvo, spec, &err) == NULL);
  CHECK_STR(err, "kelvo_http_playbook_open: unsupported HTTP method: PATCH");
  host_take(&err);
  CHECK(mapping_count() == before);
  CHECK(KELVO(kelvo_http_playbook_open)(kelvo, "{", &err) == NULL);
  CHECK(starts_with(err, "kelvo_http_playbook_open: spec parse failed: "));
  host_take(&err);
  CHECK(KELVO(kelvo_http_playbook_open)(NULL, "{}", &err) == NULL);
  CHECK_STR(err, "kelvo_http_playbook_open: kelvo handle must not be null");
  host_take(&err);
}

static void playbooks_sequences_and_verification(void) {
  if (!kelvo) return;
  char* err = NULL;
  char spec[2048];
  const int before = mapping_count();
  snprintf(
      spec, sizeof spec,
      "{\"dependency_identifier\": \"%s\", \"mappings\": ["
      " {\"method\": \"GET\", \"url_path\": \"/orders\", \"responses\": [{\"status\": 200}, {\"status\": "
      "201},"
      "  {\"status\": 202}]},"
      " {\"method\": \"POST\", \"url_path\": \"/items\", \"status\": 201, \"expect\": {\"kind\": \"exactly\","
      "  \"count\": 1}},"
      " {\"method\": \"DELETE\", \"url_path\": \"/items\", \"response\": {\"status\": 204}}]}",
      id);
  orders = KELVO(kelvo_http_playbook_open)(kelvo, spec, &err);
  CHECK(orders != NULL);
  CHECK_STR(err, NULL);
  host_take(&err);
  if (!orders) return;
  CHECK(mapping_count() == before + 5);

  /* the sequence is served in order, its last response repeating */
  CHECK(request("GET", "/orders") == 200);
  CHECK(request("GET", "/orders?page=2") == 201);
  CHECK(request("GET", "/orders") == 202);
  CHECK(request("GET", "/orders") == 202);
  CHECK(request("GET", "/orders/") == 404);
  CHECK(request("POST", "/items") == 201);

  CHECK(verify(orders, "{\"method\": \"GET\", \"url_path\": \"/orders\", \"expected_count\": 4}", &err) == 0);
  CHECK_STR(err, NULL);
  CHECK(verify(orders, "{\"method\": \"get\", \"url_path\": \"/orders\", \"minimum_count\": 2}", &err) == 0);
  CHECK(verify(orders, "{\"method\": \"DELETE\", \"url_path\": \"/items\", \"expected_count\": 0}", &err) ==
        0);
  CHECK(verify(orders, "{\"method\": \"POST\", \"url_path\": \"/items\", \"minimum_count\": 0}", &err) == 0);
  CHECK_STR(err, NULL);

  CHECK(verify(orders, "{\"method\": \"GET\", \"url_path\": \"/orders\", \"expected_count\": 3}", &err) == 2);
  CHECK(starts_with(
      err,
      "kelvo_http_playbook_verify: \n\nPlaybook verification failed for: GET /orders\n\n  Expected "
      "exactly 3 request(s), but received 4.\n\nAll requests received:\n  1. "));
  CHECK(err != NULL && strstr(err, ". GET /orders?page=2\n") != NULL &&
        strstr(err, ". GET /orders/\n") != NULL);
  CHECK(err != NULL && err[strlen(err) - 1] == '\n');
  host_take(&err);
  CHECK(verify(orders, "{\"method\": \"GET\", \"url_path\": \"/orders\", \"minimum_count\": 5}", &err) == 2);
  CHECK(err != NULL && strstr(err, "\n\n  Expected at least 5 request(s), but received 4.\n\n") != NULL);
  host_take(&err);
  CHECK(verify(orders, "{\"method\": \"PUT\", \"url_path\": \"/orders\", \"expected_count\": 0}", &err) == 2);
  CHECK_STR(
      err,
      "kelvo_http_playbook_verify: \n\nPlaybook verification failed for: PUT /orders\n\n  This playbook does "
      "not own a mapping for PUT /orders.\n\n  Registered mappings:\n  1. GET /orders\n  2. GET /orders\n  "
      "3. "
      "GET /orders\n  4. POST /items\n  5. DELETE /items\n");
  host_take(&err);
}

static void two_playbooks_count_their_own(void) {
  if (!orders) return;
  char* err = NULL;
  char spec[1024];
  snprintf(
      spec, sizeof spec,
      "{\"dependency_identifier\": \"%s\", \"mappings\": [{\"method\": \"GET\", \"url_path\": \"/other\","
      " \"status\": 200}, {\"method\": \"GET\", \"url_path\": \"/orders\", \"priority\": 1,"
      " \"headers\": {\"X-Mine\": {\"equal_to\": \"yes\"}}, \"status\": 299}]}",
      id);
  other = KELVO(kelvo_http_playbook_open)(kelvo, spec, &err);
  CHECK(other != NULL);
  host_take(&err);
  if (!other) return;
  CHECK(request("GET", "/other") == 200);
  CHECK(request("GET", "/other") == 200);
  char cmd[512], out[64];
  snprintf(cmd, sizeof cmd, "curl -s -o /dev/null -w '%%{http_code}' -H 'X-Mine: yes' '%s/orders'", base);
  host_command_output(cmd, out, sizeof out);
  CHECK(atoi(out) == 299);

  CHECK(verify(other, "{\"method\": \"GET\", \"url_path\": \"/other\", \"expected_count\": 2}", &err) == 0);
  CHECK(verify(other, "{\"method\": \"GET\", \"url_path\": \"/orders\", \"expected_count\": 1}", &err) == 0);
  CHECK(verify(orders, "{\"method\": \"GET\", \"url_path\": \"/orders\", \"expected_count\": 4}", &err) == 0);
  CHECK_STR(err, NULL);
  host_take(&err);
}

static void drop_removes_only_its_own(void) {
  if (!orders || !other) return;
  char* err = NULL;
  const int before = mapping_count();
  CHECK(KELVO(kelvo_active_playbook_drop)(orders, &err) == 0);
  CHECK_STR(err, NULL);
  host_take(&err);
  CHECK(mapping_count() == before - 5);
  CHECK(request("GET", "/orders") == 404);
  CHECK(request("GET", "/other") == 200);
  /* the other playbook's journal entries are still there */
  CHECK(verify(other, "{\"method\": \"GET\", \"url_path\": \"/other\", \"expected_count\": 3}", &err) == 0);
  CHECK_STR(err, NULL);
  host_take(&err);

  /* an unmet expectation is reported by the drop, which removes the mappings all the same */
  char spec[512];
  snprintf(spec, sizeof spec,
           "{\"dependency_identifier\": \"%s\", \"mappings\": [{\"method\": \"PUT\", \"url_path\": \"/once\","
           " \"status\": 200, \"expect\": {\"kind\": \"exactly\", \"count\": 1}}]}",
           id);
  PlaybookHandle* once = KELVO(kelvo_http_playbook_open)(kelvo, spec, &err);
  CHECK(once != NULL);
  host_take(&err);
  if (!once) return;
  CHECK(KELVO(kelvo_active_playbook_drop)(once, &err) == 2);
  CHECK_STR(
      err,
      "kelvo_active_playbook_drop: \n\nPlaybook expectation(s) failed:\n  - expected PUT /once to be called "
      "exactly 1 time(s), but saw 0\n\nExpectations were:\n  - PUT /once called exactly 1 time(s)\n");
  host_take(&err);
  CHECK(request("PUT", "/once") == 404);
}

static void soft_reset_clears_the_server(void) {
  if (!kelvo) return;
  char* err = NULL;
  CHECK(request("GET", "/other") == 200);
  CHECK(KELVO(kelvo_soft_reset)(kelvo, id, &err) == 0);
  CHECK_STR(err, NULL);
  host_take(&err);
  CHECK(request("GET", "/other") == 404);
  CHECK(request("GET", "/boot") == 404);
  CHECK(mapping_count() == 0);
  if (other) {
    CHECK(KELVO(kelvo_active_playbook_drop)(other, &err) == 0);
    CHECK_STR(err, NULL);
    host_take(&err);
    other = NULL;
  }
}

static void close_leaves_nothing(void) {
  host_close_leaves_nothing(&kelvo, id, network);
}

static void hard_reset_keeps_a_chosen_port(void) {
  char suffix[8];
  host_random_suffix(suffix);
  char id2[64];
  snprintf(id2, sizeof id2, "hosttest-http0-%s", suffix);
  char config[512];
  snprintf(config, sizeof config,
           "{\"dependencies\": [{\"type\": \"http\", \"identifier\": \"%s\", \"port\": 0}]}", id2);
  KelvoHandle* k = host_open_ok("http-host-port0", config);
  if (!k) return;
  char* err = NULL;
  char before[64], after[64];
  host_published_port(id2, "8080/tcp", before, sizeof before);
  CHECK(before[0] != 0);
  char spec[512];
  snprintf(spec, sizeof spec,
           "{\"dependency_identifier\": \"%s\", \"mappings\": [{\"method\": \"GET\", \"url_path\": "
           "\"/kept\", \"status\": 200}]}",
           id2);
  PlaybookHandle* pb = KELVO(kelvo_http_playbook_open)(k, spec, &err);
  CHECK(pb != NULL);
  host_take(&err);
  const char* count = "{\"method\": \"GET\", \"url_path\": \"/kept\", \"expected_count\": 0}";
  if (pb) CHECK(verify(pb, count, &err) == 0);
  host_take(&err);

  CHECK(KELVO(kelvo_hard_reset)(k, id2, &err) == 0);
  CHECK_STR(err, NULL);
  host_take(&err);
  host_published_port(id2, "8080/tcp", after, sizeof after);
  CHECK_STR(after, before);
  if (pb) {
    /* the playbook's admin address is still the server's */
    CHECK(verify(pb, count, &err) == 0);
    CHECK_STR(err, NULL);
    host_take(&err);
    CHECK(KELVO(kelvo_active_playbook_drop)(pb, &err) == 0);
    CHECK_STR(err, NULL);
    host_take(&err);
  }
  KELVO(kelvo_close)(k);
  CHECK(host_containers_named(id2) == 0);
}

/* The port a hard reset must get back, taken by the test the moment the old container is gone (from the log
 * callback, which runs on the library's thread before the restart goes on). */
static int taken_port;
static int taken_fd = -1;
static int grab_armed;

static void grab_port_when_stopped(uint32_t level, const char* logger, uint64_t ts, const char* message,
                                   const char* file, uint32_t line, void* context) {
  (void)level, (void)logger, (void)ts, (void)file, (void)line, (void)context;
  /* the restart's start looks for a stale container of its name once the old one is gone, before its create
   */
  if (!grab_armed || !strstr(message, "no existing container to remove")) return;
  grab_armed = 0;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1; /* the server's connections may still linger in TIME_WAIT */
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)taken_port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, (struct sockaddr*)&a, sizeof a) == 0 && listen(fd, 1) == 0) {
    taken_fd = fd;
  } else {
    printf("  could not take port %d: %s\n", taken_port, strerror(errno));
    close(fd);
  }
}

/* A hard reset whose kept port another program took fails with a text naming the port; the dependency is
 * then down, not stopped: a reset while the port is still taken fails again, a playbook says why, and once
 * the port is free the next soft reset starts it again on its port. */
static void a_taken_port_fails_the_hard_reset_until_a_reset_restarts_it(void) {
  char suffix[8];
  host_random_suffix(suffix);
  char id3[64];
  snprintf(id3, sizeof id3, "hosttest-http-taken-%s", suffix);
  char config[512];
  snprintf(config, sizeof config,
           "{\"dependencies\": [{\"type\": \"http\", \"identifier\": \"%s\", \"port\": 0}]}", id3);
  KelvoHandle* k = host_open_ok("http-host-taken", config);
  if (!k) return;
  char* err = NULL;
  char before[64], after[64];
  host_published_port(id3, "8080/tcp", before, sizeof before);
  const char* colon = strrchr(before, ':');
  taken_port = colon ? atoi(colon + 1) : 0;
  CHECK(taken_port > 0);

  uint64_t target = KELVO(kelvo_add_log_target)(grab_port_when_stopped, NULL);
  KELVO(kelvo_set_log_level)(4);
  grab_armed = 1;
  CHECK(KELVO(kelvo_hard_reset)(k, id3, &err) != KELVO_STATUS_OK);
  grab_armed = 0;
  CHECK(taken_fd >= 0);
  char expected[128];
  snprintf(expected, sizeof expected,
           "host port %d (for 8080/tcp) kept from the first start is taken by another program", taken_port);
  CHECK(err != NULL && strstr(err, expected) != NULL);
  if (err && !strstr(err, expected)) printf("  hard reset error: %s\n", err);
  host_take(&err);

  /* still taken: a reset does not report success while the dependency is down */
  CHECK(KELVO(kelvo_soft_reset)(k, id3, &err) != KELVO_STATUS_OK);
  CHECK(err != NULL && strstr(err, expected) != NULL);
  if (err && !strstr(err, expected)) printf("  soft reset error: %s\n", err);
  host_take(&err);
  char spec[512];
  snprintf(spec, sizeof spec,
           "{\"dependency_identifier\": \"%s\", \"mappings\": [{\"method\": \"GET\", \"url_path\": "
           "\"/back\", \"status\": 200}]}",
           id3);
  PlaybookHandle* pb = KELVO(kelvo_http_playbook_open)(k, spec, &err);
  CHECK(pb == NULL);
  CHECK(err != NULL && strstr(err, "must be started") != NULL && strstr(err, "its restart failed") != NULL &&
        strstr(err, expected) != NULL);
  if (err) printf("  playbook on the down dependency: %.300s\n", err);
  host_take(&err);
  if (pb) KELVO(kelvo_active_playbook_drop)(pb, NULL);

  /* the port is free again: the next soft reset brings the server back on it */
  if (taken_fd >= 0) close(taken_fd);
  taken_fd = -1;
  CHECK(KELVO(kelvo_soft_reset)(k, id3, &err) == KELVO_STATUS_OK);
  CHECK_STR(err, NULL);
  host_take(&err);
  KELVO(kelvo_remove_log_target)(target);
  host_published_port(id3, "8080/tcp", after, sizeof after);
  CHECK_STR(after, before);
  pb = KELVO(kelvo_http_playbook_open)(k, spec, &err);
  CHECK(pb != NULL);
  CHECK_STR(err, NULL);
  host_take(&err);
  if (pb) {
    CHECK(KELVO(kelvo_active_playbook_drop)(pb, &err) == 0);
    host_take(&err);
  }
  KELVO(kelvo_close)(k);
  CHECK(host_containers_named(id3) == 0);
}

int main(int argc, char** argv) {
  static const struct host_case cases[] = {
      {"open_with_managed_playbook", open_with_managed_playbook, HOST_SHARED},
      {"open_refusals", open_refusals, HOST_SHARED},
      {"playbooks_sequences_and_verification", playbooks_sequences_and_verification, HOST_SHARED},
      {"two_playbooks_count_their_own", two_playbooks_count_their_own, HOST_SHARED},
      {"drop_removes_only_its_own", drop_removes_only_its_own, HOST_SHARED},
      {"soft_reset_clears_the_server", soft_reset_clears_the_server, HOST_SHARED},
      {"close_leaves_nothing", close_leaves_nothing, HOST_SHARED},
      {"hard_reset_keeps_a_chosen_port", hard_reset_keeps_a_chosen_port, HOST_SHARED},
      {"a_taken_port_fails_the_hard_reset_until_a_reset_restarts_it",
       a_taken_port_fails_the_hard_reset_until_a_reset_restarts_it, HOST_SHARED},
  };
  return host_run(argc, argv, cases, sizeof cases / sizeof cases[0]);
}
