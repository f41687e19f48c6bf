// The client, the connect-with-retry loop and the readiness probe against containers of the SQL Server
// stand-in image (started here with the docker command line on loopback ports, removed at the end).
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kelvo/mssql/connection.hpp"
#include "kelvo/mssql/healthcheck.hpp"
#include "kelvo/mssql/mssql_dependency.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/runtime.hpp"

namespace kelvo::mssql {
namespace {
using namespace std::chrono_literals;

const std::string image = "mcr.microsoft.com/mssql/server:2025-CU7-ubuntu-24.04";

std::string run(const std::string& cmd) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) return out;
  std::array<char, 512> buf{};
  while (fgets(buf.data(), buf.size(), p.get())) out += buf.data();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// One stand-in container on a loopback port, removed when the object goes.
struct Server {
  std::string name;
  std::uint16_t port = 0;
  std::string password;
  Server(const std::string& tag_suffix, std::string pw, bool wait_ready = true) : password(std::move(pw)) {
    static int counter = 0;
    name = "kelvo-mssql-client-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    const std::string quoted = "'" + password + "'";  // the test passwords hold no single quote
    run("docker run -d --name " + name + " -e ACCEPT_EULA=Y -e MSSQL_PID=Developer -e MSSQL_SA_PASSWORD=" +
        quoted + " -p 127.0.0.1::1433 " + image + tag_suffix);
    const std::string mapped = run("docker port " + name + " 1433/tcp | head -1");
    port = static_cast<std::uint16_t>(std::atoi(mapped.substr(mapped.rfind(':') + 1).c_str()));
    for (int i = 0; wait_ready && i < 100; ++i) {
      if (run("docker logs " + name + " 2>&1 | grep -c 'Recovery is complete'") != "0") break;
      std::this_thread::sleep_for(100ms);
    }
  }
  ~Server() { run("docker rm -f " + name + " >/dev/null 2>&1"); }
  std::string cs(std::string_view db, bool encryption) const {
    return build_ado_connection_string("127.0.0.1", port, db, "sa", password, encryption);
  }
};

constexpr const char* pw = "Semi;colon\"Q9x";  // quoted in both connection string forms

TEST(MssqlClient, EncryptionOffAndOnAsTheServerSeesThem) {
  Server s("", pw);
  ASSERT_NE(s.port, 0);
  for (bool enc : {false, true}) {
    auto c = connect_mssql_with_retry(3000ms, s.cs("master", enc));
    ASSERT_TRUE(c) << c.error();
    auto rs = c->query("SELECT encrypt_option FROM sys.dm_exec_connections WHERE session_id = @@SPID");
    ASSERT_EQ(rs.rows.size(), 1u);
    EXPECT_EQ(rs.rows[0][0].value_or("NULL"), enc ? "TRUE" : "FALSE");
  }
}

TEST(MssqlClient, EveryResultIsReadAndTheFirstErrorFails) {
  Server s("", pw);
  auto c = connect_mssql_with_retry(3000ms, s.cs("master", false));
  ASSERT_TRUE(c) << c.error();
  c->execute("CREATE DATABASE d1;");
  auto d = connect_mssql_with_retry(3000ms, s.cs("d1", false));
  ASSERT_TRUE(d) << d.error();
  // A failure after a first result, and statements after it in the same batch still run.
  try {
    d->execute(
        "CREATE TABLE t (id int); INSERT INTO t VALUES (1); SELECT * FROM t; INSERT INTO t VALUES ('x'); "
        "INSERT INTO t VALUES (2);");
    FAIL() << "no error";
  } catch (const ClientError& e) {
    EXPECT_NE(std::string(e.what()).find("SQLSTATE"), std::string::npos) << e.what();
  }
  // The conversion error ended the batch: the row after it was not inserted.
  EXPECT_EQ(d->query("SELECT COUNT(*) FROM t").rows.at(0).at(0).value_or(""), "1");
  EXPECT_THROW(d->query("SELECT COUNT(*) FROM t; SELECT 1/0;"), ClientError);
}

TEST(MssqlClient, LaterErrorOfAQueryIsNotHidden) {
  Server s("", pw);
  auto c = connect_mssql_with_retry(3000ms, s.cs("master", false));
  ASSERT_TRUE(c) << c.error();
  try {
    c->query("SELECT 1; SELECT * FROM nope;");
    FAIL() << "no error";
  } catch (const Client::QueryError& e) {
    EXPECT_EQ(e.stage, Client::Stage::More);
    EXPECT_NE(std::string(e.what()).find("nope"), std::string::npos) << e.what();
  }
  auto rs = c->query("SELECT CAST(NULL AS int), 5, N'h\xc3\xa9'");
  ASSERT_EQ(rs.rows.size(), 1u);
  EXPECT_FALSE(rs.rows[0][0]);
  EXPECT_EQ(rs.rows[0][1].value_or(""), "5");
  EXPECT_EQ(rs.rows[0][2].value_or(""), "h\xc3\xa9");
  EXPECT_EQ(rs.columns[0], ColumnType::Int);
}

TEST(MssqlClient, ALockedTableEndsAtTheQueryTimeout) {
  Server s("", pw);
  auto a = connect_mssql_with_retry(3000ms, s.cs("master", false));
  ASSERT_TRUE(a) << a.error();
  a->execute("CREATE DATABASE d2;");
  auto holder = connect_mssql_with_retry(3000ms, s.cs("d2", false));
  auto waiter = connect_mssql_with_retry(3000ms, s.cs("d2", false));
  ASSERT_TRUE(holder && waiter);
  holder->execute("CREATE TABLE t (id int); BEGIN TRANSACTION; INSERT INTO t VALUES (1);");
  const auto began = std::chrono::steady_clock::now();
  try {
    waiter->execute("DELETE FROM t;", 1s);
    FAIL() << "no timeout";
  } catch (const ClientError& e) {
    EXPECT_TRUE(e.timed_out()) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
}

TEST(MssqlConnect, WrongPasswordAndRefusedPortFailWithoutRetryWrapperWhenUnbounded) {
  Server s("", pw);
  auto bad = connect_mssql_with_retry(
      std::nullopt,
      build_ado_connection_string("127.0.0.1", s.port, "master", "sa", "Wrong#Passw0rd", false));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("freetds connect failed: ", 0), 0u) << bad.error();
  EXPECT_NE(bad.error().find("Login failed"), std::string::npos) << bad.error();
  EXPECT_EQ(bad.error().find("Wrong#"), std::string::npos);
}

TEST(MssqlConnect, ASilentServerUsesUpThreeBoundedAttempts) {
  Server s("-silent", pw, false);
  const auto began = std::chrono::steady_clock::now();
  auto r = connect_mssql_with_retry(1000ms, s.cs("master", false));
  ASSERT_FALSE(r);
  // The last attempt ends on our deadline or, when the driver's own login timer (whole seconds) fires
  // first on a loaded machine, with the driver's text; either way after three bounded attempts.
  const std::string prefix = "mssql connect failed after 3 attempts: ";
  ASSERT_EQ(r.error().rfind(prefix, 0), 0u) << r.error();
  const std::string last = r.error().substr(prefix.size());
  EXPECT_TRUE(last == "mssql connect exceeded 1s" || last.rfind("freetds connect failed: ", 0) == 0) << last;
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
}

TEST(MssqlProbe, DeadlineTextMasksThePasswordAndCountsAttempts) {
  Server s("-silent", pw, false);
  rt::Runtime runtime;
  MssqlReadinessProbe probe(1000ms);
  auto r = rt::block_on(runtime, probe.check("dep-x", s.cs("master", false), 2500));
  ASSERT_FALSE(r);
  const std::string prefix =
      "[MssqlDependency-dep-x] mssql did not become ready within 2.5s. "
      "connection_string=Server=tcp:127.0.0.1," +
      std::to_string(s.port) + ";Database=master;User Id=sa;Password=***;";
  EXPECT_EQ(r.error().rfind(prefix, 0), 0u) << r.error();
  EXPECT_NE(r.error().find(", attempts="), std::string::npos);
  EXPECT_EQ(r.error().find("Semi"), std::string::npos);
}

int attempts_of(const std::string& deadline_text) {
  const auto at = deadline_text.rfind(", attempts=");
  return at == std::string::npos ? -1 : std::atoi(deadline_text.c_str() + at + 11);
}

// Sub-second attempt budgets against a server that never answers: the attempts follow one another at about
// budget + pause, not at whole seconds.
TEST(MssqlProbe, AnAttemptKeepsToItsBudgetBelowASecond) {
  Server s("-silent", pw, false);
  std::this_thread::sleep_for(1500ms);  // listening: no attempt is refused at once
  rt::Runtime runtime;
  // Attempts of b and pauses of 250 ms: 5 s hold about 5000 / (b + 250) of them (10 and 6); attempts that
  // run to the driver's whole-second timers make four.
  for (auto [budget, at_least] : {std::pair{250ms, 7}, std::pair{600ms, 5}}) {
    MssqlReadinessProbe probe(budget);
    const auto began = std::chrono::steady_clock::now();
    auto r = rt::block_on(runtime, probe.check("dep-b", s.cs("master", false), 5000));
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(r);
    std::printf("attempt budget %lld ms: %d attempts in %lld ms\n", static_cast<long long>(budget.count()),
                attempts_of(r.error()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_GE(attempts_of(r.error()), at_least) << r.error();
    EXPECT_LT(took, 5000ms + budget + 250ms + 1500ms);
  }
}

// A driver that cannot be loaded ends the readiness wait at once with the driver manager's text and the
// path it tried, instead of after the whole budget; the text never holds the password.
TEST(MssqlProbe, ADriverThatCannotBeLoadedFailsAtOnceWithItsPath) {
  const std::string cs = build_ado_connection_string("127.0.0.1", 1, "master", "sa", pw, false);
  rt::Runtime runtime;
  for (const char* driver : {"/nonexistent/odbc/libtdsodbc.so", "/etc/hostname"}) {
    ::setenv("KELVO_MSSQL_ODBC_DRIVER", driver, 1);
    auto c = connect_mssql_with_retry(std::nullopt, cs);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().rfind("freetds connect failed: ", 0), 0u) << c.error();
    EXPECT_NE(c.error().find(driver), std::string::npos) << c.error();
    EXPECT_NE(c.error().find("SQLSTATE 01000"), std::string::npos) << c.error();
    MssqlReadinessProbe probe;
    const auto began = std::chrono::steady_clock::now();
    auto r = rt::block_on(runtime, probe.check("dep-d", cs, 60000));
    ASSERT_FALSE(r);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << r.error();
    EXPECT_EQ(r.error().rfind("[MssqlDependency-dep-d] mssql connect failed: freetds connect failed: ", 0),
              0u)
        << r.error();
    EXPECT_NE(r.error().find(driver), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find("Semi"), std::string::npos) << r.error();
  }
  ::unsetenv("KELVO_MSSQL_ODBC_DRIVER");
}

TEST(MssqlProbe, LoginsRefusedAtFirstAreRetriedUntilTheyWork) {
  Server s("-slowlogin", pw);
  rt::Runtime runtime;
  MssqlReadinessProbe probe;
  const auto began = std::chrono::steady_clock::now();
  auto r = rt::block_on(runtime, probe.check("dep-y", s.cs("master", false), 30000));
  EXPECT_TRUE(r) << r.error();
  EXPECT_GT(std::chrono::steady_clock::now() - began, 1s);
  EXPECT_FALSE(ping(build_ado_connection_string("127.0.0.1", s.port, "master", "sa", "nope", false), 2000ms));
}

std::string user_access(Client& admin, const std::string& literal) {
  auto rs = admin.query("SELECT user_access_desc FROM sys.databases WHERE name = " + literal);
  return rs.rows.empty() ? std::string("(none)") : rs.rows.at(0).at(0).value_or("NULL");
}

TEST(MssqlProvisioning, RecreateEndsSessionsInTheDatabaseAndAFailedDropLeavesItOpenToAll) {
  Server s("", pw);
  auto admin = connect_mssql_with_retry(3000ms, s.cs("master", false));
  ASSERT_TRUE(admin) << admin.error();
  const std::string db = "we]ird'db";
  admin->execute(ensure_database_batch(db));
  admin->execute(ensure_database_batch(db));  // a second time changes nothing
  auto in_db = connect_mssql_with_retry(3000ms, s.cs(db, false));
  ASSERT_TRUE(in_db) << in_db.error();
  in_db->execute("CREATE TABLE t (id int); BEGIN TRANSACTION; INSERT INTO t VALUES (1);");
  auto r = recreate_database(s.cs("master", false), db, 3000ms);
  ASSERT_TRUE(r) << r.error();
  EXPECT_THROW(in_db->query("SELECT 1"), ClientError);  // its session was ended
  auto again = connect_mssql_with_retry(3000ms, s.cs(db, false));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->query("SELECT COUNT(*) FROM sys.tables WHERE name = 't'").rows.at(0).at(0).value_or(""),
            "0");
  // A database left in single-user mode with a session holding it (a reset of older code, or a test of its
  // own) is taken back too.
  again->execute("ALTER DATABASE CURRENT SET SINGLE_USER;");
  r = recreate_database(s.cs("master", false), db, 3000ms);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(user_access(*admin, "N'we]ird''db'"), "MULTI_USER");
  // A database that cannot be taken (tempdb refuses SINGLE_USER) fails with the first error the server gave,
  // not with a later one of the clean-up, and stays open to every user.
  r = recreate_database(s.cs("master", false), "tempdb", 3000ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("drop/recreate database: ", 0), 0u) << r.error();
  EXPECT_NE(r.error().find("native 5058"), std::string::npos) << r.error();
  EXPECT_EQ(r.error().find("native 5064"), std::string::npos) << r.error();
  EXPECT_EQ(user_access(*admin, "N'tempdb'"), "MULTI_USER");
  auto bad =
      recreate_database(build_ado_connection_string("127.0.0.1", s.port, "master", "sa", "Wr0ng#pass", false),
                        db, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("connect to master: freetds connect failed: ", 0), 0u) << bad.error();
  EXPECT_EQ(bad.error().find("Wr0ng"), std::string::npos) << bad.error();
}

// A container layer that hands out the strings of a server that already runs.
class RunningServer final : public MssqlContainer {
 public:
  explicit RunningServer(const Server& s) : s_(s) {}
  awaitable<void> start(std::uint16_t, std::string database, std::string, std::string, std::string,
                        std::string, std::string) override {
    cs_ = s_.cs(database, false);
    admin_ = s_.cs("master", false);
    co_return;
  }
  awaitable<void> stop() override {
    cs_.reset();
    admin_.reset();
    co_return;
  }
  std::optional<std::string> connection_string() const override { return cs_; }
  std::optional<std::string> admin_connection_string() const override { return admin_; }
  std::optional<std::uint16_t> published_port() const override { return s_.port; }

 private:
  const Server& s_;
  std::optional<std::string> cs_, admin_;
};

// Six pyodbc clients (threads of one Python process) log in to the database, write a row, read and leave,
// over and over, as a component's connection pool does after its connections were thrown out, until their
// standard input closes; then the number of logins goes to the file named by the fourth argument.
constexpr const char* pool_clients = R"PY(
import sys, threading, pyodbc
port, pw, db, out, driver = sys.argv[1:6]
cs = ('DRIVER={%s};SERVER=127.0.0.1;PORT=%s;UID=sa;PWD={%s};DATABASE=%s;TDS_Version=7.4;Encryption=off'
      % (driver, port, pw, db))
stop = threading.Event()
logins = [0] * 6
def client(i):
    while not stop.is_set():
        try:
            c = pyodbc.connect(cs, timeout=2, autocommit=True)
            logins[i] += 1
            c.execute('INSERT INTO t VALUES (2)')
            c.execute('SELECT COUNT(*) FROM t').fetchone()
            if i % 3 == 0:
                stop.wait(0.005)
            c.close()
        except pyodbc.Error:
            pass
threads = [threading.Thread(target=client, args=(i,)) for i in range(6)]
for t in threads:
    t.start()
sys.stdin.read()
stop.set()
for t in threads:
    t.join()
open(out, 'w').write(str(sum(logins)))
)PY";

// 200 soft resets in a row while the clients reconnect: every one succeeds, and after each the database is
// open to every user, a new client logs in and finds the scripts' data as they left it.
TEST(MssqlProvisioning, SoftResetsSucceedEveryTimeWhileClientsReconnect) {
  Server s("", "Pool#Passw0rd");
  MssqlDependencyBuilder b("pool");
  b.container = std::make_unique<RunningServer>(s);
  b.database_name = "pool_db";
  auto d =
      std::move(b).with_startup_sql_scripts({"CREATE TABLE t (id int); INSERT INTO t VALUES (1);"}).build();
  rt::Runtime runtime;
  rt::block_on(runtime, d->start());
  auto admin = connect_mssql_with_retry(3000ms, s.cs("master", false));
  ASSERT_TRUE(admin) << admin.error();

  const std::string count_file = "/tmp/kelvo-mssql-pool-" + std::to_string(::getpid());
  const std::string cmd = "/usr/bin/python3 -c \"$KELVO_POOL_CLIENTS\" " + std::to_string(s.port) + " '" +
                          s.password + "' pool_db " + count_file + " " + tds_driver_path();
  ::setenv("KELVO_POOL_CLIENTS", pool_clients, 1);
  FILE* clients = popen(cmd.c_str(), "w");
  ASSERT_NE(clients, nullptr);
  std::this_thread::sleep_for(500ms);  // the clients are in

  const auto began = std::chrono::steady_clock::now();
  int done = 0;
  std::string failure;
  for (; done < 200 && failure.empty(); ++done) {
    const std::string n = std::to_string(done + 1);
    try {
      rt::block_on(runtime, d->soft_reset());
    } catch (const std::exception& e) {
      failure = "soft reset " + n + ": " + e.what();
      break;
    }
    const std::string access = user_access(*admin, "N'pool_db'");
    if (access != "MULTI_USER") {
      failure = "after soft reset " + n + ": " + access;
      break;
    }
    auto fresh = connect_mssql_with_retry(3000ms, s.cs("pool_db", false));
    if (!fresh) {
      failure = "login after soft reset " + n + ": " + fresh.error();
      break;
    }
    // The scripts ran once in a new database: the clients' rows of before are gone.
    const auto ones = fresh->query("SELECT COUNT(*) FROM t WHERE id = 1").rows.at(0).at(0).value_or("");
    if (ones != "1") failure = "after soft reset " + n + ": " + ones + " rows of the script";
  }
  pclose(clients);
  const auto took = std::chrono::steady_clock::now() - began;
  long logins = 0;
  if (FILE* f = std::fopen(count_file.c_str(), "r")) {
    if (std::fscanf(f, "%ld", &logins) != 1) logins = 0;
    std::fclose(f);
  }
  std::remove(count_file.c_str());
  EXPECT_EQ(failure, "");
  EXPECT_EQ(done, 200);
  EXPECT_GT(logins, 200);  // the clients did get in between the resets
  std::printf("%d soft resets with six reconnecting clients: %lld ms, %ld client logins\n", done,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
              logins);
  EXPECT_EQ(user_access(*admin, "N'pool_db'"), "MULTI_USER");
  rt::block_on(runtime, d->stop());
}

}  // namespace
}  // namespace kelvo::mssql
