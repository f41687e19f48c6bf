/* An example host: registers a log callback and prints what the library reports. */
#include <inttypes.h>
#include <stdio.h>

#include "kelvo.h"

int main(void) {
  kelvo_free_string(NULL);
  puts("kelvo loaded");
  return 0;
}
