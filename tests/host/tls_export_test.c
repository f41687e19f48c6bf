/* The loopback certificate export as a host sees it: the document's shape, and the certificate checked with
 * the openssl command-line tool for localhost and 127.0.0.1. */
#include <pthread.h>
#include <sys/stat.h>

#include "host.h"

/* The value of a string member of the flat document, unescaped (the caller frees it); null when absent. */
static char* member(const char* doc, const char* name) {
  char key[64];
  snprintf(key, sizeof key, "\"%s\":\"", name);
  const char* p = strstr(doc, key);
  if (p == NULL) return NULL;
  p += strlen(key);
  char* out = malloc(strlen(p) + 1);
  size_t n = 0;
  for (; *p != '\0' && *p != '"'; p++) {
    if (*p == '\\') {
      p++;
      if (*p == 'n')
        out[n++] = '\n';
      else if (*p == '"' || *p == '\\' || *p == '/')
        out[n++] = *p;
      else {
        free(out);
        return NULL;
      } /* nothing else belongs in PEM text */
    } else {
      out[n++] = *p;
    }
  }
  if (*p != '"') {
    free(out);
    return NULL;
  }
  out[n] = '\0';
  return out;
}

static int write_file(const char* path, const char* text) {
  FILE* f = fopen(path, "w");
  if (f == NULL) return 0;
  int ok = fputs(text, f) >= 0;
  return fclose(f) == 0 && ok;
}

/* Runs a shell command; its exit status (-1 when it could not run). */
static int run(const char* command) {
  int status = system(command);
  return (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
}

/* The stdout of a shell command (first 4 KiB). */
static void capture(const char* command, char* buf, size_t size) {
  buf[0] = '\0';
  FILE* p = popen(command, "r");
  if (p == NULL) return;
  size_t n = fread(buf, 1, size - 1, p);
  buf[n] = '\0';
  pclose(p);
}

static void document_shape(void) {
  char* err = (char*)"untouched";
  char* doc = KELVO(kelvo_oauth_loopback_tls_pem_json)(&err);
  CHECK(doc != NULL);
  CHECK(err == NULL);
  if (doc == NULL) return;
  static const char head[] = "{\"certificate_pem\":\"-----BEGIN CERTIFICATE-----\\n";
  static const char middle[] =
      "-----END CERTIFICATE-----\\n\",\"private_key_pem\":\"-----BEGIN PRIVATE KEY-----\\n";
  static const char tail[] = "-----END PRIVATE KEY-----\\n\"}";
  CHECK(strncmp(doc, head, strlen(head)) == 0);
  CHECK(strstr(doc, middle) != NULL);
  CHECK(strlen(doc) > strlen(tail) && strcmp(doc + strlen(doc) - strlen(tail), tail) == 0);
  /* Compact: no line break, tab or carriage return, and no blank but the six inside the PEM labels. */
  CHECK(strpbrk(doc, "\n\r\t") == NULL);
  int blanks = 0;
  for (const char* p = doc; *p != '\0'; p++) blanks += *p == ' ';
  CHECK(blanks == 6);
  char* cert = member(doc, "certificate_pem");
  char* key = member(doc, "private_key_pem");
  CHECK(cert != NULL && key != NULL);
  free(cert);
  free(key);
  KELVO(kelvo_free_string)(doc);
}

static void verified_by_openssl(void) {
  char* doc = KELVO(kelvo_oauth_loopback_tls_pem_json)(NULL); /* a null error slot is allowed */
  CHECK(doc != NULL);
  if (doc == NULL) return;
  char* cert = member(doc, "certificate_pem");
  char* key = member(doc, "private_key_pem");
  KELVO(kelvo_free_string)(doc);
  CHECK(cert != NULL && key != NULL);
  if (cert == NULL || key == NULL) {
    free(cert);
    free(key);
    return;
  }

  char dir[] = "/tmp/kelvo-tls-export-XXXXXX";
  CHECK(mkdtemp(dir) != NULL);
  char cert_path[128], key_path[128], command[512];
  snprintf(cert_path, sizeof cert_path, "%s/cert.pem", dir);
  snprintf(key_path, sizeof key_path, "%s/key.pem", dir);
  CHECK(write_file(cert_path, cert));
  CHECK(write_file(key_path, key));

  static const struct {
    const char* option;
    int valid;
  } checks[] = {
      {"-verify_hostname localhost", 1},   {"-verify_ip 127.0.0.1", 1},
      {"-verify_hostname example.com", 0}, {"-verify_hostname kelvo-ephemeral", 0},
      {"-verify_ip 127.0.0.2", 0},         {"-verify_ip ::1", 0},
  };
  for (size_t i = 0; i < sizeof checks / sizeof checks[0]; i++) {
    snprintf(command, sizeof command, "openssl verify -CAfile %s %s %s >/dev/null 2>&1", cert_path,
             checks[i].option, cert_path);
    int status = run(command);
    if ((status == 0) != checks[i].valid) printf("  openssl verify %s: exit %d\n", checks[i].option, status);
    CHECK((status == 0) == checks[i].valid);
  }

  /* The key belongs to the certificate: both give the same public key. */
  char from_cert[4096], from_key[4096];
  snprintf(command, sizeof command, "openssl x509 -in %s -noout -pubkey 2>/dev/null", cert_path);
  capture(command, from_cert, sizeof from_cert);
  snprintf(command, sizeof command, "openssl pkey -in %s -pubout 2>/dev/null", key_path);
  capture(command, from_key, sizeof from_key);
  CHECK(strstr(from_cert, "BEGIN PUBLIC KEY") != NULL);
  CHECK_STR(from_cert, from_key);

  /* P-256 key, common name kelvo-ephemeral. */
  snprintf(command, sizeof command, "openssl pkey -in %s -noout -text 2>/dev/null", key_path);
  capture(command, from_key, sizeof from_key);
  CHECK(strstr(from_key, "prime256v1") != NULL);
  snprintf(command, sizeof command, "openssl x509 -in %s -noout -subject -nameopt RFC2253 2>/dev/null",
           cert_path);
  capture(command, from_cert, sizeof from_cert);
  CHECK_STR(from_cert, "subject=CN=kelvo-ephemeral\n");

  unlink(cert_path);
  unlink(key_path);
  rmdir(dir);
  free(cert);
  free(key);
}

static void every_call_is_new(void) {
  char* a = KELVO(kelvo_oauth_loopback_tls_pem_json)(NULL);
  char* b = KELVO(kelvo_oauth_loopback_tls_pem_json)(NULL);
  CHECK(a != NULL && b != NULL);
  if (a != NULL && b != NULL) {
    char* ca = member(a, "certificate_pem");
    char* cb = member(b, "certificate_pem");
    char* ka = member(a, "private_key_pem");
    char* kb = member(b, "private_key_pem");
    CHECK(ca && cb && strcmp(ca, cb) != 0);
    CHECK(ka && kb && strcmp(ka, kb) != 0);
    free(ca);
    free(cb);
    free(ka);
    free(kb);
  }
  KELVO(kelvo_free_string)(a);
  KELVO(kelvo_free_string)(b);
}

enum { kThreads = 8 };
static char* thread_docs[kThreads];

static void* generate_one(void* slot) {
  *(char**)slot = KELVO(kelvo_oauth_loopback_tls_pem_json)(NULL);
  return NULL;
}

static void concurrent_calls(void) {
  pthread_t threads[kThreads];
  for (int i = 0; i < kThreads; i++) pthread_create(&threads[i], NULL, generate_one, &thread_docs[i]);
  for (int i = 0; i < kThreads; i++) pthread_join(threads[i], NULL);
  for (int i = 0; i < kThreads; i++) {
    CHECK(thread_docs[i] != NULL);
    for (int j = 0; j < i; j++)
      CHECK(thread_docs[i] && thread_docs[j] && strcmp(thread_docs[i], thread_docs[j]) != 0);
  }
  for (int i = 0; i < kThreads; i++) KELVO(kelvo_free_string)(thread_docs[i]);
}

int main(int argc, char** argv) {
  static const struct host_case cases[] = {
      {"before_anything_else", document_shape, HOST_FRESH}, /* needs no Kelvo and no earlier call */
      {"document_shape", document_shape, HOST_SHARED},
      {"verified_by_openssl", verified_by_openssl, HOST_SHARED},
      {"every_call_is_new", every_call_is_new, HOST_SHARED},
      {"concurrent_calls", concurrent_calls, HOST_SHARED},
  };
  return host_run(argc, argv, cases, sizeof cases / sizeof cases[0]);
}
