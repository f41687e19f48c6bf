/* The OAuth server kind through the C interface: a Kelvo opened with an oauth dependency serves tokens over
 * HTTP and HTTPS (fixed port and port 0) that an independent client (Authlib and PyJWT) gets, verifies and
 * introspects; a hard reset restarts it; after close nothing of it listens. No Docker is involved. */
#include <dirent.h>
#include <sys/stat.h>

#include "host.h"
#include "host_kelvo.h"

/* The peer script beside the OAuth module's tests, by the full path the build gives (__FILE__ may be relative
 * to the build tree: ccache's base_dir rewrites it). */
static void peer_path(char* out, size_t size) {
  snprintf(out, size, "%s", KELVO_HOST_OAUTH_PEER);
}

/* The TCP ports this process listens on (from /proc), at most max of them; their count. */
static int own_listening_ports(int* ports, int max) {
  unsigned long inodes[256];
  int n_inodes = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  struct dirent* e;
  while ((e = readdir(d)) != NULL && n_inodes < 256) {
    char path[300], link[128];
    snprintf(path, sizeof path, "/proc/self/fd/%s", e->d_name);
    ssize_t k = readlink(path, link, sizeof link - 1);
    if (k <= 0) continue;
    link[k] = 0;
    unsigned long inode;
    if (sscanf(link, "socket:[%lu]", &inode) == 1) inodes[n_inodes++] = inode;
  }
  closedir(d);
  int count = 0;
  const char* tables[] = {"/proc/net/tcp", "/proc/net/tcp6"};
  for (int t = 0; t < 2; t++) {
    FILE* f = fopen(tables[t], "r");
    if (!f) continue;
    char line[512];
    if (!fgets(line, sizeof line, f)) {
      fclose(f);
      continue;
    }
    while (fgets(line, sizeof line, f)) {
      char local[128];
      unsigned state;
      unsigned long inode;
      /* sl local rem st tx:rx tr:when retrnsmt uid timeout inode */
      if (sscanf(line, " %*s %127s %*s %x %*s %*s %*s %*s %*s %lu", local, &state, &inode) != 3) continue;
      if (state != 0x0A) continue; /* LISTEN */
      for (int i = 0; i < n_inodes; i++) {
        if (inodes[i] != inode) continue;
        const char* colon = strrchr(local, ':');
        if (colon && count < max) ports[count++] = (int)strtol(colon + 1, NULL, 16);
      }
    }
    fclose(f);
  }
  return count;
}

static int own_listening_count(void) {
  int ports[16];
  return own_listening_ports(ports, 16);
}

static int run(const char* command) {
  int status = system(command);
  return (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
}

/* The raw (still JSON-escaped) text of a string member of the export's flat document; null when absent. */
static char* raw_member(const char* doc, const char* name) {
  char key[64];
  snprintf(key, sizeof key, "\"%s\":\"", name);
  const char* p = strstr(doc, key);
  if (!p) return NULL;
  p += strlen(key);
  const char* end = strchr(p, '"');
  if (!end) return NULL;
  char* out = malloc((size_t)(end - p) + 1);
  memcpy(out, p, (size_t)(end - p));
  out[end - p] = 0;
  return out;
}

/* Writes the JSON-escaped PEM text (only \n escapes occur in it) as a file. */
static int write_unescaped(const char* path, const char* raw) {
  FILE* f = fopen(path, "w");
  if (!f) return 0;
  for (const char* p = raw; *p; p++) {
    if (p[0] == '\\' && p[1] == 'n') {
      fputc('\n', f);
      p++;
    } else {
      fputc(*p, f);
    }
  }
  return fclose(f) == 0;
}

/* The peer against base; ca may be null. Its exit status. */
static int peer(const char* base, const char* ca) {
  char script[1024], command[2048];
  peer_path(script, sizeof script);
  if (ca)
    snprintf(command, sizeof command, "SSL_CERT_FILE=%s /usr/bin/python3 %s %s %s", ca, script, base, ca);
  else
    snprintf(command, sizeof command, "/usr/bin/python3 %s %s", script, base);
  int status = run(command);
  if (status != 0) printf("  peer against %s: exit %d\n", base, status);
  return status;
}

static int peer_available(void) {
  return run("/usr/bin/python3 -c 'import authlib, jwt, requests' >/dev/null 2>&1") == 0;
}

static KelvoHandle* open_oauth(const char* id, const char* extra) {
  char config[16384];
  snprintf(config, sizeof config,
           "{\"match_name\": \"oauth-host-test\", \"dependencies\": [{\"type\": \"oauth\", \"identifier\": "
           "\"%s\"%s}]}",
           id, extra);
  char* err = (char*)"untouched";
  KelvoHandle* kelvo = KELVO(kelvo_open)("oauth-host", config, &err);
  if (!kelvo) printf("  open failed: %s\n", err ? err : "(no text)");
  CHECK(kelvo != NULL);
  CHECK_STR(err, NULL);
  host_take(&err);
  return kelvo;
}

/* --- cases --------------------------------------------------------------------------------------------- */

static void plain_http_on_port_zero(void) {
  char id[64], suffix[8];
  host_random_suffix(suffix);
  snprintf(id, sizeof id, "oauth-plain-%s", suffix);
  const int before = own_listening_count();
  KelvoHandle* kelvo = open_oauth(id, ", \"transport\": \"http\"");
  if (!kelvo) return;
  int ports[16];
  CHECK(own_listening_ports(ports, 16) == before + 1);
  int port = 0;
  for (int i = 0; i < own_listening_ports(ports, 16); i++) port = ports[i];
  char base[64];
  snprintf(base, sizeof base, "http://127.0.0.1:%d", port);
  CHECK(peer(base, NULL) == 0);

  /* a hard reset takes a new ephemeral port; the server answers there */
  char* err = NULL;
  CHECK(KELVO(kelvo_hard_reset)(kelvo, id, &err) == 0);
  CHECK_STR(err, NULL);
  host_take(&err);
  CHECK(own_listening_ports(ports, 16) == before + 1);
  for (int i = 0; i < own_listening_ports(ports, 16); i++) port = ports[i];
  snprintf(base, sizeof base, "http://127.0.0.1:%d", port);
  CHECK(peer(base, NULL) == 0);

  KELVO(kelvo_close)(kelvo);
  CHECK(own_listening_count() == before);
  CHECK(!host_port_open(port));
}

static void https_with_configured_certificate_on_fixed_port(void) {
  char* doc = KELVO(kelvo_oauth_loopback_tls_pem_json)(NULL);
  CHECK(doc != NULL);
  if (!doc) return;
  char* cert = raw_member(doc, "certificate_pem");
  char* key = raw_member(doc, "private_key_pem");
  KELVO(kelvo_free_string)(doc);
  CHECK(cert && key);
  char dir[] = "/tmp/kelvo-oauth-host-XXXXXX";
  CHECK(mkdtemp(dir) != NULL);
  char ca[128];
  snprintf(ca, sizeof ca, "%s/server.pem", dir);
  CHECK(write_unescaped(ca, cert));

  const int port = host_free_port();
  char id[64], suffix[8], extra[12288];
  host_random_suffix(suffix);
  snprintf(id, sizeof id, "oauth-tls-%s", suffix);
  snprintf(extra, sizeof extra,
           ", \"port\": %d, \"transport\": \"tls\", \"server_tls_certificate_pem\": \"%s\","
           " \"server_tls_private_key_pem\": \"%s\"",
           port, cert, key);
  free(cert);
  free(key);
  KelvoHandle* kelvo = open_oauth(id, extra);
  if (kelvo) {
    char base[64], command[512];
    snprintf(base, sizeof base, "https://127.0.0.1:%d", port);
    CHECK(peer(base, ca) == 0);
    snprintf(command, sizeof command, "curl -sf --cacert %s %s/.well-known/jwks.json >/dev/null", ca, base);
    CHECK(run(command) == 0);
    snprintf(command, sizeof command,
             "openssl s_client -connect 127.0.0.1:%d -CAfile %s -verify_return_error -verify_ip 127.0.0.1"
             " </dev/null >/dev/null 2>&1",
             port, ca);
    CHECK(run(command) == 0);

    char* err = NULL;
    CHECK(KELVO(kelvo_hard_reset)(kelvo, id, &err) == 0);
    CHECK_STR(err, NULL);
    host_take(&err);
    CHECK(peer(base, ca) == 0); /* the same port and the same certificate after the restart */
    KELVO(kelvo_close)(kelvo);
    CHECK(!host_port_open(port));
  }
  unlink(ca);
  rmdir(dir);
}

static void https_with_ephemeral_certificate_on_port_zero(void) {
  char id[64], suffix[8];
  host_random_suffix(suffix);
  snprintf(id, sizeof id, "oauth-eph-%s", suffix);
  const int before = own_listening_count();
  KelvoHandle* kelvo = open_oauth(id, "");
  if (!kelvo) return;
  int ports[16], port = 0;
  CHECK(own_listening_ports(ports, 16) == before + 1);
  for (int i = 0; i < own_listening_ports(ports, 16); i++) port = ports[i];
  char dir[] = "/tmp/kelvo-oauth-host-XXXXXX";
  CHECK(mkdtemp(dir) != NULL);
  char ca[128], command[512], base[64];
  snprintf(ca, sizeof ca, "%s/presented.pem", dir);
  /* the certificate the server presents, taken off the wire, then trusted for the peer */
  snprintf(command, sizeof command,
           "openssl s_client -connect 127.0.0.1:%d </dev/null 2>/dev/null | openssl x509 -out %s", port, ca);
  CHECK(run(command) == 0);
  snprintf(base, sizeof base, "https://127.0.0.1:%d", port);
  CHECK(peer(base, ca) == 0);
  KELVO(kelvo_close)(kelvo);
  CHECK(own_listening_count() == before);
  unlink(ca);
  rmdir(dir);
}

static void refused_configurations(void) {
  /* an invalid listen address is refused before anything is built */
  char config[512];
  snprintf(config, sizeof config,
           "{\"match_name\": \"oauth-host-test\", \"dependencies\": [{\"type\": \"oauth\", \"identifier\": "
           "\"bad-ip\", \"listen_ip\": \" 127.0.0.1\"}]}");
  char* err = NULL;
  KelvoHandle* kelvo = KELVO(kelvo_open)("oauth-host", config, &err);
  CHECK(kelvo == NULL);
  CHECK(err && strstr(err, "oauth listen_ip: invalid IP: invalid IP address syntax") != NULL);
  host_take(&err);
  if (kelvo) KELVO(kelvo_close)(kelvo);

  /* a taken port fails the open at once, naming the address */
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  CHECK(bind(holder, (struct sockaddr*)&a, sizeof a) == 0 && listen(holder, 1) == 0);
  socklen_t len = sizeof a;
  getsockname(holder, (struct sockaddr*)&a, &len);
  const int port = ntohs(a.sin_port);
  snprintf(config, sizeof config,
           "{\"match_name\": \"oauth-host-test\", \"dependencies\": [{\"type\": \"oauth\", \"identifier\": "
           "\"taken-port\", \"transport\": \"http\", \"port\": %d}]}",
           port);
  const uint64_t began = host_now_ns();
  kelvo = KELVO(kelvo_open)("oauth-host", config, &err);
  CHECK(kelvo == NULL);
  char expected[128];
  snprintf(expected, sizeof expected, "] bind 127.0.0.1:%d: Address already in use", port);
  if (!(err && strstr(err, expected))) printf("  taken port: %s\n", err ? err : "(null)");
  CHECK(err && strstr(err, "[Oauth-kelvo-oauth-taken-port-") && strstr(err, expected));
  CHECK(host_now_ns() - began < 5ull * 1000 * 1000 * 1000);
  host_take(&err);
  if (kelvo) KELVO(kelvo_close)(kelvo);
  close(holder);
}

int main(int argc, char** argv) {
  if (!peer_available()) {
    printf("skipped: Debian's python3-authlib, python3-jwt and python3-requests are needed\n");
    return 0;
  }
  static const struct host_case cases[] = {
      {"plain_http_on_port_zero", plain_http_on_port_zero, HOST_SHARED},
      {"https_with_configured_certificate_on_fixed_port", https_with_configured_certificate_on_fixed_port,
       HOST_SHARED},
      {"https_with_ephemeral_certificate_on_port_zero", https_with_ephemeral_certificate_on_port_zero,
       HOST_SHARED},
      {"refused_configurations", refused_configurations, HOST_SHARED},
  };
  return host_run(argc, argv, cases, sizeof cases / sizeof cases[0]);
}
