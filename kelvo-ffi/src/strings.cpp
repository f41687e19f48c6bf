/*
 * Frees library strings with std::free; null does nothing.
 */
#include <cstdlib>

#include "kelvo.h"

extern "C" KELVO_API void kelvo_free_string(char* s) {
  std::free(s);
}
