/* Logging as a host sees it: the logging exports, the lines they deliver, registration order and removal. */
#include <pthread.h>

#include "host.h"

/* keep() stores at most this many lines per capture. Further deliveries leave count alone but
   still enter the shared call order. */
#define MAX_RECORDS 64

/* One delivered line. The strings are copied into fixed buffers so that a case can read them after
   the callback has returned; snprintf cuts longer text, for example a message after 255 bytes. */
struct record {
  uint32_t level;
  char logger[128];
  uint64_t timestamp;
  char message[256];
  /* Keeps a null file apart from an empty name, since keep() stores "" in file for both. */
  int has_file;
  char file[128];
  uint32_t line;
  void* context;
};

/* A log target that keeps what it receives. */
struct capture {
  /* Guards this capture's own count and records. The order list is shared by several captures,
     each with its own mutex, so it relies on a case sending its events from one thread. */
  pthread_mutex_t mutex;
  int count;
  struct record records[MAX_RECORDS];
  int tag;
  int* order; /* shared call order of several captures, or NULL */
  int* order_len;
};

/* Must run before the capture is registered, because keep() locks the mutex. The zeroed order
   pointer turns call order recording off until a case sets it. */
static void capture_init(struct capture* c, int tag) {
  memset(c, 0, sizeof *c);
  pthread_mutex_init(&c->mutex, NULL);
  c->tag = tag;
}

/* The callback registered for a capture; the context given at registration has to be that struct
   capture. */
static void keep(uint32_t level, const char* logger, uint64_t ts, const char* message, const char* file,
                 uint32_t line, void* context) {
  struct capture* c = context;
  pthread_mutex_lock(&c->mutex);
  if (c->count < MAX_RECORDS) {
    struct record* r = &c->records[c->count++];
    r->level = level;
    snprintf(r->logger, sizeof r->logger, "%s", logger);
    r->timestamp = ts;
    snprintf(r->message, sizeof r->message, "%s", message);
    r->has_file = file != NULL;
    snprintf(r->file, sizeof r->file, "%s", file ? file : "");
    r->line = line;
    r->context = context;
  }
  /* Outside the limit check above, so the call order stays complete even when the records are
     full. Cases set the shared length back to 0 to begin a new sequence. */
  if (c->order) c->order[(*c->order_len)++] = c->tag;
  pthread_mutex_unlock(&c->mutex);
}

/* Reads and clears the count under one lock, so the next delivery lands in records[0] again. The
   old record contents stay until they are overwritten. */
static int taken(struct capture* c) {
  pthread_mutex_lock(&c->mutex);
  int n = c->count;
  c->count = 0;
  pthread_mutex_unlock(&c->mutex);
  return n;
}

static const char* const level_names[] = {"Error", "Warn", "Info", "Debug", "Trace"};

/* Level must be 1 to 5, as it indexes the table with level - 1: 3 gives "Info". Only records[0] is
   compared, so callers first make sure that exactly one line arrived. */
static void level_set_line(struct capture* c, uint32_t level) {
  char expected[128];
  snprintf(expected, sizeof expected, "[kelvo::ffi] kelvo log level set | kelvo_log_level=%s",
           level_names[level - 1]);
  CHECK_STR(c->records[0].message, expected);
}

/* ---- cases in a process of their own ---- */

static void remove_as_first_call(void) {
  /* Removing ids before any target exists must do nothing, not even disturb the numbering: the
     first real registrations below still get 1 and 2. */
  KELVO(kelvo_remove_log_target)(1);
  KELVO(kelvo_remove_log_target)(0);
  CHECK(KELVO(kelvo_dispatcher_default_logging_target_publish_level)(0) == 3);
  CHECK(KELVO(kelvo_dispatcher_default_logging_target_logger_name_utf8)() != NULL);
  KELVO(kelvo_free_string)(NULL);
  CHECK(KELVO(kelvo_add_log_target)(NULL, NULL) == 0);
  /* none of the calls above took an id */
  struct capture a, b;
  capture_init(&a, 1);
  capture_init(&b, 2);
  /* Exact ids can be expected only in a fresh process. The shared cases compare ids relative to
     each other instead. */
  CHECK(KELVO(kelvo_add_log_target)(keep, &a) == 1);
  CHECK(KELVO(kelvo_add_log_target)(keep, &b) == 2);
  KELVO(kelvo_set_log_level)(3);
  CHECK(a.count == 1 && b.count == 1);
  if (a.count == 1) level_set_line(&a, 3);
  /* the filter started at info: a level change to warn is not reported */
  KELVO(kelvo_set_log_level)(2);
  /* The one line counted here is still that of level 3; the change to warn added none. */
  CHECK(taken(&a) == 1);
}

/* The first level change happens while no target is registered, so its event reaches nobody.
   Setting the same level once more must still be reported, which gives the capture exactly one
   line. */
static void trace_as_first_call(void) {
  KELVO(kelvo_set_log_level)(5);
  struct capture a;
  capture_init(&a, 1);
  CHECK(KELVO(kelvo_add_log_target)(keep, &a) == 1);
  KELVO(kelvo_set_log_level)(5);
  CHECK(a.count == 1);
  if (a.count == 1) level_set_line(&a, 5);
}

/* ---- cases in one shared process ---- */

static void exports(void) {
  CHECK_EXPORT(kelvo_add_log_target);
  CHECK_EXPORT(kelvo_remove_log_target);
  CHECK_EXPORT(kelvo_set_log_level);
  CHECK_EXPORT(kelvo_dispatcher_dependency_allow_json_set);
  CHECK_EXPORT(kelvo_dispatcher_component_allow_json_set);
  CHECK_EXPORT(kelvo_dispatcher_default_logging_target_logger_name_utf8);
  CHECK_EXPORT(kelvo_dispatcher_default_logging_target_publish_level);
  CHECK_EXPORT(kelvo_free_string);
}

/* The event that reports a level change is itself at info (3). Levels 1 and 2 therefore filter out
   their own report, while 3, 4 and 5 deliver one line each. */
static void level_set_event(void) {
  struct capture c;
  capture_init(&c, 1);
  uint64_t id = KELVO(kelvo_add_log_target)(keep, &c);
  CHECK(id != 0);
  for (uint32_t level = 1; level <= 5; level++) {
    /* The line's timestamp must lie between two readings taken around the call, so it has to use
       the same clock and unit as host_now_ns. */
    uint64_t before = host_now_ns();
    KELVO(kelvo_set_log_level)(level);
    uint64_t after = host_now_ns();
    if (level <= 2) {
      CHECK(c.count == 0); /* the event of the call is below the new level */
      continue;
    }
    CHECK(c.count == 1);
    if (c.count != 1) continue;
    struct record* r = &c.records[0];
    level_set_line(&c, level);
    CHECK(r->level == 3);
    CHECK_STR(r->logger, "kelvo_ffi::logging");
    CHECK(r->has_file);
    /* Only the bare file name is delivered, without a directory. */
    CHECK(r->has_file && strchr(r->file, '/') == NULL);
    CHECK(r->line > 0);
    CHECK(r->context == &c);
    CHECK(r->timestamp >= before && r->timestamp <= after);
    /* Each pass expects a count of exactly one. Levels 1 and 2 skip this line because nothing was
       counted for them. */
    c.count = 0;
  }
  KELVO(kelvo_remove_log_target)(id);
}

static void levels_outside_the_table(void) {
  struct capture c;
  capture_init(&c, 1);
  uint64_t id = KELVO(kelvo_add_log_target)(keep, &c);
  /* The two neighbours of the valid range 1 to 5, a larger value, and the uint32_t maximum, which
     would turn into -1 if it were handled as signed. */
  const uint32_t bad[] = {0, 6, 100, 0xFFFFFFFFu};
  for (size_t i = 0; i < sizeof bad / sizeof bad[0]; i++) {
    KELVO(kelvo_set_log_level)(bad[i]);
    CHECK(taken(&c) == 0);
  }
  /* an ignored value leaves the level alone: after error only, 0 does not reopen info */
  KELVO(kelvo_set_log_level)(1);
  KELVO(kelvo_set_log_level)(0);
  KELVO(kelvo_set_log_level)(1);
  CHECK(taken(&c) == 0);
  /* The report is judged by the new level, not the old one, so going from error to info is
     delivered. */
  KELVO(kelvo_set_log_level)(3);
  CHECK(taken(&c) == 1);
  KELVO(kelvo_remove_log_target)(id);
}

static void registry_ids_and_order(void) {
  int order[32];
  int order_len = 0;
  struct capture a, b, c;
  capture_init(&a, 1);
  capture_init(&b, 2);
  capture_init(&c, 3);
  /* All three captures append to one list, so their tags show the sequence across targets and not
     just within one. */
  a.order = b.order = c.order = order;
  a.order_len = b.order_len = c.order_len = &order_len;
  /* Brings the level to a known state before the targets exist, so this event does not enter the
     list. */
  KELVO(kelvo_set_log_level)(3);
  uint64_t ia = KELVO(kelvo_add_log_target)(keep, &a);
  /* A null callback is refused with 0 and uses up no id: ib must still be ia + 1. */
  CHECK(KELVO(kelvo_add_log_target)(NULL, &b) == 0);
  uint64_t ib = KELVO(kelvo_add_log_target)(keep, &b);
  uint64_t ic = KELVO(kelvo_add_log_target)(keep, &c);
  CHECK(ia != 0 && ib == ia + 1 && ic == ib + 1);

  KELVO(kelvo_set_log_level)(3);
  CHECK(order_len == 3 && order[0] == 1 && order[1] == 2 && order[2] == 3);

  order_len = 0;
  KELVO(kelvo_remove_log_target)(ib);
  KELVO(kelvo_set_log_level)(3);
  CHECK(order_len == 2 && order[0] == 1 && order[1] == 3);

  order_len = 0;
  /* An id already removed, zero and an id never handed out are all ignored; the two remaining
     targets are still called in order. */
  KELVO(kelvo_remove_log_target)(ib);
  KELVO(kelvo_remove_log_target)(0);
  KELVO(kelvo_remove_log_target)(0xFFFFFFFFFFFFFFFFull);
  KELVO(kelvo_set_log_level)(3);
  CHECK(order_len == 2 && order[0] == 1 && order[1] == 3);

  /* the same callback and context twice: two targets, two calls */
  order_len = 0;
  uint64_t ia2 = KELVO(kelvo_add_log_target)(keep, &a);
  /* Ids are not reused: the new one follows ic although ib has been free since its removal. The
     new target is also called last, hence the order 1, 3, 1. */
  CHECK(ia2 == ic + 1);
  KELVO(kelvo_set_log_level)(3);
  CHECK(order_len == 3 && order[0] == 1 && order[1] == 3 && order[2] == 1);

  order_len = 0;
  KELVO(kelvo_remove_log_target)(ia);
  KELVO(kelvo_remove_log_target)(ic);
  KELVO(kelvo_remove_log_target)(ia2);
  KELVO(kelvo_set_log_level)(3);
  CHECK(order_len == 0);
}

/* A slow target: the delivery holds on until the test lets it go. */
struct slow {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  int entered;
  int release;
  /* Set by the callback as its last step, so finding 1 after the removal returned shows that the
     removal waited. */
  int done;
};

static void slow_callback(uint32_t level, const char* logger, uint64_t ts, const char* message,
                          const char* file, uint32_t line, void* context) {
  (void)level, (void)logger, (void)ts, (void)message, (void)file, (void)line;
  struct slow* s = context;
  pthread_mutex_lock(&s->mutex);
  s->entered = 1;
  pthread_cond_broadcast(&s->cond);
  while (!s->release) pthread_cond_wait(&s->cond, &s->mutex);
  s->done = 1;
  pthread_mutex_unlock(&s->mutex);
}

/* Emits from a thread of its own, because slow_callback holds the delivery while the test thread
   goes on to remove the target. */
static void* set_info(void* arg) {
  (void)arg;
  KELVO(kelvo_set_log_level)(3);
  return NULL;
}

static void* release_later(void* arg) {
  struct slow* s = arg;
  /* Gives the removal time to begin waiting. A removal that returned early would find done still 0
     and fail the check. */
  host_sleep_ms(200);
  pthread_mutex_lock(&s->mutex);
  s->release = 1;
  pthread_cond_broadcast(&s->cond);
  pthread_mutex_unlock(&s->mutex);
  return NULL;
}

static void removal_waits_for_running_delivery(void) {
  struct slow s;
  memset(&s, 0, sizeof s);
  pthread_mutex_init(&s.mutex, NULL);
  pthread_cond_init(&s.cond, NULL);
  uint64_t id = KELVO(kelvo_add_log_target)(slow_callback, &s);
  pthread_t emitter, releaser;
  pthread_create(&emitter, NULL, set_info, NULL);
  pthread_mutex_lock(&s.mutex);
  while (!s.entered) pthread_cond_wait(&s.cond, &s.mutex);
  pthread_mutex_unlock(&s.mutex);
  /* Started only once the callback has reported that it entered; otherwise the removal might find
     no running delivery to wait for. */
  pthread_create(&releaser, NULL, release_later, &s);
  KELVO(kelvo_remove_log_target)(id);
  /* the host may free the context now: the delivery has finished */
  pthread_mutex_lock(&s.mutex);
  CHECK(s.done == 1);
  pthread_mutex_unlock(&s.mutex);
  pthread_join(emitter, NULL);
  pthread_join(releaser, NULL);
}

/* A target whose callback uses the logging exports itself. */
struct reentrant {
  /* Filled in before the first event is sent, since the callback needs it to remove itself. */
  uint64_t id;
  int calls;
  uint64_t added;
};

static void noop(uint32_t level, const char* logger, uint64_t ts, const char* message, const char* file,
                 uint32_t line, void* context) {
  (void)level, (void)logger, (void)ts, (void)message, (void)file, (void)line, (void)context;
}

static void reentrant_callback(uint32_t level, const char* logger, uint64_t ts, const char* message,
                               const char* file, uint32_t line, void* context) {
  (void)level, (void)logger, (void)ts, (void)message, (void)file, (void)line;
  struct reentrant* r = context;
  r->calls++;
  /* Registering during a delivery must neither block nor fail; the id is kept so that the case can
     check it is not 0. */
  r->added = KELVO(kelvo_add_log_target)(noop, NULL);
  KELVO(kelvo_dispatcher_dependency_allow_json_set)("[\"pg\"]");
  KELVO(kelvo_dispatcher_component_allow_json_set)(NULL);
  (void)KELVO(kelvo_dispatcher_default_logging_target_logger_name_utf8)();
  KELVO(kelvo_remove_log_target)(r->added);
  KELVO(kelvo_remove_log_target)(r->id); /* itself: must not wait for its own delivery */
  KELVO(kelvo_set_log_level)(3);         /* delivered again, but this target is gone */
}

static void callbacks_call_logging_exports(void) {
  struct reentrant r = {0, 0, 0};
  struct capture c;
  capture_init(&c, 1);
  r.id = KELVO(kelvo_add_log_target)(reentrant_callback, &r);
  uint64_t other = KELVO(kelvo_add_log_target)(keep, &c);
  KELVO(kelvo_set_log_level)(3);
  /* Stays at 1 because the callback removes itself before it sends the inner event, which would
     otherwise call it again. */
  CHECK(r.calls == 1);
  CHECK(r.added != 0);
  /* the other target saw the inner event (from the callback) and then the outer one */
  CHECK(c.count == 2);
  KELVO(kelvo_set_log_level)(3);
  CHECK(r.calls == 1);
  KELVO(kelvo_remove_log_target)(other);
}

static void allow_lists_take_hostile_input(void) {
  /* Static because a megabyte is too much to put on the stack, and zeroed, so the last byte, which
     memset leaves out, ends the string. */
  static char big[1 << 20];
  /* 1048575 opening brackets: a parser that recurses once per level without a limit would run out
     of stack. */
  memset(big, '[', sizeof big - 1);
  static char long_string[1 << 20];
  memset(long_string, 'a', sizeof long_string - 1);
  long_string[0] = '[';
  long_string[1] = '"';
  /* Closes the array just before the terminator. The result is valid JSON: one string of 1048571
     letters between two brackets and two quotes. */
  long_string[sizeof long_string - 3] = '"';
  long_string[sizeof long_string - 2] = ']';
  const char* inputs[] = {NULL,
                          "",
                          "[",
                          "]",
                          "[\"",
                          "[\"a\\",
                          "[\"\\u",
                          "[\"\\ud800\"]",
                          "[\"\\udc00\\ud800\"]",
                          "[\"\xff\xfe\"]",
                          "\xff",
                          "[\"\xc3\"]",
                          "[1e999999999]",
                          "{\"a\":[\"b\"]}",
                          "[null, true, false]",
                          "[\"\\u0000\"]",
                          " \t[\"pg\", \" kafka \"]\n",
                          big,
                          long_string};
  /* These exports return nothing to compare, so the case passes when the process survives every
     input in both lists. */
  for (size_t i = 0; i < sizeof inputs / sizeof inputs[0]; i++) {
    KELVO(kelvo_dispatcher_dependency_allow_json_set)(inputs[i]);
    KELVO(kelvo_dispatcher_component_allow_json_set)(inputs[i]);
  }
  CHECK(1); /* still here */
  /* Set once more so that the long string is not what the shared process carries into the next
     case. */
  KELVO(kelvo_dispatcher_dependency_allow_json_set)(NULL);
  KELVO(kelvo_dispatcher_component_allow_json_set)(NULL);
}

static void default_logging_target(void) {
  const char* name = KELVO(kelvo_dispatcher_default_logging_target_logger_name_utf8)();
  CHECK_STR(name, "kelvo.host.dispatcher");
  /* The same pointer both times: the name is not allocated per call, and the test does not free
     it. */
  CHECK(KELVO(kelvo_dispatcher_default_logging_target_logger_name_utf8)() == name);
  /* Input and expected result: 1 to 5 map to themselves, anything else falls back to 3. */
  static const uint32_t table[][2] = {{0, 3}, {1, 1}, {2, 2}, {3, 3},
                                      {4, 4}, {5, 5}, {6, 3}, {0xFFFFFFFFu, 3}};
  for (size_t i = 0; i < sizeof table / sizeof table[0]; i++) {
    CHECK(KELVO(kelvo_dispatcher_default_logging_target_publish_level)(table[i][0]) == table[i][1]);
  }
}

int main(int argc, char** argv) {
  /* The first two cases check what the very first calls do, so each needs a fresh process. In the
     others the log level and the id counter carry over from case to case. */
  static const struct host_case cases[] = {
      {"remove_as_first_call", remove_as_first_call, HOST_FRESH},
      {"trace_as_first_call", trace_as_first_call, HOST_FRESH},
      {"exports", exports, HOST_SHARED},
      {"level_set_event", level_set_event, HOST_SHARED},
      {"levels_outside_the_table", levels_outside_the_table, HOST_SHARED},
      {"registry_ids_and_order", registry_ids_and_order, HOST_SHARED},
      {"removal_waits_for_running_delivery", removal_waits_for_running_delivery, HOST_SHARED},
      {"callbacks_call_logging_exports", callbacks_call_logging_exports, HOST_SHARED},
      {"allow_lists_take_hostile_input", allow_lists_take_hostile_input, HOST_SHARED},
      {"default_logging_target", default_logging_target, HOST_SHARED},
  };
  return host_run(argc, argv, cases, sizeof cases / sizeof cases[0]);
}
