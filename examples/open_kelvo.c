/* An example host: registers a log callback and prints what the library reports. */
#include <inttypes.h>
#include <stdio.h>

#include "kelvo.h"

static const char* const level_names[] = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};

/* Prints each line the library reports with its level. The texts live only for the call. */
static void print_line(uint32_t level, const char* logger_name, uint64_t timestamp_ns, const char* message,
                       const char* file, uint32_t line, void* context) {
  (void)logger_name, (void)timestamp_ns, (void)file, (void)line;
  FILE* out = context;
  const char* name = level >= 1 && level <= 5 ? level_names[level - 1] : "?";
  fprintf(out, "%-5s %s\n", name, message);
  fflush(out);
}

int main(void) {
  uint64_t target = kelvo_add_log_target(print_line, stdout);
  if (target == 0) {
    fputs("could not register the log target\n", stderr);
    return 1;
  }
  /* Info and more severe; the library reports the change itself. */
  kelvo_set_log_level(kelvo_dispatcher_default_logging_target_publish_level(3));

  kelvo_remove_log_target(target);
  return 0;
}
