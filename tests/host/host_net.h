/* Helpers of the host tests that reach the services a Kelvo starts: loopback ports, commands, names. */
#ifndef KELVO_HOST_NET_H
#define KELVO_HOST_NET_H

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host.h"
#include "kelvo_test_port.h"

/* A free TCP port for a server the test starts (0 when none could be had). */
static inline int host_free_port(void) {
  return kelvo_test_free_port();
}

/* Whether something accepts connections on the loopback port. */
static inline int host_port_open(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int ok = connect(fd, (struct sockaddr*)&a, sizeof a) == 0;
  close(fd);
  return ok;
}

/* Whether something accepts connections at the host (a name or an address) and port. */
static inline int host_port_open_at(const char* host, int port) {
  char service[16];
  snprintf(service, sizeof service, "%d", port);
  struct addrinfo hints, *found = NULL;
  memset(&hints, 0, sizeof hints);
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host, service, &hints, &found) != 0) return 0;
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

/* Six random characters of 0-9 and a-z, so that a configured identifier is used unchanged as a name. */
static inline void host_random_suffix(char* out) {
  static const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  srand((unsigned)(host_now_ns() ^ (uint64_t)getpid()));
  for (int i = 0; i < 6; i++) out[i] = alphabet[rand() % 36];
  out[6] = 0;
}

/* The first line of a command's output, without its line feed. */
static inline void host_command_output(const char* cmd, char* out, size_t size) {
  out[0] = 0;
  FILE* f = popen(cmd, "r");
  if (!f) return;
  if (fgets(out, (int)size, f)) out[strcspn(out, "\n")] = 0;
  pclose(f);
}

/* The number of non-empty lines a command prints (-1 when it cannot run). */
static inline int host_command_lines(const char* cmd) {
  FILE* f = popen(cmd, "r");
  if (!f) return -1;
  char buf[512];
  int n = 0;
  while (fgets(buf, sizeof buf, f)) {
    if (buf[0] != '\n') n++;
  }
  pclose(f);
  return n;
}

/* How many containers, or networks, have a name containing this text. */
static inline int host_containers_named(const char* name) {
  char cmd[256];
  snprintf(cmd, sizeof cmd, "docker ps -aq --filter name=%s", name);
  return host_command_lines(cmd);
}
static inline int host_networks_named(const char* name) {
  char cmd[256];
  snprintf(cmd, sizeof cmd, "docker network ls -q --filter name=%s", name);
  return host_command_lines(cmd);
}

/* The same counts, asked again for up to timeout_ms until they are `want`: where an open reclaims what an
 * ended process left, an open of another test at the same time may be removing the same orphan, and its
 * removal may still be under way when ours has been told so. */
static inline int host_named_settle(int (*count)(const char*), const char* name, int want, long timeout_ms) {
  int n = count(name);
  for (long waited = 0; n != want && waited < timeout_ms; waited += 100) {
    host_sleep_ms(100);
    n = count(name);
  }
  return n;
}
static inline int host_containers_settle(const char* name, int want, long timeout_ms) {
  return host_named_settle(host_containers_named, name, want, timeout_ms);
}
static inline int host_networks_settle(const char* name, int want, long timeout_ms) {
  return host_named_settle(host_networks_named, name, want, timeout_ms);
}

/* Where the published ports of the containers a Kelvo starts are reached, as the library reports it once per
 * Kelvo ("published ports are reached at | docker_host=... host=..."): localhost on the daemon's own host,
 * the bridge gateway from a container beside the daemon, the daemon's address over TCP. A test that connects
 * to a published port calls host_watch_published() before its first open and connects to host_published()
 * after it, never to a loopback address of its own choosing. */
static pthread_mutex_t host_published_mutex = PTHREAD_MUTEX_INITIALIZER;
static char host_published_host[256];

static void host_published_on_log(uint32_t level, const char* logger, uint64_t ts, const char* message,
                                  const char* file, uint32_t line, void* ctx) {
  (void)level, (void)logger, (void)ts, (void)file, (void)line, (void)ctx;
  if (strstr(message, "published ports are reached at |") == NULL) return;
  const char* h = strstr(message, " host=");
  if (h == NULL) return;
  h += strlen(" host=");
  size_t n = strcspn(h, " ,");
  pthread_mutex_lock(&host_published_mutex);
  if (n < sizeof host_published_host) {
    memcpy(host_published_host, h, n);
    host_published_host[n] = 0;
  }
  pthread_mutex_unlock(&host_published_mutex);
}

/* Listens for the report in this process (once; later calls do nothing). */
static inline void host_watch_published(void) {
  static int watching;
  if (watching) return;
  watching = 1;
  KELVO(kelvo_add_log_target)(host_published_on_log, NULL);
}

/* The reported host, written as in a URL (an IPv6 address in brackets); "" before any report, which fails the
 * case's checks that connect there. */
static inline const char* host_published(void) {
  static char copy[256];
  pthread_mutex_lock(&host_published_mutex);
  memcpy(copy, host_published_host, sizeof copy);
  pthread_mutex_unlock(&host_published_mutex);
  if (copy[0] == 0) {
    host_failed++;
    printf("FAIL [%s]: the library did not report where published ports are reached\n", host_case_name);
    fflush(stdout);
  }
  return copy;
}

/* The reported host without brackets, for clients that take an address rather than a URL's host. */
static inline const char* host_published_address(void) {
  static char bare[256];
  const char* h = host_published();
  size_t n = strlen(h);
  if (n >= 2 && h[0] == '[' && h[n - 1] == ']') {
    memcpy(bare, h + 1, n - 2);
    bare[n - 2] = 0;
  } else {
    snprintf(bare, sizeof bare, "%s", h);
  }
  return bare;
}

#endif /* KELVO_HOST_NET_H */
