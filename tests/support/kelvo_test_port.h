/* A loopback TCP port for a test to hand to a server it starts (a process, a container's port binding).
 *
 * The port is drawn at random below the ephemeral range (32768 and up on Linux, 49152 and up on macOS),
 * where every automatic choice is made: bind to port 0, outgoing connections, Docker's own published
 * ports. A port taken from there could be given to somebody else between this call and the server's bind
 * when tests run in parallel; one drawn from below collides only with another test's draw, and is checked
 * to be free on every interface first. C and C++ tests share it. */
#ifndef KELVO_TEST_PORT_H
#define KELVO_TEST_PORT_H

#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static inline int kelvo_test_port_is_free(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  int ok = bind(fd, (struct sockaddr*)&a, sizeof a) == 0;
  close(fd);
  return ok;
}

/* A seed that differs between processes started at the same second, also in containers made from one image,
 * where every test program has the same pid and the port check sees only the container's own ports. */
static inline unsigned int kelvo_test_port_seed(void) {
  unsigned int seed = 0;
  FILE* f = fopen("/dev/urandom", "rb");
  if (f != NULL) {
    if (fread(&seed, sizeof seed, 1, f) != 1) seed = 0;
    fclose(f);
  }
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return (seed ^ (unsigned int)getpid() * 2654435761u ^ (unsigned int)now.tv_sec ^
          (unsigned int)now.tv_nsec) |
         1u;
}

/* A free port in 20000..31999, or 0 when none was found. */
static inline int kelvo_test_free_port(void) {
  static unsigned int state = 0;
  if (state == 0) state = kelvo_test_port_seed();
  for (int attempt = 0; attempt < 200; ++attempt) {
    state = state * 1103515245u + 12345u;
    int port = 20000 + (int)((state >> 8) % 12000u);
    if (kelvo_test_port_is_free(port)) return port;
  }
  return 0;
}

#endif
