/* The LocalStack dependency through the C interface, against the Docker engine and the local stand-in image:
 * a Kelvo with queues (standard and FIFO), an event bus, a rule that sends the bus's events to a queue and a
 * Lambda function packed from a source tree; Debian's boto3 looks at the emulator from here (the queues
 * exist, an event put on the bus arrives in the queue, the function's CodeSha256 is that of the archive made
 * independently with Python's zipfile); a soft reset empties the queues; a managed playbook runs and drops;
 * a hard reset provisions everything anew; close leaves no container or network behind. */
#include <sys/stat.h>

#include "host_kelvo.h"

static char id[64];
static char network[64];
static char endpoint[300];
static char source_dir[256];
static char check_script[1024];
static KelvoHandle* kelvo;

/* boto3 through the check script; the output's first line, without its line break. */
static void aws(const char* args, char* out, size_t size) {
  char cmd[2048];
  snprintf(cmd, sizeof cmd, "/usr/bin/python3 '%s' '%s' %s 2>&1", check_script, endpoint, args);
  host_command_output(cmd, out, size);
}

static int aws_is(const char* args, const char* expected) {
  char out[4096];
  aws(args, out, sizeof out);
  if (strcmp(out, expected) != 0) {
    printf("  %s: got '%s', expected '%s'\n", args, out, expected);
    return 0;
  }
  return 1;
}

static int write_file(const char* path, const char* text) {
  FILE* f = fopen(path, "w");
  if (!f) return 0;
  fputs(text, f);
  return fclose(f) == 0;
}

static void make_source_tree(void) {
  snprintf(source_dir, sizeof source_dir, "/tmp/kelvo-ls-host-XXXXXX");
  CHECK(mkdtemp(source_dir) != NULL);
  char path[512];
  snprintf(path, sizeof path, "%s/handler.py", source_dir);
  CHECK(write_file(path, "def handle(event, context):\n    return {'ok': True}\n"));
  snprintf(path, sizeof path, "%s/lib", source_dir);
  CHECK(mkdir(path, 0755) == 0);
  snprintf(path, sizeof path, "%s/lib/util.py", source_dir);
  CHECK(write_file(path, "VALUE = 'r\xc3\xa9sum\xc3\xa9'\n"));
}

static void remove_source_tree(void) {
  char cmd[512];
  snprintf(cmd, sizeof cmd, "rm -rf '%s'", source_dir);
  CHECK(system(cmd) == 0);
}

static void check_provisioned(void) {
  char out[4096];
  char cmd[2048];
  snprintf(cmd, sizeof cmd, "/usr/bin/python3 '%s' '%s' queues 2>&1 | tr '\\n' ' '", check_script, endpoint);
  host_command_output(cmd, out, sizeof out);
  CHECK_STR(out, "events-in work.fifo ");
  CHECK(aws_is("targets to-queue host-bus", "to-events-in"));
  char expected[128], args[512];
  snprintf(args, sizeof args, "zip-sha '%s'", source_dir);
  aws(args, expected, sizeof expected);
  CHECK(strlen(expected) == 44);
  CHECK(aws_is("code-sha handler", expected));
  CHECK(aws_is("put-event host-bus host.test Ping", "0"));
  aws("receive events-in 10", out, sizeof out);
  CHECK(strstr(out, "host.test") != NULL);
}

static void open_with_resources(void) {
  char suffix[8];
  host_random_suffix(suffix);
  snprintf(id, sizeof id, "hosttest-ls-%s", suffix);
  snprintf(network, sizeof network, "kelvo-hosttest-net-%s", suffix);
  int port = host_free_port();
  CHECK(port > 0);
  host_watch_published();
  /* the build names the checker by its full path: __FILE__ may be relative to the build tree (ccache's
   * base_dir rewrites it), and the program may run elsewhere */
  snprintf(check_script, sizeof check_script, "%s", KELVO_HOST_AWS_CHECK);
  make_source_tree();

  char config[4096];
  snprintf(
      config, sizeof config,
      "{\"network\": \"%s\", \"match_name\": \"ls-host-test\","
      " \"dependencies\": [{\"type\": \"localstack\", \"identifier\": \"%s\", \"port\": %d,"
      "   \"services\": [\"sqs\", \"events\", \"lambda\"],"
      "   \"queues\": [{\"name\": \"events-in\"}, {\"name\": \"work.fifo\", \"fifo\": true}],"
      "   \"event_buses\": [{\"name\": \"host-bus\"}],"
      "   \"lambdas\": [{\"name\": \"handler\", \"runtime\": \"python3.12\", \"handler\": \"handler.handle\","
      "     \"source_dir\": \"%s\", \"environment\": [[\"MODE\", \"test\"]]}],"
      "   \"event_rules\": [{\"name\": \"to-queue\", \"event_bus\": \"host-bus\","
      "     \"event_pattern\": \"{\\\"source\\\": [\\\"host.test\\\"]}\","
      "     \"targets\": [{\"target_id\": \"to-events-in\", \"kind\": \"sqs_queue\", \"queue_name\": "
      "\"events-in\"}]}]}],"
      " \"playbooks\": [{\"identifier\": \"ls-clean\", \"kind\": \"localstack\","
      "   \"dependency_identifier\": \"%s\", \"exec_on_dependency_start\": false}]}",
      network, id, port, source_dir, id);
  kelvo = host_open_ok("ls-host", config);
  if (!kelvo) return;
  snprintf(endpoint, sizeof endpoint, "http://%s:%d", host_published(), port);
  check_provisioned();
}

static void soft_reset_empties_queues(void) {
  if (!kelvo) return;
  char out[256];
  aws("send events-in one", out, sizeof out);
  aws("send work.fifo two", out, sizeof out);
  CHECK(aws_is("count work.fifo", "1"));
  char* err = NULL;
  CHECK(KELVO(kelvo_soft_reset)(kelvo, id, &err) == 0);
  CHECK_STR(err, NULL);
  if (err) KELVO(kelvo_free_string)(err), err = NULL;
  CHECK(aws_is("count events-in", "0"));
  CHECK(aws_is("count work.fifo", "0"));
}

static void playbook_run_and_drop(void) {
  if (!kelvo) return;
  char out[256];
  aws("send events-in before-run", out, sizeof out);
  char* err = NULL;
  PlaybookHandle* pb = KELVO(kelvo_match_playbook_run)(kelvo, "ls-clean", &err);
  CHECK(pb != NULL);
  CHECK_STR(err, NULL);
  if (err) KELVO(kelvo_free_string)(err), err = NULL;
  if (!pb) return;
  CHECK(aws_is("count events-in", "0"));
  aws("send work.fifo during-run", out, sizeof out);
  CHECK(aws_is("count work.fifo", "1"));
  CHECK(KELVO(kelvo_active_playbook_drop)(pb, &err) == 0);
  CHECK_STR(err, NULL);
  if (err) KELVO(kelvo_free_string)(err), err = NULL;
  CHECK(aws_is("count work.fifo", "0"));
}

static void hard_reset_provisions_again(void) {
  if (!kelvo) return;
  char out[256];
  aws("send events-in stale", out, sizeof out);
  char* err = NULL;
  CHECK(KELVO(kelvo_hard_reset)(kelvo, id, &err) == 0);
  CHECK_STR(err, NULL);
  if (err) KELVO(kelvo_free_string)(err), err = NULL;
  /* a new emulator: the old message is gone and everything is there again */
  CHECK(aws_is("count events-in", "0"));
  check_provisioned();
}

static void close_leaves_nothing(void) {
  if (!kelvo) return;
  host_close_leaves_nothing(&kelvo, id, network);
  remove_source_tree();
}

int main(int argc, char** argv) {
  static const struct host_case cases[] = {
      {"open_with_resources", open_with_resources, HOST_SHARED},
      {"soft_reset_empties_queues", soft_reset_empties_queues, HOST_SHARED},
      {"playbook_run_and_drop", playbook_run_and_drop, HOST_SHARED},
      {"hard_reset_provisions_again", hard_reset_provisions_again, HOST_SHARED},
      {"close_leaves_nothing", close_leaves_nothing, HOST_SHARED},
  };
  return host_run(argc, argv, cases, sizeof cases / sizeof cases[0]);
}
