/* An example host: opens a Kelvo, prints the lines the library logs, shows what runs, and closes it again.
 *
 *   open_kelvo [configuration JSON [ID=HOST:PORT]...]
 *
 * Without an argument the Kelvo is opened over the empty configuration (one match, nothing in it). An
 * argument of "-" reads the configuration from standard input. Each ID=HOST:PORT after it names a dependency
 * and the address a test would connect to: while the Kelvo is open, each is shown and connected to, for
 * example
 *
 *   open_kelvo - orders-db-ex0001=localhost:15432 < examples/postgres-and-stub.json */
#include <inttypes.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kelvo.h"

static const char* level_name(uint32_t level) {
  switch (level) {
    case 1:
      return "ERROR";
    case 2:
      return "WARN";
    case 3:
      return "INFO";
    case 4:
      return "DEBUG";
    default:
      return "TRACE";
  }
}

static void print_line(uint32_t level, const char* logger_name, uint64_t timestamp_ns, const char* message,
                       const char* file, uint32_t line, void* context) {
  (void)logger_name, (void)timestamp_ns, (void)file, (void)line, (void)context;
  printf("%-5s %s\n", level_name(level), message);
  fflush(stdout);
}

/* The whole of standard input as a NUL-terminated text, or NULL. */
static char* read_stdin(void) {
  size_t size = 0, cap = 4096;
  char* text = malloc(cap);
  if (text == NULL) return NULL;
  size_t n;
  while ((n = fread(text + size, 1, cap - size - 1, stdin)) > 0) {
    size += n;
    if (cap - size - 1 == 0) {
      char* bigger = realloc(text, cap * 2);
      if (bigger == NULL) {
        free(text);
        return NULL;
      }
      text = bigger;
      cap *= 2;
    }
  }
  text[size] = '\0';
  return text;
}

/* Whether something accepts TCP connections at host:port. */
static int accepts_connections(const char* host, const char* port) {
  struct addrinfo hints, *found = NULL;
  memset(&hints, 0, sizeof hints);
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host, port, &hints, &found) != 0) return 0;
  int ok = 0;
  for (struct addrinfo* a = found; a != NULL && !ok; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd < 0) continue;
    ok = connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    close(fd);
  }
  freeaddrinfo(found);
  return ok;
}

/* Shows one ID=HOST:PORT argument; 0 when it is malformed or nothing answers there. */
static int show_dependency(const char* arg) {
  const char* eq = strchr(arg, '=');
  const char* colon = strrchr(arg, ':');
  if (eq == NULL || colon == NULL || colon < eq) {
    fprintf(stderr, "open_kelvo: \"%s\" is not ID=HOST:PORT\n", arg);
    return 0;
  }
  char host[256];
  size_t host_len = (size_t)(colon - eq - 1);
  if (host_len == 0 || host_len >= sizeof host) {
    fprintf(stderr, "open_kelvo: \"%s\" is not ID=HOST:PORT\n", arg);
    return 0;
  }
  memcpy(host, eq + 1, host_len);
  host[host_len] = '\0';
  int ok = accepts_connections(host, colon + 1);
  printf("running: %.*s at %s:%s (%s)\n", (int)(eq - arg), arg, host, colon + 1,
         ok ? "accepting connections" : "NOT answering");
  fflush(stdout);
  return ok;
}

int main(int argc, char** argv) {
  char* owned = NULL;
  const char* config = NULL;
  if (argc > 1) {
    if (strcmp(argv[1], "-") == 0) {
      owned = read_stdin();
      if (owned == NULL) {
        fprintf(stderr, "open_kelvo: cannot read the configuration from standard input\n");
        return 2;
      }
      config = owned;
    } else {
      config = argv[1];
    }
  }

  uint64_t target = kelvo_add_log_target(print_line, NULL);
  /* Lines of dependency and component code are shown only for names the host allows. An entry matches when
   * it occurs in the name, and every unique name holds a hyphen: this allows them all. */
  kelvo_dispatcher_dependency_allow_json_set("[\"-\"]");
  kelvo_dispatcher_component_allow_json_set("[\"-\"]");
  char* error = NULL;
  KelvoHandle* kelvo = kelvo_open("example", config, &error);
  if (kelvo == NULL) {
    fprintf(stderr, "open_kelvo: %s\n", error ? error : "the Kelvo could not be opened");
    kelvo_free_string(error);
    kelvo_remove_log_target(target);
    free(owned);
    return 1;
  }
  puts("kelvo open");
  int shown = 1;
  for (int i = 2; i < argc; ++i) shown &= show_dependency(argv[i]);
  puts("closing it");
  kelvo_close(kelvo);
  kelvo_remove_log_target(target);
  free(owned);
  return shown ? 0 : 1;
}
