/* Components through the host's eyes: a Kelvo with one executable component and one containerized
 * component, each with a readiness check, opened and closed; nothing may be left running afterwards. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include "host_net.h"

static pthread_mutex_t lines_mu = PTHREAD_MUTEX_INITIALIZER;
static char lines[65536];

static void on_log(uint32_t level, const char* logger, uint64_t ts, const char* message, const char* file,
                   uint32_t line, void* ctx) {
  (void)level, (void)logger, (void)ts, (void)file, (void)line, (void)ctx;
  pthread_mutex_lock(&lines_mu);
  size_t used = strlen(lines);
  if (used + strlen(message) + 2 < sizeof lines) {
    strcat(lines, message);
    strcat(lines, "\n");
  }
  pthread_mutex_unlock(&lines_mu);
}

static int logged(const char* needle) {
  pthread_mutex_lock(&lines_mu);
  int found = strstr(lines, needle) != NULL;
  pthread_mutex_unlock(&lines_mu);
  return found;
}

static void exec_and_container_components(void) {
  int exec_port = host_free_port();
  int web_port = host_free_port();
  char config[4096];
  snprintf(
      config, sizeof config,
      "{\"match_name\": \"components\", \"components\": ["
      "{\"type\": \"exec\", \"identifier\": \"listener\", \"executable_path\": \"/bin/sh\","
      " \"runtime_args\": [{\"name\": \"flag\", \"value\": \"-c\"},"
      "                  {\"name\": \"script\", \"value\": \"echo 'listener WARN up'; exec nc -lk 127.0.0.1 "
      "%d\"}],"
      " \"readiness_checks\": [{\"kind\": \"tcp\", \"target\": \"127.0.0.1:%d\", \"timeout_ms\": 20000}]},"
      "{\"type\": \"container\", \"identifier\": \"web\","
      " \"containerfile\": \"FROM kelvo-test/tools:1\\nCMD [\\\"nc\\\", \\\"-lk\\\", \\\"8080\\\"]\\n\","
      " \"image_tag\": \"kelvo-test/host-components:1\","
      " \"port_mappings\": [{\"host_port\": %d, \"container_port\": 8080}],"
      " \"readiness_checks\": [{\"kind\": \"tcp\", \"target\": \"127.0.0.1:%d\", \"timeout_ms\": 30000}]}]}",
      exec_port, exec_port, web_port, web_port);

  uint64_t target = KELVO(kelvo_add_log_target)(on_log, NULL);
  KELVO(kelvo_set_log_level)(4);
  KELVO(kelvo_dispatcher_component_allow_json_set)("[\"kelvo-\"]");
  char* err = NULL;
  KelvoHandle* h = KELVO(kelvo_open)("components", config, &err);
  CHECK(h != NULL);
  if (err) printf("open error: %s\n", err);
  KELVO(kelvo_free_string)(err);
  if (h == NULL) return;

  CHECK(host_port_open(exec_port));
  CHECK(host_port_open(web_port));
  CHECK(host_command_lines("docker ps -q --filter name=kelvo-containerized-component-web-") == 1);
  CHECK(
      logged("[kelvo_executable_component::executable_component] all readiness checks passed | component="));
  CHECK(logged("[kelvo_containerized_component::containerized_component] started | component="));
  for (int i = 0; i < 100 && !logged("listener WARN up"); i++) host_sleep_ms(20);
  CHECK(logged("listener WARN up"));

  KELVO(kelvo_close)(h);
  CHECK(!host_port_open(exec_port));
  CHECK(!host_port_open(web_port));
  CHECK(host_containers_named("kelvo-containerized-component-web-") == 0);
  KELVO(kelvo_remove_log_target)(target);
  system("docker rmi -f kelvo-test/host-components:1 >/dev/null 2>&1");
}

static void refused_container_configuration(void) {
  char* err = NULL;
  KelvoHandle* h = KELVO(kelvo_open)(
      "refused",
      "{\"components\": [{\"type\": \"container\", \"identifier\": \"both\", \"image\": \"x:1\","
      " \"containerfile\": \"FROM x\"}]}",
      &err);
  CHECK(h == NULL);
  CHECK_STR(err, "both: specify either containerfile or image, not both");
  KELVO(kelvo_free_string)(err);
}

int main(int argc, char** argv) {
  static const struct host_case cases[] = {
      {"exec_and_container_components", exec_and_container_components, HOST_SHARED},
      {"refused_container_configuration", refused_container_configuration, HOST_SHARED},
  };
  return host_run(argc, argv, cases, sizeof cases / sizeof cases[0]);
}
