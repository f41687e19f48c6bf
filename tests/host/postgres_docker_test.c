/* The PostgreSQL dependency through the C interface, against the Docker engine and the local image: a
 * Kelvo with one PostgreSQL dependency and startup scripts, the database reached from here with libpq on
 * the published port, a managed playbook that empties the tables, verification, soft and hard resets, close;
 * afterwards no container or network of the test is left. A dependency on port 0 keeps its host port across
 * a hard reset (a playbook run before it still verifies and drops), and a failing initialisation that
 * prints the password shows it masked in the open's error and events. */
#include <libpq-fe.h>

#include "host_kelvo.h"

static char id[64];      /* the dependency's identifier, already in its unique form */
static char network[64]; /* the match's network */
static int port;
static KelvoHandle* kelvo;

static const char* password = "h0st;'pw@x:\"%";

static PGconn* connect_db(int p, const char* db) {
  char ps[16];
  snprintf(ps, sizeof ps, "%d", p);
  const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", "connect_timeout", NULL};
  const char* values[] = {host_published_address(), ps, "kelvo_user", password, db, "disable", "10", NULL};
  return PQconnectdbParams(keys, values, 0);
}

/* The first column of the first row as a number; -1 when the query fails. */
static long query_long(int p, const char* sql) {
  PGconn* c = connect_db(p, "kelvo_db");
  long v = -1;
  if (PQstatus(c) == CONNECTION_OK) {
    PGresult* r = PQexec(c, sql);
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) v = atol(PQgetvalue(r, 0, 0));
    PQclear(r);
  } else {
    printf("  connect failed: %s", PQerrorMessage(c));
  }
  PQfinish(c);
  return v;
}

static int exec_ok(int p, const char* sql) {
  PGconn* c = connect_db(p, "kelvo_db");
  int ok = 0;
  if (PQstatus(c) == CONNECTION_OK) {
    PGresult* r = PQexec(c, sql);
    ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    if (!ok) printf("  sql failed: %s", PQresultErrorMessage(r));
    PQclear(r);
  }
  PQfinish(c);
  return ok;
}

/* --- cases --------------------------------------------------------------------------------------------- */

static void open_with_scripts(void) {
  char suffix[8];
  host_random_suffix(suffix);
  snprintf(id, sizeof id, "hosttest-pg-%s", suffix);
  snprintf(network, sizeof network, "kelvo-hosttest-net-%s", suffix);
  port = host_free_port();
  CHECK(port > 0);

  host_watch_published();
  KELVO(kelvo_add_log_target)(host_on_log, NULL);
  KELVO(kelvo_set_log_level)(4);
  host_allow_dependency(id);

  char config[4096];
  snprintf(config, sizeof config,
           "{\"network\": \"%s\", \"match_name\": \"pg-host-test\","
           " \"dependencies\": [{\"type\": \"postgres\", \"identifier\": \"%s\", \"port\": %d,"
           "   \"database_password\": \"h0st;'pw@x:\\\"%%\","
           "   \"startup_sql_scripts\": ["
           "     \"CREATE TABLE items (id int primary key, name text); INSERT INTO items VALUES (1, 'a'), "
           "(2, 'b');\","
           "     \"CREATE TABLE audit (note text);\"]}],"
           " \"playbooks\": [{\"identifier\": \"pg-reset\", \"kind\": \"postgres\", "
           "\"dependency_identifier\": \"%s\","
           "   \"exec_on_dependency_start\": false}]}",
           network, id, port, id);
  kelvo = host_open_ok("pg-host", config);
  if (!kelvo) return;

  CHECK(query_long(port, "SELECT count(*) FROM items") == 2);
  char expected[256];
  snprintf(expected, sizeof expected,
           "[kelvo_postgres::postgres_dependency] started and ready | dependency=\"%s\"", id);
  CHECK(host_log_contains(expected));
  snprintf(
      expected, sizeof expected,
      "[kelvo_postgres::postgres_dependency] running startup sql scripts | dependency=\"%s\", script_count=2",
      id);
  CHECK(host_log_contains(expected));
  CHECK(!host_log_contains("h0st;")); /* the password never shows */
  CHECK(host_networks_named("kelvo-hosttest-net-") >= 1);
}

static void managed_playbook_and_verify(void) {
  if (!kelvo) return;
  char* err = NULL;
  PlaybookHandle* pb = KELVO(kelvo_match_playbook_run)(kelvo, "pg-reset", &err);
  CHECK(pb != NULL);
  CHECK_STR(err, NULL);
  if (err) KELVO(kelvo_free_string)(err), err = NULL;
  if (!pb) return;
  CHECK(query_long(port, "SELECT count(*) FROM items") == 0);
  CHECK(exec_ok(port, "INSERT INTO items VALUES (7, 'seven')"));

  CHECK(KELVO(kelvo_postgres_playbook_verify)(
            pb, "{\"query\": \"SELECT count(*) FROM items\", \"expected_value\": 1}", &err) == 0);
  CHECK_STR(err, NULL);
  CHECK(KELVO(kelvo_postgres_playbook_verify)(
            pb, "{\"query\": \"SELECT id FROM items\", \"expected_value\": 7}", &err) == 0);

  /* a query holding double quotes shows them escaped in the mismatch text */
  CHECK(
      KELVO(kelvo_postgres_playbook_verify)(
          pb,
          "{\"query\": \"SELECT count(*) FROM items WHERE name <> 'say \\\"hi\\\"'\", \"expected_value\": 5}",
          &err) == 2);
  CHECK_STR(
      err,
      "kelvo_postgres_playbook_verify: verify failed for query \"SELECT count(*) FROM items WHERE name <> "
      "'say \\\"hi\\\"'\": expected 5, got 1");
  if (err) KELVO(kelvo_free_string)(err), err = NULL;

  CHECK(KELVO(kelvo_postgres_playbook_verify)(
            pb, "{\"query\": \"SELECT count(*) FROM items\", \"expected_value\": 5}", &err) == 2);
  CHECK_STR(err,
            "kelvo_postgres_playbook_verify: verify failed for query \"SELECT count(*) FROM items\": "
            "expected 5, got 1");
  if (err) KELVO(kelvo_free_string)(err), err = NULL;

  host_log_clear();
  CHECK(KELVO(kelvo_postgres_playbook_verify)(
            pb, "{\"query\": \"SELECT id FROM items WHERE id < 0\", \"expected_value\": 0}", &err) == 2);
  CHECK_STR(err,
            "kelvo_postgres_playbook_verify: [PostgresPlaybook-pg-reset] verify: query SELECT id FROM items "
            "WHERE id < 0 "
            "returned no rows");
  if (err) KELVO(kelvo_free_string)(err), err = NULL;
  CHECK(host_log_contains("[kelvo_ffi::dependency::postgres::playbook] playbook verify failed | error="));

  CHECK(KELVO(kelvo_postgres_playbook_verify)(
            pb, "{\"query\": \"SELECT 2147483648::int8\", \"expected_value\": 0}", &err) == 2);
  CHECK_STR(err,
            "kelvo_postgres_playbook_verify: [PostgresPlaybook-pg-reset] verify: query SELECT "
            "2147483648::int8 first "
            "column (2147483648) does not fit in i32");
  if (err) KELVO(kelvo_free_string)(err), err = NULL;

  /* argument and request errors */
  CHECK(KELVO(kelvo_postgres_playbook_verify)(NULL, "{}", &err) == 1);
  CHECK_STR(err, "kelvo_postgres_playbook_verify: handle must not be null");
  if (err) KELVO(kelvo_free_string)(err), err = NULL;
  CHECK(KELVO(kelvo_postgres_playbook_verify)(pb, NULL, &err) == 1);
  CHECK_STR(err, "kelvo_postgres_playbook_verify: verify_spec must not be null");
  if (err) KELVO(kelvo_free_string)(err), err = NULL;
  CHECK(KELVO(kelvo_postgres_playbook_verify)(pb, "{\"query\": \"\xff\"}", &err) == 1);
  CHECK_STR(err, "kelvo_postgres_playbook_verify: verify_spec is not valid UTF-8");
  if (err) KELVO(kelvo_free_string)(err), err = NULL;
  CHECK(KELVO(kelvo_postgres_playbook_verify)(pb, "{\"query\": \"SELECT 1\", \"expected_value\": 3000000000}",
                                              &err) == 1);
  CHECK(err != NULL && strstr(err, "kelvo_postgres_playbook_verify: parse failed: ") == err);
  if (err) KELVO(kelvo_free_string)(err), err = NULL;

  /* dropping the playbook empties the tables again */
  CHECK(exec_ok(port, "INSERT INTO items VALUES (8, 'eight')"));
  CHECK(KELVO(kelvo_active_playbook_drop)(pb, &err) == 0);
  CHECK_STR(err, NULL);
  CHECK(query_long(port, "SELECT count(*) FROM items") == 0);
}

static void soft_reset_with_scripts(void) {
  if (!kelvo) return;
  CHECK(exec_ok(port, "INSERT INTO items VALUES (3, 'c'); CREATE TABLE extra (id int);"));
  char* err = NULL;
  CHECK(KELVO(kelvo_soft_reset)(kelvo, id, &err) == 0);
  CHECK_STR(err, NULL);
  CHECK(query_long(port, "SELECT count(*) FROM items") == 2);
  CHECK(query_long(port, "SELECT count(*) FROM pg_tables WHERE tablename = 'extra'") == 0);

  CHECK(KELVO(kelvo_soft_reset)(kelvo, "no-such-dependency", &err) == 4);
  if (err) KELVO(kelvo_free_string)(err), err = NULL;
}

static void hard_reset(void) {
  if (!kelvo) return;
  CHECK(exec_ok(port, "INSERT INTO items VALUES (4, 'd')"));
  host_log_clear();
  char* err = NULL;
  CHECK(KELVO(kelvo_hard_reset)(kelvo, id, &err) == 0);
  CHECK_STR(err, NULL);
  if (err) KELVO(kelvo_free_string)(err);
  CHECK(query_long(port, "SELECT count(*) FROM items") == 2);
  char expected[256];
  snprintf(expected, sizeof expected,
           "[kelvo_postgres::postgres_dependency] restarting postgres container | dependency=\"%s\", "
           "phase=\"hard_reset\"",
           id);
  CHECK(host_log_contains(expected));
}

static void close_leaves_nothing(void) {
  host_close_leaves_nothing(&kelvo, id, network);
}

/* Without startup scripts in the configuration the script list is empty: a soft reset still empties the
 * database. */
static void soft_reset_without_scripts(void) {
  char suffix[8];
  host_random_suffix(suffix);
  char id2[64];
  snprintf(id2, sizeof id2, "hosttest-pg-%s", suffix);
  int p = host_free_port();
  char config[1024];
  snprintf(config, sizeof config,
           "{\"dependencies\": [{\"type\": \"postgres\", \"identifier\": \"%s\", \"port\": %d,"
           " \"database_password\": \"h0st;'pw@x:\\\"%%\"}]}",
           id2, p);
  KelvoHandle* k = host_open_ok("pg-host-2", config);
  if (!k) return;
  char* err = NULL;
  CHECK(exec_ok(p, "CREATE TABLE t (id int); INSERT INTO t VALUES (1);"));
  CHECK(KELVO(kelvo_soft_reset)(k, id2, &err) == 0);
  CHECK_STR(err, NULL);
  CHECK(query_long(p, "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'") == 0);
  KELVO(kelvo_close)(k);
  CHECK(host_containers_named(id2) == 0);
}

static void hard_reset_keeps_a_chosen_port(void) {
  char suffix[8];
  host_random_suffix(suffix);
  char id2[64];
  snprintf(id2, sizeof id2, "hosttest-pg0-%s", suffix);
  char config[1024];
  snprintf(
      config, sizeof config,
      "{\"dependencies\": [{\"type\": \"postgres\", \"identifier\": \"%s\", \"port\": 0,"
      "   \"startup_sql_scripts\": [\"CREATE TABLE items (id int);\"]}],"
      " \"playbooks\": [{\"identifier\": \"pg0\", \"kind\": \"postgres\", \"dependency_identifier\": \"%s\","
      "   \"exec_on_dependency_start\": false}]}",
      id2, id2);
  KelvoHandle* k = host_open_ok("pg-host-port0", config);
  if (!k) return;
  char* err = NULL;
  char before[64], after[64];
  host_published_port(id2, "5432/tcp", before, sizeof before);
  CHECK(before[0] != 0);
  PlaybookHandle* pb = KELVO(kelvo_match_playbook_run)(k, "pg0", &err);
  CHECK(pb != NULL);
  if (err) KELVO(kelvo_free_string)(err), err = NULL;
  const char* spec = "{\"query\": \"SELECT count(*) FROM items\", \"expected_value\": 0}";
  if (pb) CHECK(KELVO(kelvo_postgres_playbook_verify)(pb, spec, &err) == 0);

  CHECK(KELVO(kelvo_hard_reset)(k, id2, &err) == 0);
  CHECK_STR(err, NULL);
  if (err) KELVO(kelvo_free_string)(err), err = NULL;
  host_published_port(id2, "5432/tcp", after, sizeof after);
  CHECK_STR(after, before);
  if (pb) {
    /* the playbook handed out before the reset still reaches the server, and its clean-up runs */
    CHECK(KELVO(kelvo_postgres_playbook_verify)(pb, spec, &err) == 0);
    CHECK_STR(err, NULL);
    if (err) KELVO(kelvo_free_string)(err), err = NULL;
    CHECK(KELVO(kelvo_active_playbook_drop)(pb, &err) == 0);
    CHECK_STR(err, NULL);
    if (err) KELVO(kelvo_free_string)(err), err = NULL;
  }
  KELVO(kelvo_close)(k);
  CHECK(host_containers_named(id2) == 0);
}

/* The image variant's initialisation fails on a password statement that psql and the server print in full
 * (the password's quote doubled as in the SQL literal): the open fails, and neither its error nor any event
 * holds the password in either form. */
static void failing_init_shows_the_password_masked(void) {
  char suffix[8];
  host_random_suffix(suffix);
  char id2[64];
  snprintf(id2, sizeof id2, "hosttest-pgfail-%s", suffix);
  char config[1024];
  snprintf(config, sizeof config,
           "{\"dependencies\": [{\"type\": \"postgres\", \"identifier\": \"%s\", \"port\": 0,"
           " \"image\": \"18-bookworm-initfail\", \"database_password\": \"h0st;'pw@x:\\\"%%\"}]}",
           id2);
  host_log_clear();
  char* err = NULL;
  KelvoHandle* k = KELVO(kelvo_open)("pg-host-initfail", config, &err);
  CHECK(k == NULL);
  CHECK(err != NULL);
  if (err) {
    printf("  open failed: %.400s\n", err);
    CHECK(strstr(err, "exited with code 1") != NULL);
    CHECK(strstr(err, "ALTER USER kelvo_no_such_role PASSWORD '***'") != NULL);
    CHECK(strstr(err, "h0st;") == NULL);
    KELVO(kelvo_free_string)(err);
  }
  CHECK(host_log_contains("ALTER USER kelvo_no_such_role PASSWORD '***'"));
  CHECK(!host_log_contains("h0st;"));
  if (k) KELVO(kelvo_close)(k);
  CHECK(host_containers_named(id2) == 0);
}

int main(int argc, char** argv) {
  static const struct host_case cases[] = {
      {"open_with_scripts", open_with_scripts, HOST_SHARED},
      {"managed_playbook_and_verify", managed_playbook_and_verify, HOST_SHARED},
      {"soft_reset_with_scripts", soft_reset_with_scripts, HOST_SHARED},
      {"hard_reset", hard_reset, HOST_SHARED},
      {"close_leaves_nothing", close_leaves_nothing, HOST_SHARED},
      {"soft_reset_without_scripts", soft_reset_without_scripts, HOST_SHARED},
      {"hard_reset_keeps_a_chosen_port", hard_reset_keeps_a_chosen_port, HOST_SHARED},
      {"failing_init_shows_the_password_masked", failing_init_shows_the_password_masked, HOST_SHARED},
  };
  return host_run(argc, argv, cases, sizeof cases / sizeof cases[0]);
}
