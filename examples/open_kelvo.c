/* An example host: opens a Kelvo, prints the lines the library logs, and closes it again.
 *
 *   open_kelvo [configuration JSON]
 *
 * Without an argument the Kelvo is opened over the empty configuration (one match, nothing in it). An
 * argument of "-" reads the configuration from standard input, for example
 *
 *   open_kelvo - < examples/postgres-and-stub.json */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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
  puts("kelvo open; closing it");
  kelvo_close(kelvo);
  kelvo_remove_log_target(target);
  free(owned);
  return 0;
}
