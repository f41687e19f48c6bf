/* What a Kelvo leaves behind and what it touches, through the C interface against the Docker engine.
 *
 * The host here is a child process (this program run again with "child <mode> <suffix>"): it opens a Kelvo
 * with a PostgreSQL dependency on a network of its own and an executable component (a sleep with a number
 * unique to the child), says "opened", and once its input closes ends as its mode says. After each end the
 * test opens one more Kelvo itself and looks at what is left: nothing of the child may remain. The same test
 * checks what a start must leave alone: a live Kelvo's container of the same name in another process, a
 * container someone else made under that name, and a container of ours from another machine. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>

#include "host_net.h"

/* --- the child: open, report, end ------------------------------------------------------------------- */

static void names_for(const char* mode, const char* suffix, char* id, size_t id_size, char* network,
                      size_t network_size) {
  snprintf(id, id_size, "own-%s-%s", mode, suffix);
  snprintf(network, network_size, "kelvo-own-net-%s-%s", mode, suffix);
}

static void config_for(const char* id, const char* network, long sleep_marker, char* out, size_t size) {
  snprintf(out, size,
           "{\"network\": \"%s\", \"match_name\": \"ownership\","
           " \"dependencies\": [{\"type\": \"postgres\", \"identifier\": \"%s\", \"port\": %d}],"
           " \"components\": [{\"type\": \"exec\", \"identifier\": \"sleeper\", \"executable_path\": "
           "\"/bin/sleep\","
           "   \"runtime_args\": [{\"name\": \"seconds\", \"value\": \"3600.%ld\"}]}]}",
           network, id, host_free_port(), sleep_marker);
}

static int child_main(const char* mode, const char* suffix) {
  struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core); /* abort() should not write a core file */
  if (!host_load(host_library_path)) return 3;
  char id[64], network[64], config[2048];
  names_for(strcmp(mode, "hold") == 0 ? "hold" : mode, suffix, id, sizeof id, network, sizeof network);
  config_for(id, network, (long)getpid(), config, sizeof config);
  char* err = NULL;
  KelvoHandle* k = KELVO(kelvo_open)("ownership-child", config, &err);
  if (k == NULL) {
    printf("open failed: %s\n", err ? err : "(no text)");
    fflush(stdout);
    return 4;
  }
  printf("opened\n");
  fflush(stdout);
  /* Holds the Kelvo until the parent has looked and closes our input. */
  char buf[16];
  while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  if (strcmp(mode, "return") == 0) return 0;
  if (strcmp(mode, "exit1") == 0) exit(1);
  if (strcmp(mode, "abort") == 0) abort();
  if (strcmp(mode, "sigterm") == 0) raise(SIGTERM);
  if (strcmp(mode, "sigkill") == 0) raise(SIGKILL);
  if (strcmp(mode, "hold") == 0) {
    KELVO(kelvo_close)(k);
    return 0;
  }
  return 5;
}

/* --- the parent's side ------------------------------------------------------------------------------ */

struct child {
  pid_t pid;
  int to_child;   /* the child's input */
  int from_child; /* the child's output */
};

/* Starts this program as a child of the given mode; waits (up to 120 s) for its "opened" line. */
static int start_child(const char* mode, const char* suffix, struct child* c) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return 0;
  fflush(stdout);
  c->pid = fork();
  if (c->pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    close(in[0]), close(in[1]), close(out[0]), close(out[1]);
    char* args[] = {
        (char*)"/proc/self/exe", (char*)host_library_path, (char*)"child", (char*)mode, (char*)suffix, NULL};
    execv("/proc/self/exe", args);
    _exit(127);
  }
  close(in[0]), close(out[1]);
  c->to_child = in[1];
  c->from_child = out[0];
  char line[512];
  size_t len = 0;
  const uint64_t deadline = host_now_ns() + 120ull * 1000000000ull;
  fcntl(c->from_child, F_SETFL, O_NONBLOCK);
  while (host_now_ns() < deadline && len + 1 < sizeof line) {
    ssize_t r = read(c->from_child, line + len, sizeof line - 1 - len);
    if (r > 0) {
      len += (size_t)r;
      line[len] = 0;
      if (strstr(line, "opened\n")) return 1;
    } else if (r == 0) {
      break;
    } else if (errno == EAGAIN) {
      host_sleep_ms(20);
    } else {
      break;
    }
  }
  line[len] = 0;
  printf("  child %s did not open: %s\n", mode, line);
  return 0;
}

/* Closes the child's input, which lets it end, and waits for that (up to 60 s, then kills it); its wait
 * status. */
static int end_child(struct child* c) {
  close(c->to_child);
  int status = -1;
  for (int i = 0; i < 3000; i++) {
    pid_t w = waitpid(c->pid, &status, WNOHANG);
    if (w == c->pid) break;
    if (i == 2999) {
      kill(c->pid, SIGKILL);
      waitpid(c->pid, &status, 0);
    }
    host_sleep_ms(20);
  }
  close(c->from_child);
  return status;
}

/* The sleeps a child's executable component runs ("sleep 3600.<pid>"). */
static int sleepers_of(pid_t pid) {
  char cmd[128];
  snprintf(cmd, sizeof cmd, "pgrep -f 'slee[p] 3600.%ld$'", (long)pid);
  return host_command_lines(cmd);
}
static void kill_sleepers_of(pid_t pid) {
  char cmd[128];
  snprintf(cmd, sizeof cmd, "pkill -KILL -f 'slee[p] 3600.%ld$'", (long)pid);
  if (system(cmd) < 0) printf("  could not run pkill\n");
}

/* How long a removal that another test's open began may take to finish (see host_named_settle). */
static const long reclaim_settle_ms = 15000;

/* An open of a Kelvo with nothing in it: what every open does before it builds anything. */
static void open_once_more(void) {
  char* err = NULL;
  KelvoHandle* k = KELVO(kelvo_open)("ownership-next", "{\"match_name\": \"next\"}", &err);
  CHECK(k != NULL);
  if (err) printf("  open error: %s\n", err);
  KELVO(kelvo_free_string)(err);
  if (k) KELVO(kelvo_close)(k);
}

static void wait_status_text(int status, char* out, size_t size) {
  if (WIFEXITED(status))
    snprintf(out, size, "exit %d", WEXITSTATUS(status));
  else if (WIFSIGNALED(status))
    snprintf(out, size, "signal %d", WTERMSIG(status));
  else
    snprintf(out, size, "status %d", status);
}

/* How a host ends, whether the Kelvo is closed as the process ends (else the next open reclaims), and how the
 * end must show in the child's wait status. */
static const struct {
  const char* mode;
  int closed_at_exit;
  const char* status;
} endings[] = {
    {"return", 1, "exit 0"},     {"exit1", 1, "exit 1"},     {"abort", 0, "signal 6"},
    {"sigterm", 0, "signal 15"}, {"sigkill", 0, "signal 9"},
};

static void host_endings_leave_nothing_after_one_more_open(void) {
  for (size_t i = 0; i < sizeof endings / sizeof endings[0]; i++) {
    const char* mode = endings[i].mode;
    host_case_name = mode;
    char suffix[8], id[64], network[64];
    host_random_suffix(suffix);
    names_for(mode, suffix, id, sizeof id, network, sizeof network);
    struct child c;
    if (!start_child(mode, suffix, &c)) {
      CHECK(!"the child opened its Kelvo");
      end_child(&c);
      continue;
    }
    CHECK(host_containers_named(id) == 1);
    CHECK(host_networks_named(network) == 1);
    CHECK(sleepers_of(c.pid) == 1);
    char status[32];
    wait_status_text(end_child(&c), status, sizeof status);
    CHECK_STR(status, endings[i].status);
    if (endings[i].closed_at_exit) {
      /* Closed on the way out: nothing is left even before another open. */
      CHECK(host_containers_named(id) == 0);
      CHECK(host_networks_named(network) == 0);
      CHECK(sleepers_of(c.pid) == 0);
    }
    open_once_more();
    CHECK(host_containers_settle(id, 0, reclaim_settle_ms) == 0);
    CHECK(host_networks_settle(network, 0, reclaim_settle_ms) == 0);
    CHECK(sleepers_of(c.pid) == 0);
    kill_sleepers_of(c.pid); /* whatever a failed check left */
    char cleanup[256];
    snprintf(cleanup, sizeof cleanup, "docker rm -f %s >/dev/null 2>&1; docker network rm %s >/dev/null 2>&1",
             id, network);
    if (system(cleanup) < 0) printf("  cleanup failed\n");
  }
}

/* A second process whose dependency has the name of a live Kelvo's container fails with a text naming the
 * container and its owner; the first one's container goes on running. */
static void a_live_kelvos_container_is_left_alone(void) {
  char suffix[8], id[64], network[64], other_network[64], config[2048];
  host_random_suffix(suffix);
  names_for("hold", suffix, id, sizeof id, network, sizeof network);
  snprintf(other_network, sizeof other_network, "kelvo-own-net-second-%s", suffix);
  struct child c;
  if (!start_child("hold", suffix, &c)) {
    CHECK(!"the first process opened its Kelvo");
    end_child(&c);
    return;
  }
  char cmd[256], before[128], after[128];
  snprintf(cmd, sizeof cmd, "docker ps -q --no-trunc --filter name=^/%s$", id);
  host_command_output(cmd, before, sizeof before);
  CHECK(before[0] != 0);

  config_for(id, other_network, 0, config, sizeof config);
  char* err = NULL;
  KelvoHandle* k = KELVO(kelvo_open)("ownership-second", config, &err);
  CHECK(k == NULL);
  char expected[256];
  snprintf(expected, sizeof expected, "container '%s' belongs to a running kelvo process (pid %ld on host ",
           id, (long)c.pid);
  CHECK(err != NULL && strstr(err, expected) != NULL);
  if (err && !strstr(err, expected)) printf("  error: %s\n  expected within: %s\n", err, expected);
  KELVO(kelvo_free_string)(err);
  if (k) KELVO(kelvo_close)(k);

  host_command_output(cmd, after, sizeof after);
  CHECK_STR(after, before);
  CHECK(host_networks_named(other_network) == 0);

  char status[32];
  wait_status_text(end_child(&c), status, sizeof status);
  CHECK_STR(status, "exit 0");
  CHECK(host_containers_named(id) == 0);
  CHECK(host_networks_named(network) == 0);
}

/* Within one process: a second Kelvo whose dependency has the name of the first one's live container, and a
 * child dependency whose container name is its parent's, fail with the text naming this process; the
 * container in use goes on running and serving its Kelvo. */
static void one_name_twice_in_one_process(void) {
  char suffix[8], id[64], network[64], other_network[64], config[2048];
  host_random_suffix(suffix);
  names_for("twice", suffix, id, sizeof id, network, sizeof network);
  snprintf(other_network, sizeof other_network, "kelvo-own-net-twice2-%s", suffix);
  char expected[256];
  snprintf(expected, sizeof expected, "container '%s' belongs to a running kelvo process (pid %ld on host ",
           id, (long)getpid());

  host_case_name = "two kelvos";
  config_for(id, network, 0, config, sizeof config);
  char* err = NULL;
  KelvoHandle* first = KELVO(kelvo_open)("ownership-first", config, &err);
  CHECK(first != NULL);
  if (err) printf("  open error: %s\n", err);
  KELVO(kelvo_free_string)(err);
  err = NULL;
  if (!first) return;
  char cmd[256], before[128], after[128];
  snprintf(cmd, sizeof cmd, "docker ps -q --no-trunc --filter name=^/%s$", id);
  host_command_output(cmd, before, sizeof before);
  CHECK(before[0] != 0);

  config_for(id, other_network, 1, config, sizeof config);
  KelvoHandle* second = KELVO(kelvo_open)("ownership-second", config, &err);
  CHECK(second == NULL);
  CHECK(err != NULL && strstr(err, expected) != NULL);
  if (err && !strstr(err, expected)) printf("  error: %s\n  expected within: %s\n", err, expected);
  KELVO(kelvo_free_string)(err);
  err = NULL;
  if (second) KELVO(kelvo_close)(second);
  host_command_output(cmd, after, sizeof after);
  CHECK_STR(after, before);
  CHECK(host_networks_named(other_network) == 0);
  /* the first Kelvo's database still answers */
  CHECK(KELVO(kelvo_soft_reset)(first, id, &err) == KELVO_STATUS_OK);
  if (err) printf("  soft reset error: %s\n", err);
  KELVO(kelvo_free_string)(err);
  err = NULL;
  KELVO(kelvo_close)(first);
  CHECK(host_containers_named(id) == 0);
  CHECK(host_networks_named(network) == 0);

  host_case_name = "parent and child";
  snprintf(config, sizeof config,
           "{\"dependencies\": [{\"type\": \"postgres\", \"identifier\": \"parent\", \"port\": %d,"
           " \"container_name\": \"%s\", \"children\": [{\"type\": \"postgres\", \"identifier\": \"child\","
           " \"port\": %d, \"container_name\": \"%s\"}]}]}",
           host_free_port(), id, host_free_port(), id);
  KelvoHandle* tree = KELVO(kelvo_open)("ownership-tree", config, &err);
  CHECK(tree == NULL);
  CHECK(err != NULL && strstr(err, expected) != NULL);
  if (err && !strstr(err, expected)) printf("  error: %s\n  expected within: %s\n", err, expected);
  KELVO(kelvo_free_string)(err);
  if (tree) KELVO(kelvo_close)(tree);
  CHECK(host_containers_named(id) == 0);
  host_case_name = "";
}

/* Containers that are not ours to remove: one made by hand under the configured name fails the start and
 * stays; one of ours from another machine stays through an open; one of ours whose owner on this machine is
 * gone does not. */
static void containers_that_are_not_ours_stay(void) {
  char suffix[8], id[64], network[64], config[2048], cmd[1024];
  host_random_suffix(suffix);
  names_for("user", suffix, id, sizeof id, network, sizeof network);
  snprintf(cmd, sizeof cmd,
           "docker create --name %s --label team=theirs kelvo-test/base:bookworm true >/dev/null", id);
  CHECK(system(cmd) == 0);
  config_for(id, network, 0, config, sizeof config);
  char* err = NULL;
  KelvoHandle* k = KELVO(kelvo_open)("ownership-user", config, &err);
  CHECK(k == NULL);
  char expected[256];
  snprintf(expected, sizeof expected, "container '%s' already exists and was not created by kelvo", id);
  CHECK(err != NULL && strstr(err, expected) != NULL);
  if (err && !strstr(err, expected)) printf("  error: %s\n", err);
  KELVO(kelvo_free_string)(err);
  if (k) KELVO(kelvo_close)(k);
  CHECK(host_containers_named(id) == 1);
  CHECK(host_networks_named(network) == 0);

  /* Labelled ours, with an owner pid that cannot be live here: on another machine it stays, on this one it
   * goes. The machine labels of this one are read from a container the library made. */
  struct child c;
  char held_id[64], held_network[64], machine[128], host[256];
  names_for("hold", suffix, held_id, sizeof held_id, held_network, sizeof held_network);
  machine[0] = host[0] = 0;
  if (start_child("hold", suffix, &c)) {
    snprintf(cmd, sizeof cmd, "docker inspect -f '{{index .Config.Labels \"org.kelvo.owner-machine\"}}' %s",
             held_id);
    host_command_output(cmd, machine, sizeof machine);
    snprintf(cmd, sizeof cmd, "docker inspect -f '{{index .Config.Labels \"org.kelvo.owner-host\"}}' %s",
             held_id);
    host_command_output(cmd, host, sizeof host);
  }
  end_child(&c);
  CHECK(machine[0] != 0 && strstr(machine, "no value") == NULL);
  CHECK(host[0] != 0 && strstr(host, "no value") == NULL);

  static const struct {
    const char* name;
    int other_machine;
    int stays;
  } labelled[] = {{"elsewhere", 1, 1}, {"orphan", 0, 0}};
  for (size_t i = 0; i < sizeof labelled / sizeof labelled[0]; i++) {
    char name[64];
    snprintf(name, sizeof name, "own-%s-%s", labelled[i].name, suffix);
    /* pid 2147483646 is above any pid limit, so no process has it */
    snprintf(cmd, sizeof cmd,
             "docker create --name %s --label org.kelvo.owned=true --label org.kelvo.owner-pid=2147483646"
             " --label org.kelvo.owner-machine=%s --label 'org.kelvo.owner-host=%s'"
             " kelvo-test/base:bookworm true >/dev/null",
             name, labelled[i].other_machine ? "0123456789abcdef0123456789abcdef" : machine, host);
    CHECK(system(cmd) == 0);
  }
  open_once_more();
  for (size_t i = 0; i < sizeof labelled / sizeof labelled[0]; i++) {
    char name[64];
    snprintf(name, sizeof name, "own-%s-%s", labelled[i].name, suffix);
    host_case_name = labelled[i].name;
    CHECK(host_containers_settle(name, labelled[i].stays, reclaim_settle_ms) == labelled[i].stays);
    snprintf(cmd, sizeof cmd, "docker rm -f %s >/dev/null 2>&1", name);
    if (system(cmd) < 0) printf("  cleanup failed\n");
  }
  snprintf(cmd, sizeof cmd, "docker rm -f %s >/dev/null 2>&1", id);
  if (system(cmd) < 0) printf("  cleanup failed\n");
}

int main(int argc, char** argv) {
  if (argc >= 5 && strcmp(argv[2], "child") == 0) {
    host_library_path = argv[1];
    return child_main(argv[3], argv[4]);
  }
  static const struct host_case cases[] = {
      {"host_endings_leave_nothing_after_one_more_open", host_endings_leave_nothing_after_one_more_open,
       HOST_SHARED},
      {"a_live_kelvos_container_is_left_alone", a_live_kelvos_container_is_left_alone, HOST_SHARED},
      {"containers_that_are_not_ours_stay", containers_that_are_not_ours_stay, HOST_SHARED},
      {"one_name_twice_in_one_process", one_name_twice_in_one_process, HOST_SHARED},
  };
  return host_run(argc, argv, cases, sizeof cases / sizeof cases[0]);
}
