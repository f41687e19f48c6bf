/* Opening and closing a Kelvo, resets and playbook handles as a host sees them: statuses, error texts, the
 * error slot and the log lines of the lifecycle. */
#include <pthread.h>

#include "host.h"

#define MAX_LINES 256

/* A log target keeping the rendered lines it receives. */
static pthread_mutex_t lines_mutex = PTHREAD_MUTEX_INITIALIZER;
static char lines[MAX_LINES][512];
static int line_count;

static void keep_line(uint32_t level, const char* logger, uint64_t ts, const char* message, const char* file,
                      uint32_t line, void* context) {
  (void)level, (void)logger, (void)ts, (void)file, (void)line, (void)context;
  pthread_mutex_lock(&lines_mutex);
  if (line_count < MAX_LINES) snprintf(lines[line_count++], sizeof lines[0], "%s", message);
  pthread_mutex_unlock(&lines_mutex);
}

static void clear_lines(void) {
  pthread_mutex_lock(&lines_mutex);
  line_count = 0;
  pthread_mutex_unlock(&lines_mutex);
}

/* The line with every "elapsed=<value>" written as "elapsed=*". */
static void without_elapsed(const char* in, char* out, size_t size) {
  size_t o = 0;
  while (*in && o + 1 < size) {
    if (strncmp(in, "elapsed=", 8) == 0) {
      o += (size_t)snprintf(out + o, size - o, "elapsed=*");
      in += 8;
      while (*in && *in != ',') in++;
      continue;
    }
    out[o++] = *in++;
  }
  out[o < size ? o : size - 1] = '\0';
}

/* The kept lines that begin with prefix (elapsed values masked), in order; returns how many. */
static int lines_with(const char* prefix, char out[][512], int max) {
  int n = 0;
  pthread_mutex_lock(&lines_mutex);
  for (int i = 0; i < line_count && n < max; i++) {
    if (strncmp(lines[i], prefix, strlen(prefix)) == 0) without_elapsed(lines[i], out[n++], sizeof out[0]);
  }
  pthread_mutex_unlock(&lines_mutex);
  return n;
}

static int starts_with(const char* s, const char* prefix) {
  return s != NULL && strncmp(s, prefix, strlen(prefix)) == 0;
}

static uint64_t target_id;

static void with_target(void) {
  if (target_id == 0) target_id = KELVO(kelvo_add_log_target)(keep_line, NULL);
}

/* kelvo_open of `config` that is expected to fail with `expected` (NULL: only check that it fails). */
static void open_fails(const char* name, const char* config, const char* expected) {
  char* err = NULL;
  KelvoHandle* h = KELVO(kelvo_open)(name, config, &err);
  CHECK(h == NULL);
  if (expected) CHECK_STR(err, expected);
  CHECK(err != NULL);
  KELVO(kelvo_free_string)(err);
  if (h) KELVO(kelvo_close)(h);
}

static void empty_kelvo_lifecycle_lines(void) {
  with_target();
  static const char* expected[] = {
      "[kelvo::kelvo] opening | kelvo=lifecycle, phase=\"open_begin\"",
      "[kelvo::matches] starting | match_name=kelvo-match, phase=\"start_begin\"",
      "[kelvo::matches] started | match_name=kelvo-match, elapsed=*, phase=\"start_end\"",
      "[kelvo::kelvo] match opened | kelvo=lifecycle, match_index=0, elapsed=*, "
      "phase=\"match_open_complete\"",
      "[kelvo::kelvo] open complete | kelvo=lifecycle, elapsed=*, phase=\"open_end\"",
      "[kelvo::kelvo] closing | kelvo=lifecycle, phase=\"close_begin\"",
      "[kelvo::matches] stopping | match_name=kelvo-match, phase=\"stop_begin\"",
      "[kelvo::matches] stopped | match_name=kelvo-match, elapsed=*, phase=\"stop_end\"",
      "[kelvo::kelvo] match closed | kelvo=lifecycle, match_index=0, elapsed=*, "
      "phase=\"match_close_complete\"",
      "[kelvo::kelvo] close complete | kelvo=lifecycle, elapsed=*, phase=\"close_end\"",
  };
  const int n_expected = (int)(sizeof expected / sizeof expected[0]);
  /* A null and an empty configuration both stand for the empty one. */
  const char* configs[] = {NULL, "", "{}", "[null,null,null,null,null]", "{\"unknown\":1,\"other\":[1,2]}"};
  for (size_t c = 0; c < sizeof configs / sizeof configs[0]; c++) {
    clear_lines();
    char* err = (char*)"left over";
    KelvoHandle* h = KELVO(kelvo_open)("lifecycle", configs[c], &err);
    CHECK(h != NULL);
    CHECK(err == NULL);
    KELVO(kelvo_close)(h);
    char got[32][512];
    int n = lines_with("[kelvo::", got, 32);
    CHECK(n == n_expected);
    for (int i = 0; i < n && i < n_expected; i++) CHECK_STR(got[i], expected[i]);
  }
}

static void open_argument_errors(void) {
  with_target();
  clear_lines();
  /* Without an error slot: nothing but the failure. */
  CHECK(KELVO(kelvo_open)(NULL, NULL, NULL) == NULL);
  CHECK(KELVO(kelvo_open)("bad\xff", NULL, NULL) == NULL);

  /* A slot holding a text is overwritten with null on entry, not released (a static text here). */
  static char held[] = "host text";
  char* err = held;
  CHECK(KELVO(kelvo_open)(NULL, "{}", &err) == NULL);
  CHECK_STR(err, "kelvo_open: name must not be null");
  CHECK(err != held);
  KELVO(kelvo_free_string)(err);
  CHECK_STR(held, "host text");

  open_fails("bad\xc3", NULL, "kelvo_open: name is not valid UTF-8");
  open_fails("n", "\xff",
             "kelvo_open: config is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0");
  open_fails("n", "{\"match_name\":\"\xc3",
             "kelvo_open: config is not valid UTF-8: incomplete utf-8 byte sequence from index 15");
  open_fails("n", "{\"match_name\":\"\xe2\x82x\"}",
             "kelvo_open: config is not valid UTF-8: invalid utf-8 sequence of 2 bytes from index 15");

  /* Unreadable configurations: the reader's text behind a fixed prefix. */
  const char* unreadable[][2] = {
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"null", "invalid type: null, expected struct MatchConfig at line 1 column 4"},
      {"42", "invalid type: integer `42`, expected struct MatchConfig at line 1 column 2"},
      {"[null,null,null,null]",
       "invalid length 4, expected struct MatchConfig with 5 elements at line 1 column 21"},
      {"[null,null,null,null,null,null]", "trailing characters at line 1 column 27"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{\"match_name\":1}", "invalid type: integer `1`, expected a string at line 1 column 15"},
  };
  for (size_t i = 0; i < sizeof unreadable / sizeof unreadable[0]; i++) {
    char expected[256];
    snprintf(expected, sizeof expected, "kelvo_open: config failed to parse: %s", unreadable[i][1]);
    open_fails("n", unreadable[i][0], expected);
  }

  /* None of these emits an event. */
  char got[8][512];
  CHECK(lines_with("[kelvo_ffi::", got, 8) == 0);
  CHECK(lines_with("[kelvo::", got, 8) == 0);

  /* A name of length zero is accepted. */
  KelvoHandle* h = KELVO(kelvo_open)("", NULL, &err);
  CHECK(h != NULL);
  CHECK(err == NULL);
  KELVO(kelvo_close)(h);
}

static void open_errors_of_the_build(void) {
  with_target();
  clear_lines();
  /* A configuration the factory refuses (an SMTP TLS mode it does not know) starts nothing; the text reaches
   * the host unprefixed. */
  char* err = NULL;
  KelvoHandle* h = KELVO(kelvo_open)(
      "n", "{\"dependencies\":[{\"type\":\"smtp\",\"identifier\":\"mail\",\"tls_mode\":\"TLS\"}]}", &err);
  CHECK(h == NULL);
  CHECK_STR(err, "unknown smtp tls_mode: TLS");
  char got[8][512];
  CHECK(lines_with("[kelvo_ffi::closed_kelvo] open failed", got, 8) == 1);
  char expected[512];
  snprintf(expected, sizeof expected, "[kelvo_ffi::closed_kelvo] open failed | error=%s, op=\"kelvo_open\"",
           err ? err : "");
  CHECK_STR(got[0], expected);
  /* Nothing was opened, so the Kelvo emitted nothing. */
  CHECK(lines_with("[kelvo::kelvo]", got, 8) == 0);
  KELVO(kelvo_free_string)(err);
}

static void open_abort_reaches_the_host(void) {
  with_target();
  clear_lines();
  /* A playbook run at start whose kind this build lacks aborts the match start. */
  char* err = NULL;
  KelvoHandle* h = KELVO(kelvo_open)(
      "n", "{\"playbooks\":[{\"identifier\":\"seed\",\"kind\":\"mssql\",\"dependency_identifier\":\"db\"}]}",
      &err);
  CHECK(h == NULL);
  CHECK(starts_with(err, "panic in kelvo_open: "));
  char got[8][512];
  CHECK(lines_with("[kelvo_ffi::closed_kelvo] panic while opening kelvo | panic_message=", got, 8) == 1);
  CHECK(lines_with("[kelvo::kelvo] open complete", got, 8) == 0);
  KELVO(kelvo_free_string)(err);
}

static void resets_on_an_open_kelvo(void) {
  char* err = NULL;
  KelvoHandle* h = KELVO(kelvo_open)("resets", NULL, &err);
  CHECK(h != NULL);
  struct {
    KelvoHandle* handle;
    const char* id;
    int hard;
    KelvoStatus status;
    const char* text;
  } cases[] = {
      {NULL, "x", 0, 1, "reset: handle must not be null"},
      {NULL, NULL, 1, 1, "reset: handle must not be null"},
      {h, NULL, 0, 1, "reset: dependency_identifier must not be null"},
      {h, "bad\xff", 1, 1, "reset: dependency_identifier is not valid UTF-8"},
      {h, "", 0, 4, "dependency '' not found"},
      {h, "orders-db", 1, 4, "dependency 'orders-db' not found"},
      {h, "kelvo-postgres-db-0a1b2c", 0, 4, "dependency 'kelvo-postgres-db-0a1b2c' not found"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    err = NULL;
    KelvoStatus s = cases[i].hard ? KELVO(kelvo_hard_reset)(cases[i].handle, cases[i].id, &err)
                                  : KELVO(kelvo_soft_reset)(cases[i].handle, cases[i].id, &err);
    CHECK(s == cases[i].status);
    CHECK_STR(err, cases[i].text);
    KELVO(kelvo_free_string)(err);
    /* The same without an error slot. */
    s = cases[i].hard ? KELVO(kelvo_hard_reset)(cases[i].handle, cases[i].id, NULL)
                      : KELVO(kelvo_soft_reset)(cases[i].handle, cases[i].id, NULL);
    CHECK(s == cases[i].status);
  }
  KELVO(kelvo_close)(h);
}

static void playbook_runs_and_drops(void) {
  with_target();
  char* err = NULL;
  KelvoHandle* h = KELVO(kelvo_open)(
      "playbooks",
      "{\"playbooks\":[{\"identifier\":\"seed\",\"kind\":\"postgres\",\"dependency_identifier\":\"db\","
      "\"exec_on_dependency_start\":false}]}",
      &err);
  CHECK(h != NULL);
  CHECK(err == NULL);

  CHECK(KELVO(kelvo_match_playbook_run)(NULL, "seed", &err) == NULL);
  CHECK_STR(err, "kelvo_match_playbook_run: kelvo handle must not be null");
  KELVO(kelvo_free_string)(err);
  CHECK(KELVO(kelvo_match_playbook_run)(h, NULL, &err) == NULL);
  CHECK_STR(err, "kelvo_match_playbook_run: identifier must not be null");
  KELVO(kelvo_free_string)(err);
  CHECK(KELVO(kelvo_match_playbook_run)(h,
                                        "se\xff"
                                        "ed",
                                        &err) == NULL);
  CHECK_STR(err, "kelvo_match_playbook_run: identifier is not valid UTF-8");
  KELVO(kelvo_free_string)(err);

  /* The identifier is compared exactly. */
  const char* unknown[] = {"Seed", " seed", "seed ", ""};
  for (size_t i = 0; i < sizeof unknown / sizeof unknown[0]; i++) {
    clear_lines();
    CHECK(KELVO(kelvo_match_playbook_run)(h, unknown[i], &err) == NULL);
    char expected[256];
    snprintf(expected, sizeof expected,
             "kelvo_match_playbook_run: playbook '%s' is not registered on any match", unknown[i]);
    CHECK_STR(err, expected);
    KELVO(kelvo_free_string)(err);
    char got[4][512];
    CHECK(lines_with("[kelvo_ffi::active_playbook] playbook run failed | error=playbook '", got, 4) == 1);
  }

  /* The declared playbook runs; its dependency is missing, so the run aborts and the abort reaches the host
   * as a text. */
  clear_lines();
  PlaybookHandle* p = KELVO(kelvo_match_playbook_run)(h, "seed", &err);
  CHECK(p == NULL);
  CHECK_STR(err,
            "panic in kelvo_match_playbook_run: ManagedPostgresPlaybook 'seed': dependency 'db' not found or "
            "is not "
            "a PostgresDependency");
  KELVO(kelvo_free_string)(err);
  char run_lines[4][512];
  CHECK(lines_with(
            "[kelvo_ffi::active_playbook] panic during playbook run | panic_message=ManagedPostgresPlaybook "
            "'seed'",
            run_lines, 4) == 1);
  /* The Kelvo lock was released by the abort: the Kelvo still answers. */
  CHECK(KELVO(kelvo_soft_reset)(h, "db", NULL) == 4);

  /* A null playbook handle is dropped without anything happening. */
  static char held[] = "held";
  err = held;
  CHECK(KELVO(kelvo_active_playbook_drop)(NULL, &err) == 0);
  CHECK(err == NULL);

  KELVO(kelvo_close)(h);
}

static void calls_after_close(void) {
  with_target();
  char* err = NULL;
  KelvoHandle* h = KELVO(kelvo_open)("closed", NULL, &err);
  CHECK(h != NULL);
  KELVO(kelvo_close)(h);

  /* The handle is gone: calls on it are refused, none touches it. */
  CHECK(KELVO(kelvo_soft_reset)(h, "x", &err) == 2);
  CHECK_STR(err, "reset: kelvo is already closed");
  KELVO(kelvo_free_string)(err);
  CHECK(KELVO(kelvo_hard_reset)(h, "x", &err) == 2);
  CHECK_STR(err, "reset: kelvo is already closed");
  KELVO(kelvo_free_string)(err);
  CHECK(KELVO(kelvo_match_playbook_run)(h, "seed", &err) == NULL);
  CHECK_STR(err, "kelvo_match_playbook_run: kelvo is already closed");
  KELVO(kelvo_free_string)(err);

  /* A second close is the empty-slot case: one warning and nothing else. */
  clear_lines();
  KELVO(kelvo_close)(h);
  char got[4][512];
  CHECK(lines_with("[kelvo::", got, 4) == 1);
  CHECK_STR(got[0],
            "[kelvo::ffi] kelvo close skipped; kelvo slot empty (stale or duplicate close handle?) | "
            "phase=\"kelvo_close_skip\"");

  /* A pointer that was never a handle is treated the same way. */
  clear_lines();
  KELVO(kelvo_close)((KelvoHandle*)&got);
  CHECK(lines_with("[kelvo::ffi] kelvo close skipped", got, 4) == 1);

  /* Null handles are ignored. */
  clear_lines();
  KELVO(kelvo_close)(NULL);
  CHECK(lines_with("[", got, 4) == 0);
  KELVO(kelvo_free_string)(NULL);
}

/* A log callback that calls back into the exports that run work, from the runtime thread that emits. */
static KelvoHandle* reentry_other;
static char* reentry_open_error;
static char* reentry_reset_error;
static KelvoStatus reentry_reset_status = -1;
static int reentry_calls;

static void reenter(uint32_t level, const char* logger, uint64_t ts, const char* message, const char* file,
                    uint32_t line, void* context) {
  (void)level, (void)logger, (void)ts, (void)file, (void)line, (void)context;
  if (strstr(message, "] opening | kelvo=reentry") == NULL || reentry_calls++ > 0) return;
  KelvoHandle* inner = KELVO(kelvo_open)("inner", NULL, &reentry_open_error);
  if (inner) KELVO(kelvo_close)(inner);
  reentry_reset_status = KELVO(kelvo_soft_reset)(reentry_other, "x", &reentry_reset_error);
}

static void callbacks_cannot_deadlock(void) {
  char* err = NULL;
  reentry_other = KELVO(kelvo_open)("other", NULL, &err);
  CHECK(reentry_other != NULL);
  uint64_t id = KELVO(kelvo_add_log_target)(reenter, NULL);
  KelvoHandle* h = KELVO(kelvo_open)("reentry", NULL, &err);
  KELVO(kelvo_remove_log_target)(id);
  CHECK(h != NULL);
  CHECK(reentry_calls == 1);
  const char* refusal =
      "must not be called from a thread of the library's runtime (for example from a log callback)";
  char expected[256];
  snprintf(expected, sizeof expected, "kelvo_open: %s", refusal);
  CHECK_STR(reentry_open_error, expected);
  snprintf(expected, sizeof expected, "reset: %s", refusal);
  CHECK(reentry_reset_status == 2);
  CHECK_STR(reentry_reset_error, expected);
  KELVO(kelvo_free_string)(reentry_open_error);
  KELVO(kelvo_free_string)(reentry_reset_error);
  KELVO(kelvo_close)(h);
  KELVO(kelvo_close)(reentry_other);
}

/* Several threads resetting one handle are served one after another; none hangs. */
struct reset_job {
  KelvoHandle* h;
  int hard;
  KelvoStatus status;
};

static void* reset_thread(void* arg) {
  struct reset_job* j = arg;
  for (int i = 0; i < 20; i++) {
    KelvoStatus s =
        j->hard ? KELVO(kelvo_hard_reset)(j->h, "none", NULL) : KELVO(kelvo_soft_reset)(j->h, "none", NULL);
    if (s != 4) j->status = s;
  }
  return NULL;
}

static void concurrent_resets(void) {
  KelvoHandle* h = KELVO(kelvo_open)("concurrent", NULL, NULL);
  CHECK(h != NULL);
  pthread_t threads[4];
  struct reset_job jobs[4];
  for (int i = 0; i < 4; i++) {
    jobs[i] = (struct reset_job){h, i % 2, 4};
    pthread_create(&threads[i], NULL, reset_thread, &jobs[i]);
  }
  for (int i = 0; i < 4; i++) {
    pthread_join(threads[i], NULL);
    CHECK(jobs[i].status == 4);
  }
  KELVO(kelvo_close)(h);
}

int main(int argc, char** argv) {
  static const struct host_case cases[] = {
      {"empty_kelvo_lifecycle_lines", empty_kelvo_lifecycle_lines, HOST_SHARED},
      {"open_argument_errors", open_argument_errors, HOST_SHARED},
      {"open_errors_of_the_build", open_errors_of_the_build, HOST_SHARED},
      {"open_abort_reaches_the_host", open_abort_reaches_the_host, HOST_SHARED},
      {"resets_on_an_open_kelvo", resets_on_an_open_kelvo, HOST_SHARED},
      {"playbook_runs_and_drops", playbook_runs_and_drops, HOST_SHARED},
      {"calls_after_close", calls_after_close, HOST_SHARED},
      {"callbacks_cannot_deadlock", callbacks_cannot_deadlock, HOST_SHARED},
      {"concurrent_resets", concurrent_resets, HOST_SHARED},
  };
  return host_run(argc, argv, cases, sizeof cases / sizeof cases[0]);
}
