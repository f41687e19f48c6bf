/* A Docker daemon that accepts connections and never answers, or drips its answer one byte a second, named
 * by DOCKER_HOST: an open with two dependencies on a shared network fails within the ping limit of 10 s
 * (plus a little), not once per dependency and request, and the error names the daemon. Each case runs in a
 * child of its own, with its own stand-in daemon on a Unix socket or a loopback TCP port. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "host_net.h"

/* --- the wedged daemon ---------------------------------------------------------------------------------- */

enum wedge_mode { WEDGE_SILENT, WEDGE_DRIP };

/* State shared by the test's thread and the serving thread. While the serving thread runs, it
   alone writes fds, sent and count; wedge_stop reads them after joining it. Nothing resets the
   fields, so a second daemon in the same process would start with stop already set, which is why
   each case needs a fresh process. */
static struct {
  int listener;
  enum wedge_mode mode;
  volatile int stop;
  int fds[64];
  size_t sent[64];
  int count;
  pthread_t thread;
} wedge;

/* Accepts connections and never reads from them, so a client sees a successful connect followed by
   silence or a drip. The 50 ms poll timeout lets the loop notice stop and the next drip even when
   nobody connects. */
static void* wedge_serve(void* arg) {
  (void)arg;
  /* A complete, valid reply of 59 bytes: at one byte a second it takes about a minute, far beyond
     the 15 s the case allows. A timeout restarted by each received byte would not fire in
     WEDGE_DRIP mode; only a limit on the whole request does. */
  static const char answer[] = "HTTP/1.1 200 OK\r\nApi-Version: 1.41\r\nContent-Length: 2\r\n\r\nOK";
  uint64_t next_drip = host_now_ns();
  while (!wedge.stop) {
    struct pollfd p = {wedge.listener, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      int fd = accept(wedge.listener, NULL, NULL);
      if (fd >= 0 && wedge.count < 64) {
        wedge.sent[wedge.count] = 0;
        wedge.fds[wedge.count++] = fd;
      } else if (fd >= 0) {
        /* fds has room for 64 connections; a further one is closed at once. */
        close(fd);
      }
    }
    if (wedge.mode == WEDGE_DRIP && host_now_ns() >= next_drip) {
      /* Counted from the current time, not from the previous deadline, so a late wake-up is not
         followed by a burst of bytes. */
      next_drip = host_now_ns() + 1000000000ull;
      for (int i = 0; i < wedge.count; ++i) {
        /* Each connection keeps its own position, so one accepted later still starts at the first
           byte. The - 1 leaves out the terminating NUL. MSG_NOSIGNAL turns a write to a closed
           peer into an error instead of a SIGPIPE that would end the process. */
        if (wedge.sent[i] < sizeof answer - 1 &&
            send(wedge.fds[i], answer + wedge.sent[i], 1, MSG_NOSIGNAL) == 1)
          ++wedge.sent[i];
      }
    }
  }
  return NULL;
}

/* Starts the daemon and names it in DOCKER_HOST. */
static void wedge_start(enum wedge_mode mode, int tcp, char* docker_host, size_t size) {
  wedge.mode = mode;
  if (tcp) {
    wedge.listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    /* sin_port is still 0, so the kernel picks a free port; getsockname reads it back for the URL. */
    CHECK(bind(wedge.listener, (struct sockaddr*)&a, sizeof a) == 0);
    socklen_t len = sizeof a;
    getsockname(wedge.listener, (struct sockaddr*)&a, &len);
    snprintf(docker_host, size, "tcp://127.0.0.1:%d", ntohs(a.sin_port));
  } else {
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "/tmp/kelvo-host-wedged-%d.sock", (int)getpid());
    /* A socket file left by an earlier process with the same pid would make bind fail. */
    unlink(a.sun_path);
    wedge.listener = socket(AF_UNIX, SOCK_STREAM, 0);
    CHECK(bind(wedge.listener, (struct sockaddr*)&a, sizeof a) == 0);
    snprintf(docker_host, size, "unix://%s", a.sun_path);
  }
  /* Once listen returns, the kernel completes connections into the backlog, so a client may
     connect before the thread first calls accept. */
  CHECK(listen(wedge.listener, 64) == 0);
  setenv("DOCKER_HOST", docker_host, 1);
  unsetenv("DOCKER_TLS_VERIFY");
  pthread_create(&wedge.thread, NULL, wedge_serve, NULL);
}

/* Joins the thread before closing anything, because until then it may still accept on the listener
   or send on the stored descriptors. */
static void wedge_stop(const char* docker_host) {
  wedge.stop = 1;
  pthread_join(wedge.thread, NULL);
  for (int i = 0; i < wedge.count; ++i) close(wedge.fds[i]);
  close(wedge.listener);
  if (strncmp(docker_host, "unix://", 7) == 0) unlink(docker_host + 7);
}

/* --- cases ---------------------------------------------------------------------------------------------- */

static void open_fails_within_the_ping_limit(enum wedge_mode mode, int tcp) {
  char docker_host[128];
  wedge_start(mode, tcp, docker_host, sizeof docker_host);
  char suffix[8];
  host_random_suffix(suffix);
  char config[1024];
  /* Two dependencies and a network give the open several reasons to ask the daemon; waiting 10 s
     for each would take at least 20 s and break the upper bound below. */
  snprintf(config, sizeof config,
           "{\"network\": \"kelvo-hosttest-net-%s\", \"dependencies\": ["
           " {\"type\": \"postgres\", \"identifier\": \"hosttest-wedged-a-%s\", \"port\": 0},"
           " {\"type\": \"http\", \"identifier\": \"hosttest-wedged-b-%s\", \"port\": 0}]}",
           suffix, suffix, suffix);
  char* err = NULL;
  const uint64_t begun = host_now_ns();
  KelvoHandle* kelvo = KELVO(kelvo_open)("wedged", config, &err);
  const double seconds = (double)(host_now_ns() - begun) / 1e9;
  printf("  %s: open failed after %.1f s: %s\n", docker_host, seconds, err ? err : "(no error)");
  CHECK(kelvo == NULL);
  /* The lower bound shows that the open waited for the limit instead of failing early for another
     reason; the upper one leaves room for one wait of 10 s but not for two. */
  CHECK(seconds >= 9.5);
  CHECK(seconds < 15.0);
  char expected[256];
  snprintf(expected, sizeof expected, "Docker daemon at %s did not answer within 10s", docker_host);
  CHECK(err != NULL && strstr(err, expected) != NULL);
  if (err) KELVO(kelvo_free_string)(err);
  if (kelvo) KELVO(kelvo_close)(kelvo);
  wedge_stop(docker_host);
}

static void silent_unix_socket(void) {
  open_fails_within_the_ping_limit(WEDGE_SILENT, 0);
}
static void dripping_unix_socket(void) {
  open_fails_within_the_ping_limit(WEDGE_DRIP, 0);
}
static void silent_tcp_port(void) {
  open_fails_within_the_ping_limit(WEDGE_SILENT, 1);
}

int main(int argc, char** argv) {
  static const struct host_case cases[] = {
      {"silent_unix_socket", silent_unix_socket, HOST_FRESH},
      {"dripping_unix_socket", dripping_unix_socket, HOST_FRESH},
      {"silent_tcp_port", silent_tcp_port, HOST_FRESH},
  };
  return host_run(argc, argv, cases, sizeof cases / sizeof cases[0]);
}
