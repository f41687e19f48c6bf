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

/* Status codes of the exported functions.
 *
 * Which export returns which:
 *   kelvo_soft_reset, kelvo_hard_reset: OK, INVALID_ARGUMENT, FAILED, ABORTED, NOT_FOUND;
 *   kelvo_http_playbook_verify, kelvo_mssql_playbook_verify, kelvo_postgres_playbook_verify: OK,
 *     INVALID_ARGUMENT, FAILED;
 *   kelvo_active_playbook_drop: OK (also for NULL), INVALID_ARGUMENT, FAILED (a live handle is released
 *     either way).
 * The exports that return a handle (kelvo_open, kelvo_http_playbook_open, kelvo_match_playbook_run) or a
 * text (kelvo_oauth_loopback_tls_pem_json) return NULL on every failure instead, with the text in
 * *out_error. */
typedef int32_t KelvoStatus;
/* The operation completed (a verification held); *out_error stays NULL. */
#define KELVO_STATUS_OK 0
/* A required argument is NULL or not valid UTF-8, a playbook handle is not a live one (already dropped, or
 * never returned by the library), or a playbook or verify document cannot be read. */
#define KELVO_STATUS_INVALID_ARGUMENT 1
/* The operation failed or was refused (the Kelvo is already closed, the playbook is already dropped or of
 * another kind) or a verification did not hold; for the verify and drop exports also a failure of the work
 * itself. */
#define KELVO_STATUS_FAILED 2
/* The work of a dependency reset failed (the text starts with "panic in kelvo reset: "). Resets only. */
#define KELVO_STATUS_ABORTED 3
/* No dependency has the given identifier. Resets only. */
#define KELVO_STATUS_NOT_FOUND 4

/* Opaque handles. */
typedef struct KelvoHandle KelvoHandle;
typedef struct PlaybookHandle PlaybookHandle;

/* Log levels, towards and from the host: 1 error, 2 warn, 3 info, 4 debug, 5 trace. */
typedef uint32_t KelvoLogLevel;

/* The host's log callback: level, logger name, timestamp (ns since the Unix epoch), the rendered line,
 * source file name or NULL, line (0 without a file name), the context given at registration. The texts
 * belong to the library and live only for the call. */
typedef void (*KelvoLogTargetCallback)(uint32_t level, const char* logger_name, uint64_t timestamp_ns,
                                       const char* message, const char* file, uint32_t line, void* context);

/* Every export with an error slot writes NULL into *out_error on entry (when out_error is not NULL) and a
 * new text on failure, released with kelvo_free_string. */

/* Lifecycle. kelvo_open first removes what processes of this machine that ended without closing their Kelvos
 * left: the containers and networks the library made for them (it labels them with their owner) and the
 * programs of their executable components. A Kelvo still open when the process exits normally (return from
 * main, exit) is closed then, all of them within 30 s. */
KELVO_API KelvoHandle* kelvo_open(const char* name, const char* config, char** out_error);
KELVO_API void kelvo_close(KelvoHandle* handle);
KELVO_API KelvoStatus kelvo_soft_reset(KelvoHandle* handle, const char* dependency_identifier,
                                       char** out_error);
KELVO_API KelvoStatus kelvo_hard_reset(KelvoHandle* handle, const char* dependency_identifier,
                                       char** out_error);

/* Playbooks. */
KELVO_API PlaybookHandle* kelvo_http_playbook_open(KelvoHandle* handle, const char* spec, char** out_error);
KELVO_API KelvoStatus kelvo_http_playbook_verify(PlaybookHandle* handle, const char* verify_spec,
                                                 char** out_error);
KELVO_API PlaybookHandle* kelvo_match_playbook_run(KelvoHandle* handle, const char* identifier,
                                                   char** out_error);
KELVO_API KelvoStatus kelvo_mssql_playbook_verify(PlaybookHandle* handle, const char* verify_spec,
                                                  char** out_error);
KELVO_API KelvoStatus kelvo_postgres_playbook_verify(PlaybookHandle* handle, const char* verify_spec,
                                                     char** out_error);
KELVO_API KelvoStatus kelvo_active_playbook_drop(PlaybookHandle* handle, char** out_error);

/* Logging. */
KELVO_API uint64_t kelvo_add_log_target(KelvoLogTargetCallback callback, void* context);
KELVO_API void kelvo_remove_log_target(uint64_t id);
KELVO_API void kelvo_set_log_level(KelvoLogLevel level);
KELVO_API void kelvo_dispatcher_dependency_allow_json_set(const char* json);
KELVO_API void kelvo_dispatcher_component_allow_json_set(const char* json);
KELVO_API const char* kelvo_dispatcher_default_logging_target_logger_name_utf8(void);
KELVO_API uint32_t kelvo_dispatcher_default_logging_target_publish_level(uint32_t level);

/* Utilities. */
KELVO_API char* kelvo_oauth_loopback_tls_pem_json(char** out_error);
/* Releases a text the library returned. Null is ignored. */
KELVO_API void kelvo_free_string(char* s);

#ifdef __cplusplus
}
#endif

#endif /* KELVO_H */
