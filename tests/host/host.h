/* The shared harness of the C test host programs.
 *
 * A host test is a C program given the path of libkelvo.so as argv[1]. It loads the library with dlopen and
 * reaches every export through a function pointer resolved by name with dlsym, so it sees exactly what a
 * real host sees. Usage:
 *
 *   #include "host.h"
 *
 *   static void levels(void) {
 *     CHECK(KELVO(kelvo_dispatcher_default_logging_target_publish_level)(0) == 3);
 *     CHECK_STR(KELVO(kelvo_dispatcher_default_logging_target_logger_name_utf8)(), "...");
 *   }
 *   static void first_call(void) { ... }   // needs a process in which nothing was called yet
 *
 *   int main(int argc, char** argv) {
 *     static const struct host_case cases[] = {
 *         {"first_call", first_call, HOST_FRESH},   // run in a child forked before the library is loaded
 *         {"levels", levels, HOST_SHARED},          // run in this process, one after another
 *     };
 *     return host_run(argc, argv, cases, sizeof cases / sizeof cases[0]);
 *   }
 *
 * KELVO(name) is the export `name` with its declared type from kelvo.h (calling one the library lacks ends
 * the program as failed); CHECK_EXPORT(name) checks that it exists; HOST_SYM(name) resolves any symbol of
 * the library on demand (null when it is missing). CHECK and CHECK_STR count and print failures without
 * stopping the case. host_run runs every fresh case first, each in a forked child that loads the library
 * itself (so each sees a process in which no export was called yet), then loads the library once and runs
 * the shared cases in table order. The last line of output is exactly "N passed, N failed"; the exit code is
 * non-zero when a check failed or the library could not be loaded.
 */
#ifndef KELVO_HOST_H
#define KELVO_HOST_H

#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "kelvo.h"

/* Every export of kelvo.h. */
#define HOST_EXPORTS(X)                                       \
  X(kelvo_open)                                               \
  X(kelvo_close)                                              \
  X(kelvo_soft_reset)                                         \
  X(kelvo_hard_reset)                                         \
  X(kelvo_http_playbook_open)                                 \
  X(kelvo_http_playbook_verify)                               \
  X(kelvo_match_playbook_run)                                 \
  X(kelvo_mssql_playbook_verify)                              \
  X(kelvo_postgres_playbook_verify)                           \
  X(kelvo_active_playbook_drop)                               \
  X(kelvo_add_log_target)                                     \
  X(kelvo_remove_log_target)                                  \
  X(kelvo_set_log_level)                                      \
  X(kelvo_dispatcher_dependency_allow_json_set)               \
  X(kelvo_dispatcher_component_allow_json_set)                \
  X(kelvo_dispatcher_default_logging_target_logger_name_utf8) \
  X(kelvo_dispatcher_default_logging_target_publish_level)    \
  X(kelvo_oauth_loopback_tls_pem_json)                        \
  X(kelvo_free_string)

#define HOST_EXPORT_FIELD(name) __typeof__(&name) name;
struct host_api {
  HOST_EXPORTS(HOST_EXPORT_FIELD)
};
#undef HOST_EXPORT_FIELD

static struct host_api host_api;
static void* host_library;
static const char* host_library_path;
static int host_passed;
static int host_failed;
static const char* host_case_name = "";

/* The export `name`, typed as kelvo.h declares it. Calling a missing export aborts the program with a
 * message (host_load has already counted it as a failure). */
#define KELVO(name) (host_api.name ? host_api.name : (__typeof__(&name))host_missing(#name))

/* Any symbol of the loaded library, resolved now; null when the library does not export it. */
#define HOST_SYM(name) ((__typeof__(&name))host_sym(#name))

#define CHECK(cond)                                                               \
  do {                                                                            \
    if (cond) {                                                                   \
      host_passed++;                                                              \
    } else {                                                                      \
      host_failed++;                                                              \
      printf("FAIL %s:%d [%s]: %s\n", __FILE__, __LINE__, host_case_name, #cond); \
      fflush(stdout);                                                             \
    }                                                                             \
  } while (0)

/* Compares two texts; either may be null (two nulls are equal). */
#define CHECK_STR(actual, expected)                                                                        \
  do {                                                                                                     \
    const char* host_a_ = (actual);                                                                        \
    const char* host_e_ = (expected);                                                                      \
    if ((host_a_ == NULL && host_e_ == NULL) ||                                                            \
        (host_a_ != NULL && host_e_ != NULL && strcmp(host_a_, host_e_) == 0)) {                           \
      host_passed++;                                                                                       \
    } else {                                                                                               \
      host_failed++;                                                                                       \
      printf("FAIL %s:%d [%s]: %s\n  actual:   %s%s%s\n  expected: %s%s%s\n", __FILE__, __LINE__,          \
             host_case_name, #actual, host_a_ ? "\"" : "", host_a_ ? host_a_ : "(null)",                   \
             host_a_ ? "\"" : "", host_e_ ? "\"" : "", host_e_ ? host_e_ : "(null)", host_e_ ? "\"" : ""); \
      fflush(stdout);                                                                                      \
    }                                                                                                      \
  } while (0)

static inline void* host_sym(const char* name) {
  if (host_library == NULL) return NULL;
  dlerror();
  return dlsym(host_library, name);
}

static inline void* host_missing(const char* name) {
  printf("FATAL [%s]: the library does not export %s\n", host_case_name, name);
  printf("%d passed, %d failed\n", host_passed, host_failed + 1);
  fflush(stdout);
  exit(1);
  return NULL;
}

/* Checks that the library exports `name` (a missing export is otherwise only noticed when it is called). */
#define CHECK_EXPORT(name) CHECK(host_api.name != NULL)

/* Loads the library and resolves every export (a missing one stays null). Returns 0 when it could not be
 * loaded. */
static inline int host_load(const char* path) {
  host_library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (host_library == NULL) {
    printf("FATAL: cannot load %s: %s\n", path, dlerror());
    return 0;
  }
#define HOST_EXPORT_RESOLVE(name) host_api.name = (__typeof__(&name))host_sym(#name);
  HOST_EXPORTS(HOST_EXPORT_RESOLVE)
#undef HOST_EXPORT_RESOLVE
  fflush(stdout);
  return 1;
}

/* Wall clock in nanoseconds since the Unix epoch. */
static inline uint64_t host_now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

static inline void host_sleep_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, NULL);
}

enum host_mode { HOST_SHARED = 0, HOST_FRESH = 1 };

struct host_case {
  const char* name;
  void (*fn)(void);
  enum host_mode mode;
};

/* Runs one fresh case in a child that loads the library itself; adds the child's counts to ours. */
static inline void host_run_fresh(const struct host_case* c) {
  int fds[2];
  if (pipe(fds) != 0) {
    host_failed++;
    printf("FAIL [%s]: pipe failed\n", c->name);
    return;
  }
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    host_passed = 0;
    host_failed = 0;
    host_case_name = c->name;
    if (host_load(host_library_path))
      c->fn();
    else
      host_failed++;
    fflush(stdout);
    int counts[2] = {host_passed, host_failed};
    ssize_t w = write(fds[1], counts, sizeof counts);
    _exit(w == (ssize_t)sizeof counts ? 0 : 3);
  }
  close(fds[1]);
  int counts[2] = {0, 0};
  ssize_t r = pid > 0 ? read(fds[0], counts, sizeof counts) : -1;
  close(fds[0]);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  if (pid <= 0 || r != (ssize_t)sizeof counts || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    host_failed++;
    printf("FAIL [%s]: the child process did not finish normally (status %d)\n", c->name, status);
  }
  host_passed += counts[0];
  host_failed += counts[1];
}

/* Whether a case runs: every case, unless $KELVO_HOST_SKIP names it (names separated by commas), for a
 * placement where it cannot hold (the suites that run these programs elsewhere say which and why). */
static inline int host_case_selected(const char* name) {
  const char* skip = getenv("KELVO_HOST_SKIP");
  if (skip == NULL) return 1;
  size_t n = strlen(name);
  for (const char* p = skip; *p;) {
    size_t len = strcspn(p, ",");
    if (len == n && strncmp(p, name, n) == 0) {
      printf("skipped [%s]: named in KELVO_HOST_SKIP\n", name);
      return 0;
    }
    p += len;
    if (*p == ',') p++;
  }
  return 1;
}

static inline int host_run(int argc, char** argv, const struct host_case* cases, size_t count) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s <path of libkelvo>\n", argv[0]);
    return 2;
  }
  host_library_path = argv[1];
  for (size_t i = 0; i < count; i++) {
    if (cases[i].mode == HOST_FRESH && host_case_selected(cases[i].name)) host_run_fresh(&cases[i]);
  }
  host_case_name = "load";
  if (host_load(host_library_path)) {
    for (size_t i = 0; i < count; i++) {
      if (cases[i].mode != HOST_SHARED || !host_case_selected(cases[i].name)) continue;
      host_case_name = cases[i].name;
      cases[i].fn();
      fflush(stdout);
    }
  } else {
    host_failed++;
  }
  printf("%d passed, %d failed\n", host_passed, host_failed);
  fflush(stdout);
  return host_failed == 0 ? 0 : 1;
}

#endif /* KELVO_HOST_H */
