/* kelvo: throw-away test environments for test programs.
 *
 * Strings passed in are NUL-terminated UTF-8. Strings the library returns through an error slot are
 * released with kelvo_free_string. Every call blocks the calling thread until its work is done. */
#ifndef KELVO_H
#define KELVO_H

#include <stdint.h>

#if defined(_WIN32)
#define KELVO_API __declspec(dllexport)
#else
#define KELVO_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes of the exported functions. */
typedef int32_t KelvoStatus;
#define KELVO_STATUS_OK 0
#define KELVO_STATUS_INVALID_ARGUMENT 1
#define KELVO_STATUS_FAILED 2
#define KELVO_STATUS_ABORTED 3
#define KELVO_STATUS_NOT_FOUND 4

/* Releases a text the library returned. Null is ignored. */
KELVO_API void kelvo_free_string(char* s);

#ifdef __cplusplus
}
#endif

#endif /* KELVO_H */
