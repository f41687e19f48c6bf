/* The Temporal dependency through the C interface, against the Docker engine and the local Temporal image:
 * a Kelvo opened with the kind answers the standard gRPC health check of an independent client (Python's
 * grpcio) on the configured port, a soft reset leaves the server alone, a hard reset gives a new container
 * that answers again, and close leaves no container or network behind. */
#include "host_kelvo.h"

/* The answer of grpc.health.v1.Health/Check as hex ("0801": SERVING), empty when there was none. */
static void health(int port, char* out, size_t size) {
  char cmd[512];
  snprintf(cmd, sizeof cmd,
           "/usr/bin/python3 -c \"import grpc; ch = grpc.insecure_channel('%s:%d'); "
           "print(ch.unary_unary('/grpc.health.v1.Health/Check')(b'', timeout=5).hex())\" 2>/dev/null",
           host_published(), port);
  host_command_output(cmd, out, size);
}

/* The container's id, empty when there is none. */
static void container_id(const char* name, char* out, size_t size) {
  char cmd[256];
  snprintf(cmd, sizeof cmd, "docker inspect -f '{{.Id}}' %s 2>/dev/null", name);
  host_command_output(cmd, out, size);
}

static void open_reset_close(void) {
  char suffix[8], id[64], network[64], config[1024], out[128];
  host_random_suffix(suffix);
  snprintf(id, sizeof id, "hosttest-temporal-%s", suffix);
  snprintf(network, sizeof network, "kelvo-hosttest-net-%s", suffix);
  const int port = host_free_port();
  const int ui_port = host_free_port();
  CHECK(port > 0 && ui_port > 0 && port != ui_port);
  snprintf(
      config, sizeof config,
      "{\"network\": \"%s\", \"match_name\": \"temporal-host-test\","
      " \"dependencies\": [{\"type\": \"temporal\", \"identifier\": \"%s\", \"port\": %d, \"ui_port\": %d}]}",
      network, id, port, ui_port);
  host_watch_published();
  KelvoHandle* kelvo = host_open_ok("temporal-host", config);
  if (!kelvo) return;
  char* err = NULL;
  CHECK(host_containers_named(id) == 1);
  CHECK(host_networks_named(network) == 1);
  health(port, out, sizeof out);
  CHECK_STR(out, "0801");
  CHECK(host_port_open_at(host_published_address(), ui_port));

  CHECK(KELVO(kelvo_soft_reset)(kelvo, id, &err) == 0);
  CHECK_STR(err, NULL);
  host_take(&err);

  char before[128], after[128];
  container_id(id, before, sizeof before);
  CHECK(before[0] != 0);
  CHECK(KELVO(kelvo_hard_reset)(kelvo, id, &err) == 0);
  CHECK_STR(err, NULL);
  host_take(&err);
  container_id(id, after, sizeof after);
  CHECK(after[0] != 0 && strcmp(before, after) != 0);
  health(port, out, sizeof out);
  CHECK_STR(out, "0801");

  host_close_leaves_nothing(&kelvo, id, network);
}

int main(int argc, char** argv) {
  static const struct host_case cases[] = {
      {"open_reset_close", open_reset_close, HOST_SHARED},
  };
  return host_run(argc, argv, cases, sizeof cases / sizeof cases[0]);
}
