/* Components through the host's eyes: a Kelvo with one executable component and one containerized
 * component, each with a readiness check, opened and closed; nothing may be left running afterwards, and
 * nothing either after an open that failed while a component was starting. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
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

/* A containerized component's published port answers at the host the library reports for published ports
 * (the address a test is to use, wherever it runs); the later cases write it into their readiness checks. */
static void published_port_at_the_reported_host(void) {
  host_watch_published();
  char suffix[7], name[32], config[2048];
  host_random_suffix(suffix);
  snprintf(name, sizeof name, "reached-%s", suffix);
  int port = host_free_port();
  snprintf(config, sizeof config,
           "{\"components\": [{\"type\": \"container\", \"identifier\": \"%s\", \"image\": "
           "\"kelvo-test/tools:1\","
           " \"runtime_args\": [{\"name\": \"cmd\", \"value\": \"nc\"}, {\"name\": \"l\", \"value\": "
           "\"-lk\"}, {\"name\": \"port\", \"value\": \"8080\"}],"
           " \"port_mappings\": [{\"host_port\": %d, \"container_port\": 8080}]}]}",
           name, port);
  char* err = NULL;
  KelvoHandle* h = KELVO(kelvo_open)("reached", config, &err);
  CHECK(h != NULL);
  if (err) printf("open error: %s\n", err);
  KELVO(kelvo_free_string)(err);
  if (h == NULL) return;
  const char* host = host_published_address();
  int open = 0;
  for (int i = 0; i < 100 && !open; i++) {
    open = host_port_open_at(host, port);
    if (!open) host_sleep_ms(100);
  }
  CHECK(open);
  KELVO(kelvo_close)(h);
  CHECK(host_containers_named(name) == 0);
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
      " \"readiness_checks\": [{\"kind\": \"tcp\", \"target\": \"%s:%d\", \"timeout_ms\": 30000}]}]}",
      exec_port, exec_port, web_port, host_published(), web_port);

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
  CHECK(host_port_open_at(host_published_address(), web_port));
  CHECK(host_command_lines("docker ps -q --filter name=kelvo-containerized-component-web-") == 1);
  CHECK(
      logged("[kelvo_executable_component::executable_component] all readiness checks passed | component="));
  CHECK(logged("[kelvo_containerized_component::containerized_component] started | component="));
  for (int i = 0; i < 100 && !logged("listener WARN up"); i++) host_sleep_ms(20);
  CHECK(logged("listener WARN up"));

  KELVO(kelvo_close)(h);
  CHECK(!host_port_open(exec_port));
  CHECK(!host_port_open_at(host_published_address(), web_port));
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

/* Whether a process is gone: no such process, or one that has ended and waits to be reaped elsewhere. */
static int process_gone(long pid) {
  if (kill((pid_t)pid, 0) != 0) return 1;
  char path[64], stat[512] = {0};
  snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  FILE* f = fopen(path, "r");
  if (!f) return 1;
  size_t n = fread(stat, 1, sizeof stat - 1, f);
  fclose(f);
  stat[n] = 0;
  const char* paren = strrchr(stat, ')');
  return paren && paren[1] == ' ' && paren[2] == 'Z';
}

static long pid_from_file(const char* path) {
  long pid = -1;
  FILE* f = fopen(path, "r");
  if (f) {
    if (fscanf(f, "%ld", &pid) != 1) pid = -1;
    fclose(f);
  }
  return pid;
}

/* An executable component that starts a process of its own and never becomes ready: after the failed open,
 * neither the program nor the process it started is left. */
static void failed_open_leaves_no_process(void) {
  char dir[] = "/tmp/kelvo-host-exec-XXXXXX";
  CHECK(mkdtemp(dir) != NULL);
  char program_file[128], grandchild_file[128], config[4096];
  snprintf(program_file, sizeof program_file, "%s/program", dir);
  snprintf(grandchild_file, sizeof grandchild_file, "%s/grandchild", dir);
  int port = host_free_port();
  snprintf(
      config, sizeof config,
      "{\"match_name\": \"never-ready\", \"components\": ["
      "{\"type\": \"exec\", \"identifier\": \"stuck\", \"executable_path\": \"/bin/sh\","
      " \"runtime_args\": [{\"name\": \"flag\", \"value\": \"-c\"},"
      "  {\"name\": \"script\", \"value\": \"echo $$ > %s; sleep 300 & echo $! > %s; exec sleep 300\"}],"
      " \"readiness_checks\": [{\"kind\": \"tcp\", \"target\": \"127.0.0.1:%d\", \"timeout_ms\": 1500}]}]}",
      program_file, grandchild_file, port);
  char* err = NULL;
  KelvoHandle* h = KELVO(kelvo_open)("never-ready", config, &err);
  CHECK(h == NULL);
  if (h) KELVO(kelvo_close)(h);
  CHECK(err != NULL && strstr(err, "readiness check failed for target 127.0.0.1:") != NULL);
  KELVO(kelvo_free_string)(err);
  long program = pid_from_file(program_file), grandchild = pid_from_file(grandchild_file);
  CHECK(program > 0 && grandchild > 0);
  if (program > 0) CHECK(process_gone(program));
  if (grandchild > 0) CHECK(process_gone(grandchild));
  if (program > 0 && !process_gone(program)) kill((pid_t)program, SIGKILL);
  if (grandchild > 0 && !process_gone(grandchild)) kill((pid_t)grandchild, SIGKILL);
  unlink(program_file);
  unlink(grandchild_file);
  rmdir(dir);
}

/* A containerized component whose start fails leaves no container after the failed open: one that ran but
 * never became ready, and one that was created but could not start (its host port is taken). */
static void failed_open_leaves_no_container(void) {
  for (int taken = 0; taken < 2; taken++) {
    /* An identifier that ends in six random characters is the container's name as it is. */
    char suffix[7], name[32], config[4096];
    host_random_suffix(suffix);
    snprintf(name, sizeof name, "failing-%s", suffix);
    int port = host_free_port();
    int holder = -1;
    if (taken) {
      holder = socket(AF_INET, SOCK_STREAM, 0);
      struct sockaddr_in a;
      memset(&a, 0, sizeof a);
      a.sin_family = AF_INET;
      a.sin_port = htons((uint16_t)port);
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      CHECK(bind(holder, (struct sockaddr*)&a, sizeof a) == 0 && listen(holder, 1) == 0);
    }
    snprintf(
        config, sizeof config,
        "{\"components\": [{\"type\": \"container\", \"identifier\": \"%s\", \"image\": "
        "\"kelvo-test/tools:1\","
        " \"runtime_args\": [{\"name\": \"cmd\", \"value\": \"sleep\"}, {\"name\": \"s\", \"value\": "
        "\"300\"}],"
        " \"port_mappings\": [{\"host_port\": %d, \"container_port\": 8080}],"
        " \"readiness_checks\": [{\"kind\": \"tcp\", \"target\": \"127.0.0.1:%d\", \"timeout_ms\": 1500}]}]}",
        name, port, host_free_port());
    char* err = NULL;
    KelvoHandle* h = KELVO(kelvo_open)("failing", config, &err);
    CHECK(h == NULL);
    if (h) KELVO(kelvo_close)(h);
    CHECK(err != NULL && strstr(err, taken ? "failed to start container" : "readiness check failed") != NULL);
    KELVO(kelvo_free_string)(err);
    CHECK(host_containers_named(name) == 0);
    if (holder >= 0) close(holder);
    char cleanup[256];
    snprintf(cleanup, sizeof cleanup,
             "docker ps -aq --filter name=%s | xargs -r docker rm -f >/dev/null 2>&1", name);
    system(cleanup);
  }
}

/* The host of killed_host_takes_its_components: opens a Kelvo whose executable component leaves its port
 * to a process of its own, says so, and waits to be killed. */
static int victim(const char* library, const char* port) {
  if (!host_load(library)) return 2;
  char config[1024];
  snprintf(
      config, sizeof config,
      "{\"components\": [{\"type\": \"exec\", \"identifier\": \"orphan\", \"executable_path\": "
      "\"/bin/sh\", \"runtime_args\": [{\"name\": \"flag\", \"value\": \"-c\"},"
      " {\"name\": \"script\", \"value\": \"nc -lk 127.0.0.1 %s & wait\"}],"
      " \"readiness_checks\": [{\"kind\": \"tcp\", \"target\": \"127.0.0.1:%s\", \"timeout_ms\": 20000}]}]}",
      port, port);
  char* err = NULL;
  KelvoHandle* h = KELVO(kelvo_open)("victim", config, &err);
  printf("%s\n", h ? "open" : (err ? err : "failed"));
  fflush(stdout);
  for (int i = 0; i < 120; i++) host_sleep_ms(1000); /* bounded: killed long before */
  return 0;
}

/* A host killed with SIGKILL takes its components with it: the port its component's own process held is
 * free again, so the next open cannot mistake an orphan for its component. */
static void killed_host_takes_its_components(void) {
  int port = host_free_port();
  char port_text[16];
  snprintf(port_text, sizeof port_text, "%d", port);
  int fds[2];
  CHECK(pipe(fds) == 0);
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    execl("/proc/self/exe", "victim", host_library_path, "--victim", port_text, (char*)NULL);
    _exit(127);
  }
  close(fds[1]);
  char line[512] = {0};
  FILE* from = fdopen(fds[0], "r");
  if (from == NULL || fgets(line, sizeof line, from) == NULL) line[0] = 0;
  line[strcspn(line, "\n")] = 0;
  CHECK_STR(line, "open");
  CHECK(host_port_open(port));
  kill(pid, SIGKILL);
  waitpid(pid, NULL, 0);
  if (from) fclose(from);
  int open = 1;
  for (int i = 0; i < 250 && open; i++) {
    open = host_port_open(port);
    if (open) host_sleep_ms(20);
  }
  CHECK(!open);
}

int main(int argc, char** argv) {
  if (argc >= 4 && strcmp(argv[2], "--victim") == 0) return victim(argv[1], argv[3]);
  static const struct host_case cases[] = {
      {"published_port_at_the_reported_host", published_port_at_the_reported_host, HOST_SHARED},
      {"exec_and_container_components", exec_and_container_components, HOST_SHARED},
      {"refused_container_configuration", refused_container_configuration, HOST_SHARED},
      {"failed_open_leaves_no_process", failed_open_leaves_no_process, HOST_SHARED},
      {"failed_open_leaves_no_container", failed_open_leaves_no_container, HOST_SHARED},
      {"killed_host_takes_its_components", killed_host_takes_its_components, HOST_SHARED},
  };
  return host_run(argc, argv, cases, sizeof cases / sizeof cases[0]);
}
