#include "local_postgres.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "kelvo/postgres/postgres_container.hpp"
#include "kelvo_test_port.h"

namespace fs = std::filesystem;

namespace kelvo::postgres::testing {
namespace {

fs::path bin_dir() {
  fs::path best;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    fs::path b = e.path() / "bin";
    if (fs::exists(b / "postgres") && fs::exists(b / "initdb") && (best.empty() || b > best)) best = b;
  }
  return best;
}

struct Account {
  uid_t uid;
  gid_t gid;
};
// The account the server runs as: the "postgres" one when we are root, else ourselves.
std::optional<Account> server_account() {
  if (geteuid() != 0) return std::nullopt;
  const passwd* pw = getpwnam("postgres");
  if (!pw) throw std::runtime_error("running as root and there is no postgres account to run the server as");
  return Account{pw->pw_uid, pw->pw_gid};
}

// fork + exec with the server account; returns the pid. Output goes to `log`.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& log) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto account = server_account();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    if (account) {
      if (setgid(account->gid) != 0 || setuid(account->uid) != 0) _exit(126);
    }
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

int run(const std::vector<std::string>& argv, const fs::path& log) {
  pid_t pid = spawn(argv, log);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void chown_tree(const fs::path& root) {
  auto account = server_account();
  if (!account) return;
  if (lchown(root.c_str(), account->uid, account->gid) != 0) throw std::runtime_error("chown failed");
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (lchown(e.path().c_str(), account->uid, account->gid) != 0) throw std::runtime_error("chown failed");
  }
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool accepts(const std::string& conninfo) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  bool ok = PQstatus(c) == CONNECTION_OK;
  PQfinish(c);
  return ok;
}

void wait_accepting(const std::string& conninfo, pid_t pid, const fs::path& log) {
  for (int i = 0; i < 300; ++i) {
    if (accepts(conninfo)) return;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      throw std::runtime_error("postgres ended during start: " + read_file(log));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("postgres did not start: " + read_file(log));
}

void terminate(pid_t pid) {
  kill(pid, SIGINT);  // fast shutdown
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

std::vector<std::string> server_argv(const fs::path& data, std::uint16_t port) {
  return {(bin_dir() / "postgres").string(),
          "-D",
          data.string(),
          "-p",
          std::to_string(port),
          "-c",
          "listen_addresses=127.0.0.1",
          "-c",
          "unix_socket_directories=" + data.string(),
          "-c",
          "fsync=off",
          "-c",
          "max_connections=50"};
}

// The template cluster for these options, made once (under a lock shared by all test processes).
fs::path template_for(const LocalPostgresOptions& o) {
  std::size_t h = std::hash<std::string>{}(o.user + '\n' + o.password + '\n' + o.database);
  fs::path base = fs::temp_directory_path() / ("kelvo-pg-template-" + std::to_string(geteuid()));
  fs::create_directories(base);
  fs::path dir = base / std::to_string(h);
  fs::path ready = dir / "kelvo-template-ready";
  int lock = open((base / (std::to_string(h) + ".lock")).c_str(), O_RDWR | O_CREAT, 0644);
  if (lock < 0) throw std::runtime_error("cannot open template lock");
  flock(lock, LOCK_EX);
  try {
    if (!fs::exists(ready)) {
      fs::remove_all(dir);
      fs::create_directories(dir);
      fs::path data = dir / "data";
      fs::path pwfile = dir / "pwfile";
      std::ofstream(pwfile) << o.password << "\n";
      chown_tree(dir);
      fs::path log = dir / "initdb.log";
      if (run({(bin_dir() / "initdb").string(), "-D", data.string(), "-U", o.user,
               "--pwfile=" + pwfile.string(), "--auth=scram-sha-256", "-E", "UTF8", "--locale=C",
               "--no-sync"},
              log) != 0) {
        throw std::runtime_error("initdb failed: " + read_file(log));
      }
      fs::remove(pwfile);
      std::uint16_t port = free_loopback_port();
      fs::path slog = dir / "server.log";
      pid_t pid = spawn(server_argv(data, port), slog);
      std::string admin = postgres_connection_string(o.user, o.password, "127.0.0.1", port, "postgres");
      try {
        wait_accepting(admin, pid, slog);
        if (o.database != "postgres") {
          PGconn* c = PQconnectdb(admin.c_str());
          char* q = PQescapeIdentifier(c, o.database.c_str(), o.database.size());
          PGresult* r = PQexec(c, ("CREATE DATABASE " + std::string(q)).c_str());
          PQfreemem(q);
          bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
          std::string err = PQresultErrorMessage(r);
          PQclear(r);
          PQfinish(c);
          if (!ok) throw std::runtime_error("create database failed: " + err);
        }
      } catch (...) {
        terminate(pid);
        throw;
      }
      terminate(pid);
      fs::remove(data / "postmaster.pid");
      std::ofstream(ready) << "ok\n";
    }
  } catch (...) {
    flock(lock, LOCK_UN);
    close(lock);
    throw;
  }
  flock(lock, LOCK_UN);
  close(lock);
  return dir / "data";
}

}  // namespace

bool LocalPostgres::available() {
  return !bin_dir().empty();
}

std::uint16_t free_loopback_port() {
  const int port = kelvo_test_free_port();
  if (port == 0) throw std::runtime_error("no free port");
  return static_cast<std::uint16_t>(port);
}

LocalPostgres::LocalPostgres(LocalPostgresOptions options) : options_(std::move(options)) {
  fs::path tmpl = template_for(options_);
  std::string pattern = (fs::temp_directory_path() / "kelvo-pg-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  fs::copy(tmpl, dir_ / "data", fs::copy_options::recursive);
  fs::permissions(dir_ / "data", fs::perms::owner_all);
  chown_tree(dir_);
  port_ = free_loopback_port();
}

LocalPostgres::~LocalPostgres() {
  stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void LocalPostgres::start_nowait() {
  if (pid_ > 0) return;
  pid_ = spawn(server_argv(dir_ / "data", port_), dir_ / "server.log");
}

void LocalPostgres::start() {
  start_nowait();
  wait_accepting(connection_string(), pid_, dir_ / "server.log");
}

void LocalPostgres::stop() {
  if (pid_ <= 0) return;
  terminate(pid_);
  pid_ = -1;
}

std::string LocalPostgres::connection_string() const {
  return connection_string_with_password(options_.password);
}

std::string LocalPostgres::connection_string_with_password(const std::string& password) const {
  return postgres_connection_string(options_.user, password, "127.0.0.1", port_, options_.database);
}

void quiet(void*, const char*) {}

void exec_sql(const std::string& connection_string, const std::string& sql) {
  PGconn* c = PQconnectdb(connection_string.c_str());
  PQsetNoticeProcessor(c, quiet, nullptr);
  if (PQstatus(c) != CONNECTION_OK) {
    std::string e = PQerrorMessage(c);
    PQfinish(c);
    throw std::runtime_error(e);
  }
  PGresult* r = PQexec(c, sql.c_str());
  auto st = PQresultStatus(r);
  std::string e = PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(c);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) throw std::runtime_error(e);
}

std::string query_text(const std::string& connection_string, const std::string& sql) {
  PGconn* c = PQconnectdb(connection_string.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::string e = PQerrorMessage(c);
    PQfinish(c);
    throw std::runtime_error(e);
  }
  PGresult* r = PQexec(c, sql.c_str());
  if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) < 1) {
    std::string e = PQresultErrorMessage(r);
    PQclear(r);
    PQfinish(c);
    throw std::runtime_error("no value: " + e);
  }
  std::string v = PQgetvalue(r, 0, 0);
  PQclear(r);
  PQfinish(c);
  return v;
}

}  // namespace kelvo::postgres::testing
