/* The SMTP dependency through the C interface, against the Docker engine and the local Mailpit image: a
 * Kelvo opened with the kind in each TLS mode carries a message sent by swaks through the published port to
 * the server's message list, a soft reset leaves the server alone, a hard reset gives a fresh server, an
 * unknown TLS mode is refused, and close leaves no container or network behind. */
#include "host_kelvo.h"

/* Sends one message with swaks; its exit status. `tls`: "", "-tls" (STARTTLS) or "--tlsc" (implicit). */
static int send_mail(int port, const char* tls, const char* subject) {
  char cmd[512];
  snprintf(cmd, sizeof cmd,
           "swaks --timeout 10 --server %s --port %d %s --from a@example.com --to b@example.com"
           " --header 'Subject: %s' --body hello >/dev/null 2>&1",
           host_published_address(), port, tls, subject);
  return system(cmd);
}

/* How many listed messages carry this subject. */
static int listed(int ui_port, const char* subject) {
  char cmd[512], out[64];
  snprintf(cmd, sizeof cmd, "curl -s --max-time 5 http://%s:%d/api/v1/messages | grep -o '%s' | wc -l",
           host_published(), ui_port, subject);
  host_command_output(cmd, out, sizeof out);
  return atoi(out);
}

static void one_mode(const char* mode_key, const char* swaks_flag) {
  char suffix[8], id[64], network[64], config[1024], subject[64];
  host_random_suffix(suffix);
  snprintf(id, sizeof id, "hosttest-smtp-%s", suffix);
  snprintf(network, sizeof network, "kelvo-hosttest-net-%s", suffix);
  snprintf(subject, sizeof subject, "host-test-%s", suffix);
  const int port = host_free_port();
  const int ui_port = host_free_port();
  CHECK(port > 0 && ui_port > 0 && port != ui_port);
  snprintf(
      config, sizeof config,
      "{\"network\": \"%s\", \"match_name\": \"smtp-host-test\","
      " \"dependencies\": [{\"type\": \"smtp\", \"identifier\": \"%s\", \"port\": %d, \"ui_port\": %d%s}]}",
      network, id, port, ui_port, mode_key);
  host_watch_published();
  KelvoHandle* kelvo = host_open_ok("smtp-host", config);
  if (!kelvo) return;
  char* err = NULL;
  CHECK(host_containers_named(id) == 1);
  CHECK(host_networks_named(network) == 1);

  CHECK(send_mail(port, swaks_flag, subject) == 0);
  CHECK(listed(ui_port, subject) == 1);

  /* a soft reset is only a warning: the message stays */
  CHECK(KELVO(kelvo_soft_reset)(kelvo, id, &err) == 0);
  CHECK_STR(err, NULL);
  host_take(&err);
  CHECK(listed(ui_port, subject) == 1);

  /* a hard reset starts a fresh server on the same ports */
  CHECK(KELVO(kelvo_hard_reset)(kelvo, id, &err) == 0);
  CHECK_STR(err, NULL);
  host_take(&err);
  CHECK(listed(ui_port, subject) == 0);
  CHECK(send_mail(port, swaks_flag, subject) == 0);
  CHECK(listed(ui_port, subject) == 1);
  CHECK(host_containers_named(id) == 1);

  host_close_leaves_nothing(&kelvo, id, network);
}

static void plain(void) {
  one_mode("", "");
}
static void starttls(void) {
  one_mode(", \"tls_mode\": \"starttls\"", "-tls");
}
static void implicit_tls(void) {
  one_mode(", \"tls_mode\": \"implicit\"", "--tlsc");
}

static void unknown_tls_mode(void) {
  char suffix[8], id[64], config[512];
  host_random_suffix(suffix);
  snprintf(id, sizeof id, "hosttest-smtp-%s", suffix);
  snprintf(
      config, sizeof config,
      "{\"match_name\": \"smtp-host-test\", \"dependencies\": [{\"type\": \"smtp\", \"identifier\": \"%s\","
      " \"tls_mode\": \"STARTTLS\"}]}",
      id);
  char* err = NULL;
  KelvoHandle* kelvo = KELVO(kelvo_open)("smtp-host", config, &err);
  CHECK(kelvo == NULL);
  CHECK(err != NULL && strstr(err, "unknown smtp tls_mode: STARTTLS") != NULL);
  if (err) printf("  refused: %s\n", err);
  host_take(&err);
  if (kelvo) KELVO(kelvo_close)(kelvo);
  CHECK(host_containers_named(id) == 0);
}

int main(int argc, char** argv) {
  static const struct host_case cases[] = {
      {"plain", plain, HOST_SHARED},
      {"starttls", starttls, HOST_SHARED},
      {"implicit_tls", implicit_tls, HOST_SHARED},
      {"unknown_tls_mode", unknown_tls_mode, HOST_SHARED},
  };
  return host_run(argc, argv, cases, sizeof cases / sizeof cases[0]);
}
