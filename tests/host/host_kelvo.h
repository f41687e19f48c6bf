/* Helpers of the host tests that open a Kelvo and look at what it does: the error texts the exports hand
 * out, an open that must succeed, a close after which nothing of the test is left, the address Docker
 * publishes a container's port on, and the library's log lines as a test captures them. */
#ifndef KELVO_HOST_KELVO_H
#define KELVO_HOST_KELVO_H

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "host.h"
#include "host_net.h"

/* Frees the error text an export handed out, if any, and forgets it. */
static inline void host_take(char** err) {
  if (*err) KELVO(kelvo_free_string)(*err), *err = NULL;
}

/* Sets the dependency allow-list to the identifier alone, so that the events of the dependency's code reach
 * the log targets. */
static inline void host_allow_dependency(const char* id) {
  char allow[128];
  snprintf(allow, sizeof allow, "[\"%s\"]", id);
  KELVO(kelvo_dispatcher_dependency_allow_json_set)(allow);
}

/* Opens a Kelvo that must open: checks for a handle and no error text. Null when it did not open. */
static inline KelvoHandle* host_open_ok(const char* name, const char* config) {
  static char untouched[] = "untouched";
  char* err = untouched;
  KelvoHandle* kelvo = KELVO(kelvo_open)(name, config, &err);
  CHECK(kelvo != NULL);
  CHECK_STR(err, NULL);
  if (err != untouched) host_take(&err);
  return kelvo;
}

/* Closes the Kelvo a case opened, if it did, and checks that no container named `id` and no network named
 * `network` is left. */
static inline void host_close_leaves_nothing(KelvoHandle** kelvo, const char* id, const char* network) {
  if (!*kelvo) return;
  KELVO(kelvo_close)(*kelvo);
  *kelvo = NULL;
  CHECK(host_containers_named(id) == 0);
  CHECK(host_networks_named(network) == 0);
}

/* The host address and port Docker publishes for a port ("8080/tcp") of the named container, its IPv4
 * binding as "127.0.0.1:49153"; empty when there is none. */
static inline void host_published_port(const char* container, const char* port, char* out, size_t size) {
  char cmd[256];
  snprintf(cmd, sizeof cmd, "docker port %s %s 2>/dev/null | grep -v '::' | head -1", container, port);
  host_command_output(cmd, out, size);
}

/* --- log lines ------------------------------------------------------------------------------------- */

/* Every message the library logged to host_on_log (added as a log target), one a line. */
struct host_log_book {
  pthread_mutex_t mutex;
  char text[1 << 20];
  size_t len;
};

static inline struct host_log_book* host_log_book(void) {
  static struct host_log_book book = {PTHREAD_MUTEX_INITIALIZER, {0}, 0};
  return &book;
}

static inline void host_on_log(uint32_t level, const char* logger, uint64_t ts, const char* message,
                               const char* file, uint32_t line, void* ctx) {
  (void)level, (void)logger, (void)ts, (void)file, (void)line, (void)ctx;
  struct host_log_book* b = host_log_book();
  pthread_mutex_lock(&b->mutex);
  size_t n = strlen(message);
  if (b->len + n + 2 < sizeof b->text) {
    memcpy(b->text + b->len, message, n);
    b->len += n;
    b->text[b->len++] = '\n';
    b->text[b->len] = 0;
  }
  pthread_mutex_unlock(&b->mutex);
}

static inline int host_log_contains(const char* text) {
  struct host_log_book* b = host_log_book();
  pthread_mutex_lock(&b->mutex);
  int found = strstr(b->text, text) != NULL;
  pthread_mutex_unlock(&b->mutex);
  return found;
}

static inline void host_log_clear(void) {
  struct host_log_book* b = host_log_book();
  pthread_mutex_lock(&b->mutex);
  b->len = 0;
  b->text[0] = 0;
  pthread_mutex_unlock(&b->mutex);
}

#endif /* KELVO_HOST_KELVO_H */
