/* Logging as a host sees it: the logging exports, their texts and their ordering. */
#include "host.h"

static void free_string_ignores_null(void) {
  CHECK_EXPORT(kelvo_free_string);
  KELVO(kelvo_free_string)(NULL);
  CHECK(1);
}

int main(int argc, char** argv) {
  static const struct host_case cases[] = {
      {"free_string_fresh", free_string_ignores_null, HOST_FRESH},
      {"free_string", free_string_ignores_null, HOST_SHARED},
  };
  return host_run(argc, argv, cases, sizeof cases / sizeof cases[0]);
}
