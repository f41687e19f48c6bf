/* The SQL Server dependency through the C interface, against the Docker engine and the local stand-in image:
 * a Kelvo with one SQL Server dependency and startup scripts, the database reached from here through
 * unixODBC and FreeTDS's ODBC driver on the published port, a managed playbook that empties tables joined by
 * a foreign key, verification, soft and hard resets, close; afterwards no container or network of the test
 * is left. */
#include <sql.h>
#include <sqlext.h>

#include "host_kelvo.h"

static char id[64];      /* the dependency's identifier, already in its unique form */
static char network[64]; /* the match's network */
/* Chosen once in open_with_scripts; the later cases on the shared Kelvo reach the database through
   it. */
static int port;
/* Stays null when the open failed; the playbook and reset cases then return at once instead of
   failing one by one. */
static KelvoHandle* kelvo;

/* Meets the server's password policy; holds what connection strings must quote. */
static const char* password = "H0st;'pw@x:\"%9";

/* A path from the environment wins and is not checked for existence. Otherwise the first readable
   candidate is taken. With none readable the first is still returned, so the connection fails with
   an ODBC message that names a path. */
static const char* driver_path(void) {
  const char* v = getenv("KELVO_MSSQL_ODBC_DRIVER");
  if (v && *v) return v;
  static const char* candidates[] = {"/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so",
                                     "/usr/lib/aarch64-linux-gnu/odbc/libtdsodbc.so"};
  for (size_t i = 0; i < sizeof candidates / sizeof candidates[0]; ++i) {
    if (access(candidates[i], R_OK) == 0) return candidates[i];
  }
  return candidates[0];
}

/* Made by the first connect_db and shared by all later connections. */
static SQLHENV env;

/* Diagnostic records are numbered from 1; the loop ends when SQLGetDiagRec has no further one. */
static void print_diag(SQLSMALLINT type, SQLHANDLE h) {
  /* An SQLSTATE has five characters, plus the terminator. */
  SQLCHAR state[6], msg[512];
  SQLINTEGER native;
  SQLSMALLINT len;
  for (SQLSMALLINT i = 1; SQL_SUCCEEDED(SQLGetDiagRec(type, h, i, state, &native, msg, sizeof msg, &len));
       ++i) {
    printf("  odbc: %s %s\n", state, msg);
  }
}

/* A connection to the database on the published port; null when it fails. */
static SQLHDBC connect_db(int p, const char* db) {
  if (!env) {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    /* ODBC wants the version declared before a connection handle can be allocated from the
       environment. */
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
  }
  SQLHDBC dbc;
  SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
  /* In seconds, and set before connecting, so that a server that does not answer cannot hold the
     test for long. */
  SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, (SQLPOINTER)10, 0);
  char cs[1024];
  /* The braces around the password keep its semicolon from ending the value. A closing brace in
     the password would have to be doubled; the one used here has none. */
  snprintf(cs, sizeof cs,
           "DRIVER=%s;SERVER=%s;PORT=%d;DATABASE=%s;UID=sa;PWD={%s};TDS_Version=7.4;Encryption=off;",
           driver_path(), host_published_address(), p, db, password);
  /* With NOPROMPT the driver manager reports missing details as an error instead of asking for
     them in a dialog. */
  SQLRETURN r = SQLDriverConnect(dbc, NULL, (SQLCHAR*)cs, SQL_NTS, NULL, 0, NULL, SQL_DRIVER_NOPROMPT);
  if (!SQL_SUCCEEDED(r)) {
    /* The diagnostics belong to the handle, so they must be read before it is freed. */
    print_diag(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    return NULL;
  }
  return dbc;
}

/* The handle must be a connected one. Disconnecting comes first, since ODBC refuses to free a
   handle that is still connected. */
static void close_db(SQLHDBC dbc) {
  SQLDisconnect(dbc);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
}

/* Runs the batch on an open connection, every result read; 1 when no statement failed. With `out`, the first
 * column of the first row. */
static int run_on(SQLHDBC dbc, const char* sql, long* out) {
  SQLHSTMT st;
  SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st);
  SQLRETURN r = SQLExecDirect(st, (SQLCHAR*)sql, SQL_NTS);
  /* SQL_NO_DATA is no failure: ODBC 3 returns it for an UPDATE or DELETE that touched no row. */
  int ok = SQL_SUCCEEDED(r) || r == SQL_NO_DATA;
  if (!ok) print_diag(SQL_HANDLE_STMT, st);
  int got = 0;
  /* Each pass handles one statement's result. An error in a later statement shows only when
     SQLMoreResults moves on to it, so stopping after the first result would hide it. */
  while (ok) {
    SQLSMALLINT cols = 0;
    SQLNumResultCols(st, &cols);
    /* A statement such as INSERT has no columns and nothing to fetch. Rows after the first are
       fetched too, only to be discarded. */
    while (cols > 0 && SQL_SUCCEEDED(SQLFetch(st))) {
      if (out && !got) {
        /* The indicator tells a NULL from a number; a NULL is handed out as -1. */
        SQLLEN ind = 0;
        SQLINTEGER v = 0;
        SQLGetData(st, 1, SQL_C_SLONG, &v, 0, &ind);
        *out = ind == SQL_NULL_DATA ? -1 : v;
        got = 1;
      }
    }
    r = SQLMoreResults(st);
    if (r == SQL_NO_DATA) break;
    if (!SQL_SUCCEEDED(r)) {
      print_diag(SQL_HANDLE_STMT, st);
      ok = 0;
    }
  }
  SQLFreeHandle(SQL_HANDLE_STMT, st);
  /* A caller that asked for a value also gets 0 when the batch ran without error but returned no
     row. */
  return ok && (!out || got);
}

/* Returns -1 when the connection or the batch fails, or when the value is NULL, so a failure can
   never pass for an expected count. Each call uses a connection of its own, so none stays open
   across a reset. */
static long query_long(int p, const char* sql) {
  long v = -1;
  SQLHDBC c = connect_db(p, "kelvo_db");
  if (!c) return -1;
  if (!run_on(c, sql, &v)) v = -1;
  close_db(c);
  return v;
}

/* Returns 1 only if every statement in the batch succeeded; a failed connection counts as 0 as
   well. */
static int exec_ok(int p, const char* sql) {
  SQLHDBC c = connect_db(p, "kelvo_db");
  if (!c) return 0;
  int ok = run_on(c, sql, NULL);
  close_db(c);
  return ok;
}

/* --- cases --------------------------------------------------------------------------------------------- */

static const char* scripts =
    "\"startup_sql_scripts\": ["
    "  \"CREATE TABLE parent (id int PRIMARY KEY, name nvarchar(20) NULL); CREATE TABLE child (id int "
    "PRIMARY KEY, "
    "parent_id int NOT NULL, CONSTRAINT fk_child_parent FOREIGN KEY (parent_id) REFERENCES parent(id)); "
    "INSERT INTO parent VALUES (1, N'a'), (2, N'b'); INSERT INTO child VALUES (10, 1), (11, 2);\","
    "  \"CREATE TABLE audit (note nvarchar(50) NULL);\"]";

static void open_with_scripts(void) {
  char suffix[8];
  /* The random suffix keeps the container and network names of this run apart from those of other
     runs. */
  host_random_suffix(suffix);
  snprintf(id, sizeof id, "hosttest-mssql-%s", suffix);
  snprintf(network, sizeof network, "kelvo-hosttest-net-%s", suffix);
  port = host_free_port();
  CHECK(port > 0);

  host_watch_published();
  /* The target and the debug level are set before the open, so that the lines written during
     startup are there for the checks below. */
  KELVO(kelvo_add_log_target)(host_on_log, NULL);
  KELVO(kelvo_set_log_level)(4);
  host_allow_dependency(id);

  char config[4096];
  /* The password is written out a second time here, escaped for C, for snprintf (%% becomes %) and
     for JSON. Once decoded it must equal the password constant, or the connections made from this
     side are refused. The scripts go in as an argument, so a percent sign in them would need no
     doubling. */
  snprintf(config, sizeof config,
           "{\"network\": \"%s\", \"match_name\": \"mssql-host-test\","
           " \"dependencies\": [{\"type\": \"mssql\", \"identifier\": \"%s\", \"port\": %d,"
           "   \"database_password\": \"H0st;'pw@x:\\\"%%9\", %s}],"
           " \"playbooks\": [{\"identifier\": \"mssql-reset\", \"kind\": \"mssql\", "
           "\"dependency_identifier\": \"%s\", \"exec_on_dependency_start\": false}]}",
           network, id, port, scripts, id);
  kelvo = host_open_ok("mssql-host", config);
  if (!kelvo) return;

  /* The first startup script inserts two parents and two children. */
  CHECK(query_long(port, "SELECT COUNT(*) FROM parent") == 2);
  CHECK(query_long(port, "SELECT COUNT(*) FROM child") == 2);
  char expected[512];
  snprintf(expected, sizeof expected, "[kelvo_mssql::mssql_dependency] started and ready | dependency=\"%s\"",
           id);
  CHECK(host_log_contains(expected));
  snprintf(expected, sizeof expected,
           "[kelvo_mssql::mssql_dependency] running startup sql scripts | dependency=\"%s\", script_count=2",
           id);
  CHECK(host_log_contains(expected));
  /* The snapshot lists the tables by name, not in the order of creation, which is parent, child,
     audit. */
  snprintf(
      expected, sizeof expected,
      "captured managed table snapshot | dependency=\"%s\", table_count=3, tables=[(\"dbo\", \"audit\"), "
      "(\"dbo\", \"child\"), (\"dbo\", \"parent\")]",
      id);
  CHECK(host_log_contains(expected));
  /* The start of the password is enough, and it holds no character that a log line might escape. */
  CHECK(!host_log_contains("H0st;")); /* the password never shows */
  /* At least one rather than exactly one, because the prefix also matches networks of other runs. */
  CHECK(host_networks_named("kelvo-hosttest-net-") >= 1);
}

static void managed_playbook_and_verify(void) {
  if (!kelvo) return;
  char* err = NULL;
  /* Running the playbook empties the tables, so the rows from the startup scripts are gone before
     the first query below. */
  PlaybookHandle* pb = KELVO(kelvo_match_playbook_run)(kelvo, "mssql-reset", &err);
  CHECK(pb != NULL);
  CHECK_STR(err, NULL);
  if (err) KELVO(kelvo_free_string)(err), err = NULL;
  if (!pb) return;
  /* both tables emptied although the child references the parent, and the key is trusted again */
  CHECK(query_long(port, "SELECT COUNT(*) FROM parent") == 0);
  CHECK(query_long(port, "SELECT COUNT(*) FROM child") == 0);
  /* SQL Server leaves is_not_trusted at 1 when a key is enabled again without checking the
     existing rows, so looking at is_disabled alone would not be enough. */
  CHECK(query_long(port,
                   "SELECT COUNT(*) FROM sys.foreign_keys WHERE is_disabled = 1 OR is_not_trusted = 1") == 0);
  /* These rows feed the verify calls below: parent then holds one row, whose id is 7. */
  CHECK(exec_ok(port, "INSERT INTO parent VALUES (7, N'seven'); INSERT INTO child VALUES (70, 7);"));
  /* No parent 99 exists. The odbc line this prints belongs to the expected failure. */
  CHECK(!exec_ok(port, "INSERT INTO child VALUES (71, 99);")); /* the key is enforced */

  CHECK(KELVO(kelvo_mssql_playbook_verify)(
            pb, "{\"query\": \"SELECT COUNT(*) FROM parent\", \"expected_value\": 1}", &err) == 0);
  CHECK_STR(err, NULL);
  CHECK(KELVO(kelvo_mssql_playbook_verify)(
            pb, "{\"query\": \"SELECT id FROM parent\", \"expected_value\": 7}", &err) == 0);
  CHECK(KELVO(kelvo_mssql_playbook_verify)(pb, "{\"query\": \"SELECT -5\", \"expected_value\": -5}", &err) ==
        0);

  /* The single parent is called "seven", so the count is 1 and not 5. The quotes inside the query
     test the escaping in both directions: decoded from the JSON, and escaped again in the error
     text. */
  CHECK(KELVO(kelvo_mssql_playbook_verify)(pb,
                                           "{\"query\": \"SELECT COUNT(*) FROM parent WHERE name <> 'say "
                                           "\\\"hi\\\"'\", \"expected_value\": 5}",
                                           &err) == 2);
  CHECK_STR(
      err,
      "kelvo_mssql_playbook_verify: verify failed for query \"SELECT COUNT(*) FROM parent WHERE name <> "
      "'say \\\"hi\\\"'\": expected 5, got 1");
  if (err) KELVO(kelvo_free_string)(err), err = NULL;

  /* Queries that yield no i32: no row, no result set at all, a bigint, a smallint and a NULL.
     Nothing is converted, so the smallint 1 is refused although it equals the expected value, and
     NULL does not count as 0. These share return code 2 with a plain mismatch; only the text tells
     them apart. */
  struct {
    const char* spec;
    const char* text;
  } failures[] = {
      {"{\"query\": \"SELECT id FROM parent WHERE id < 0\", \"expected_value\": 0}",
       "kelvo_mssql_playbook_verify: [MssqlPlaybook-mssql-reset] verify: query \"SELECT id FROM parent WHERE "
       "id < 0\" "
       "returned no rows"},
      {"{\"query\": \"UPDATE audit SET note = N'x'\", \"expected_value\": 0}",
       "kelvo_mssql_playbook_verify: [MssqlPlaybook-mssql-reset] verify: query \"UPDATE audit SET note = "
       "N'x'\" "
       "returned no rows"},
      {"{\"query\": \"SELECT COUNT_BIG(*) FROM parent\", \"expected_value\": 1}",
       "kelvo_mssql_playbook_verify: [MssqlPlaybook-mssql-reset] verify: query \"SELECT COUNT_BIG(*) FROM "
       "parent\" "
       "first column is not an i32"},
      {"{\"query\": \"SELECT CAST(1 AS smallint)\", \"expected_value\": 1}",
       "kelvo_mssql_playbook_verify: [MssqlPlaybook-mssql-reset] verify: query \"SELECT CAST(1 AS "
       "smallint)\" "
       "first column is not an i32"},
      {"{\"query\": \"SELECT CAST(NULL AS int)\", \"expected_value\": 0}",
       "kelvo_mssql_playbook_verify: [MssqlPlaybook-mssql-reset] verify: query \"SELECT CAST(NULL AS int)\" "
       "first column is not an i32"},
  };
  for (size_t i = 0; i < sizeof failures / sizeof failures[0]; ++i) {
    /* Cleared in each round, so the line found below must come from this call. */
    host_log_clear();
    CHECK(KELVO(kelvo_mssql_playbook_verify)(pb, failures[i].spec, &err) == 2);
    CHECK_STR(err, failures[i].text);
    if (err) KELVO(kelvo_free_string)(err), err = NULL;
    CHECK(host_log_contains("[kelvo_ffi::dependency::mssql::playbook] playbook verify failed | error="));
  }
  /* an error later in the batch is not hidden behind a first result */
  CHECK(KELVO(kelvo_mssql_playbook_verify)(
            pb, "{\"query\": \"SELECT 1; SELECT * FROM nope\", \"expected_value\": 1}", &err) == 2);
  /* Comparing strstr's result with err demands that the text begins this way. What follows is the
     server's own wording, of which only the table name is checked. */
  CHECK(err != NULL && strstr(err,
                              "kelvo_mssql_playbook_verify: [MssqlPlaybook-mssql-reset] verify: query "
                              "\"SELECT 1; SELECT * FROM nope\" failed: ") == err);
  CHECK(err != NULL && strstr(err, "nope") != NULL);
  if (err) KELVO(kelvo_free_string)(err), err = NULL;

  /* The null handle is reported before the spec is judged: "{}" has no query, yet the text speaks
     of the handle. This is code 1, unlike the 2 of a failed verify. */
  CHECK(KELVO(kelvo_mssql_playbook_verify)(NULL, "{}", &err) == 1);
  CHECK_STR(err, "kelvo_mssql_playbook_verify: handle must not be null");
  if (err) KELVO(kelvo_free_string)(err), err = NULL;

  /* dropping the playbook empties the tables again */
  CHECK(exec_ok(port, "INSERT INTO parent VALUES (8, N'eight'); INSERT INTO child VALUES (80, 8);"));
  /* The handle is given up here, so pb must not be used afterwards. */
  CHECK(KELVO(kelvo_active_playbook_drop)(pb, &err) == 0);
  CHECK_STR(err, NULL);
  if (err) KELVO(kelvo_free_string)(err), err = NULL;
  CHECK(query_long(port, "SELECT COUNT(*) FROM parent") == 0);
  CHECK(query_long(port, "SELECT COUNT(*) FROM child") == 0);
}

/* A drop whose reset fails reports the reset's text, and its transaction leaves every key enabled. */
static void failing_drop_reports_and_leaves_keys_enabled(void) {
  if (!kelvo) return;
  char* err = NULL;
  PlaybookHandle* pb = KELVO(kelvo_match_playbook_run)(kelvo, "mssql-reset", &err);
  CHECK(pb != NULL);
  if (err) KELVO(kelvo_free_string)(err), err = NULL;
  if (!pb) return;
  /* The playbook is already active when audit disappears, so the reset done by the drop tries to
     delete from a table that no longer exists. The run emptied parent, which leaves the new row 9
     as its only one. */
  CHECK(exec_ok(port, "INSERT INTO parent VALUES (9, N'nine'); DROP TABLE audit;"));
  CHECK(KELVO(kelvo_active_playbook_drop)(pb, &err) == 2);
  CHECK(err != NULL && strstr(err, "[MssqlPlaybook-mssql-reset] reset: delete failed: ") != NULL);
  if (err) KELVO(kelvo_free_string)(err), err = NULL;
  /* Still one row: nothing the failed reset deleted was kept. */
  CHECK(query_long(port, "SELECT COUNT(*) FROM parent") == 1);
  CHECK(query_long(port, "SELECT COUNT(*) FROM sys.foreign_keys WHERE is_disabled = 1") == 0);
}

static void soft_reset_with_scripts(void) {
  if (!kelvo) return;
  /* One change to the data and one to the schema: deleting rows alone would leave the table extra
     behind, and the last row would still have to be replaced by those of the scripts. */
  CHECK(exec_ok(port, "INSERT INTO parent VALUES (3, N'c'); CREATE TABLE extra (id int);"));
  /* a client still connected to the database does not stop the drop */
  SQLHDBC held = connect_db(port, "kelvo_db");
  /* The connection must stay open until the reset has returned, otherwise the drop would meet no
     other client. */
  CHECK(held != NULL);
  char* err = NULL;
  CHECK(KELVO(kelvo_soft_reset)(kelvo, id, &err) == 0);
  CHECK_STR(err, NULL);
  if (err) KELVO(kelvo_free_string)(err), err = NULL;
  if (held) close_db(held);
  /* Back to the two rows of the startup scripts, which therefore ran again on the new database. */
  CHECK(query_long(port, "SELECT COUNT(*) FROM parent") == 2);
  CHECK(query_long(port, "SELECT COUNT(*) FROM sys.tables WHERE name = 'extra'") == 0);
  CHECK(query_long(port, "SELECT COUNT(*) FROM sys.tables WHERE name = 'audit'") == 1);

  /* An identifier the Kelvo does not know has a return code of its own, 4. */
  CHECK(KELVO(kelvo_soft_reset)(kelvo, "no-such-dependency", &err) == 4);
  if (err) KELVO(kelvo_free_string)(err), err = NULL;
}

static void hard_reset(void) {
  if (!kelvo) return;
  CHECK(exec_ok(port, "INSERT INTO parent VALUES (4, N'd')"));
  /* Makes sure that the restart line checked below was written by this reset. */
  host_log_clear();
  char* err = NULL;
  CHECK(KELVO(kelvo_hard_reset)(kelvo, id, &err) == 0);
  CHECK_STR(err, NULL);
  if (err) KELVO(kelvo_free_string)(err);
  CHECK(query_long(port, "SELECT COUNT(*) FROM parent") == 2);
  char expected[256];
  snprintf(
      expected, sizeof expected,
      "[kelvo_mssql::mssql_dependency] restarting mssql container | dependency=\"%s\", phase=\"hard_reset\"",
      id);
  CHECK(host_log_contains(expected));
}

static void close_leaves_nothing(void) {
  host_close_leaves_nothing(&kelvo, id, network);
}

/* Encryption "on" encrypts the whole connection: a server that insists on it is served. */
static void encryption_on_against_a_server_that_requires_it(void) {
  /* This case opens a Kelvo of its own with its own identifier and port, so it does not depend on
     the shared one. */
  char suffix[8];
  host_random_suffix(suffix);
  char id2[64];
  snprintf(id2, sizeof id2, "hosttest-mssql-%s", suffix);
  int p = host_free_port();
  char config[1024];
  snprintf(
      config, sizeof config,
      "{\"dependencies\": [{\"type\": \"mssql\", \"identifier\": \"%s\", \"port\": %d, \"encryption\": "
      "\"on\","
      " \"image\": \"2025-CU7-ubuntu-24.04-forceencryption\"}],"
      " \"playbooks\": [{\"identifier\": \"enc\", \"kind\": \"mssql\", \"dependency_identifier\": \"%s\","
      " \"exec_on_dependency_start\": false}]}",
      id2, p, id2);
  KelvoHandle* k = host_open_ok("mssql-host-2", config);
  if (!k) return;
  char* err = NULL;
  PlaybookHandle* pb = KELVO(kelvo_match_playbook_run)(k, "enc", &err);
  CHECK(pb != NULL);
  if (err) KELVO(kelvo_free_string)(err), err = NULL;
  if (pb) {
    /* @@SPID is the session that runs the query, so a count of 1 says that the very connection
       used for the verify is encrypted, not merely some connection to the server. */
    CHECK(KELVO(kelvo_mssql_playbook_verify)(
              pb,
              "{\"query\": \"SELECT COUNT(*) FROM sys.dm_exec_connections WHERE session_id = @@SPID AND "
              "encrypt_option = 'TRUE'\", \"expected_value\": 1}",
              &err) == 0);
    CHECK_STR(err, NULL);
    if (err) KELVO(kelvo_free_string)(err), err = NULL;
    /* The playbook is dropped while its Kelvo is still open; only then is the Kelvo closed and the
       container looked for. */
    CHECK(KELVO(kelvo_active_playbook_drop)(pb, &err) == 0);
    if (err) KELVO(kelvo_free_string)(err), err = NULL;
  }
  KELVO(kelvo_close)(k);
  CHECK(host_containers_named(id2) == 0);
}

/* Only the login the container creates can be configured. */
static void other_login_is_refused(void) {
  char config[512];
  /* Needs no port or network, as the open is expected to fail on the user name. */
  snprintf(config, sizeof config,
           "{\"dependencies\": [{\"type\": \"mssql\", \"identifier\": \"refused\", \"database_username\": "
           "\"kelvo_user\"}]}");
  char* err = NULL;
  KelvoHandle* k = KELVO(kelvo_open)("mssql-host-3", config, &err);
  CHECK(k == NULL);
  CHECK(err != NULL && strstr(err, "database_username 'kelvo_user' is not supported") != NULL);
  if (err) KELVO(kelvo_free_string)(err), err = NULL;
  /* Reached with a handle only if the open wrongly succeeded; closing it then keeps the run from
     leaving it open. */
  if (k) KELVO(kelvo_close)(k);
}

/* A database name the ODBC driver cannot be given is refused by the open itself, before any container is
 * made, without the password in the text. */
static void database_name_the_driver_cannot_take_is_refused(void) {
  /* A closing brace followed by a semicolon, a name wholly in braces, and a leading space with a
     closing brace at the end. Braces quote values in an ODBC connection string, so each of these
     clashes with that quoting. */
  static const char* const names[] = {"a}b;c", "{ab}", " a}"};
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
    char config[512];
    snprintf(config, sizeof config,
             "{\"dependencies\": [{\"type\": \"mssql\", \"identifier\": \"refused-db\", \"database_name\": "
             "\"%s\", \"database_password\": \"Refused#Pw9\"}]}",
             names[i]);
    char* err = NULL;
    KelvoHandle* k = KELVO(kelvo_open)("mssql-host-4", config, &err);
    CHECK(k == NULL);
    CHECK(err != NULL && strstr(err,
                                "mssql dependency 'refused-db': database_name cannot be passed to the ODBC "
                                "driver") != NULL);
    /* Passes without an error text too, since the check before it already reports that case. */
    CHECK(err == NULL || strstr(err, "Refused#Pw9") == NULL);
    CHECK(host_containers_named("kelvo-mssql-refused-db") == 0);
    if (err) KELVO(kelvo_free_string)(err), err = NULL;
    if (k) KELVO(kelvo_close)(k);
  }
}

int main(int argc, char** argv) {
  /* The order matters for the shared Kelvo. The soft reset expects the audit table, which the
     failing drop removes, so it runs before that; the hard reset follows and the close comes last.
     The final three cases use configurations of their own. */
  static const struct host_case cases[] = {
      {"open_with_scripts", open_with_scripts, HOST_SHARED},
      {"managed_playbook_and_verify", managed_playbook_and_verify, HOST_SHARED},
      {"soft_reset_with_scripts", soft_reset_with_scripts, HOST_SHARED},
      {"failing_drop_reports_and_leaves_keys_enabled", failing_drop_reports_and_leaves_keys_enabled,
       HOST_SHARED},
      {"hard_reset", hard_reset, HOST_SHARED},
      {"close_leaves_nothing", close_leaves_nothing, HOST_SHARED},
      {"encryption_on_against_a_server_that_requires_it", encryption_on_against_a_server_that_requires_it,
       HOST_SHARED},
      {"other_login_is_refused", other_login_is_refused, HOST_SHARED},
      {"database_name_the_driver_cannot_take_is_refused", database_name_the_driver_cannot_take_is_refused,
       HOST_SHARED},
  };
  return host_run(argc, argv, cases, sizeof cases / sizeof cases[0]);
}
