/* Helpers of the host tests that reach the services a Kelvo starts: loopback ports, commands, names. */
#ifndef KELVO_HOST_NET_H
#define KELVO_HOST_NET_H

#include <arpa/inet.h>
#include <netinet/in.h>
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

#endif /* KELVO_HOST_NET_H */
